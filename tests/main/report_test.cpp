// Output channels, routine chain, failure report, signal report and limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "main/failure.hpp"
#include "main/limits.hpp"
#include "main/output.hpp"
#include "main/signals.hpp"
#include "support/child.hpp"

using testing_support::ChildResult;
using testing_support::lastLine;
using testing_support::runChild;

namespace {

// The chain lines are compared with this path, so it has to match the file name that the routine
// macros record. Moving the file, or building it under another spelling of the path, breaks the
// tests that use it.
constexpr const char* kThisFile = "tests/main/report_test.cpp";

// Counts newline bytes, so a last line without one is not counted: "a\nb" gives 1 here, while
// splitLines returns two entries.
std::size_t countLines(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\n') {
      lines.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

// The file and line are filled up with blanks to 25 bytes before the routine name; a longer prefix
// is not cut but gets one blank. A line number of 0 means unknown and drops the parentheses too,
// so the 14 bytes of src/main/x.cpp are followed by 11 blanks.
TEST(ChainLine, PadsToTwentyFiveBytesWithAtLeastOneBlank) {
  struct Case {
    std::string file;
    int line;
    std::string expected;
  } cases[] = {
      {"src/main/a.cpp", 1234, "src/main/a.cpp(1234)     main\n"},  // 20 bytes, 5 blanks
      {"src/m/x.cpp", 100, "src/m/x.cpp(100)         main\n"},      // 16 bytes, 9 blanks
      {"src/main/ab.cp", 10, "src/main/ab.cp(10)       main\n"},    // 18 bytes, 7 blanks
      {"src/main/fetch/client.cpp", 123, "src/main/fetch/client.cpp(123) main\n"},  // 30, 1 blank
      {"src/main/main.cpp(1", 12345, "src/main/main.cpp(1(12345) main\n"},          // 25, 1 blank
      {"src/main/x.cpp", 0, "src/main/x.cpp           main\n"},  // no line number
  };
  for (const Case& c : cases) EXPECT_EQ(report::chainLine(c.file, c.line, "main"), c.expected);
}

// The routines below store their own line numbers here, so the expected chain follows when code
// above them moves. In each place the __LINE__ + 1 must stay directly above the call it describes;
// a line put between them makes the comparison fail.
int innerLine = 0;
int outerRaiseLine = 0;
int outerCallLine = 0;

void innerRoutine() {
  ROUTINE("innerRoutine");
  innerLine = __LINE__ + 1;
  report::raise(report::Kind::SslError, "SSL Certificate check failed.");
}

void outerRoutine() {
  ROUTINE("outerRoutine");
  try {
    outerCallLine = __LINE__ + 1;
    // The comma operator makes AT_LINE() run before the call, so the entry of this routine holds
    // the call's line by the time innerRoutine fails. The first line of the expected report
    // depends on it.
    AT_LINE(), innerRoutine();
  } catch (report::Failure& f) {
    outerRaiseLine = __LINE__ + 1;
    // By now innerRoutine has been unwound and is off the chain, so the reraise block lists
    // outerRoutine alone, with the line of this call.
    report::reraise(f);
  }
}

TEST(FailureReport, ShowsTheFirstChainAndOneReraiseBlock) {
  report::Failure caught{};
  try {
    outerRoutine();
  } catch (report::Failure& f) {
    caught = f;
  }
  std::string expected = report::chainLine(kThisFile, outerCallLine, "outerRoutine") +
                         report::chainLine(kThisFile, innerLine, "innerRoutine") +
                         "[[reraised from:\n" +
                         report::chainLine(kThisFile, outerRaiseLine, "outerRoutine") + "]]\n" +
                         "Error: unhandled exception: SSL Certificate check failed. [SslError]\n";
  EXPECT_EQ(report::reportText(caught), expected);
  // Unwinding must take the routines off the chain again, or they would show up in the chains that
  // later tests compare.
  EXPECT_EQ(report::chainLength(), 0u);
}

// The report ends the process, so it runs in a child. The error output has two lines, one for the
// routine main and one for the failure, and the buffered text must still reach the standard output
// before the exit.
TEST(FailureReport, IsOneWriteToStderrAndExitStatusOne) {
  ChildResult r = runChild([] {
    report::rawWrite("dumped ", "text");  // left in the buffer by the raw write
    try {
      ROUTINE("main");
      report::raiseIndexError(0, 0);
    } catch (report::Failure& f) {
      report::reportAndExit(f);
    }
  });
  EXPECT_TRUE(r.exited());
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "dumped text");
  EXPECT_EQ(countLines(r.err), 2u);
  // A search backwards from position 0 can match at the very start and nowhere else, so this is a
  // starts-with test.
  EXPECT_EQ(r.err.rfind(kThisFile, 0), 0u);
  EXPECT_EQ(lastLine(r.err),
            "Error: unhandled exception: index out of bounds, the container is empty "
            "[IndexError]");
}

// The range in the message ends at the length minus one, so index 2 in a container of 2 reads "0
// .. 1". A length of 0 would give 0 .. -1 and has its own wording.
TEST(IndexError, Messages) {
  EXPECT_EQ(report::indexErrorMessage(0, 0), "index out of bounds, the container is empty");
  EXPECT_EQ(report::indexErrorMessage(2, 2), "index 2 not in 0 .. 1");
  EXPECT_EQ(report::indexErrorMessage(5, 1), "index 5 not in 0 .. 0");
}

// Code 0 means that there is no system error to name: the additional text then stands alone, or
// "unknown OS error" if there is none. The other wordings are the C library's own.
TEST(OSErrorMessage, Forms) {
  EXPECT_EQ(report::osErrorMessage(0), "unknown OS error");
  EXPECT_EQ(report::osErrorMessage(0, "Could not send all data."),
            "Additional info: Could not send all data.");
  EXPECT_EQ(report::osErrorMessage(EPIPE), "Broken pipe");
  EXPECT_EQ(report::osErrorMessage(ECONNREFUSED, "x"), "Connection refused\nAdditional info: x");
}

TEST(SharedFailures, KindMessageAndTheRaisingLine) {
  struct Case {
    const char* what;
    // A lambda without captures converts to this plain function pointer. It hands back the line
    // through the reference before it raises, since nothing after the raising call would run.
    void (*raise)(int& line);
    report::Kind kind;
    // A view with its own length, because one message holds a NUL byte that would cut a C string
    // short.
    std::string_view message;
  };
  using namespace std::literals;
  const Case cases[] = {
      {"below the range",
       [](int& line) {
         line = __LINE__ + 1;  // the line of the raising call
         report::checkRange(-1, 0, 599);
       },
       report::Kind::RangeDefect, "value out of range: -1 notin 0 .. 599"sv},
      {"above the range",
       [](int& line) {
         line = __LINE__ + 1;  // the line of the raising call
         report::checkRange(65536, 0, 65535);
       },
       report::Kind::RangeDefect, "value out of range: 65536 notin 0 .. 65535"sv},
      {"negative bounds",
       [](int& line) {
         line = __LINE__ + 1;  // the line of the raising call
         report::raiseOutOfRange(2147483648, -2147483648, 2147483647);
       },
       report::Kind::RangeDefect,
       "value out of range: 2147483648 notin -2147483648 .. 2147483647"sv},
      {"missing key",
       [](int& line) {
         line = __LINE__ + 1;  // the line of the raising call
         report::raiseKeyError("a\0b"sv);
       },
       report::Kind::KeyError, "key not found: a\0b"sv},
      {"empty key",
       [](int& line) {
         line = __LINE__ + 1;  // the line of the raising call
         report::raiseKeyError("");
       },
       report::Kind::KeyError, "key not found: "sv},
      {"missing symbol",
       [](int& line) {
         line = __LINE__ + 1;  // the line of the raising call
         report::raiseMissingSymbol("SSL_in_init");
       },
       report::Kind::LibraryError, "could not find symbol: SSL_in_init"sv},
  };
  for (const Case& c : cases) {
    int line = 0;
    try {
      ROUTINE("raiser");
      c.raise(line);
      ADD_FAILURE() << c.what << ": nothing raised";
    } catch (const report::Failure& f) {
      EXPECT_EQ(f.kind, c.kind) << c.what;
      EXPECT_EQ(f.message, c.message) << c.what;
      // The chain has one entry, the routine opened in this loop, yet it shows a line inside the
      // lambda. The lambda opens no routine, so the raising call puts its own line on the
      // innermost one.
      EXPECT_EQ(f.chain, report::chainLine(kThisFile, line, "raiser")) << c.what;
    }
  }
}

// Passing means that nothing is thrown. The last call covers a range so wide that 0 minus the
// lower bound does not fit 64 bits, so the check has to compare and must not subtract.
TEST(SharedFailures, CheckRangeAcceptsBothBounds) {
  for (std::int64_t v : {0, 1, 598, 599}) report::checkRange(v, 0, 599);
  report::checkRange(std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::min(), 0);
}

// Captures what the two output forms write, and when it is flushed.
struct Capture {
  // The two variables stand before the stream because members are initialized in order of
  // declaration: the stream keeps their addresses, and initializing them after it was opened could
  // wipe what it had stored.
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  Capture() { report::setStream(f); }
  // The order matters: the output is taken off the stream before it is closed, and the buffer is
  // freed last, since closing may still move it. A memory stream leaves its buffer to the caller.
  ~Capture() {
    report::setStream(nullptr);
    fclose(f);
    free(data);
  }
  // The C library updates the pointer and the size when the stream is flushed or closed. Bytes
  // that still sit in the stream's buffer are therefore not seen, which is what lets the tests
  // tell flushed from pending output.
  std::string flushed() const { return std::string(data, size); }
};

// Strings and views are written by length: the NUL in the middle goes through, and the view of two
// bytes writes xy without the z behind it. The line adds up to 31 bytes, newline included.
TEST(TraceLine, WritesPartsBackToBackThenANewlineAndFlushes) {
  Capture c;
  report::traceLine("descriptor ", 0, " content: ", std::string("a\0b", 3), -12,
                    std::string_view("xyz", 2));
  EXPECT_EQ(c.flushed(), std::string("descriptor 0 content: a\0b-12xy\n", 31));
}

TEST(RawWrite, AddsNothingAndLeavesTheBytesBuffered) {
  Capture c;
  report::rawWrite("|", "H-c");
  report::rawWrite("\n");
  EXPECT_EQ(c.flushed(), "");  // not flushed by the raw write itself
  report::traceLine("childs: ");
  EXPECT_EQ(c.flushed(), "|H-c\nchilds: \n");
}

TEST(RawWrite, FailsAfterAnUnnoticedTraceLineFailureOnABrokenPipe) {
  // Without this the write to a pipe with no reader would kill the test process. Ignored, the
  // signal turns into the error EPIPE, number 32 on Linux.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  FILE* f = fdopen(fds[1], "w");
  report::setStream(f);
  report::traceLine("lost");  // fails without notice
  std::string message;
  try {
    report::rawWrite("x");
  } catch (report::Failure& failure) {
    EXPECT_EQ(failure.kind, report::Kind::IOError);
    message = failure.message;
  }
  // The stream must be taken out of use before it is closed, or later output would go to a closed
  // file.
  report::setStream(nullptr);
  fclose(f);
  EXPECT_EQ(message, "errno: 32 `Broken pipe`");
}

TEST(RawWrite, ShortWriteWithoutErrorFlag) {
  // A fixed-size memory stream takes fewer bytes than asked without an error
  // number of its own.
  char buf[4];
  FILE* f = fmemopen(buf, sizeof buf, "w");
  // Without a buffer the write reaches the four-byte target during the call itself; with one, the
  // eight bytes would be accepted and the shortage would show at a later flush.
  setvbuf(f, nullptr, _IONBF, 0);
  report::setStream(f);
  std::string message;
  try {
    report::rawWrite("abcdefgh");
  } catch (report::Failure& failure) {
    message = failure.message;
  }
  report::setStream(nullptr);
  fclose(f);
  // glibc marks the stream in error when the memory buffer is full, so either
  // message may come; both are IOError reports of the same short write.
  EXPECT_TRUE(message == "cannot write string to file" || message.rfind("errno: ", 0) == 0)
      << message;
}

// A stream that hands each flushed piece to `pieces`; with fail set, every
// write is refused with EPIPE.
struct CookieStream {
  std::vector<std::string> pieces;
  bool fail = false;
  FILE* f;
  // The stream keeps the address of this object as its cookie, so the object must stay where it is
  // as long as the stream is open.
  CookieStream(int mode, std::size_t size) {
    cookie_io_functions_t io{};
    // Takes no captures, so that it converts to the C function pointer the library wants; the
    // object comes back in through the first argument.
    io.write = [](void* self, const char* data, std::size_t n) -> ssize_t {
      auto* c = static_cast<CookieStream*>(self);
      if (c->fail) {
        errno = EPIPE;
        return -1;
      }
      c->pieces.emplace_back(data, n);
      return static_cast<ssize_t>(n);
    };
    f = fopencookie(this, "w", io);
    setvbuf(f, nullptr, mode, size);
    report::setStream(f);
  }
  ~CookieStream() {
    report::setStream(nullptr);
    // Closing flushes what is left and so calls the write function once more. That works here
    // because the members are destroyed after the destructor's body has run.
    fclose(f);
  }
  std::string all() const {
    std::string s;
    for (const std::string& p : pieces) s += p;
    return s;
  }
};

// Whatever the buffering, the bytes are the same and each trace line has
// reached the stream's target when it returns, with the raw writes before it.
TEST(TraceLine, SameBytesAndFlushedAtOnceUnderEveryBuffering) {
  // Far longer than the 16-byte buffer and well within the 64 KiB one, so the same line is tried
  // both as a write that overflows the buffer and as one that fits.
  const std::string longPart(5000, 'x');
  struct Mode {
    const char* name;
    int mode;
    std::size_t size;
  } modes[] = {{"full", _IOFBF, 1 << 16},
               {"small full", _IOFBF, 16},
               {"line", _IOLBF, 1 << 16},
               {"none", _IONBF, 0}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    CookieStream c(m.mode, m.size);
    // Grows along with the stream: the pieces are not cleared between the checks, so each
    // comparison covers the whole output so far.
    std::string expected;
    report::rawWrite("|", "H-a");
    report::rawWrite("\n");
    report::traceLine("childs: ");
    expected += "|H-a\nchilds: \n";
    EXPECT_EQ(c.all(), expected);
    report::rawWrite("k", " [", "JInt", "] \n");
    report::traceLine("Array Length", 12345, " ", longPart);
    expected += "k [JInt] \nArray Length12345 " + longPart + "\n";
    EXPECT_EQ(c.all(), expected);
    report::traceLine("");
    report::traceLine("two\nlines");
    expected += "\ntwo\nlines\n";
    EXPECT_EQ(c.all(), expected);
    report::rawWrite("pending");
    report::flushPending();
    EXPECT_EQ(c.all(), expected + "pending");
  }
}

// A trace line whose flush fails leaves the error state for the next raw
// write, also when that write would fit the buffer's room.
TEST(RawWrite, FindsTheErrorStateOfAFailedTraceLineInABufferedStream) {
  CookieStream c(_IOFBF, 1 << 16);
  report::traceLine("first");
  c.fail = true;
  report::traceLine("lost");  // fails without notice
  // Switched off before the raw write, so the failure seen next can come just from the state the
  // lost line left behind, not from a new refusal.
  c.fail = false;
  std::string message;
  try {
    report::rawWrite("x", "y");
  } catch (report::Failure& failure) {
    EXPECT_EQ(failure.kind, report::Kind::IOError);
    message = failure.message;
  }
  EXPECT_EQ(message, "errno: 32 `Broken pipe`");
  // The error state is cleared: the stream works again.
  EXPECT_NO_THROW(report::rawWrite("z"));
  report::traceLine("after");
  // Looks at the first and the last six bytes alone, which leaves open whether the bytes of the
  // lost line turn up in between.
  EXPECT_EQ(c.all().rfind("first\n", 0), 0u);
  EXPECT_EQ(c.all().substr(c.all().size() - 6), "after\n");
}

// Puts n routines on the chain and raises the signal in the innermost one, while the others are
// still waiting for their calls to return. Every entry has the same name, so the tests can check
// the lines alike.
void nest(int n) {
  ROUTINE("nest");
  if (n > 1) {
    AT_LINE(), nest(n - 1);
  } else {
    ::raise(SIGINT);
  }
}

TEST(SignalReport, TwoHundredRoutinesShowOutermost31AndInnermost96) {
  ChildResult r = runChild([] {
    report::installSignalHandlers();
    nest(200);
  });
  ASSERT_TRUE(r.signalled());
  EXPECT_EQ(r.signal(), SIGINT);
  std::vector<std::string> lines = splitLines(r.err);
  // A heading, the 31 outermost calls, the line for the gap, the 96 innermost calls and the
  // signal's own line make 130. Of 200 calls, 200 - 31 - 96 = 73 are left out. The heading has
  // index 0 and the outer calls 1 to 31, so the gap is at index 32.
  ASSERT_EQ(lines.size(), 1u + 31 + 1 + 96 + 1);
  EXPECT_EQ(lines[0], "Traceback (most recent call last)");
  EXPECT_EQ(lines[32], "(73 calls omitted) ...");
  EXPECT_EQ(lines.back(), "SIGINT: Interrupted by Ctrl-C.");
  for (std::size_t i = 1; i < lines.size() - 1; ++i) {
    if (i == 32) continue;
    EXPECT_EQ(lines[i].rfind(kThisFile, 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].substr(lines[i].size() - 5), " nest");
  }
}

TEST(SignalReport, AllLinesUpTo128AndNoChain) {
  static char buf[1 << 16];
  // Called directly and outside a routine, so the chain is empty and one sentence takes the place
  // of the heading and the calls.
  std::size_t n = report::buildSignalReport(SIGSEGV, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n),
            "No stack traceback available\n"
            "SIGSEGV: Illegal storage access. (Attempt to read from nil?)\n");

