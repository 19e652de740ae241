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
  // The line is put together first and handed to the stream in one piece.
  static thread_local std::string line;
  line.clear();
  for (const Part& p : parts) line.append(p.view());
  line += '\n';
  FILE* f = stream();
  flockfile(f);
  fwrite_unlocked(line.data(), 1, line.size(), f);
  fflush_unlocked(f);
  funlockfile(f);
  // A very long line (a whole JSON text) does not keep its room.
  if (line.capacity() > (std::size_t(1) << 16)) std::string().swap(line);
}

void writeRaw(std::initializer_list<Part> parts) {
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
