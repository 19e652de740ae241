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

}  // namespace

FILE* stream() { return current ? current : stdout; }
void setStream(FILE* f) { current = f; }

void writeTraceLine(std::initializer_list<Part> parts) {
  std::size_t total = 1;
  for (const Part& p : parts) total += p.size();
  FILE* f = stream();
  flockfile(f);
#ifdef __GLIBC__
  // A fully buffered stream with room for the whole line takes it straight
  // into its buffer, as that many putc_unlocked calls would, without a copy
  // made first. A line-buffered or unbuffered stream never shows room: its
  // put area ends where it starts, so each byte would go to __overflow.
  if (f->_IO_write_ptr &&
      f->_IO_write_end - f->_IO_write_ptr >= static_cast<std::ptrdiff_t>(total)) {
    char* at = f->_IO_write_ptr;
    for (const Part& p : parts) {
      std::memcpy(at, p.data(), p.size());
      at += p.size();
    }
    *at++ = '\n';
    f->_IO_write_ptr = at;
  } else
#endif
  {
    writeAssembled(parts, total, f);
  }
  fflush_unlocked(f);
  funlockfile(f);
}

// The system has one thread, and a raw write promises no lock: the stream is
// used without one, as stdio itself does in a process without threads.
void rawWrite(std::initializer_list<Part> parts) {
  ROUTINE("rawWrite");
  FILE* f = stream();
  for (const Part& p : parts) {
    std::size_t written;
#ifdef __GLIBC__
    // Straight into the buffer when it has room, as for a trace line.
    if (f->_IO_write_ptr &&
        f->_IO_write_end - f->_IO_write_ptr >= static_cast<std::ptrdiff_t>(p.size())) {
      std::memcpy(f->_IO_write_ptr, p.data(), p.size());
      f->_IO_write_ptr += p.size();
      written = p.size();
    } else
#endif
    {
      written = fwrite_unlocked(p.data(), 1, p.size(), f);
    }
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