  ChildResult r = runChild([] {
    report::installSignalHandlers();
    // The longest chain shown in full. The shortened form takes 31 + 1 + 96 lines, which is 128 as
    // well, so shortening does not make a report longer than this one.
    nest(128);
  });
  EXPECT_EQ(r.signal(), SIGINT);
  EXPECT_EQ(splitLines(r.err).size(), 1u + 128 + 1);
  EXPECT_EQ(r.err.find("omitted"), std::string::npos);
}

// After the report the process must still die by the signal it received and not by a plain exit,
// so that the parent sees the true cause.
TEST(SignalReport, OtherSignalsEndTheProcessByTheSameSignal) {
  struct Case {
    int signal;
    const char* line;
  } cases[] = {{SIGABRT, "SIGABRT: Abnormal termination."},
               {SIGFPE, "SIGFPE: Arithmetic error."},
               {SIGILL, "SIGILL: Illegal operation."}};
  for (const Case& c : cases) {
    int sig = c.signal;
    ChildResult r = runChild([sig] {
      report::installSignalHandlers();
      ROUTINE("main");
      ::raise(sig);
    });
    EXPECT_EQ(r.signal(), c.signal);
    EXPECT_EQ(lastLine(r.err), c.line);
    EXPECT_EQ(r.err.rfind("Traceback (most recent call last)\n", 0), 0u);
  }
}

