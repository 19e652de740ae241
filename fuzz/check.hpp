// What a fuzz target does when one of its checks fails: says which, and
// aborts, so that libFuzzer keeps the input.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzcheck {

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) broken(what);
}

// A stream that throws away what is written to it, opened once.
inline FILE* discardedStream() {
  static FILE* f = std::fopen("/dev/null", "w");
  require(f != nullptr, "cannot open /dev/null");
  return f;
}

}  // namespace fuzzcheck
