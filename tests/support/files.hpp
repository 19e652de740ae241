// Small helpers for tests that work with files and loopback ports.
#pragma once

#include <string>

namespace testing_support {

// The whole content of a file, byte for byte ("" when it cannot be read).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// A loopback TCP port that was free a moment ago: bound to port 0, read
// back and released.
int freeLoopbackPort();

}  // namespace testing_support
