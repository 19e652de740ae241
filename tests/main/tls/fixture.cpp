#include "fixture.hpp"

#include <signal.h>

namespace tls_test {

Pki::Pki() {
  startUp();
  ca = makeAuthority("Scrap Test CA");
  otherCa = makeAuthority("Stranger CA");
  localhost = makeLeaf({"localhost", {"DNS:localhost"}}, ca);
  subjectOnly = makeLeaf({"localhost", {}}, ca);
  untrusted = makeLeaf({"localhost", {"DNS:localhost"}}, otherCa);
  expired = makeLeaf({"localhost", {"DNS:localhost"}, -10, -1}, ca);
  address = makeLeaf({"loopback", {"IP:127.0.0.1", "IP:::1"}}, ca);
  addressAsName = makeLeaf({"loopback", {"DNS:127.0.0.1"}}, ca);
  caFile = dir.write("ca.pem", pemOf(ca.cert));
  otherCaFile = dir.write("other-ca.pem", pemOf(otherCa.cert));
  context = tls::makeContext({caFile});
}

Pki& pki() {
  static Pki* instance = new Pki();
  return *instance;
}

void startUp() {
  static bool done = false;
  if (done) return;
  done = true;
  signal(SIGPIPE, SIG_IGN);
  tls::loadLibraries();
  tls::initialise();
}

bool fdIsClosed(int fd, testing_support::FileIdentity opened) {
  return testing_support::closedSince(fd, opened);
}

Attempt attempt(tls::Context* context, const Identity& identity, const std::string& host,
                int family) {
  Attempt result;
  TlsServer server(identity, ServerAct::Serve, family);
  int fd = connectLoopback(family, server.port());
  if (fd < 0) throw std::runtime_error("connect");
  const testing_support::FileIdentity opened = testing_support::identityOf(fd);
  tls::Connection* c = nullptr;
  try {
    c = tls::setup(context, fd, host);
  } catch (report::Failure& failure) {
    result.fdClosedAfterFailure = fdIsClosed(fd, opened);
    result.failure = std::move(failure);
    result.server = server.finish();
    return result;
  }
  try {
    char buf[256];
    while (result.greeting.find('\n') == std::string::npos) {
      std::size_t n = tls::read(c, buf, sizeof buf);
      if (n == 0) break;
      result.greeting.append(buf, n);
    }
    tls::write(c, "ping\n", 5);
    tls::close(c, fd);
  } catch (report::Failure& failure) {
    result.failure = std::move(failure);
  }
  result.server = server.finish();
  return result;
}

}  // namespace tls_test
