// Helpers of the fetch tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "main/failure.hpp"

namespace fetch_test {

// The failure that body raises; a failure of kind KeyError with the message
// "(nothing raised)" when it raises nothing, so that a comparison shows it.
inline report::Failure failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (report::Failure& f) {
    return f;
  }
  return report::Failure{report::Kind::KeyError, "(nothing raised)", {}, {}};
}

}  // namespace fetch_test
