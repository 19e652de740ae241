// The signal report. SIGINT, SIGSEGV, SIGABRT, SIGFPE and SIGILL write the
// active routine chain to standard error and end the process by the same
// signal; SIGPIPE is ignored, so a write to a closed pipe fails instead.
#pragma once

#include <cstddef>

namespace report {

void installSignalHandlers();

// The text of the signal report for the active chain, built into buf without
// allocation (as the handler does). Returns its length; a report that does
// not fit is cut at the end of buf.
std::size_t buildSignalReport(int signal, char* buf, std::size_t size) noexcept;

}  // namespace report
