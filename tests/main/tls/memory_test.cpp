// Memory that the TLS library cannot get ends the run with the out-of-memory
// stop. This program stays apart from the other TLS tests: the library lets
// its allocator be replaced only before its first allocation, so nothing in
// this process calls into it except in child processes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "main/failure.hpp"
#include "main/limits.hpp"
#include "main/output.hpp"
#include "main/tls/tls.hpp"
#include "pki.hpp"
#include "support/child.hpp"

namespace tls_test {
namespace {

using testing_support::ChildResult;
using testing_support::runChild;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Distinct self-signed authorities, enough that holding them all as trusted
// certificates takes several megabytes. Made in a child process, so that
// this process never allocates through the library.
constexpr int kAuthorities = 2000;

std::string writeLargeBundle(const TempDir& dir) {
  const std::string path = dir.path() + "/many.pem";
  ChildResult made = runChild([&] {
    std::ofstream file(path, std::ios::binary);
    for (int i = 0; i < kAuthorities; ++i) {
      Identity ca = makeAuthority("scrap test authority " + std::to_string(i));
      file << pemOf(ca.cert);
      release(ca);
    }
  });
  EXPECT_EQ(made.exitCode(), 0) << made.err;
  return path;
}

// The address space in use now, in bytes.
rlim_t addressSpaceInUse() {
  unsigned long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Starts up as the program does, then loads the bundle as the only trusted
// entry, with the address space held to a little more than is in use. The
// program's own stop for a failed new is not installed: only the library's
// routed allocations can end the run with the stop's message (a failed new
// of ours aborts).
void loadBundle(const std::string& bundle, bool limited) {
  tls::loadLibraries();
  tls::initialise();
  report::rawWrite("pending");
  if (limited) {
    rlim_t limit = addressSpaceInUse() + (rlim_t(2) << 20);
    rlimit lim{limit, limit};
    if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
  }
  try {
    tls::makeContext({bundle});
    report::rawWrite(" and trusted");
  } catch (report::Failure& failure) {
    report::rawWrite(" and failed: ", failure.message);
  }
}

TEST(TlsMemory, LibraryAllocationFailureTakesTheOutOfMemoryStop) {
  if (kSanitized)
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than the limit";
  TempDir dir;
  const std::string bundle = writeLargeBundle(dir);

  struct Case {
    const char* label;
    bool limited;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      // Without a limit the same bundle loads, through the routed allocator.
      {"enough memory", false, 0, "pending and trusted", ""},
      // No failure report, no "No SSL/TLS CA certificates found.": the stop
      // itself, after what was pending on standard output.
      {"address space held short", true, 1, "pending", "out of memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ChildResult r = runChild([&] { loadBundle(bundle, c.limited); });
    EXPECT_EQ(r.exitCode(), c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tls_test
