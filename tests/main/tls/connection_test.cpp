// TLS set-up, reads, writes and close against the loopback server.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>

#include "fixture.hpp"
#include "support/child.hpp"
#include "support/stream_ends.hpp"

namespace tls_test {
namespace {

constexpr const char* kCheckFailed = "SSL Certificate check failed.";
constexpr const char* kVerifyFailed = "certificate verify failed";

struct Expected {
  bool connects;
  report::Kind kind = report::Kind::SslError;
  std::string message;  // the whole message, or with `partial` a part of it
  bool partial = false;
};

const Expected kConnects{true, report::Kind::SslError, ""};
const Expected kNameRejected{false, report::Kind::SslError, kCheckFailed};
const Expected kChainRejected{false, report::Kind::SslError, kVerifyFailed, true};

void expectOutcome(const Attempt& a, const Expected& want, const std::string& label) {
  SCOPED_TRACE(label);
  if (want.connects) {
    ASSERT_FALSE(a.failure) << report::reportText(*a.failure);
    EXPECT_EQ(a.greeting, TlsServer::kGreeting);
    EXPECT_EQ(a.server.received, "ping\n");
    EXPECT_TRUE(a.server.closeNotify);
    return;
  }
  ASSERT_TRUE(a.failure);
  EXPECT_EQ(a.failure->kind, want.kind);
  if (want.partial)
    EXPECT_NE(a.failure->message.find(want.message), std::string::npos) << a.failure->message;
  else
    EXPECT_EQ(a.failure->message, want.message);
  // The set-up closed the socket and raised the failure once more.
  EXPECT_TRUE(a.fdClosedAfterFailure);
  EXPECT_EQ(a.failure->reraised.size(), 1u);
}

struct SetupCase {
  const char* label;
  Identity Pki::*identity;
  const char* host;
  Expected expected;
  const char* serverName;  // what the server must have received, "" for none
};

TEST(TlsSetup, PeerCertificateIsVerifiedAndMustNameTheHost) {
  Pki& p = pki();
  const SetupCase cases[] = {
      {"name among the alternative names", &Pki::localhost, "localhost", kConnects, "localhost"},
      {"name only in the subject", &Pki::subjectOnly, "localhost", kConnects, "localhost"},
      {"another name", &Pki::localhost, "other.example", kNameRejected, "other.example"},
      {"issuer not trusted", &Pki::untrusted, "localhost", kChainRejected, ""},
      {"certificate expired", &Pki::expired, "localhost", kChainRejected, ""},
      // An address literal sends no server name but must be named by the
      // certificate as an address.
      {"IPv4 address in the certificate", &Pki::address, "127.0.0.1", kConnects, ""},
      {"IPv4 address not in the certificate", &Pki::localhost, "127.0.0.1", kNameRejected, ""},
      {"IPv4 address only as a DNS name", &Pki::addressAsName, "127.0.0.1", kNameRejected, ""},
  };
  for (const SetupCase& c : cases) {
    Attempt a = attempt(p.context, p.*c.identity, c.host);
    expectOutcome(a, c.expected, c.label);
    if (a.server.handshakeDone) {
      EXPECT_EQ(a.server.serverName, c.serverName) << c.label;
    }
  }
}

TEST(TlsSetup, Ipv6AddressLiteral) {
  if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Pki& p = pki();
  Attempt named = attempt(p.context, p.address, "::1", AF_INET6);
  expectOutcome(named, kConnects, "in the certificate");
  EXPECT_EQ(named.server.serverName, "");
  expectOutcome(attempt(p.context, p.address, "[::1]", AF_INET6), kConnects, "in brackets");
  expectOutcome(attempt(p.context, p.localhost, "::1", AF_INET6), kNameRejected,
                "not in the certificate");
}

// A failed check after a completed handshake still ends the connection with
// a close notification; a failed handshake sends none.
TEST(TlsSetup, CloseNotificationOnlyAfterACompletedHandshake) {
  Pki& p = pki();
  EXPECT_TRUE(attempt(p.context, p.localhost, "other.example").server.closeNotify);
  EXPECT_FALSE(attempt(p.context, p.untrusted, "localhost").server.closeNotify);
}

TEST(TlsSetup, FailureReportShowsOneReraiseBlock) {
  Pki& p = pki();
  Attempt a = attempt(p.context, p.localhost, "other.example");
  ASSERT_TRUE(a.failure);
  std::string text = report::reportText(*a.failure);
  std::size_t block = text.find("[[reraised from:\n");
  ASSERT_NE(block, std::string::npos) << text;
  EXPECT_EQ(text.find("[[reraised from:", block + 1), std::string::npos) << text;
  EXPECT_NE(text.find("]]\n", block), std::string::npos) << text;
  EXPECT_EQ(testing_support::lastLine(text),
            "Error: unhandled exception: SSL Certificate check failed. [SslError]");
}

TEST(TlsSetup, ServerGoneDuringHandshake) {
  Pki& p = pki();
  struct Case {
    const char* label;
    ServerAct act;
    Expected expected;
  };
  const Case cases[] = {
      // The library reports a stream that ends in the middle of the handshake.
      {"end of stream",
       ServerAct::CloseInHandshake,
       {false, report::Kind::SslError, "unexpected eof", true}},
      // During the handshake a reset is a failure, not a closed peer.
      {"reset",
       ServerAct::ResetInHandshake,
       {false, report::Kind::OSError,
        report::osErrorMessage(ECONNRESET, "IO error has occurred in the BIO layer")}},
  };
  for (const Case& c : cases) {
    TlsServer server(p.localhost, c.act);
    int fd = connectLoopback(AF_INET, server.port());
    const testing_support::FileIdentity opened = testing_support::identityOf(fd);
    ASSERT_GE(fd, 0);
    Attempt a;
    try {
      tls::setup(p.context, fd, "localhost");
    } catch (report::Failure& failure) {
      a.failure = std::move(failure);
      a.fdClosedAfterFailure = fdIsClosed(fd, opened);
    }
    server.finish();
    expectOutcome(a, c.expected, c.label);
  }
}

// After the handshake a reset or a broken pipe means the peer has gone: reads
// and writes report no bytes, and the close raises nothing.
TEST(TlsConnection, ResetAfterHandshakeReadsAsClosed) {
  Pki& p = pki();
  TlsServer server(p.localhost, ServerAct::ResetAfterFirstRead);
  int fd = connectLoopback(AF_INET, server.port());
  const testing_support::FileIdentity opened = testing_support::identityOf(fd);
  ASSERT_GE(fd, 0);
  tls::Connection* c = tls::setup(p.context, fd, "localhost");
  EXPECT_EQ(tls::write(c, "ping", 4), 4u);
  char buf[64];
  EXPECT_EQ(tls::read(c, buf, sizeof buf), 0u);
  EXPECT_NO_THROW(tls::close(c, fd));
  EXPECT_TRUE(fdIsClosed(fd, opened));
  EXPECT_EQ(server.finish().received, "ping");
}

TEST(TlsConnection, BrokenPipeWritesNothing) {
  Pki& p = pki();
  TlsServer server(p.localhost, ServerAct::Serve);
  int fd = connectLoopback(AF_INET, server.port());
  const testing_support::FileIdentity opened = testing_support::identityOf(fd);
  ASSERT_GE(fd, 0);
  tls::Connection* c = tls::setup(p.context, fd, "localhost");
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  EXPECT_EQ(tls::write(c, "ping", 4), 0u);
  EXPECT_NO_THROW(tls::close(c, fd));
  EXPECT_TRUE(fdIsClosed(fd, opened));
  EXPECT_FALSE(server.finish().closeNotify);
}

// The close notification meets a broken pipe. With the signal's default
// action in place the process would die of it, unless the close blocks it
// and takes the signal it caused; a caller's own block stays as it was.
TEST(TlsConnection, CloseNotificationOnBrokenPipeRaisesNoSignal) {
  Pki& p = pki();
  for (bool blockedBefore : {false, true}) {
    testing_support::ChildResult r = testing_support::runChild([&] {
      signal(SIGPIPE, SIG_DFL);
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      if (blockedBefore) pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
      TlsServer server(p.localhost, ServerAct::Serve);
      int fd = connectLoopback(AF_INET, server.port());
      const testing_support::FileIdentity opened = testing_support::identityOf(fd);
      tls::Connection* c = tls::setup(p.context, fd, "localhost");
      shutdown(fd, SHUT_WR);
      try {
        tls::close(c, fd);
      } catch (report::Failure& f) {
        std::printf("failure: %s\n", f.message.c_str());
      }
      server.finish();
      sigset_t mask, pending;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      sigpending(&pending);
      std::printf("closed=%d blocked=%d pending=%d\n", fdIsClosed(fd, opened),
                  sigismember(&mask, SIGPIPE), sigismember(&pending, SIGPIPE));
    });
    SCOPED_TRACE(blockedBefore ? "blocked before" : "not blocked before");
    EXPECT_TRUE(r.exited()) << "signal " << r.signal() << r.err;
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out,
              blockedBefore ? "closed=1 blocked=1 pending=1\n" : "closed=1 blocked=0 pending=0\n");
  }
}

// "Kind: message" of what body raises, "" when it raises nothing.
std::string raised(const std::function<void()>& body) {
  try {
    body();
  } catch (const report::Failure& f) {
    return std::string(report::failureKindName(f.kind)) + ": " + f.message;
  }
  return "";
}

// Once the peer's close notification has been read, the library calls a
// failed write, of data or of our own close notification, the end of the
// session, not a system error. Both still decide by the error number: a peer
// that has gone is no failure.
TEST(TlsConnection, WritesAfterThePeersCloseNotificationMeetAGonePeer) {
  Pki& p = pki();
  struct Case {
    const char* label;
    ServerAct act;
    bool shutOwnWriteSide;  // the write meets a broken pipe, else a reset
  };
  const Case cases[] = {
      {"broken pipe", ServerAct::GreetThenNotify, true},
      {"reset", ServerAct::GreetNotifyThenReset, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TlsServer server(p.localhost, c.act);
    int fd = connectLoopback(AF_INET, server.port());
    const testing_support::FileIdentity opened = testing_support::identityOf(fd);
    ASSERT_GE(fd, 0);
    tls::Connection* conn = tls::setup(p.context, fd, "localhost");
    char buf[256];
    std::size_t n = tls::read(conn, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), TlsServer::kGreeting);
    if (c.shutOwnWriteSide) {
      sendGo(fd);
      EXPECT_EQ(tls::read(conn, buf, sizeof buf), 0u);
      ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    } else {
      EXPECT_EQ(tls::read(conn, buf, sizeof buf), 0u);
      sendGo(fd);
      server.finish();
      ASSERT_TRUE(testing_support::arrived(fd, POLLERR));  // the reset
    }
    EXPECT_EQ(raised([&] { EXPECT_EQ(tls::write(conn, "ping", 4), 0u); }), "");
    EXPECT_EQ(raised([&] { tls::close(conn, fd); }), "");
    EXPECT_TRUE(fdIsClosed(fd, opened));
    server.finish();
  }
}

// A stream that must end with the peer's close notification: only that end
// reads as the end; a cut stream or a reset is a failure by the error table,
// where the ordinary read takes every one of them for a closed peer.
TEST(TlsConnection, StreamThatMustEndWithTheCloseNotification) {
  Pki& p = pki();
  const std::string cut = testing_support::cutStreamFailure();
  const std::string reset = testing_support::resetStreamFailure();
  struct Case {
    const char* label;
    ServerAct act;
    std::string failure;  // "" for none
  };
  const Case cases[] = {
      {"close notification", ServerAct::GreetThenNotify, ""},
      {"cut without a close notification", ServerAct::GreetThenCut, cut},
      {"reset", ServerAct::GreetThenReset, reset},
  };
  for (bool mustBeNotified : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) +
                   (mustBeNotified ? ", must be notified" : ", ordinary read"));
      TlsServer server(p.localhost, c.act);
      int fd = connectLoopback(AF_INET, server.port());
      const testing_support::FileIdentity opened = testing_support::identityOf(fd);
      ASSERT_GE(fd, 0);
      tls::Connection* conn = tls::setup(p.context, fd, "localhost");
      auto readSome = [&](char* buf, std::size_t size) {
        return mustBeNotified ? tls::readToNotifiedEnd(conn, buf, size)
                              : tls::read(conn, buf, size);
      };
      char buf[256];
      std::size_t n = readSome(buf, sizeof buf);
      EXPECT_EQ(std::string(buf, n), TlsServer::kGreeting);
      sendGo(fd);
      std::string failure = raised([&] { EXPECT_EQ(readSome(buf, sizeof buf), 0u); });
      EXPECT_EQ(failure, mustBeNotified ? c.failure : "");
      EXPECT_EQ(raised([&] { tls::close(conn, fd); }), "");
      EXPECT_TRUE(fdIsClosed(fd, opened));
      server.finish();
    }
  }
}

}  // namespace
}  // namespace tls_test
