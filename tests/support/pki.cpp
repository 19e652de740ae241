/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and turns them into PEM text or files, and
 * manages temporary directories for them. An authority signs itself, and its key then signs the
 * leaves, so it has to exist before them and be released after them. Each certificate is filled in
 * completely before it is signed. Failed checks throw std::runtime_error, while the identities are
 * plain pointers that the caller hands to release.
 */
#include "support/pki.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testing_support {
namespace {

// Shared by authorities and leaves, so that no two certificates of one process get the same serial
// number.
long nextSerial = 1;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate set-up failed: ") + what);
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer comes before the subject; a self-signed certificate is passed as both. The "hash"
  // key identifier is computed from the subject's public key, which must therefore be set already.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // Adds a copy at the end (-1), so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCertificate(const std::string& commonName, EVP_PKEY* key, long fromDays, long toDays) {
  X509* cert = X509_new();
  check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), nextSerial++);
  // Offsets are seconds from now: -1 day gives -86400, so the certificate is already valid; a
  // negative toDays gives an expired one.
  X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400L);
  X509_set_pubkey(cert, key);
  // This name belongs to the certificate and is changed in place, so it is not freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) {
    if (!s.empty()) s += ',';
    s += n;
  }
  return s;
}

}  // namespace

Identity makeAuthority(const std::string& commonName) {
  Identity ca;
  ca.key = EVP_EC_gen("P-256");
  check(ca.key != nullptr, "key");
  ca.cert = newCertificate(commonName, ca.key, -1, 30);
  X509_set_issuer_name(ca.cert, X509_get_subject_name(ca.cert));
  addExtension(ca.cert, ca.cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.cert, ca.cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.cert, ca.cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions; it returns the
  // signature's size, hence > 0.
  check(X509_sign(ca.cert, ca.key, EVP_sha256()) > 0, "sign");
  return ca;
}

Identity makeLeaf(const CertificateFields& fields, const Identity& authority) {
  Identity leaf;
  leaf.key = EVP_EC_gen("P-256");
  check(leaf.key != nullptr, "key");
  leaf.cert = newCertificate(fields.commonName, leaf.key, fields.validFromDays, fields.validToDays);
  X509_set_issuer_name(leaf.cert, X509_get_subject_name(authority.cert));
  addExtension(leaf.cert, authority.cert, NID_basic_constraints, "CA:FALSE");
  if (!fields.altNames.empty())
    addExtension(leaf.cert, authority.cert, NID_subject_alt_name, joined(fields.altNames));
  check(X509_sign(leaf.cert, authority.key, EVP_sha256()) > 0, "sign");
  return leaf;
}

void release(Identity& identity) {
  X509_free(identity.cert);
  EVP_PKEY_free(identity.key);
  // Nulls both pointers, so that releasing again is harmless: the OpenSSL free functions accept
  // null.
  identity = Identity{};
}

namespace {

// What write puts into a memory BIO, as a string.
template <typename Write>
std::string written(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio) == 1, "PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so it is copied before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace

std::string pemOf(X509* cert) {
  return written([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string keyPemOf(EVP_PKEY* key) {
  return written([key](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

void writeCertificateSet(const std::string& dir, const std::vector<LeafFile>& leaves) {
  auto put = [&](const std::string& name, const std::string& content) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << content;
    // Flushing first brings out write errors that buffering would hide until the stream closes.
    check(static_cast<bool>(out.flush()), ("writing " + dir + "/" + name).c_str());
  };
  Identity ca = makeAuthority("Scrap Test CA");
  Identity other = makeAuthority("Stranger CA");
  put("ca.pem", pemOf(ca.cert));
  put("other-ca.pem", pemOf(other.cert));
  // Only this authority's certificate is written; its key is dropped unused.
  release(other);
  for (const LeafFile& leaf : leaves) {
    Identity id = makeLeaf(leaf.fields, ca);
    put(leaf.name + ".pem", pemOf(id.cert));
    put(leaf.name + ".key", keyPemOf(id.key));
    release(id);
  }
  release(ca);
}

std::string subjectHash(X509* cert) {
  char buf[16];
  // Pads with zeros: a hash of 0x1a2b gives "00001a2b".
  std::snprintf(buf, sizeof buf, "%08lx", X509_subject_name_hash(cert));
  return buf;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tls-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form reports failure without throwing, as a destructor must not throw.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

std::string TempDir::makeDir(const std::string& name) const {
  std::string dir = path_ + "/" + name;
  // A directory that already exists fails here too.
  check(mkdir(dir.c_str(), 0700) == 0, "mkdir");
  return dir;
}

}  // namespace testing_support
