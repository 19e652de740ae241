/*
 * Forks a child to run a function, reads both of its output pipes until they close, then collects
 * its wait status, which the ChildResult methods decode.
 */
#include "support/child.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testing_support {

bool ChildResult::exited() const { return WIFEXITED(status); }
int ChildResult::exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
bool ChildResult::signalled() const { return WIFSIGNALED(status); }
int ChildResult::signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

ChildResult runChild(const std::function<void()>& body) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) std::abort();
  // Text still buffered at the fork would be copied into the child and written a second time, into
  // the pipe.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    body();
    std::fflush(stdout);
    // _Exit skips exit handlers and static destructors inherited from the parent, and doesn't
    // flush stdio, hence the flush before it.
    std::_Exit(0);
  }
  // While the parent held a write end, read would never report the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  ChildResult r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores entries with a negative descriptor.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Waiting comes after draining, since a child blocked on a full pipe could never end.
  waitpid(pid, &r.status, 0);
  return r;
}

std::string lastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  auto pos = t.rfind('\n');
  return pos == std::string::npos ? t : t.substr(pos + 1);
}

}  // namespace testing_support
