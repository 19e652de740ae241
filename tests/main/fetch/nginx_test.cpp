// The client against a real web server: nginx, started on loopback with a
// configuration of its own in a temporary directory (support/https_server.hpp),
// over plain TCP and TLS. Skipped when nginx is not installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "main/failure.hpp"
#include "main/fetch/fetch.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "test_pki.hpp"

namespace {

using testing_support::freeLoopbackPort;
using testing_support::writeFile;

// Looks in two fixed places and not in PATH. A null result makes SetUp skip the tests instead of
// failing them.
const char* nginxBinary() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (::access(path, X_OK) == 0) return path;
  return nullptr;
}

// One nginx for the whole suite. Where the test may make a network
// namespace of its own, nginx listens there on fixed ports that nothing else
// can hold; elsewhere on ports that were free a moment ago, tried again when
// one of them was taken in between.
struct Nginx {
  std::string dir;
  int plainPort = 0;
  int tlsPort = 0;
  std::string problem;  // why it did not start
  std::string indexPage;
  testing_support::HttpsServer server;

  void start() {
    const fetch_test::TestPki& pki = fetch_test::testPki();
    if (!pki.ok) {
      problem = "the test certificates could not be made";
      return;
    }
    char templ[] = "/tmp/fetch-test-nginx-XXXXXX";
    if (!::mkdtemp(templ)) {
      problem = "no temporary directory";
      return;
    }
    dir = templ;
    std::filesystem::create_directories(dir + "/www");
    for (int i = 0; i < 300; ++i) indexPage += "<p>static line " + std::to_string(i) + "</p>\n";
    writeFile(dir + "/www/index.html", indexPage);
    writeFile(dir + "/www/page.shtml",
              "<p>before</p>\n<!--# include file=\"part.html\" -->\n<p>after</p>\n");
    writeFile(dir + "/www/part.html", "<p>part</p>\n");
    const bool isolated = testing_support::privateNetwork();
    for (int attempt = 0; attempt < (isolated ? 1 : 5); ++attempt) {
      if (isolated) {
        // Not 80 and 443: nginx leaves a default port out of the redirect
        // locations it writes, and the tests compare ports.
        plainPort = 8080;
        tlsPort = 8443;
      } else {
        plainPort = freeLoopbackPort();
        do tlsPort = freeLoopbackPort();
        while (tlsPort == plainPort);
      }
      if (server.start(dir, httpBlock(pki), {plainPort, tlsPort})) return;
      if (!server.portWasTaken()) break;
    }
    problem = "nginx did not start: " + server.problem();
  }

  std::string httpBlock(const fetch_test::TestPki& pki) const {
    const std::string plain = std::to_string(plainPort);
    // One line of configuration per line of source.
    // clang-format off
    return "default_type text/html;\n"
           "server {\n"
           "  listen 127.0.0.1:" + plain + ";\n"
           "  listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl;\n"
           "  ssl_certificate " + pki.serverCert + ";\n"
           "  ssl_certificate_key " + pki.serverKey + ";\n"
           "  root " + dir + "/www;\n"
           "  location = /count { default_type text/plain; return 200 \"$connection_requests\"; }\n"
           "  location = /old { return 301 /index.html; }\n"
           "  location = /old-relative { absolute_redirect off; return 301 /index.html; }\n"
           "  location = /to-plain { return 302 http://127.0.0.1:" + plain + "/index.html; }\n"
           "  location ~ \\.shtml$ { ssi on; }\n"
           "}\n";
    // clang-format on
  }

  void stop() {
    server.stop();
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }

  std::string plainUrl(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(plainPort) + std::string(path);
  }
  std::string tlsUrl(std::string_view path) const {
    return "https://localhost:" + std::to_string(tlsPort) + std::string(path);
  }
};

class NginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    binary_ = nginxBinary();
    if (binary_) server_.start();
  }
  static void TearDownTestSuite() { server_.stop(); }

  // A missing nginx skips the test, but one that is installed and did not start fails it. Either
  // way the test body does not run.
  void SetUp() override {
    if (!binary_) GTEST_SKIP() << "nginx is not installed (tools/deps.sh test installs it)";
    ASSERT_TRUE(server_.problem.empty()) << server_.problem;
  }

  static std::unique_ptr<fetch::HttpClient> client() {
    return fetch::newHttpClient(fetch::kUserAgent, fetch::kRedirectLimit,
                                fetch_test::clientContext(fetch_test::testPki().caCert),
                                fetch::newHttpHeaders());
  }

  static std::string outcome(fetch::HttpClient& c, std::string_view url) {
    try {
      return fetch::getContent(c, url);
    } catch (const report::Failure& f) {
      return std::string(report::failureKindName(f.kind)) + ": " + f.message;
    }
  }

  static inline const char* binary_ = nullptr;
  static inline Nginx server_;
};

