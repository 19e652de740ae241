// The client against a real web server: nginx, started on loopback with a
// configuration of its own in a temporary directory, over plain TCP and TLS.
// Skipped when nginx is not installed.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "main/failure.hpp"
#include "main/fetch/fetch.hpp"
#include "support/files.hpp"
#include "test_pki.hpp"

namespace {

using testing_support::freeLoopbackPort;
using testing_support::readFile;
using testing_support::writeFile;

const char* nginxBinary() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (::access(path, X_OK) == 0) return path;
  return nullptr;
}


int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}



// One nginx for the whole suite.
struct Nginx {
  std::string dir;
  int plainPort = 0;
  int tlsPort = 0;
  pid_t pid = -1;
  std::string problem;  // why it did not start
  std::string indexPage;

  void start(const char* binary) {
    const fetch_test::TestPki& pki = fetch_test::testPki();
    if (!pki.ok) {
      problem = "the openssl tool could not make the test certificates";
      return;
    }
    char templ[] = "/tmp/fetch-test-nginx-XXXXXX";
    if (!::mkdtemp(templ)) {
      problem = "no temporary directory";
      return;
    }
    dir = templ;
    std::filesystem::create_directories(dir + "/www");
    std::filesystem::create_directories(dir + "/tmp");
    for (int i = 0; i < 300; ++i) indexPage += "<p>static line " + std::to_string(i) + "</p>\n";
    writeFile(dir + "/www/index.html", indexPage);
    writeFile(dir + "/www/page.shtml", "<p>before</p>\n<!--# include file=\"part.html\" -->\n<p>after</p>\n");
    writeFile(dir + "/www/part.html", "<p>part</p>\n");
    plainPort = freeLoopbackPort();
    tlsPort = freeLoopbackPort();
    const std::string plain = std::to_string(plainPort);
    writeFile(dir + "/nginx.conf",
              "daemon off;\n"
              "master_process off;\n"
              "pid " + dir + "/nginx.pid;\n"
              "error_log " + dir + "/error.log;\n"
              "events { worker_connections 64; }\n"
              "http {\n"
              "  access_log off;\n"
              "  client_body_temp_path " + dir + "/tmp/body;\n"
              "  proxy_temp_path " + dir + "/tmp/proxy;\n"
              "  fastcgi_temp_path " + dir + "/tmp/fastcgi;\n"
              "  uwsgi_temp_path " + dir + "/tmp/uwsgi;\n"
              "  scgi_temp_path " + dir + "/tmp/scgi;\n"
              "  default_type text/html;\n"
              "  server {\n"
              "    listen 127.0.0.1:" + plain + ";\n"
              "    listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl;\n"
              "    ssl_certificate " + pki.serverCert + ";\n"
              "    ssl_certificate_key " + pki.serverKey + ";\n"
              "    root " + dir + "/www;\n"
              "    location = /count { default_type text/plain; return 200 \"$connection_requests\"; }\n"
              "    location = /old { return 301 /index.html; }\n"
              "    location = /old-relative { absolute_redirect off; return 301 /index.html; }\n"
              "    location = /to-plain { return 302 http://127.0.0.1:" + plain + "/index.html; }\n"
              "    location ~ \\.shtml$ { ssi on; }\n"
              "  }\n"
              "}\n");
    const std::string conf = dir + "/nginx.conf", errors = dir + "/error.log", output = dir + "/output.log";
    pid = ::fork();
    if (pid == 0) {
      std::FILE* out = std::freopen(output.c_str(), "w", stdout);
      if (out) ::dup2(::fileno(out), STDERR_FILENO);
      ::execl(binary, "nginx", "-p", dir.c_str(), "-c", conf.c_str(), "-e", errors.c_str(), nullptr);
      ::_exit(127);
    }
    // Wait until both ports take connections, or nginx has given up.
    for (int attempt = 0; attempt < 2000; ++attempt) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        problem = "nginx ended: " + readFile(output) + readFile(errors);
        return;
      }
      int a = connectTo(plainPort), b = a < 0 ? -1 : connectTo(tlsPort);
      if (a >= 0) ::close(a);
      if (b >= 0) {
        ::close(b);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    problem = "nginx did not start listening: " + readFile(errors);
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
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
    if (binary_) server_.start(binary_);
  }
  static void TearDownTestSuite() { server_.stop(); }

  void SetUp() override {
    if (!binary_) GTEST_SKIP() << "nginx is not installed (tools/deps.sh test installs it)";
    ASSERT_TRUE(server_.problem.empty()) << server_.problem;
  }

  static std::unique_ptr<fetch::HttpClient> client() {
    return fetch::newHttpClient(fetch::kUserAgent, fetch::kRedirectLimit,
                                fetch_test::clientContext(fetch_test::testPki().caCert), fetch::newHttpHeaders());
  }

  static std::string outcome(fetch::HttpClient& c, std::string_view url) {
    try {
      return fetch::getContent(c, url);
    } catch (const rt::Failure& f) {
      return std::string(rt::failureKindName(f.kind)) + ": " + f.message;
    }
  }

  static inline const char* binary_ = nullptr;
  static inline Nginx server_;
};

const std::string includedPage = "<p>before</p>\n<p>part</p>\n\n<p>after</p>\n";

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
  int fd = connectTo(server_.plainPort);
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

TEST_F(NginxTest, RedirectFromHttpsToHttp) {
  auto c = client();
  EXPECT_EQ(outcome(*c, server_.tlsUrl("/count")), "1");
  EXPECT_EQ(outcome(*c, server_.tlsUrl("/to-plain")), server_.indexPage);
  EXPECT_EQ(c->currentScheme, "http");
  EXPECT_EQ(c->currentPort, std::to_string(server_.plainPort));
  EXPECT_EQ(outcome(*c, server_.plainUrl("/count")), "2");
  fetch::close(*c);
}

}  // namespace
