/*
 * Runs a server script as a child process and learns through a pipe whether it came up. Starting
 * first stops an earlier child, then writes the configuration, forks and blocks until the script's
 * first output line; only "listening" counts as success. Otherwise the child is reaped and its
 * error log becomes the problem text, which the port check searches. A positive pid_ means a child
 * is still to be stopped.
 */
#include "support/https_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/files.hpp"

namespace testing_support {

HttpsServer::~HttpsServer() { stop(); }

bool HttpsServer::start(const std::string& dir, const std::string& httpBlock,
                        const std::vector<int>& ports) {
  stop();
  problem_.clear();
  writeFile(dir + "/server.conf", httpBlock);
  const std::string log = dir + "/server.log";
  std::vector<std::string> args = {HTTPS_SERVER_SCRIPT, dir};
  for (int port : ports) args.push_back(std::to_string(port));
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged until exec.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    problem_ = "no pipe";
    return false;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    problem_ = "no fork";
    return false;
  }
  if (pid_ == 0) {
    // The server goes when the test does, however the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, no signal would come, so the parent is
    // compared.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(ready[1], STDOUT_FILENO);
    // Only async-signal-safe calls between fork and exec: the test may have threads.
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(ready[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file means the script ended or exec failed; line is then usually empty.
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  ::close(ready[0]);
  if (line == "listening") return true;
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  problem_ = readFile(log);
  if (problem_.empty()) problem_ = "the server script ended without a word";
  return false;
}

void HttpsServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // Makes a second stop, such as the destructor's, do nothing.
  pid_ = -1;
}

bool HttpsServer::portWasTaken() const {
  return problem_.find("Address already in use") != std::string::npos;
}

}  // namespace testing_support
