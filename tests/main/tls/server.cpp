/*
 * Plays the server side of a single TLS connection on a background thread. The constructor binds
 * and listens before it starts the thread, so a client can connect to port() as soon as the object
 * exists. run() then accepts one client, ends the stream in the way act_ selects and fills log_,
 * which finish() hands out after joining. connFd_ is the state shared while the thread runs:
 * through it the destructor can wake a blocked read.
 */
#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tls_test {
namespace {

// Reads the client's whole first TLS record, so that closing the socket sends
// an orderly end of stream rather than a reset for unread data.
void readClientHello(int fd) {
  // A TLS record header is five bytes, and read may deliver fewer at a time.
  unsigned char header[5];
  std::size_t have = 0;
  while (have < sizeof header) {
    ssize_t n = ::read(fd, header + have, sizeof header - have);
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
  }
  // The length is big-endian: bytes 0x02 0x01 give 2 << 8 | 1 = 513.
  std::size_t left = static_cast<std::size_t>(header[3]) << 8 | header[4];
  char buf[4096];
  while (left > 0) {
    ssize_t n = ::read(fd, buf, left < sizeof buf ? left : sizeof buf);
    if (n <= 0) return;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// Clears connFd_ before closing, so that a destructor loading it later does not shut down a
// descriptor number that has since been reused.
void TlsServer::closeConnection(int fd, bool reset) {
  connFd_ = -1;
  if (reset) {
    // Lingering switched on with a timeout of zero makes close send a reset.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(fd);
}

TlsServer::TlsServer(const Identity& identity, ServerAct act, int family) : act_(act) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate(ctx_, identity.cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, identity.key) != 1)
    throw std::runtime_error("server context");
  listenFd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr;
  socklen_t len = testing_support::loopbackAddress(family, 0, addr);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listenFd_, 1) != 0)
    throw std::runtime_error("server socket");
  // getsockname reads len as the buffer's capacity, so the length used for bind is replaced first.
  len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Started last, because run() uses the context and the listening socket, and a throw above must
  // not leave a joinable thread behind.
  thread_ = std::thread([this] { run(); });
}

TlsServer::~TlsServer() {
  // A test that stopped early may leave the server waiting: wake it up.
  if (thread_.joinable()) {
    // On Linux this makes a blocked accept4 return with an error, which ends run().
    shutdown(listenFd_, SHUT_RDWR);
    int conn = connFd_.load();
    if (conn >= 0) shutdown(conn, SHUT_RDWR);
    thread_.join();
  }
  // Released after the join, since run() uses both until it returns.
  close(listenFd_);
  SSL_CTX_free(ctx_);
}

// Blocks until the act has ended; under Serve the client must close first. The join also puts the
// thread's writes to log_ before this copy. A second call skips the join and returns the same log.
ServerLog TlsServer::finish() {
  if (thread_.joinable()) thread_.join();
  return log_;
}

void TlsServer::run() {
  // The server's own writes to a client that has gone must not end a test
  // process that lets the broken-pipe signal through.
  sigset_t pipeOnly;
  // The mask belongs to this thread alone; a write to a closed peer then fails with an error
  // instead.
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  connFd_ = fd;
  if (act_ == ServerAct::CloseInHandshake || act_ == ServerAct::ResetInHandshake) {
    readClientHello(fd);
    closeConnection(fd, act_ == ServerAct::ResetInHandshake);
    return;
  }
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    log_.handshakeDone = true;
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
      log_.serverName = name;
    char buf[4096];
    if (act_ == ServerAct::ResetAfterFirstRead) {
      // A single SSL_read yields data from at most one record, so received may hold just part of
      // what the client sent.
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) log_.received.assign(buf, static_cast<std::size_t>(n));
      // SSL_set_fd leaves the descriptor with the caller, so freeing ssl does not close it.
      SSL_free(ssl);
      closeConnection(fd, true);
      return;
    }
    SSL_write(ssl, kGreeting, static_cast<int>(std::strlen(kGreeting)));
    switch (act_) {
      case ServerAct::GreetThenNotify:
      case ServerAct::GreetThenCut:
      case ServerAct::GreetThenReset:
      case ServerAct::GreetNotifyThenReset: {
        bool notifyFirst = act_ == ServerAct::GreetNotifyThenReset;
        // This first call sends the close notification without waiting for the client's.
        if (notifyFirst) SSL_shutdown(ssl);
        char go;
        // Read below the TLS layer, because the go-ahead is not a TLS record. If the client closes
        // instead, read returns 0 and the act goes on.
        ssize_t ignored = ::read(fd, &go, 1);
        (void)ignored;
        if (act_ == ServerAct::GreetThenNotify) {
          SSL_shutdown(ssl);
          // Draining to the end keeps the close below from turning into a reset over unread bytes.
          while (::read(fd, buf, sizeof buf) > 0) {
          }
        }
        SSL_free(ssl);
        closeConnection(fd, act_ == ServerAct::GreetThenReset || notifyFirst);
        return;
      }
      default: break;
    }
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        // Zero return means that a close notification arrived; a bare end of stream or a reset
        // gives another error.
        log_.closeNotify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        break;
      }
      log_.received.append(buf, static_cast<std::size_t>(n));
    }
    if (log_.closeNotify) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  closeConnection(fd, false);
}

void sendGo(int fd) {
  char go = 'g';
  // Runs on the caller's thread, where the broken-pipe signal may not be blocked, hence the flag.
  ssize_t ignored = ::send(fd, &go, 1, MSG_NOSIGNAL);
  (void)ignored;
}

// Creating an IPv6 socket can succeed on a host without the loopback address, so the bind is what
// decides.
bool haveIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage addr;
  socklen_t len = testing_support::loopbackAddress(AF_INET6, 0, addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  close(fd);
  return ok;
}

FdGuard::~FdGuard() {
  if (fd >= 0) close(fd);
}

}  // namespace tls_test