// The empty line comes from two line ends in a row: the one inside part.html and the one after the
// directive.
const std::string includedPage = "<p>before</p>\n<p>part</p>\n\n<p>after</p>\n";

// One client serves all four requests and so has to change from the plain port to the TLS port
// midway.
TEST_F(NginxTest, StaticPageAndNotFound) {
  auto c = client();
  EXPECT_EQ(outcome(*c, server_.plainUrl("/index.html")), server_.indexPage);
  EXPECT_EQ(outcome(*c, server_.plainUrl("/missing.html")), "HttpRequestError: 404 Not Found");
  EXPECT_EQ(outcome(*c, server_.tlsUrl("/index.html")), server_.indexPage);
  EXPECT_EQ(outcome(*c, server_.tlsUrl("/missing.html")), "HttpRequestError: 404 Not Found");
  fetch::close(*c);
}

TEST_F(NginxTest, ChunkedResponse) {
  // The included page comes in the chunked coding, as a look at the head shows.
  int fd = testing_support::connectLoopback(AF_INET, server_.plainPort);
  ASSERT_GE(fd, 0);
  fetch::HttpHeaders h;
  fetch::addHeader(h, "User-Agent", fetch::kUserAgent);
  fetch::Transport t{fd, nullptr};
  fetch::sendAll(t, fetch::requestText(fetch::parseAddress(server_.plainUrl("/page.shtml")), h));
  fetch::Response r = fetch::readResponseFrom(fd);
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(fetch::headerValue(r.headers, "transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, includedPage);

  auto c = client();
  EXPECT_EQ(outcome(*c, server_.plainUrl("/page.shtml")), includedPage);
  EXPECT_EQ(outcome(*c, server_.tlsUrl("/page.shtml")), includedPage);
  fetch::close(*c);
}

// The page /count answers with the number of the request on its connection, and a redirect costs
// two requests. The sequence 1, 2, 3 and 4, 5 and 6, 7 therefore holds just if no step opened a
// new connection; after a reconnect the last number would be smaller.
TEST_F(NginxTest, KeepAliveAndRedirectsReuseTheConnection) {
  for (auto url : {&Nginx::plainUrl, &Nginx::tlsUrl}) {
    auto c = client();
    EXPECT_EQ(outcome(*c, (server_.*url)("/count")), "1");
    EXPECT_EQ(outcome(*c, (server_.*url)("/count")), "2");
    EXPECT_EQ(outcome(*c, (server_.*url)("/old")), server_.indexPage);           // requests 3 and 4
    EXPECT_EQ(outcome(*c, (server_.*url)("/old-relative")), server_.indexPage);  // 5 and 6
    EXPECT_EQ(outcome(*c, (server_.*url)("/count")), "7");
    fetch::close(*c);
  }
}

// The redirect leaves the TLS connection and fetches the page as request 1 of a new plain one. The
// last /count is then request 2, which shows that this new connection was kept.
TEST_F(NginxTest, RedirectFromHttpsToHttp) {
  auto c = client();
  EXPECT_EQ(outcome(*c, server_.tlsUrl("/count")), "1");
  EXPECT_EQ(outcome(*c, server_.tlsUrl("/to-plain")), server_.indexPage);
  EXPECT_EQ(c->currentScheme, "http");
  EXPECT_EQ(c->currentPort, std::to_string(server_.plainPort));
  EXPECT_EQ(outcome(*c, server_.plainUrl("/count")), "2");
  fetch::close(*c);
}

// The server set-up must not take another program's listener on its port for
// its own nginx: that would run the tests against a stranger, or against
// nothing once the stranger goes. A taken port is a failed start, and says so.
TEST(NginxSetUp, PortHeldByAnotherListenerIsAFailedStart) {
  if (!nginxBinary()) GTEST_SKIP() << "nginx is not installed (tools/deps.sh test installs it)";
  int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(stranger, 4), 0);
  ASSERT_EQ(::getsockname(stranger, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  char templ[] = "/tmp/fetch-test-nginx-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string dir = templ;
  testing_support::HttpsServer server;
  const bool started = server.start(
      dir, "server { listen 127.0.0.1:" + std::to_string(port) + "; return 204; }\n", {port});
  EXPECT_FALSE(started);
  EXPECT_TRUE(server.portWasTaken()) << server.problem();
  server.stop();
  ::close(stranger);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
