// The routine chain, the one failure type, and the failure report.
//
// A routine joins the chain with ROUTINE("name") as its first statement; the
// entry leaves the chain when the routine returns or a failure leaves it.
// A failure is raised with report::raise(kind, message); it stores the chain of
// that moment, so that the report can print it after the clean-up has run.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace report {

enum class Kind {
  HttpRequestError,  // status 400 to 599
  ProtocolError,     // malformed HTTP response
  ValueError,        // a number that does not parse, an address without scheme
  SslError,          // TLS
  OSError,           // a system call
  IOError,           // no usable address, no trusted certificates, a failed raw write
  IndexError,        // an index outside a list
  JsonParsingError,  // malformed JSON text
  KeyError,          // a missing key
  LibraryError,      // an optional TLS function missing at first use
  RangeDefect,       // a value out of its range
  OverflowDefect,    // an arithmetic overflow
  AssertionDefect,   // a refused precondition
};

std::string_view failureKindName(Kind k);

// One entry of the routine chain. Entries live on the stack of the routine
// they describe and are linked innermost first; the signal report reads them,
// so the links are only ever changed in an order that keeps them valid.
struct Frame {
  const char* name;
  const char* file;
  int line;
  Frame* outer;

  Frame(const char* routine, const char* source, int at) noexcept;
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
};

// The innermost entry of the chain, or null; and the number of entries.
const Frame* innermost() noexcept;
std::size_t chainLength() noexcept;

// The text of one chain entry: the source location with "(line)" when the
// line is above 0, blanks up to 25 bytes (at least one), the name, a newline.
std::string chainLine(std::string_view file, int line, std::string_view name);
// The chain lines of the whole active chain, outermost first.
std::string renderChain();

struct Failure {
  Kind kind;
  std::string message;
  std::string chain;                  // chain lines stored at the first raising
  std::vector<std::string> reraised;  // chain lines of every further raising
};

// Raises a failure. The entry of the raising routine (when its source file is
// the caller's) takes the line of the raising statement.
[[noreturn]] void raise(Kind kind, std::string message, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE());
// Raises a caught failure again after the catcher's own clean-up; the report
// then shows one more "[[reraised from:" block with the chain of this moment.
[[noreturn]] void reraise(Failure& failure, const char* file = __builtin_FILE(),
                          int line = __builtin_LINE());

// IndexError for an index into a list of the given length.
std::string indexErrorMessage(std::int64_t index, std::size_t length);
[[noreturn]] void raiseIndexError(std::int64_t index, std::size_t length,
                                  const char* file = __builtin_FILE(), int line = __builtin_LINE());

// RangeDefect "value out of range: <value> notin <low> .. <high>" when value
// lies outside low .. high.
std::string outOfRangeMessage(std::int64_t value, std::int64_t low, std::int64_t high);
[[noreturn]] void raiseOutOfRange(std::int64_t value, std::int64_t low, std::int64_t high,
                                  const char* file = __builtin_FILE(), int line = __builtin_LINE());
inline void checkRange(std::int64_t value, std::int64_t low, std::int64_t high,
                       const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (value < low || value > high) [[unlikely]]
    raiseOutOfRange(value, low, high, file, line);
}

// KeyError "key not found: <key>".
[[noreturn]] void raiseKeyError(std::string_view key, const char* file = __builtin_FILE(),
                                int line = __builtin_LINE());

// LibraryError "could not find symbol: <symbol>", for an optional function of
// a loaded library that is missing at its first use.
[[noreturn]] void raiseMissingSymbol(std::string_view symbol, const char* file = __builtin_FILE(),
                                     int line = __builtin_LINE());

// The report text: chain lines, re-raise blocks, and the final line
// "Error: unhandled exception: <message> [<kind>]".
std::string reportText(const Failure& failure);
// Writes out pending standard output, writes the report to standard error in
// one write and exits with status 1.
[[noreturn]] void reportAndExit(const Failure& failure);
// The one way out of a failed run that runs no clean-up: writes out pending
// standard output, writes text to standard error in one write and exits with
// status 1 at once. Allocates nothing, so the out-of-memory stop can use it.
[[noreturn]] void exitWithMessage(std::string_view text) noexcept;

// The text of an OSError: the system's text for the error number (empty for
// 0); with additional information a line break (unless the text is empty or
// already ends with one), "Additional info: " and the information; a text that
// would be empty is "unknown OS error".
std::string osErrorMessage(int errorNumber, std::string_view additionalInfo = {});
[[noreturn]] void raiseOSError(int errorNumber, std::string_view additionalInfo = {},
                               const char* file = __builtin_FILE(), int line = __builtin_LINE());

// Whether a system error number says the peer has gone: a connection reset,
// network reset or broken pipe.
inline bool isPeerGone(int errorNumber) {
  return errorNumber == ECONNRESET || errorNumber == ENETRESET || errorNumber == EPIPE;
}

// Writes all of text to a file descriptor, retrying partial writes; usable
// from a signal handler.
void writeAll(int fd, const char* text, std::size_t size) noexcept;

}  // namespace report

// Enters the current routine into the routine chain until it returns.
#define ROUTINE(name) ::report::Frame rt_frame_((name), __FILE__, __LINE__)
// Records the current line in the routine's chain entry, for a call that
// should show where it was made.
#define AT_LINE() (rt_frame_.line = __LINE__)
