#include "main/output.hpp"

#include <cerrno>
#include <cstring>

#include "main/failure.hpp"

namespace out {
namespace {
FILE* current = nullptr;
}

FILE* stream() { return current ? current : stdout; }
void setStream(FILE* f) { current = f; }

void writeTraceLine(std::initializer_list<Part> parts) {
  // A line is put together first and handed to the stream in one piece; a
  // long one (a whole JSON text) goes part by part instead of being copied.
  constexpr std::size_t kAssembled = std::size_t(1) << 16;
  std::size_t total = 1;
  for (const Part& p : parts) total += p.view().size();
  FILE* f = stream();
  flockfile(f);
  if (total <= kAssembled) {
    static thread_local std::string line;
    line.clear();
    for (const Part& p : parts) line.append(p.view());
    line += '\n';
    fwrite_unlocked(line.data(), 1, line.size(), f);
  } else {
    for (const Part& p : parts) {
      std::string_view v = p.view();
      fwrite_unlocked(v.data(), 1, v.size(), f);
    }
    fputc_unlocked('\n', f);
  }
  fflush_unlocked(f);
  funlockfile(f);
}

void rawWrite(std::initializer_list<Part> parts) {
  ROUTINE("rawWrite");
  FILE* f = stream();
  for (const Part& p : parts) {
    std::string_view v = p.view();
    std::size_t written = fwrite(v.data(), 1, v.size(), f);
    if (ferror(f)) {
      int e = errno;
      clearerr(f);
      rt::raise(rt::Kind::IOError,
                "errno: " + std::to_string(e) + " `" + std::strerror(e) + "`");
    }
    if (written < v.size()) rt::raise(rt::Kind::IOError, "cannot write string to file");
  }
}

void flushPending() { fflush(stream()); }

}  // namespace out
