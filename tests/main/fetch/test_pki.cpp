/*
 * Makes one set of test certificates per process and builds TLS contexts from PEM files. The first
 * testPki() call constructs a static holder that creates the directory and has the files written;
 * later calls return the same paths. clientContext() keeps one context per bundle path, while
 * serverContext() makes a new one on each call.
 */
#include "test_pki.hpp"

#include <openssl/ssl.h>
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <map>

#include "support/pki.hpp"

namespace fetch_test {
namespace {

struct PkiHolder {
  TestPki pki;
  PkiHolder() {
    char templ[] = "/tmp/fetch-test-pki-XXXXXX";
    // On failure dir stays empty and ok false, so the destructor has nothing to remove.
    if (!::mkdtemp(templ)) return;
    pki.dir = templ;
    const std::string d = pki.dir + "/";
    pki.caCert = d + "ca.pem";
    pki.serverCert = d + "server.pem";
    pki.serverKey = d + "server.key";
    pki.wrongCert = d + "wrong.pem";
    pki.wrongKey = d + "wrong.key";
    pki.otherCaCert = d + "other-ca.pem";
    try {
      testing_support::writeCertificateSet(
          pki.dir, {{"server", {"localhost", {"DNS:localhost", "IP:127.0.0.1"}}},
                    {"wrong", {"wrong.example", {"DNS:wrong.example"}}}});
      pki.ok = true;
    } catch (const std::exception&) {
      pki.ok = false;
    }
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
    // SSL_CTX_free accepts null, so this path also serves a failed SSL_CTX_new.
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
  // A new path gets a null entry here, which the next line fills in place.
  tls::Context*& c = (*made)[trustedBundle];
  if (!c) c = tls::makeContext({trustedBundle});
  return c;
}

}  // namespace fetch_test
