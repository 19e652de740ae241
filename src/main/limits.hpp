// The nesting limit and the out-of-memory stop.
//
// Work that follows the nesting of its input runs under one limit on how deep
// it may go. A recursive routine holds a report::Nesting for each level; a walk
// with an explicit stack calls report::checkNesting with its stack's depth. Going
// past the limit, or coming close to the end of the thread's stack, ends the
// run at once: a message on standard error, exit status 1, no clean-up.
#pragma once

#include <cstddef>

namespace report {

// Levels that nested work may reach: generous for page trees, far above the
// 1001 containers that the JSON reader accepts.
inline constexpr std::size_t kNestingLimit = 100000;

[[noreturn]] void nestingStop();

// Stops the run when depth exceeds the limit.
inline void checkNesting(std::size_t depth) {
  if (depth > kNestingLimit) nestingStop();
}

// True when less than a safety margin of stack is left below the caller.
bool stackNearlyExhausted() noexcept;

class Nesting {
 public:
  Nesting() {
    if (++level_ > kNestingLimit || stackNearlyExhausted()) nestingStop();
  }
  ~Nesting() { --level_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

  static std::size_t level() { return level_; }

 private:
  static inline std::size_t level_ = 0;
};

// From now on every failed allocation (operator new included) writes
// "out of memory" to standard error and exits with status 1 at once.
void installOutOfMemoryStop();
[[noreturn]] void outOfMemoryStop();

}  // namespace report
