// What the TLS layer reports, as "Kind: message", for a stream that had to
// end with the peer's close notification and ended otherwise. For the tests
// that link OpenSSL and the program's libraries.
#pragma once

#include <openssl/crypto.h>

#include <cerrno>
#include <string>

#include "main/failure.hpp"

namespace testing_support {

// Cut without a close notification: the library's text with OpenSSL 3, the
// error table's EOF text with 1.1.
inline std::string cutStreamFailure() {
  return OpenSSL_version_num() >= 0x30000000L
             ? "SslError: error:0A000126:SSL routines::unexpected eof while reading"
             : "OSError: Additional info: IO error has occurred because an EOF was observed "
               "that violates the protocol";
}

// Reset by the peer.
inline std::string resetStreamFailure() {
  return "OSError: " + report::osErrorMessage(ECONNRESET, "IO error has occurred in the BIO layer");
}

}  // namespace testing_support
