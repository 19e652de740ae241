// nginx on loopback for a test, started through tests/support/https-server.sh
// (the one server set-up of the tests, the benchmark and `make demo`) and
// stopped with the object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class HttpsServer {
 public:
  HttpsServer() = default;
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Writes httpBlock (what goes inside nginx's http block: server blocks
  // with their listen lines, certificates and locations) as
  // <dir>/server.conf, starts nginx with its files in dir and returns once it
  // holds every port and takes connections. False when it did not start;
  // problem() then says why.
  bool start(const std::string& dir, const std::string& httpBlock, const std::vector<int>& ports);
  void stop();

  const std::string& problem() const { return problem_; }
  // The last start failed because a port was already taken.
  bool portWasTaken() const;

 private:
  pid_t pid_ = -1;
  std::string problem_;
};

}  // namespace testing_support
