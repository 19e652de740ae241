// Collects what the trace lines of a piece of code write.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "main/output.hpp"

namespace scrap_test {

inline std::string captureOutput(const std::function<void()>& body) {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* memory = open_memstream(&buffer, &size);
  FILE* previous = report::stream();
  report::setStream(memory);
  try {
    body();
  } catch (...) {
    report::setStream(previous);
    std::fclose(memory);
    std::free(buffer);
    throw;
  }
  report::setStream(previous);
  std::fclose(memory);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

}  // namespace scrap_test
