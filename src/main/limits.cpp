#include "main/limits.hpp"

#include <pthread.h>

#include <cstdint>
#include <new>

#include "main/failure.hpp"

namespace report {
namespace {

constexpr char kNestingMessage[] = "nesting limit reached: the input is nested too deeply\n";

// Room kept free at the bottom of the stack: enough for the stop itself and
// for the deepest routine of one level, sanitizer frames included.
constexpr std::uintptr_t kStackMargin = 256 * 1024;

std::uintptr_t stackFloor() noexcept {
  static thread_local std::uintptr_t floor = [] {
    pthread_attr_t attr;
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &base, &size);
      pthread_attr_destroy(&attr);
    }
    return reinterpret_cast<std::uintptr_t>(base) + kStackMargin;
  }();
  return floor;
}

}  // namespace

bool stackNearlyExhausted() noexcept {
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here < stackFloor();
}

void nestingStop() { exitWithMessage(kNestingMessage); }

void outOfMemoryStop() { exitWithMessage("out of memory\n"); }

void installOutOfMemoryStop() { std::set_new_handler(outOfMemoryStop); }

}  // namespace report
