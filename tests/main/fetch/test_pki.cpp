/*
 * Makes keys and certificates with the openssl tool in a fresh temporary directory and turns such
 * files into TLS contexts. The first testPki() call does all the work and later calls return the
 * same paths, which are usable only when ok is true. Server contexts are new on each call and
 * belong to the caller, while client contexts are cached by bundle path and never freed.
 */
#include "test_pki.hpp"

#include <openssl/ssl.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace fetch_test {
namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct PkiHolder {
  TestPki pki;
  PkiHolder() {
    char templ[] = "/tmp/fetch-test-pki-XXXXXX";
    // mkdtemp writes the real name over the X's, hence the local array. On failure dir stays empty
    // and ok false, and the destructor has nothing to remove.
    if (!::mkdtemp(templ)) return;
    pki.dir = templ;
    const std::string d = pki.dir + "/";
    pki.caCert = d + "ca.pem";
    pki.serverCert = d + "server.pem";
    pki.serverKey = d + "server.key";
    pki.wrongCert = d + "wrong.pem";
    pki.wrongKey = d + "wrong.key";
    pki.otherCaCert = d + "other-ca.pem";
    // With -nodes the keys are stored unencrypted, so no command stops to ask for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    auto authority = [&](const std::string& name, const std::string& subject) {
      return run("openssl req -x509 " + ec + " -days 2 -subj '/CN=" + subject + "' -keyout " + d +
                 name + ".key -out " + d + name + ".pem");
    };
    auto leaf = [&](const std::string& name, const std::string& subject, const std::string& altNames) {
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before openssl reads it.
      std::ofstream(d + name + ".ext") << "subjectAltName=" << altNames << "\n"
                                       << "extendedKeyUsage=serverAuth\n";
      return run("openssl req " + ec + " -subj '/CN=" + subject + "' -keyout " + d + name +
                 ".key -out " + d + name + ".csr") &&
             run("openssl x509 -req -days 2 -in " + d + name + ".csr -CA " + pki.caCert + " -CAkey " +
                 d + "ca.key -CAcreateserial -extfile " + d + name + ".ext -out " + d + name + ".pem");
    };
    // The order matters: leaf() signs with ca.pem and ca.key, which the first call writes. The
    // first failure skips the rest.
    pki.ok = authority("ca", "Fetch Test CA") && authority("other-ca", "Other Test CA") &&
             leaf("server", "localhost", "DNS:localhost,IP:127.0.0.1") &&
             leaf("wrong", "wrong.example", "DNS:wrong.example");
  }
  ~PkiHolder() {
    if (!pki.dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(pki.dir, ignored);
    }
  }
};

}  // namespace

const TestPki& testPki() {
  static PkiHolder holder;
  return holder.pki;
}

SSL_CTX* serverContext(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Also reached with a null ctx, which SSL_CTX_free accepts.
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

tls::Context* clientContext(const std::string& trustedBundle) {
  static bool loaded = [] {
    tls::loadLibraries();
    tls::initialise();
    return true;
  }();
  (void)loaded;
  // Contexts live as long as the process, like the default one.
  static auto* made = new std::map<std::string, tls::Context*>;
  // A new path inserts a null pointer, which the next line fills through the reference. The key is
  // the path, so changing the file later does not change the context.
  tls::Context*& c = (*made)[trustedBundle];
  if (!c) c = tls::makeContext({trustedBundle});
  return c;
}

}  // namespace fetch_test
