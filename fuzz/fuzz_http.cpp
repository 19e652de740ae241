// Fuzz target: the reading of an HTTP response, head and body, through the
// connection's read buffer, exactly as the client reads it. The input is
// what the server sends: it is written into one end of a socket pair, whose
// write side is then shut down, and the response is read from the other.
//
// Expected outcomes: a response, or a failure of the kinds the response
// reading raises. Its socket is closed either way and no descriptor is left
// open. Anything else aborts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "main/failure.hpp"
#include "main/fetch/fetch.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz_http: %s\n", what);
  std::abort();
}

void require(bool holds, const char* what) {
  if (!holds) broken(what);
}

// The number of open descriptors of the process.
int openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  require(dir != nullptr, "cannot list /proc/self/fd");
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Writes all of data to fd, blocking; stops quietly when the reader is gone.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool expectedKind(rt::Kind k) {
  switch (k) {
    case rt::Kind::ProtocolError:  // malformed or cut-short response
    case rt::Kind::ValueError:     // a number that does not parse
    case rt::Kind::IndexError:     // a status text shorter than three bytes
    case rt::Kind::RangeDefect:    // a status code outside 0 .. 599
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const int before = openDescriptors();
  int ends[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair failed");
  const int reader = ends[0], writer = ends[1];

  // Most inputs fit the socket's buffer at once; the rest goes from a thread.
  int flags = ::fcntl(writer, F_GETFL);
  ::fcntl(writer, F_SETFL, flags | O_NONBLOCK);
  ssize_t n = ::send(writer, input.data(), input.size(), MSG_NOSIGNAL);
  if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
  ::fcntl(writer, F_SETFL, flags);
  std::thread feeder;
  if (!input.empty()) {
    feeder = std::thread([writer, input] {
      writeAll(writer, input);
      ::shutdown(writer, SHUT_WR);
    });
  } else {
    ::shutdown(writer, SHUT_WR);
  }

  try {
    fetch::Response r = fetch::readResponseFrom(reader);
    require(r.version == "1.1" || r.version == "1.0", "a response with another version");
    int code = fetch::statusCode(r.status);
    require(code >= 0 && code <= 599, "a response with a status code out of range");
    if (code == 204) require(r.body.empty(), "a 204 response with a body");
    require(r.body.size() <= size, "a body longer than what was sent");
  } catch (const rt::Failure& f) {
    if (!expectedKind(f.kind)) {
      std::fprintf(stderr, "fuzz_http: unexpected failure %s: %s\n",
                   std::string(rt::kindName(f.kind)).c_str(), f.message.c_str());
      std::abort();
    }
  }
  // The reader's socket is closed whatever happened.
  require(::fcntl(reader, F_GETFD) == -1 && errno == EBADF, "the response socket was left open");
  if (feeder.joinable()) feeder.join();
  ::close(writer);
  require(openDescriptors() == before, "a descriptor was left open");
  return 0;
}
