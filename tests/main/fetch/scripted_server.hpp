// A scripted HTTP server on loopback for the fetch tests, and a feeder that
// writes response bytes into a socket pair piece by piece.
//
// The server listens on 127.0.0.1 (port 0, so the system picks one) and
// works through a script: for each connection it accepts, the replies to
// send, one per request it reads. It records every request byte for byte.
// Connections beyond the script are counted and closed at once, so that a
// client that connects again when it should not fails instead of waiting.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace fetch_test {

struct Reply {
  // The response bytes, written one piece after the other.
  std::vector<std::string> pieces;
  // After the reply:
  //   Close   an orderly close, over TLS with the close notification first;
  //   Cut     over TLS, a close without the close notification (the stream
  //           just ends); over plain TCP the same as Close;
  //   NotifyAndReset  over TLS, the close notification, then a reset;
  //   Reset   a reset, with no close notification.
  enum class End { KeepOpen, Close, Cut, NotifyAndReset, Reset } end = End::KeepOpen;
};

// The replies on one connection, in order. After the last one the server
// waits for the client to close (unless that reply ends the connection); a
// request beyond the script is recorded and answered by a close.
using ConnectionScript = std::vector<Reply>;

struct ServedConnection {
  std::vector<std::string> requests;  // exact bytes, one entry per request
  bool clientClosed = false;          // the client closed it (end of file seen)
  bool tlsFailed = false;             // the TLS handshake did not complete
};

class ScriptedServer {
 public:
  // A listening server; tls, when given, is the server's TLS context.
  explicit ScriptedServer(SSL_CTX* tls = nullptr);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or "https://") + path.
  std::string url(std::string_view path) const;

  // Starts serving the script in a thread of its own.
  void start(std::vector<ConnectionScript> script);
  // Waits until every scripted connection is done, stops accepting and
  // returns what was served. The client must have closed its connection.
  std::vector<ServedConnection> finish();
  // Connections accepted beyond the script (valid after finish()).
  int extraConnections() const { return extra_; }

 private:
  void serve();

  SSL_CTX* tls_;
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<ConnectionScript> script_;
  std::vector<ServedConnection> served_;
  int extra_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable scriptDone_;
  bool done_ = false;
  int currentFd_ = -1;  // the connection being served, for a forced stop
  bool stopping_ = false;
};

// Writes pieces into one end of a stream socket pair from a thread, each
// piece only once the reader has taken every byte written before it, so
// that each read of the reader ends at a piece boundary.
class PieceFeeder {
 public:
  explicit PieceFeeder(std::vector<std::string> pieces);
  ~PieceFeeder();
  PieceFeeder(const PieceFeeder&) = delete;
  PieceFeeder& operator=(const PieceFeeder&) = delete;
  // The reading end; the caller owns it from now on.
  int takeReader();

 private:
  int reader_ = -1;
  int writer_ = -1;
  std::thread thread_;
};

}  // namespace fetch_test
