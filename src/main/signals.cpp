#include "main/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "main/failure.hpp"

namespace report {
namespace {

// A longer chain is shown as 31 outermost frames, one line for the omitted calls and 96 innermost
// ones, which makes 128 lines.
constexpr std::size_t kShownLines = 128;
constexpr std::size_t kOutermostShown = 31;
constexpr std::size_t kInnermostShown = 96;

// Appends bytes to a fixed buffer, dropping what does not fit.
struct Sink {
  char* buf;
  std::size_t size;
  std::size_t used = 0;

  void put(const char* s, std::size_t n) noexcept {
    // used never exceeds size, so the subtraction cannot wrap; a report that is too long is cut at
    // the end.
    if (n > size - used) n = size - used;
    std::memcpy(buf + used, s, n);
    used += n;
  }
  void put(const char* s) noexcept { put(s, std::strlen(s)); }
  void number(std::size_t v) noexcept {
    char digits[24];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) put(&digits[--n], 1);
  }
  void chainLine(const Frame* f) noexcept {
    std::size_t start = used;
    put(f->file);
    if (f->line > 0) {
      put("(");
      number(static_cast<std::size_t>(f->line));
      put(")");
    }
    // Pads the file part to 25 columns, with at least one space even when it is longer.
    std::size_t width = used - start;
    do put(" ", 1);
    while (++width < 25);
    put(f->name);
    put("\n");
  }
};

const char* signalLine(int signal) noexcept {
  switch (signal) {
    case SIGINT: return "SIGINT: Interrupted by Ctrl-C.\n";
    case SIGSEGV: return "SIGSEGV: Illegal storage access. (Attempt to read from nil?)\n";
    case SIGABRT: return "SIGABRT: Abnormal termination.\n";
    case SIGFPE: return "SIGFPE: Arithmetic error.\n";
    case SIGILL: return "SIGILL: Illegal operation.\n";
  }
  return "Unknown signal.\n";
}

char reportBuffer[kShownLines * 512 + 256];
// A stack overflow leaves no room on the normal stack, so the handler needs one of its own.
alignas(16) char alternateStack[64 * 1024];

void onSignal(int signal) {
  std::size_t n = buildSignalReport(signal, reportBuffer, sizeof reportBuffer);
  writeAll(STDERR_FILENO, reportBuffer, n);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
  // The signal is blocked while its handler runs. Unblocking it makes the raise take effect at
  // once, so the parent process sees death by that signal.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal);
}

}  // namespace

std::size_t buildSignalReport(int signal, char* buf, std::size_t size) noexcept {
  Sink sink{buf, size};
  const std::size_t active = chainLength();
  if (active == 0) {
    sink.put("No stack traceback available\n");
  } else {
    sink.put("Traceback (most recent call last)\n");
    // The chain is linked innermost first: gather the innermost lines as
    // they come, and keep the last ones met (the outermost) in a ring.
    const Frame* inner[kShownLines] = {};
    const Frame* outer[kOutermostShown] = {};
    std::size_t innerCount = 0, seen = 0;
    const std::size_t innerWanted = active <= kShownLines ? active : kInnermostShown;
    for (const Frame* f = innermost(); f; f = f->outer, ++seen) {
      if (innerCount < innerWanted) inner[innerCount++] = f;
      // Overwrites the oldest entry, so the ring ends with the 31 frames met last; reading back
      // from seen - 1 gives the outermost first.
      outer[seen % kOutermostShown] = f;
    }
    if (active > kShownLines) {
      // outer[] holds the last kOutermostShown frames met, outermost last.
      for (std::size_t i = 0; i < kOutermostShown; ++i)
        sink.chainLine(outer[(seen - 1 - i) % kOutermostShown]);
      sink.put("(");
      // For 200 active calls this is 200 - 127 = 73, and 31 + 73 + 96 makes 200 again.
      sink.number(active - (kShownLines - 1));
      sink.put(" calls omitted) ...\n");
    }
    while (innerCount) sink.chainLine(inner[--innerCount]);
  }
  sink.put(signalLine(signal));
  return sink.used;
}

void installSignalHandlers() {
  stack_t alt{};
  alt.ss_sp = alternateStack;
  alt.ss_size = sizeof alternateStack;
  sigaltstack(&alt, nullptr);

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  for (int s : {SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL}) sigaction(s, &action, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace report
