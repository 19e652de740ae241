// Test certificates, made at run time for the loopback TLS and HTTPS
// servers: a test CA and leaf certificates it signs, held in memory or
// written as PEM files. Every test certificate of the project is made here:
// the TLS and fetch tests call it directly, the end-to-end runs, the
// benchmark and `make demo` through the test_certs tool.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace testing_support {

struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

struct CertificateFields {
  std::string commonName;
  std::vector<std::string> altNames;  // "DNS:..." or "IP:..."; empty: no extension
  long validFromDays = -1;            // relative to now
  long validToDays = 30;
};

// A self-signed CA.
Identity makeAuthority(const std::string& commonName);
// A server certificate signed by the authority.
Identity makeLeaf(const CertificateFields& fields, const Identity& authority);
void release(Identity& identity);

std::string pemOf(X509* cert);
// The private key in unencrypted PEM form.
std::string keyPemOf(EVP_PKEY* key);
// The subject-name hash under which a hashed certificate directory holds the
// certificate, as 8 hex digits.
std::string subjectHash(X509* cert);

// One server certificate of a certificate set, written as <name>.pem (the
// certificate) and <name>.key (its private key).
struct LeafFile {
  std::string name;
  CertificateFields fields;
};

// Writes a certificate set into the existing directory dir: ca.pem (the
// test CA), other-ca.pem (an authority that signed none of the
// leaves) and the leaves, each signed by the test CA. Throws
// std::runtime_error when a file cannot be made.
void writeCertificateSet(const std::string& dir, const std::vector<LeafFile>& leaves);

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

}  // namespace testing_support