// With the handlers installed the raise simply returns, so the text after it is written and the
// child exits normally.
TEST(SignalReport, BrokenPipeIsIgnored) {
  ChildResult r = runChild([] {
    report::installSignalHandlers();
    ::raise(SIGPIPE);
    std::fputs("still here", stdout);
  });
  EXPECT_TRUE(r.exited());
  EXPECT_EQ(r.out, "still here");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(OutOfMemoryStop, UnderASmallAddressSpaceLimit) {
  if (kSanitized)
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than the limit";
  ChildResult r = runChild([] {
    report::installOutOfMemoryStop();
    // Left in the buffer on purpose: the expected output shows that the stop writes out pending
    // text before it ends the process.
    report::rawWrite("pending");
    // The limit is 512 MiB and the string below asks for 1 GiB, so the allocation fails whatever
    // the process already uses. It is set in the child, where it cannot affect the tests that
    // follow.
    rlimit limit{512u << 20, 512u << 20};
    setrlimit(RLIMIT_AS, &limit);
    std::string big;
    big.resize(std::size_t(1) << 30);
    std::fputs("not reached", stdout);
  });
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "out of memory\n");
  EXPECT_EQ(r.out, "pending");
}

constexpr const char* kNestingMessage = "nesting limit reached: the input is nested too deeply\n";

