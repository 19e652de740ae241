#include "main/failure.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "main/output.hpp"

namespace report {
namespace {
// Plain globals, not thread-local, so frames have to be created and destroyed on one thread.
Frame* top = nullptr;
std::size_t depth = 0;
}  // namespace

std::string_view failureKindName(Kind k) {
  switch (k) {
    case Kind::HttpRequestError: return "HttpRequestError";
    case Kind::ProtocolError: return "ProtocolError";
    case Kind::ValueError: return "ValueError";
    case Kind::SslError: return "SslError";
    case Kind::OSError: return "OSError";
    case Kind::IOError: return "IOError";
    case Kind::IndexError: return "IndexError";
    case Kind::JsonParsingError: return "JsonParsingError";
    case Kind::KeyError: return "KeyError";
    case Kind::LibraryError: return "LibraryError";
    case Kind::RangeDefect: return "RangeDefect";
    case Kind::OverflowDefect: return "OverflowDefect";
    case Kind::AssertionDefect: return "AssertionDefect";
  }
  return "Failure";
}

Frame::Frame(const char* routine, const char* source, int at) noexcept
    : name(routine), file(source), line(at), outer(top) {
  // The fences restrain the compiler, not the processor: a signal handler on this thread should
  // find the frame's fields written before top points to it.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  top = this;
  ++depth;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Restoring outer is right only if this frame is the innermost, so frames must be destroyed in
// reverse order, as scoped locals are.
Frame::~Frame() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  --depth;
  top = outer;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

const Frame* innermost() noexcept { return top; }
std::size_t chainLength() noexcept { return depth; }

std::string chainLine(std::string_view file, int line, std::string_view name) {
  std::string s(file);
  if (line > 0) {
    s += '(';
    s += std::to_string(line);
    s += ')';
  }
  // Names line up at column 25: "dump.cpp(30)" has 12 characters and gets 13 spaces. A longer
  // place gets one space.
  s.append(s.size() < 25 ? 25 - s.size() : 1, ' ');
  s += name;
  s += '\n';
  return s;
}

std::string renderChain() {
  std::vector<const Frame*> frames;
  frames.reserve(depth);
  // The links run from the innermost frame outwards, so the list is read backwards below to print
  // the outermost first.
  for (const Frame* f = top; f; f = f->outer) frames.push_back(f);
  std::string text;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    text += chainLine((*it)->file, (*it)->line, (*it)->name);
  return text;
}

namespace {
void markLine(const char* file, int line) {
  // The line is stored only if the innermost frame belongs to the same file; otherwise it would be
  // paired with the wrong file name.
  if (top && file && std::strcmp(top->file, file) == 0) top->line = line;
}
}  // namespace

void raise(Kind kind, std::string message, const char* file, int line) {
  markLine(file, line);
  // The chain is rendered before the throw, since unwinding destroys the frames it describes.
  throw Failure{kind, std::move(message), renderChain(), {}};
}

void reraise(Failure& failure, const char* file, int line) {
  markLine(file, line);
  // The first chain is kept and the one at this point is added behind it. The caller's failure is
  // moved from afterwards.
  failure.reraised.push_back(renderChain());
  throw std::move(failure);
}

std::string indexErrorMessage(std::int64_t index, std::size_t length) {
  // Handled apart because length - 1 would wrap around for 0. Index 5 with length 3 gives "index 5
  // not in 0 .. 2".
  if (length == 0) return "index out of bounds, the container is empty";
  return "index " + std::to_string(index) + " not in 0 .. " + std::to_string(length - 1);
}

void raiseIndexError(std::int64_t index, std::size_t length, const char* file, int line) {
  raise(Kind::IndexError, indexErrorMessage(index, length), file, line);
}

std::string outOfRangeMessage(std::int64_t value, std::int64_t low, std::int64_t high) {
  return "value out of range: " + std::to_string(value) + " notin " + std::to_string(low) + " .. " +
         std::to_string(high);
}

void raiseOutOfRange(std::int64_t value, std::int64_t low, std::int64_t high, const char* file,
                     int line) {
  raise(Kind::RangeDefect, outOfRangeMessage(value, low, high), file, line);
}

void raiseKeyError(std::string_view key, const char* file, int line) {
  std::string message("key not found: ");
  message += key;
  raise(Kind::KeyError, std::move(message), file, line);
}

void raiseMissingSymbol(std::string_view symbol, const char* file, int line) {
  std::string message("could not find symbol: ");
  message += symbol;
  raise(Kind::LibraryError, std::move(message), file, line);
}

std::string osErrorMessage(int errorNumber, std::string_view additionalInfo) {
  // Error number 0 adds no system text, so the result is then the additional info alone or,
  // without any, the fallback below.
  std::string text = errorNumber == 0 ? std::string() : std::string(std::strerror(errorNumber));
  if (!additionalInfo.empty()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "Additional info: ";
    text += additionalInfo;
  }
  if (text.empty()) text = "unknown OS error";
  return text;
}

void raiseOSError(int errorNumber, std::string_view additionalInfo, const char* file, int line) {
  raise(Kind::OSError, osErrorMessage(errorNumber, additionalInfo), file, line);
}

std::string reportText(const Failure& failure) {
  std::string text = failure.chain;
  for (const std::string& block : failure.reraised) {
    text += "[[reraised from:\n";
    text += block;
    text += "]]\n";
  }
  text += "Error: unhandled exception: ";
  text += failure.message;
  text += " [";
  text += failureKindName(failure.kind);
  text += "]\n";
  return text;
}

void writeAll(int fd, const char* text, std::size_t size) noexcept {
  while (size > 0) {
    // write may take just part of the text, so the loop goes on with the rest. An interrupted call
    // is repeated; any other error gives up silently, as there is nowhere left to report it.
    ssize_t n = ::write(fd, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

void exitWithMessage(std::string_view text) noexcept {
  report::flushPending();
  writeAll(STDERR_FILENO, text.data(), text.size());
  std::_Exit(1);
}

void reportAndExit(const Failure& failure) { exitWithMessage(reportText(failure)); }

}  // namespace report
