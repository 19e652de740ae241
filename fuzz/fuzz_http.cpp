// Fuzz target: the reading of an HTTP response, head and body, through the
// connection's read buffer, exactly as the client reads it. The input is
// what the server sends: it is written into one end of a socket pair, whose
// write side is then shut down, and the response is read from the other.
//
// Expected outcomes: a response, or a failure of the kinds the response
// reading raises. Its socket is closed either way and no socket is left
// open. The input is read once as it comes, and once more cut into pieces
// that each arrive in a read of their own (cut after a CR, among others):
// where a read ends must not change the outcome. Anything else aborts.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/failure.hpp"
#include "main/fetch/fetch.hpp"

#include "check.hpp"
#include "support/files.hpp"
namespace {

using fuzzcheck::broken;
using fuzzcheck::require;

// Writes all of data to fd, blocking; stops quietly when the reader is gone.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool expectedKind(report::Kind k) {
  switch (k) {
    case report::Kind::ProtocolError:  // malformed or cut-short response
    case report::Kind::ValueError:     // a number that does not parse
    case report::Kind::IndexError:     // a status text shorter than three bytes
    case report::Kind::RangeDefect:    // a status code outside 0 .. 599
      return true;
    default: return false;
  }
}

// Waits until the peer has read everything sent on fd, or has closed.
void waitUntilRead(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int queued = 0;
  while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
}

// What reading a response gave: its parts, or the failure.
std::string outcomeOf(const fetch::Response& r) {
  std::string s = r.version;
  s.append("|").append(r.status).append("|");
  for (const auto& e : r.headers.entries) {
    s += e.name;
    for (std::string_view v : e.values)
      s.append("=").append(std::to_string(v.size())).append(":").append(v);
    s += ';';
  }
  return s.append("|").append(r.body);
}

void checkResponse(const fetch::Response& r, std::size_t sent) {
  require(r.version == "1.1" || r.version == "1.0", "a response with another version");
  int code = fetch::code(r.status);
  require(code >= 0 && code <= 599, "a response with a status code out of range");
  require(code < 100 || code > 199 || code == 101, "an interim response taken as the final one");
  if (code == 204) require(r.body.empty(), "a 204 response with a body");
  require(r.body.size() <= sent, "a body longer than what was sent");
}

// Sends pieces into a socket pair, the next one only once the one before
// has been read (a single piece goes at once when the socket takes it),
// shuts the sending side, and reads a response from the other side.
std::string exchange(const std::vector<std::string_view>& pieces, std::size_t size) {
  const int before = testing_support::openSocketCount();
  int ends[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair failed");
  const int reader = ends[0], writer = ends[1];
  const testing_support::FileIdentity socket = testing_support::identityOf(reader);

  std::thread feeder;
  bool sentAll = false;
  if (pieces.size() == 1) {
    std::string_view input = pieces[0];
    int flags = ::fcntl(writer, F_GETFL);
    ::fcntl(writer, F_SETFL, flags | O_NONBLOCK);
    ssize_t n = ::send(writer, input.data(), input.size(), MSG_NOSIGNAL);
    ::fcntl(writer, F_SETFL, flags);
    sentAll = n >= 0 && static_cast<std::size_t>(n) == input.size();
    if (sentAll)
      ::shutdown(writer, SHUT_WR);
    else if (n > 0)
      input.remove_prefix(static_cast<std::size_t>(n));
    if (!sentAll)
      feeder = std::thread([writer, input] {
        writeAll(writer, input);
        ::shutdown(writer, SHUT_WR);
      });
  } else {
    feeder = std::thread([writer, &pieces] {
      for (std::string_view piece : pieces) {
        writeAll(writer, piece);
        waitUntilRead(writer);
      }
      ::shutdown(writer, SHUT_WR);
    });
  }

  std::string outcome;
  try {
    fetch::Response r = fetch::readResponseFrom(reader);
    checkResponse(r, size);
    outcome = outcomeOf(r);
  } catch (const report::Failure& f) {
    if (!expectedKind(f.kind)) {
      std::fprintf(stderr, "fuzz_http: unexpected failure %s: %s\n",
                   std::string(report::failureKindName(f.kind)).c_str(), f.message.c_str());
      std::abort();
    }
    outcome = std::string(report::failureKindName(f.kind)) + ": " + f.message;
  }
  // The reader's socket is closed whatever happened.
  require(testing_support::closedSince(reader, socket), "the response socket was left open");
  if (feeder.joinable()) feeder.join();
  ::close(writer);
  require(testing_support::openSocketCount() == before, "a socket was left open");
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string whole = exchange({input}, size);

  // Cuts: after the first and the last CR, and at a place the input chooses.
  std::vector<std::size_t> cuts;
  if (std::size_t cr = input.find('\r'); cr != std::string_view::npos) cuts.push_back(cr + 1);
  if (std::size_t cr = input.rfind('\r'); cr != std::string_view::npos) cuts.push_back(cr + 1);
  if (size > 1) cuts.push_back(1 + (size * 7919u + data[0] + data[size - 1]) % (size - 1));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (cut <= from || cut >= size) continue;
    pieces.push_back(input.substr(from, cut - from));
    from = cut;
  }
  if (pieces.empty()) return 0;
  pieces.push_back(input.substr(from));
  if (exchange(pieces, size) != whole) {
    std::fprintf(stderr,
                 "fuzz_http: the outcome depends on where reads end:\n  whole: %s\n  cut:   %s\n",
                 whole.c_str(), exchange(pieces, size).c_str());
    std::abort();
  }
  return 0;
}