// The local object counts one level for as long as it lives, so descend(n) reaches n + 1 levels
// and gives them back on the way out.
void descend(std::size_t n) {
  report::Nesting level;
  if (n > 0) descend(n - 1);
}

void descendWithLargeFrames(std::size_t n) {
  report::Nesting level;
  // Volatile, so that the compiler has to carry out the writes and the read on the array.
  volatile char frame[2048];
  frame[0] = static_cast<char>(n);
  if (n > 0) descendWithLargeFrames(n - 1);
  // Reading the array after the inner call keeps the frame in use until then, so the recursion
  // cannot be turned into a loop that needs no stack.
  frame[1] = frame[0];
}

TEST(NestingLimit, FarBeyondTheLimitStopsInOrder) {
  ChildResult r = runChild([] {
    report::rawWrite("before");
    descend(10'000'000);
  });
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, kNestingMessage);
  EXPECT_EQ(r.out, "before");
}

TEST(NestingLimit, StopsBeforeTheStackRunsOut) {
  // 2 KiB frames exhaust an 8 MiB stack long before 100000 levels.
  ChildResult r = runChild([] { descendWithLargeFrames(90'000); });
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, kNestingMessage);
}

// For code that keeps its own stack and passes the depth in instead of holding an object per
// level. The limit itself is accepted and one more stops the process; the text written in between
// shows which of the two calls did it.
TEST(NestingLimit, ExplicitStackDepth) {
  ChildResult r = runChild([] {
    report::checkNesting(report::kNestingLimit);
    std::fputs("at the limit", stdout);
    report::checkNesting(report::kNestingLimit + 1);
  });
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "at the limit");
}

// Runs in the test process itself, so a stop here would end the whole run. The level must be back
// at 0 afterwards, or later tests would start with part of the limit used up.
TEST(NestingLimit, WorksAtGenerousDepth) {
  descend(20'000);
  EXPECT_EQ(report::Nesting::level(), 0u);
}

}  // namespace
