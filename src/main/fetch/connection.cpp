// The client's connection: name resolution, connect, TLS set-up, the read
// buffer with its line reader, the send loop and the close.
#include "main/fetch/connection.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "chars/chars.hpp"
#include "main/failure.hpp"

namespace fetch {
namespace {

// One read of up to size bytes; 0 when the peer has closed.
std::size_t recv(Transport& transport, char* buf, std::size_t size) {
  ROUTINE("recv");
  if (transport.tls) return tls::read(transport.tls, buf, size);
  for (;;) {
    ssize_t n = ::recv(transport.fd, buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (report::isPeerGone(errno)) return 0;
    report::raiseOSError(errno);
  }
}

// Refills the empty read buffer with one read; false when the peer has closed.
bool refill(Connection& c) {
  c.start = c.end = 0;  // nothing is left unread when the read fails
  c.end = recv(c.transport, c.buffer, sizeof c.buffer);
  return c.end > 0;
}

// The connected socket for host and port, trying the resolver's entries in
// order with one socket per address family.
int dial(const std::string& host, int port) {
  ROUTINE("dial");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (host.find('\0') != std::string::npos) {
    // No resolver sees such a name whole; it names no host.
    report::raiseOSError(0, gai_strerror(EAI_NONAME));
  }
  std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  errno = 0;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) report::raiseOSError(errno, gai_strerror(rc));

  int socket4 = -1, socket6 = -1, connected = -1;
  int lastError = 0;
  bool tried = false;
  auto closeOthers = [&] {
    if (socket4 >= 0 && socket4 != connected) ::close(socket4);
    if (socket6 >= 0 && socket6 != connected) ::close(socket6);
    ::freeaddrinfo(found);
  };
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    int& fd = entry->ai_family == AF_INET ? socket4 : socket6;
    if (fd < 0) {
      fd = ::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) {
        int error = errno;
        closeOthers();
        report::raiseOSError(error);
      }
    }
    tried = true;
    if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
      connected = fd;
      break;
    }
    lastError = errno;
  }
  closeOthers();
  if (connected >= 0) return connected;
  if (tried) report::raiseOSError(lastError);
  report::raise(report::Kind::IOError, "Couldn't resolve address: " + host);
}

}  // namespace

std::size_t readBytes(Connection& c, std::string& out, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    if (c.start == c.end && !refill(c)) break;
    std::size_t n = std::min(count - got, c.end - c.start);
    out.append(c.buffer + c.start, n);
    c.start += n;
    got += n;
  }
  return got;
}

void recvToEnd(Connection& c, std::string& out) {
  ROUTINE("recvToEnd");
  for (;;) {
    out.append(c.buffer + c.start, c.end - c.start);
    c.start = c.end = 0;  // nothing is left unread when the read fails
    c.end = c.transport.tls ? tls::readToNotifiedEnd(c.transport.tls, c.buffer, sizeof c.buffer)
                            : recv(c.transport, c.buffer, sizeof c.buffer);
    if (c.end == 0) return;
  }
}

std::string recvLine(Connection& c) {
  ROUTINE("recvLine");
  std::string line;
  for (;;) {
    if (c.start == c.end && !refill(c)) return "";
    // Take the bytes up to a terminator, or up to one past the limit.
    std::size_t room = kLineLimit + 1 - line.size();
    std::size_t stop = c.start + std::min(room, c.end - c.start);
    std::size_t i = c.start;
    while (i < stop && c.buffer[i] != '\r' && c.buffer[i] != '\n') ++i;
    line.append(c.buffer + c.start, i - c.start);
    c.start = i;
    if (line.size() > kLineLimit) return line;
    if (i == stop) continue;
    char terminator = c.buffer[c.start++];
    if (terminator == '\r') {
      // CR LF or a lone CR: the byte after the CR is looked at, and taken
      // only when it is the LF.
      if (c.start == c.end && !refill(c)) return "";
      if (c.buffer[c.start] == '\n') ++c.start;
    }
    break;
  }
  if (line.empty()) return "\r\n";
  return line;
}

void send(const WriteAttempt& attempt, std::string_view data) {
  ROUTINE("send");
  std::size_t written = 0;
  int repeats = 0;
  while (written < data.size()) {
    long n = attempt(data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return;  // no progress possible: the response reading reports it
    int error = errno;
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
      if (++repeats > kWriteRepeatLimit) report::raiseOSError(error, "Could not send all data.");
      continue;
    }
    if (report::isPeerGone(error)) return;
    report::raiseOSError(error);
  }
}

void sendAll(Transport& transport, std::string_view data) {
  ROUTINE("sendAll");
  if (transport.tls) {
    send([&](const char* p,
             std::size_t n) { return static_cast<long>(tls::write(transport.tls, p, n)); },
         data);
  } else {
    send([&](const char* p,
             std::size_t n) { return static_cast<long>(::send(transport.fd, p, n, MSG_NOSIGNAL)); },
         data);
  }
}

void newConnection(HttpClient& client, const Address& address) {
  ROUTINE("newConnection");
  if (client.connected && client.currentHost == address.host &&
      client.currentScheme == address.scheme && client.currentPort == address.port)
    return;
  close(client);
  bool useTls = chars::equalsLowerAscii(address.scheme, "https");
  int port = useTls ? 443 : 80;
  if (!address.port.empty()) {
    std::int64_t value = parseInt(address.port);
    report::checkRange(value, 0, 65535);
    port = static_cast<int>(value);
  }
  if (useTls && !client.context)
    report::raise(report::Kind::AssertionDefect,
                  "an https address needs a client with a TLS context");
  int fd = dial(address.host, port);
  tls::Connection* secure = useTls ? tls::setup(client.context, fd, address.host) : nullptr;
  client.connection.transport = {fd, secure};
  client.connection.start = client.connection.end = 0;
  client.currentScheme = address.scheme;
  client.currentHost = address.host;
  client.currentPort = address.port;
  client.connected = true;
}

void close(HttpClient& client) {
  ROUTINE("close");
  if (!client.connected) return;
  client.connected = false;
  Transport transport = std::exchange(client.connection.transport, Transport{});
  client.connection.start = client.connection.end = 0;
  if (transport.tls)
    tls::close(transport.tls, transport.fd);
  else
    ::close(transport.fd);
}

HttpClient::~HttpClient() {
  if (!connected) return;
  try {
    close(*this);
  } catch (const report::Failure&) {
    // A failed close notification has nobody left to tell.
  }
}

}  // namespace fetch
