// Helpers of the fetch tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "main/failure.hpp"

namespace fetch_test {

// The failure that body raises; a failure of kind KeyError with the message
// "(nothing raised)" when it raises nothing, so that a comparison shows it.
inline rt::Failure failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (rt::Failure& f) {
    return f;
  }
  return rt::Failure{rt::Kind::KeyError, "(nothing raised)", {}, {}};
}

}  // namespace fetch_test
