#include "scripted_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/files.hpp"

namespace fetch_test {
namespace {

// One end of a served connection: the socket, with TLS over it when the
// server has a TLS context.
struct Peer {
  int fd = -1;
  SSL* ssl = nullptr;
};

long peerRead(Peer& p, char* buf, std::size_t size) {
  if (p.ssl) return SSL_read(p.ssl, buf, static_cast<int>(size));
  for (;;) {
    ssize_t n = ::recv(p.fd, buf, size, 0);
    // A signal that interrupts recv is not the end of the connection, so only other errors and end
    // of file reach the caller, as a negative value or 0.
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool peerWrite(Peer& p, std::string_view data) {
  while (!data.empty()) {
    // Either call may take only part of the data, hence the loop. MSG_NOSIGNAL makes a plain send
    // to a closed client fail here instead of killing the process with SIGPIPE.
    long n = p.ssl ? SSL_write(p.ssl, data.data(), static_cast<int>(data.size()))
                   : ::send(p.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (!p.ssl && n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request head (up to and including the blank line) into request,
// keeping bytes after it in pending; false at the end of the connection.
bool readRequest(Peer& p, std::string& pending, std::string& request) {
  for (;;) {
    // Looking before reading serves a request that already arrived with the previous one; reading
    // first could block for ever. With "GET / HTTP/1.1\r\n\r\nGET" in pending, end is 14, 18 bytes
    // go to request and "GET" stays for the next call. Body bytes would likewise become the start
    // of the next request.
    std::size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      request = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      return true;
    }
    char buf[4096];
    long n = peerRead(p, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// The socket of this process that is the other end of fd, or -1 when the
// client is not in this process.
int localPeerOf(int fd) {
  sockaddr_in peer{}, self{};
  socklen_t peerLen = sizeof peer, selfLen = sizeof self;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0)
    return -1;
  int found = -1;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int candidate = std::atoi(e->d_name);
    sockaddr_in local{}, remote{};
    socklen_t localLen = sizeof local, remoteLen = sizeof remote;
    if (candidate != fd &&
        ::getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
        ::getpeername(candidate, reinterpret_cast<sockaddr*>(&remote), &remoteLen) == 0 &&
        local.sin_family == AF_INET && localLen == sizeof local &&
        local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr &&
        remote.sin_port == self.sin_port) {
      found = candidate;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// A reset drops what the client has not read yet. Before one, waits
// (boundedly) until the client has taken every byte sent, when the client
// runs in this process.
void awaitClientRead(int fd) {
  int client = localPeerOf(fd);
  for (int i = 0; i < 5000; ++i) {
    int unsent = 0, unread = 0;
    ::ioctl(fd, SIOCOUTQ, &unsent);
    if (client >= 0) ::ioctl(client, SIOCINQ, &unread);
    if (unsent == 0 && unread == 0) return;
    ::usleep(1000);
  }
}

// Ends a connection as a reply's end says; KeepOpen (the client has closed
// first) ends it in order. A failed handshake ends it with a reset at once.
void endPeer(Peer& p, Reply::End how, bool handshakeFailed) {
  bool notify = how == Reply::End::KeepOpen || how == Reply::End::Close ||
                how == Reply::End::NotifyAndReset;
  bool reset = how == Reply::End::Reset || how == Reply::End::NotifyAndReset;
  if (p.ssl) {
    if (notify) SSL_shutdown(p.ssl);
    SSL_free(p.ssl);
  }
  if (reset) {
    if (!handshakeFailed) awaitClientRead(p.fd);
    linger l{1, 0};  // close with a reset
    ::setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(p.fd);
}

// Connects to the server's port and closes again, to wake a waiting accept.
void knock(int port) {
  int fd = testing_support::connectLoopback(AF_INET, port);
  if (fd >= 0) ::close(fd);
}

}  // namespace

ScriptedServer::ScriptedServer(SSL_CTX* tls) : tls_(tls) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("scripted server: cannot listen on loopback");
  // getsockname has replaced the zero port in a with the one the system chose. The socket already
  // listens, so a client may connect before start() and wait in the queue.
  port_ = ntohs(a.sin_port);
}

ScriptedServer::~ScriptedServer() {
  // Joinable here means that start() ran without finish(), so the thread may be blocked in a read
  // or in accept; the shutdown ends the first and the knock the second.
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      if (currentFd_ >= 0) ::shutdown(currentFd_, SHUT_RDWR);
    }
    knock(port_);
    thread_.join();
  }
  ::close(listenFd_);
}

std::string ScriptedServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

void ScriptedServer::start(std::vector<ConnectionScript> script) {
  script_ = std::move(script);
  // Call start() once: assigning over a running thread terminates the process, and done_ and
  // stopping_ are never set back.
  thread_ = std::thread([this] { serve(); });
}

std::vector<ServedConnection> ScriptedServer::finish() {
  if (!thread_.joinable()) return served_;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    scriptDone_.wait(lock, [this] { return done_; });
    // Set before the knock, so that serve() takes that connection as the signal to stop and does
    // not count it as an extra one.
    stopping_ = true;
  }
  knock(port_);
  thread_.join();
  return served_;
}

void ScriptedServer::serve() {
  for (const ConnectionScript& replies : script_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(fd);
        break;
      }
      currentFd_ = fd;
    }
    ServedConnection record;
    Peer peer{fd, nullptr};
    bool open = true;
    Reply::End ending = Reply::End::KeepOpen;
    if (tls_) {
      peer.ssl = SSL_new(tls_);
      SSL_set_fd(peer.ssl, fd);
      if (SSL_accept(peer.ssl) != 1) {
        record.tlsFailed = true;
        open = false;
        ending = Reply::End::Reset;
      }
    }
    std::string pending, request;
    for (const Reply& reply : replies) {
      if (!open) break;
      if (!readRequest(peer, pending, request)) {
        if (!pending.empty()) record.requests.push_back(pending);
        record.clientClosed = true;
        open = false;
        break;
      }
      record.requests.push_back(request);
      for (const std::string& piece : reply.pieces)
        if (!peerWrite(peer, piece)) break;
      if (reply.end != Reply::End::KeepOpen) {
        open = false;
        ending = reply.end;
      }
    }
    if (open) {
      // Wait for the client's close; a request beyond the script is kept
      // and answered by the close.
      if (readRequest(peer, pending, request)) {
        record.requests.push_back(request);
      } else {
        if (!pending.empty()) record.requests.push_back(pending);
        record.clientClosed = true;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      currentFd_ = -1;
    }
    endPeer(peer, ending, record.tlsFailed);
    served_.push_back(std::move(record));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  scriptDone_.notify_all();
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) break;
    ++extra_;
  }
}

PieceFeeder::PieceFeeder(std::vector<std::string> pieces) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw std::runtime_error("piece feeder: no socket pair");
  reader_ = sv[0];
  writer_ = sv[1];
  thread_ = std::thread([this, pieces = std::move(pieces)] {
    for (const std::string& piece : pieces) {
      // Wait until the reader has taken everything, or has gone.
      for (;;) {
        int queued = 0;
        // The count falls to zero once the reader has taken all bytes; a failing ioctl also ends
        // the wait.
        if (::ioctl(writer_, SIOCOUTQ, &queued) != 0 || queued == 0) break;
        // Hang-up and error are reported even when no events are asked for, and the zero timeout
        // keeps this a mere check.
        pollfd p{writer_, 0, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) break;
        sched_yield();
      }
      std::string_view rest = piece;
      while (!rest.empty()) {
        ssize_t n = ::send(writer_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::shutdown(writer_, SHUT_WR);
  });
}

PieceFeeder::~PieceFeeder() {
  // The thread still uses writer_, so it is joined before the close. It ends only after sending
  // the last piece or finding the reader gone, so the reader must have drained the earlier pieces
  // or been closed by now.
  thread_.join();
  ::close(writer_);
  if (reader_ >= 0) ::close(reader_);
}

int PieceFeeder::takeReader() {
  // Giving up the descriptor keeps the destructor from closing it; a second call returns -1.
  int fd = reader_;
  reader_ = -1;
  return fd;
}

}  // namespace fetch_test
