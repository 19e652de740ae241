#include "main/output.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "main/failure.hpp"

namespace report {
namespace {
FILE* current = nullptr;

// A line is put together first and handed to the stream in one piece, so
// that even an unbuffered stream gets it in one write; a long one (a whole
// JSON text) goes part by part instead of being copied.
void writeAssembled(std::initializer_list<Part> parts, std::size_t total, FILE* f) {
  constexpr std::size_t kAssembled = std::size_t(1) << 16;
  if (total <= kAssembled) {
    static thread_local std::string line;
    line.clear();
    for (const Part& p : parts) line.append(p.data(), p.size());
    line += '\n';
    fwrite_unlocked(line.data(), 1, line.size(), f);
  } else {
    for (const Part& p : parts) fwrite_unlocked(p.data(), 1, p.size(), f);
    fputc_unlocked('\n', f);
  }
}

// Writes n bytes with fill(at) straight into the buffer of a fully buffered
// stream that has room for them, as that many putc_unlocked calls would,
// without a copy made first; returns false, having written nothing, when it
// has not. A line-buffered or unbuffered stream never shows room: its put
// area ends where it starts, so each byte would go to __overflow.
template <typename Fill>
bool putStraight(FILE* f, std::size_t n, Fill fill) {
#ifdef __GLIBC__
  if (f->_IO_write_ptr && f->_IO_write_end - f->_IO_write_ptr >= static_cast<std::ptrdiff_t>(n)) {
    fill(f->_IO_write_ptr);
    f->_IO_write_ptr += n;
    return true;
  }
#else
  (void)f, (void)n, (void)fill;
#endif
  return false;
}

}  // namespace

FILE* stream() { return current ? current : stdout; }
void setStream(FILE* f) { current = f; }

void writeTraceLine(std::initializer_list<Part> parts) {
  std::size_t total = 1;
  for (const Part& p : parts) total += p.size();
  FILE* f = stream();
  flockfile(f);
  const bool straight = putStraight(f, total, [parts](char* at) {
    for (const Part& p : parts) {
      std::memcpy(at, p.data(), p.size());
      at += p.size();
    }
    *at = '\n';
  });
  if (!straight) writeAssembled(parts, total, f);
  fflush_unlocked(f);
  funlockfile(f);
}

// The system has one thread, and a raw write promises no lock: the stream is
// used without one, as stdio itself does in a process without threads.
void rawWrite(std::initializer_list<Part> parts) {
  ROUTINE("rawWrite");
  FILE* f = stream();
  for (const Part& p : parts) {
    const std::size_t written = putStraight(f, p.size(),
                                            [&p](char* at) { std::memcpy(at, p.data(), p.size()); })
                                    ? p.size()
                                    : fwrite_unlocked(p.data(), 1, p.size(), f);
    if (ferror_unlocked(f)) {
      int e = errno;
      clearerr_unlocked(f);
      report::raise(report::Kind::IOError,
                    "errno: " + std::to_string(e) + " `" + std::strerror(e) + "`");
    }
    if (written < p.size()) report::raise(report::Kind::IOError, "cannot write string to file");
  }
}

void flushPending() { fflush(stream()); }

}  // namespace report
