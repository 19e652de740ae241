#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <string>

#include "main/failure.hpp"
#include "main/tls/binding.hpp"
#include "main/tls/tls.hpp"

namespace tls {

using namespace binding;

struct Connection {
  SSL* ssl;
  // An error was met after which the library must not send a close
  // notification.
  bool noShutdown = false;
};

namespace {

// SSL_get_error results.
constexpr int kErrorSsl = 1;
constexpr int kErrorWantRead = 2;
constexpr int kErrorWantWrite = 3;
constexpr int kErrorWantX509Lookup = 4;
constexpr int kErrorSyscall = 5;
constexpr int kErrorZeroReturn = 6;
constexpr int kErrorWantConnect = 7;
constexpr int kErrorWantAccept = 8;

constexpr int kCtrlSetTlsExtHostName = 55;
constexpr long kNameTypeHostName = 0;
constexpr unsigned int kCheckFlagAlwaysCheckSubject = 1;
constexpr int kHandshakeStateMask = 0x3000;

constexpr const char* kCheckFailed = "SSL Certificate check failed.";

// What a TLS call that returned 0 or less comes to.
struct Problem {
  report::Kind kind;
  std::string message;
};

// The TLS error table. `result` is the call's result and `savedErrno` the
// system error number right after it. Unless `peerGoneFails` (the handshake,
// and a stream that must end with the peer's close notification), a reset or
// a broken pipe means the peer has gone, which is no failure (no Problem).
std::optional<Problem> judge(Connection* c, int result, int savedErrno, bool peerGoneFails) {
  switch (api.SSL_get_error(c->ssl, result)) {
    case kErrorSsl:
      c->noShutdown = true;
      return Problem{report::Kind::SslError, libraryErrorText()};
    case kErrorWantRead:
    case kErrorWantWrite:
    case kErrorWantConnect:
    case kErrorWantAccept: return Problem{report::Kind::SslError, "Not enough data on socket."};
    case kErrorWantX509Lookup:
      return Problem{report::Kind::SslError, "Function for x509 lookup has been called."};
    case kErrorSyscall: {
      c->noShutdown = true;
      if (!peerGoneFails && report::isPeerGone(savedErrno)) return std::nullopt;
      unsigned long code = api.ERR_peek_last_error();
      if (code == 0) {
        std::string info = "IO error has occurred ";
        info += result == 0 ? "because an EOF was observed that violates the protocol"
                            : "in the BIO layer";
        return Problem{report::Kind::OSError, report::osErrorMessage(savedErrno, info)};
      }
      std::string text = api.ERR_error_string(code, nullptr);
      return Problem{report::Kind::SslError, text + ": " + text};
    }
    case kErrorZeroReturn:
      // Once the peer's close notification has been read, the library calls
      // any failed write the end of the session: the error number tells
      // whether the peer has gone, and then no close notification can follow.
      if (!peerGoneFails && report::isPeerGone(savedErrno)) {
        c->noShutdown = true;
        return std::nullopt;
      }
      return Problem{report::Kind::SslError,
                     "TLS/SSL connection failed to initiate, socket closed prematurely."};
    default: return Problem{report::Kind::SslError, "Unknown Error"};
  }
}

// A host as written in an address: an IPv6 literal stands in brackets.
std::string withoutBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// An IPv4 or IPv6 address literal.
bool isAddressLiteral(const std::string& host) {
  std::string bare = withoutBrackets(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

X509* peerCertificate(SSL* ssl) {
  ROUTINE("peerCertificate");
  void* p = findLate(Library::Ssl, {"SSL_get_peer_certificate", "SSL_get1_peer_certificate"});
  if (!p) report::raise(report::Kind::SslError, "SSL import failed");
  X509* cert = reinterpret_cast<X509* (*)(const SSL*)>(p)(ssl);
  if (!cert) report::raise(report::Kind::SslError, "No SSL certificate found.");
  return cert;
}

// The peer's certificate must name the host; for an address literal it must
// name that address.
void checkPeer(SSL* ssl, const std::string& host, bool addressLiteral) {
  ROUTINE("checkPeer");
  AT_LINE();
  X509* cert = peerCertificate(ssl);
  int matched;
  if (addressLiteral) {
    void* p = findLate(Library::Crypto, {"X509_check_ip_asc"});
    if (!p) {
      api.X509_free(cert);
      report::raiseMissingSymbol("X509_check_ip_asc");
    }
    std::string address = withoutBrackets(host);
    matched = reinterpret_cast<int (*)(X509*, const char*, unsigned int)>(p)(cert, address.c_str(),
                                                                             0);
  } else {
    matched = api.X509_check_host(cert, host.data(), host.size(), kCheckFlagAlwaysCheckSubject,
                                  nullptr);
  }
  api.X509_free(cert);
  if (matched != 1) report::raise(report::Kind::SslError, kCheckFailed);
}

void handshake(Connection* c, int fd, const std::string& host, bool addressLiteral) {
  ROUTINE("handshake");
  if (api.SSL_set_fd(c->ssl, fd) != 1) report::raise(report::Kind::SslError, libraryErrorText());
  if (!addressLiteral)
    api.SSL_ctrl(c->ssl, kCtrlSetTlsExtHostName, kNameTypeHostName,
                 const_cast<char*>(host.c_str()));
  api.ERR_clear_error();
  errno = 0;
  int result = api.SSL_connect(c->ssl);
  int savedErrno = errno;
  if (result <= 0) {
    std::optional<Problem> problem = judge(c, result, savedErrno, true);
    report::raise(problem->kind, std::move(problem->message));
  }
  AT_LINE(), checkPeer(c->ssl, host, addressLiteral);
}

// Whether the handshake is still under way (or never completed).
bool inHandshake(SSL* ssl) {
  ROUTINE("inHandshake");
  if (api.SSL_in_init) return api.SSL_in_init(ssl) != 0;
  if (api.SSL_state) return (api.SSL_state(ssl) & kHandshakeStateMask) != 0;
  report::raiseMissingSymbol("SSL_in_init");
}

// Sends the close notification with the broken-pipe signal blocked for the
// thread. A peer that has gone is no failure, decided by the error number
// alone: once the peer's own close notification has been read, the library
// calls a failed write the end of the session rather than a system error,
// and that must not hide the failure that led to the close. A broken-pipe
// signal raised here is taken, unless the caller had the signal blocked
// already.
std::optional<Problem> sendCloseNotification(Connection* c) {
  sigset_t pipeOnly, before;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
  bool wasBlocked = sigismember(&before, SIGPIPE) == 1;

  api.ERR_clear_error();
  errno = 0;
  int result = api.SSL_shutdown(c->ssl);
  int savedErrno = errno;
  std::optional<Problem> problem;
  if (result < 0) {
    if (!report::isPeerGone(savedErrno)) problem = judge(c, result, savedErrno, false);
    if (savedErrno == EPIPE && !wasBlocked) {
      timespec none{0, 0};
      while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
  }
  if (!wasBlocked) pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
  return problem;
}

// Releases the TLS object, when there is one, and closes the socket.
void release(Connection* c, int fd) {
  if (c) {
    api.SSL_free(c->ssl);
    delete c;
  }
  ::close(fd);
}

}  // namespace

Connection* setup(Context* context, int fd, std::string_view host) {
  ROUTINE("setup");
  std::string name(host);
  bool addressLiteral = isAddressLiteral(name);
  Connection* c = nullptr;
  try {
    SSL* ssl = api.SSL_new(context->handle);
    if (!ssl) report::raise(report::Kind::SslError, libraryErrorText());
    c = new Connection{ssl};
    AT_LINE(), handshake(c, fd, name, addressLiteral);
  } catch (report::Failure& failure) {
    // The failure that stopped the set-up is the one to report; a failure
    // of the close itself would only hide it.
    try {
      close(c, fd);
    } catch (report::Failure&) {
    }
    report::reraise(failure);
  }
  return c;
}

namespace {

// One SSL_read of at most size bytes: its result, and errno as it left it.
struct ReadResult {
  int result;
  int savedErrno;
};

ReadResult readOnce(Connection* c, char* buf, std::size_t size) {
  int wanted = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  api.ERR_clear_error();
  errno = 0;
  int result = api.SSL_read(c->ssl, buf, wanted);
  return {result, errno};
}

}  // namespace

std::size_t read(Connection* c, char* buf, std::size_t size) {
  ROUTINE("read");
  const auto [result, savedErrno] = readOnce(c, buf, size);
  if (result > 0) return static_cast<std::size_t>(result);
  std::optional<Problem> problem = judge(c, result, savedErrno, false);
  // No bytes: the peer has closed, whatever the library makes of it.
  if (result == 0 || !problem) return 0;
  report::raise(problem->kind, std::move(problem->message));
}

std::size_t readToNotifiedEnd(Connection* c, char* buf, std::size_t size) {
  ROUTINE("readToNotifiedEnd");
  const auto [result, savedErrno] = readOnce(c, buf, size);
  if (result > 0) return static_cast<std::size_t>(result);
  if (api.SSL_get_error(c->ssl, result) == kErrorZeroReturn) return 0;
  // Cut without a close notification, or reset: the whole table applies.
  std::optional<Problem> problem = judge(c, result, savedErrno, true);
  report::raise(problem->kind, std::move(problem->message));
}

std::size_t write(Connection* c, const char* buf, std::size_t size) {
  ROUTINE("write");
  if (size == 0) return 0;
  int wanted = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  api.ERR_clear_error();
  errno = 0;
  int result = api.SSL_write(c->ssl, buf, wanted);
  int savedErrno = errno;
  if (result > 0) return static_cast<std::size_t>(result);
  std::optional<Problem> problem = judge(c, result, savedErrno, false);
  if (!problem) return 0;
  report::raise(problem->kind, std::move(problem->message));
}

void close(Connection* c, int fd) {
  ROUTINE("close");
  std::optional<Problem> problem;
  if (c && !c->noShutdown) {
    bool handshaking;
    try {
      AT_LINE(), handshaking = inHandshake(c->ssl);
    } catch (report::Failure&) {
      release(c, fd);
      throw;
    }
    if (!handshaking) problem = sendCloseNotification(c);
  }
  release(c, fd);
  if (problem) report::raise(problem->kind, std::move(problem->message));
}

}  // namespace tls
