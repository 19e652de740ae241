// Runs a piece of code in a child process and collects what it wrote and how
// it ended, for behaviour that ends the process (failure reports, signals,
// limits) and for exact standard-output bytes.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

struct ChildResult {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error, byte for byte
  int status = 0;   // as from waitpid
  bool exited() const;
  int exitCode() const;
  bool signalled() const;
  int signal() const;
};

// Runs body in a forked child with standard output and standard error sent
// to pipes. When body returns, the child flushes stdout and exits with 0.
ChildResult runChild(const std::function<void()>& body);

// The last line of a text (without its newline).
std::string lastLine(const std::string& text);

}  // namespace testing_support
