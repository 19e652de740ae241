// A TLS server on loopback for one connection, run on its own thread with
// OpenSSL linked directly, and the client side's plain TCP connect.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "pki.hpp"
#include "support/files.hpp"

namespace tls_test {

enum class ServerAct {
  Serve,                // handshake, greeting, read until the client closes
  CloseInHandshake,     // read the client's first bytes, then close the socket
  ResetInHandshake,     // read the client's first bytes, then reset the connection
  ResetAfterFirstRead,  // handshake, read what the client sends, then reset
  // Handshake and greeting, then an end of the stream that waits for the
  // client's go-ahead: one byte written straight to the socket (sendGo), so
  // that the client has read what came before it when a reset arrives, which
  // would drop unread bytes.
  GreetThenNotify,       // go-ahead, close notification, wait for the client to close
  GreetThenCut,          // go-ahead, close without a close notification
  GreetThenReset,        // go-ahead, reset with no close notification
  GreetNotifyThenReset,  // close notification, go-ahead, reset
};

// What the server saw of the connection.
struct ServerLog {
  bool handshakeDone = false;
  std::string serverName;  // the name the client sent, empty when none
  std::string received;
  bool closeNotify = false;  // the client ended with a close notification
};

class TlsServer {
 public:
  TlsServer(const Identity& identity, ServerAct act, int family = AF_INET);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  // Waits for the server to finish with its connection.
  ServerLog finish();

  static constexpr const char* kGreeting = "hello from the server\n";

 private:
  void run();
  void closeConnection(int fd, bool reset);

  SSL_CTX* ctx_ = nullptr;
  ServerAct act_;
  int listenFd_ = -1;
  std::atomic<int> connFd_{-1};
  int port_ = 0;
  ServerLog log_;
  std::thread thread_;
};

// The client's go-ahead for the server's next step.
void sendGo(int fd);

// Whether the IPv6 loopback address can be used here.
bool haveIpv6Loopback();

using testing_support::connectLoopback;

// Closes a descriptor at the end of a scope unless it was handed on.
struct FdGuard {
  int fd;
  ~FdGuard();
};

}  // namespace tls_test
