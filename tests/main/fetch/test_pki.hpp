// Certificates for the TLS tests, made once per test run as PEM files in a
// temporary directory (support/pki.hpp), and the TLS contexts built on them.
#pragma once

#include <string>

#include "main/tls/tls.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace fetch_test {

struct TestPki {
  std::string dir;         // the temporary directory holding everything
  std::string caCert;      // the test certificate authority
  std::string serverCert;  // for "localhost" and 127.0.0.1, signed by the CA
  std::string serverKey;
  std::string wrongCert;  // for "wrong.example" only, signed by the CA
  std::string wrongKey;
  std::string otherCaCert;  // an authority that signed none of them
  bool ok = false;          // everything was made
};

// Made on first use; removed when the process ends.
const TestPki& testPki();

// A server context with the given certificate chain and key.
SSL_CTX* serverContext(const std::string& cert, const std::string& key);

// The TLS libraries loaded and initialised once, then a client context
// trusting only the given bundle file.
tls::Context* clientContext(const std::string& trustedBundle);

}  // namespace fetch_test
