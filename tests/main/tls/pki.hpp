// Certificates made at run time for the loopback TLS server: a test CA and
// leaf certificates it signs, written as PEM files into a private temporary
// directory that is removed at the end.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace tls_test {

struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

struct CertificateSpec {
  std::string commonName;
  std::vector<std::string> altNames;  // "DNS:..." or "IP:..."; empty: no extension
  long validFromDays = -1;            // relative to now
  long validToDays = 30;
};

// A self-signed CA.
Identity makeAuthority(const std::string& commonName);
// A server certificate signed by the authority.
Identity makeLeaf(const CertificateSpec& spec, const Identity& authority);
void release(Identity& identity);

std::string pemOf(X509* cert);
// The subject-name hash under which a hashed certificate directory holds the
// certificate, as 8 hex digits.
std::string subjectHash(X509* cert);

// A temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file (relative name, parent directories must exist).
  std::string write(const std::string& name, const std::string& content) const;
  std::string makeDir(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace tls_test
