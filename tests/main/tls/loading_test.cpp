// Loading the libraries at start-up and the messages that end it.
#include <gtest/gtest.h>

#include "main/output.hpp"
#include "main/tls/binding.hpp"
#include "main/tls/tls.hpp"
#include "support/child.hpp"

namespace tls_test {
namespace {

using tls::binding::LibraryNames;

TEST(TlsLoading, NamePatterns) {
  // The alternatives stand in the order of the name list. The last one is empty and stands for the
  // library name without a version.
  const std::string suffixes =
      "(.3|.1.1|.1.0.2|.1.0.1|.1.0.0|.0.9.9|.0.9.8|.48|.47|.46|.45|.44|.43|.41|.39|.38|.10|)";
  EXPECT_EQ(tls::binding::namePattern(tls::binding::cryptoNames()), "libcrypto.so" + suffixes);
  EXPECT_EQ(tls::binding::namePattern(tls::binding::sslNames()), "libssl.so" + suffixes);
}

TEST(TlsLoading, MissingLibraryOrFunctionEndsTheProcess) {
  const LibraryNames crypto = tls::binding::cryptoNames();
  const LibraryNames ssl = tls::binding::sslNames();
  const LibraryNames absent{"libscrap-absent.so", {".3", ".1.1", ""}};
  struct Case {
    const char* label;
    LibraryNames crypto, ssl;
    std::string firstLine;
    bool hintLine;
  };
  const Case cases[] = {
      {"no crypto library", absent, ssl, "could not load: libscrap-absent.so(.3|.1.1|)", true},
      {"no TLS library", crypto, absent, "could not load: libscrap-absent.so(.3|.1.1|)", true},
      {"crypto library without its functions",
       {"libc.so", {".6"}},
       ssl,
       "could not import: ERR_peek_last_error",
       false},
      {"TLS library without its functions", crypto, crypto, "could not import: SSL_CTX_new", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::ChildResult r = testing_support::runChild([&] {
      report::rawWrite("pending");
      tls::binding::loadFrom(c.crypto, c.ssl);
      report::rawWrite(" and loaded");
    });
    EXPECT_EQ(r.exitCode(), 1);
    // Output still pending is written out before the process ends.
    EXPECT_EQ(r.out, "pending");
    std::size_t end = r.err.find('\n');
    ASSERT_NE(end, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(0, end), c.firstLine);
    std::string rest = r.err.substr(end + 1);
    if (c.hintLine) {
      ASSERT_GE(rest.size(), 3u);
      EXPECT_EQ(rest.front(), '(');
      EXPECT_EQ(rest.substr(rest.size() - 2), ")\n");
      EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one hint line";
    } else {
      EXPECT_EQ(rest, "");
    }
  }
}

TEST(TlsLoading, LoadsAndInitialises) {
  testing_support::ChildResult r = testing_support::runChild([] {
    tls::loadLibraries();
    tls::initialise();
    // Prints 1 when the function pointer was filled in, which shows that the import took place and
    // not just that nothing ended the process.
    std::printf("%d\n", tls::binding::api.SSL_read != nullptr);
  });
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tls_test
