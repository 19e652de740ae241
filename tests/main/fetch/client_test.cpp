// The client against scripted servers on loopback: the request on the wire,
// redirects, connection reuse and close, the status check, the connection
// failures, the send loop, and TLS.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "main/failure.hpp"
#include "main/fetch/connection.hpp"
#include "main/fetch/fetch.hpp"
#include "scripted_server.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/stream_ends.hpp"
#include "test_pki.hpp"

namespace {

using fetch_test::ConnectionScript;
using fetch_test::failureOf;
using fetch_test::Reply;
using fetch_test::ScriptedServer;

// Writes of the TLS side of the scripted server may meet a closed peer.
const bool pipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // The stored value is not read again. The initialiser exists for the signal call, which runs
  // before the first test and holds for the whole process.
  return true;
}();

// The null TLS context means that this client can fetch http addresses only. An https address
// makes it fail with an AssertionDefect, which ConnectionFailuresLeaveNoSocket checks.
std::unique_ptr<fetch::HttpClient> plainClient() {
  return fetch::newHttpClient(fetch::kUserAgent, fetch::kRedirectLimit, nullptr,
                              fetch::newHttpHeaders());
}

// The body, or "Kind: message" for a failure.
std::string outcome(fetch::HttpClient& client, std::string_view url) {
  // Only report::Failure is turned into text; any other exception passes through and fails the
  // test. The client is left as the call left it, so tests can look at `connected` afterwards.
  try {
    return fetch::getContent(client, url);
  } catch (const report::Failure& f) {
    // For example "ProtocolError: location header expected". A page body that looked like this
    // would be indistinguishable, so the scripted bodies are short plain words.
    return std::string(report::failureKindName(f.kind)) + ": " + f.message;
  }
}

// The bytes go out as a single piece. With the default KeepOpen the connection stays up, so the
// next reply of the same script answers the next request on it.
Reply reply(std::string bytes, Reply::End end = Reply::End::KeepOpen) {
  return Reply{{std::move(bytes)}, end};
}

// Every line in extraHeaders must bring its own "\r\n", because the empty line that ends the head
// follows directly. An empty extraHeaders is fine. The length is taken from the body, so it cannot
// disagree with it.
Reply withLength(std::string_view statusLine, std::string_view extraHeaders,
                 std::string_view body) {
  return reply("HTTP/1.1 " + std::string(statusLine) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
               std::string(extraHeaders) + "\r\n" + std::string(body));
}

// The reason phrase is "Moved" for every code, so 307 gives "HTTP/1.1 307 Moved". The body matters
// as well: the client has to read past it before the next response on the same connection.
Reply redirect(int code, std::string_view location, std::string_view body = "",
               Reply::End end = Reply::End::KeepOpen) {
  Reply r = withLength(std::to_string(code) + " Moved",
                       "Location: " + std::string(location) + "\r\n", body);
  // withLength leaves the end at KeepOpen, so a caller's Close has to be set on the finished
  // reply.
  r.end = end;
  return r;
}

// The exact request expected from plainClient, with the header order and the lower-case
// "user-agent" included, since the tests compare whole strings. The target is what goes on the
// wire, so it has no fragment. The Host line carries the port of the server given, which after a
// redirect must be the one redirected to.
std::string requestFor(std::string_view target, const ScriptedServer& s) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
         "\r\nConnection: Keep-Alive\r\nuser-agent: " + std::string(fetch::kUserAgent) + "\r\n\r\n";
}

TEST(Client, SendsTheRequestByteForByteAndReturnsTheBody) {
  ScriptedServer server;
  server.start({{withLength("200 OK", "Content-Type: text/html\r\n", "<p>hi</p>")}});
  auto client = plainClient();
  // The query goes to the server, the fragment "#list" does not: the request expected below ends
  // its target at "page=2".
  EXPECT_EQ(outcome(*client, server.url("/immobilien/mieten?page=2#list")), "<p>hi</p>");
  // Content-Length marks the end of the body, so the client keeps the connection open until it is
  // closed explicitly.
  EXPECT_TRUE(client->connected);
  fetch::close(*client);
  EXPECT_FALSE(client->connected);
  // finish gives one record for each scripted connection, with the requests read on it and whether
  // the client closed it.
  auto served = server.finish();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].requests,
            (std::vector<std::string>{requestFor("/immobilien/mieten?page=2", server)}));
  EXPECT_TRUE(served[0].clientClosed);
}

TEST(Client, DefaultHeadersAndUserAgent) {
  ScriptedServer server;
  // Two replies in one inner list are one connection's script, so the second request must arrive
  // on the connection of the first.
  server.start({{withLength("200 OK", "", "a"), withLength("200 OK", "", "b")}});
  fetch::HttpHeaders defaults;
  fetch::addHeader(defaults, "Accept", "text/html");
  auto withDefaults = fetch::newHttpClient("agent/2", 5, nullptr, defaults);
  EXPECT_EQ(outcome(*withDefaults, server.url("/")), "a");
  fetch::HttpHeaders ownAgent;
  fetch::addHeader(ownAgent, "User-Agent", "mine");
  // Headers and user agent are changed on the live client. They apply from the next request on,
  // without a new connection.
  withDefaults->headers = ownAgent;
  // A User-Agent among the headers wins over this field, and the request then has one user-agent
  // line: "mine", not "unused".
  withDefaults->userAgent = "unused";
  EXPECT_EQ(outcome(*withDefaults, server.url("/")), "b");
  fetch::close(*withDefaults);
  auto served = server.finish();
  ASSERT_EQ(served.size(), 1u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  EXPECT_EQ(
      served[0].requests,
      (std::vector<std::string>{
          "GET / HTTP/1.1\r\n" + host +
              "Connection: Keep-Alive\r\naccept: text/html\r\nuser-agent: agent/2\r\n\r\n",
          "GET / HTTP/1.1\r\n" + host + "Connection: Keep-Alive\r\nuser-agent: mine\r\n\r\n"}));
}

TEST(Client, RedirectsOnTheSameConnection) {
  const struct {
    int code;
    std::string location;  // "@" stands for http://127.0.0.1:<port>
    // The target of the second request. A fragment is dropped ("/p#part" gives "/p"), and a
    // location without a leading slash just gets one, so "../up" becomes "/../up" with its dots
    // kept.
    const char* nextTarget;
  } cases[] = {
      {301, "/x?y=1", "/x?y=1"},
      // "x" replaces the old path; it is not resolved against it.
      {302, "x", "/x"},
      {303, "@/abs?q", "/abs?q"},
      {307, "/p#part", "/p"},
      {308, "../up", "/../up"},
  };
  for (const auto& c : cases) {
    ScriptedServer server;
    std::string location = c.location;
    // The port is known only once the server exists, so an absolute location is completed here and
    // not in the table.
    if (location.starts_with('@')) location = server.url(location.substr(1));
    // The redirect has a body of its own. Were "moved" left unread, those bytes would be taken for
    // the start of the second response.
    server.start({{redirect(c.code, location, "moved"), withLength("200 OK", "", "done")}});
    auto client = plainClient();
    EXPECT_EQ(outcome(*client, server.url("/start/page?page=2")), "done") << c.code;
    fetch::close(*client);
    auto served = server.finish();
    ASSERT_EQ(served.size(), 1u) << c.code;
    EXPECT_EQ(served[0].requests,
              (std::vector<std::string>{requestFor("/start/page?page=2", server),
                                        requestFor(c.nextTarget, server)}))
        << c.code;
  }
}

// A location must either have a scheme or be a path of the same host. One that starts with "?" or
// "//" is refused, and one that is missing or made only of blanks counts as no location at all.
TEST(Client, RedirectFailures) {
  const struct {
    Reply first;
    const char* expected;
  } cases[] = {
      {redirect(301, "?page=3"), "ValueError: No uri scheme supplied."},
      {redirect(302, "//host/x"), "ValueError: No uri scheme supplied."},
      {withLength("301 Moved", "", ""), "ProtocolError: location header expected"},
      {withLength("301 Moved", "Location:   \r\n", ""), "ProtocolError: location header expected"},
  };
  for (const auto& c : cases) {
    ScriptedServer server;
    server.start({{c.first}});
    auto client = plainClient();
    EXPECT_EQ(outcome(*client, server.url("/")), c.expected);
    fetch::close(*client);
    auto served = server.finish();
    ASSERT_EQ(served.size(), 1u);
    // The failure comes while the location is handled, before a second request is sent.
    EXPECT_EQ(served[0].requests.size(), 1u) << c.expected;
  }
}

// With the default limit the client follows five redirects. The requests go to /r0, /r1 up to /r5,
// and the sixth response is returned although it is a 301 with a location; /r6 is never asked for.
TEST(Client, SixthResponseIsFinalWhateverItsStatus) {
  ScriptedServer server;
  ConnectionScript script;
  for (int i = 1; i <= 6; ++i)
    script.push_back(redirect(301, "/r" + std::to_string(i), "body " + std::to_string(i)));
  server.start({script});
  auto client = plainClient();
  EXPECT_EQ(outcome(*client, server.url("/r0")), "body 6");
  fetch::close(*client);
  auto served = server.finish();
  ASSERT_EQ(served.size(), 1u);
  ASSERT_EQ(served[0].requests.size(), 6u);
  EXPECT_EQ(served[0].requests[5], requestFor("/r5", server));
}

// A limit of 1 allows one redirect, hence two requests. The second 301 is final and its body is
// the result, not a failure.
TEST(Client, RedirectLimitOfTheClient) {
  ScriptedServer server;
  server.start({{redirect(301, "/a", "first"), redirect(301, "/b", "second")}});
  auto client = fetch::newHttpClient(fetch::kUserAgent, 1, nullptr, {});
  EXPECT_EQ(outcome(*client, server.url("/")), "second");
  fetch::close(*client);
  EXPECT_EQ(server.finish()[0].requests.size(), 2u);
}

// A status from 400 to 599 fails with the status text as its message, even when there is no reason
// phrase, as with "500". The others listed here return their body.
TEST(Client, FinalStatus) {
  const struct {
    const char* statusLine;
    const char* expected;
  } cases[] = {
      {"300 Multiple Choices", "page"},  // not followed
      {"304 Not Modified", "page"},
      {"399 Odd", "page"},
      {"101 Switching Protocols", "page"},  // never asked for: taken as it stands
      {"400 Bad Request", "HttpRequestError: 400 Bad Request"},
      {"404 Not Found", "HttpRequestError: 404 Not Found"},
      {"599 Last", "HttpRequestError: 599 Last"},
      {"500", "HttpRequestError: 500"},
  };
  for (const auto& c : cases) {
    ScriptedServer server;
    // Every reply carries a Location, so that a status outside the followed redirects shows that
    // it is the code, not the missing header, that stops the client.
    server.start({{withLength(c.statusLine, "Location: /elsewhere\r\n", "page")}});
    auto client = plainClient();
    EXPECT_EQ(outcome(*client, server.url("/")), c.expected) << c.statusLine;
    fetch::close(*client);
    EXPECT_EQ(server.finish()[0].requests.size(), 1u) << c.statusLine;
  }
}

TEST(Client, InterimResponsesBeforeARedirectAndBeforeThePage) {
  ScriptedServer server;
  Reply moved = redirect(301, "/next");
  // The interim response goes in front as a separate piece. The client must skip its head and
  // still find the Location in the 301 that follows.
  moved.pieces.insert(moved.pieces.begin(),
                      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
  // Two interim responses share one piece, and the final head and its body come in pieces of their
  // own. The client therefore can't rely on one read holding one response. The final response has
  // no length, so its body ends at the close.
  server.start({{moved, Reply{{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n",
                               "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "the page"},
                              Reply::End::Close}}});
  auto client = plainClient();
  EXPECT_EQ(outcome(*client, server.url("/first")), "the page");
  EXPECT_FALSE(client->connected);
  auto served = server.finish();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].requests,
            (std::vector<std::string>{requestFor("/first", server), requestFor("/next", server)}));
  // Both requests went over the first connection: skipping interim responses must not lose the
  // place in the stream.
  EXPECT_EQ(server.extraConnections(), 0);
}

// One script with two replies allows one connection, so the second GET succeeds only if the client
// uses the connection that the first one left open.
TEST(Client, KeptAliveConnectionIsReused) {
  ScriptedServer server;
  server.start({{withLength("200 OK", "", "one"), withLength("200 OK", "", "two")}});
  auto client = plainClient();
  EXPECT_EQ(outcome(*client, server.url("/1")), "one");
  EXPECT_EQ(outcome(*client, server.url("/2")), "two");
  fetch::close(*client);
  auto served = server.finish();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].requests.size(), 2u);
  EXPECT_EQ(server.extraConnections(), 0);
}

TEST(Client, ConnectionCloseAndReadToEndCloseTheConnection) {
  ScriptedServer server;
  // Each inner list is the script of one connection, three in all. The first server side stays
  // open after its reply, so it is the client that has to act on "Connection: close".
  server.start({{withLength("200 OK", "Connection: close\r\n", "one")},
                {reply("HTTP/1.0 200 OK\r\n\r\ntwo", Reply::End::Close)},
                {withLength("200 OK", "", "three")}});
  auto client = plainClient();
  EXPECT_EQ(outcome(*client, server.url("/1")), "one");
  EXPECT_FALSE(client->connected);
  // The client was closed by the previous response, and the next GET connects anew by itself. This
  // HTTP/1.0 reply has no length, so its body "two" runs to the server's close.
  EXPECT_EQ(outcome(*client, server.url("/2")), "two");
  EXPECT_FALSE(client->connected);
  EXPECT_EQ(outcome(*client, server.url("/3")), "three");
  EXPECT_TRUE(client->connected);
  fetch::close(*client);
  auto served = server.finish();
  ASSERT_EQ(served.size(), 3u);
  EXPECT_TRUE(served[0].clientClosed);  // the client closed first, without waiting
}

TEST(Client, ServerClosedSinceTheLastResponse) {
  // The connection is used again for the redirect; the request is not
  // repeated on a new connection, and the reading reports the close.
  ScriptedServer server;
  server.start({{redirect(301, "/x", "", Reply::End::Close)}});
  auto client = plainClient();
  EXPECT_EQ(outcome(*client, server.url("/")),
            "ProtocolError: Connection was closed before full request has been made");
  EXPECT_FALSE(client->connected);
  // The connection is closed already here; closing the client again must do no harm.
  fetch::close(*client);
  EXPECT_EQ(server.finish()[0].requests.size(), 1u);
  EXPECT_EQ(server.extraConnections(), 0);
}

TEST(Client, ResetIsReadAsAClose) {
  ScriptedServer server;
  // No pieces: the server resets the connection after the request without sending a byte. On a
  // plain connection this gives the same message as an orderly close.
  server.start({{Reply{{}, Reply::End::Reset}}});
  auto client = plainClient();
  EXPECT_EQ(outcome(*client, server.url("/")),
            "ProtocolError: Connection was closed before full request has been made");
  EXPECT_FALSE(client->connected);
  server.finish();
}

TEST(Client, RedirectToAnotherPortOpensANewConnection) {
  ScriptedServer second;
  ScriptedServer first;
  // Both servers have their ports from construction, so the first one's script can name the second
  // one's address.
  second.start({{withLength("200 OK", "", "there")}});
  first.start({{redirect(302, second.url("/y"))}});
  auto client = plainClient();
  EXPECT_EQ(outcome(*client, first.url("/x")), "there");
  // The client's current address is that of the redirect's target, not the one first asked for.
  EXPECT_EQ(client->currentPort, std::to_string(second.port()));
  auto servedFirst = first.finish();  // returns once the client has closed it
  EXPECT_TRUE(servedFirst[0].clientClosed);
  fetch::close(*client);
  EXPECT_EQ(second.finish()[0].requests, (std::vector<std::string>{requestFor("/y", second)}));
}

TEST(Client, ConnectionFailuresLeaveNoSocket) {
  // It has to live as long as the table is in use, so that its port goes on refusing connections.
  const testing_support::RefusingPort closedPort;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort.port()) + "/";
  const struct {
    std::string url;
    report::Kind kind;
    std::string message;
  } cases[] = {
      {refused, report::Kind::OSError, std::strerror(ECONNREFUSED)},
      {"http://127.0.0.1:abc/", report::Kind::ValueError, "invalid integer: abc"},
      {"http://127.0.0.1:70000/", report::Kind::RangeDefect,
       "value out of range: 70000 notin 0 .. 65535"},
      {"http://127.0.0.1:-1/", report::Kind::RangeDefect,
       "value out of range: -1 notin 0 .. 65535"},
      {"https://127.0.0.1:1/", report::Kind::AssertionDefect,
       "an https address needs a client with a TLS context"},
      {"http://127.0.0.1/\r\nX: y", report::Kind::AssertionDefect,
       "an address must not contain CR or LF"},
      {"http://127.0.0.1/\n", report::Kind::AssertionDefect,
       "an address must not contain CR or LF"},
      {std::string("http://127.0.0.1\0.example/", 26), report::Kind::OSError,
       "Additional info: " + std::string(gai_strerror(EAI_NONAME))},
  };
  for (const auto& c : cases) {
    // The count is taken before the client is made and compared after the failure, while the
    // client still exists. A socket left open by the failed attempt would show as one more.
    int before = testing_support::openSocketCount();
    auto client = plainClient();
    auto f = failureOf([&] { fetch::getContent(*client, c.url); });
    EXPECT_EQ(f.kind, c.kind) << c.url;
    EXPECT_EQ(f.message, c.message) << c.url;
    EXPECT_FALSE(client->connected);
    EXPECT_EQ(testing_support::openSocketCount(), before) << c.url;
  }
}

TEST(Client, ResolverFailureNamesTheResolversText) {
  // A name the resolver refuses on its own, without asking any server.
  auto client = plainClient();
  int before = testing_support::openSocketCount();
  auto f = failureOf([&] { fetch::getContent(*client, "http://a..b/"); });
  EXPECT_EQ(f.kind, report::Kind::OSError);
  const std::string info = "Additional info: " + std::string(gai_strerror(EAI_NONAME));
  // Another text may stand in front of the resolver's line, so the message is accepted as that
  // line alone or with it as the last line.
  EXPECT_TRUE(f.message == info || f.message.ends_with("\n" + info)) << f.message;
  EXPECT_EQ(testing_support::openSocketCount(), before);
}

TEST(Client, SocketThatCannotBeMadeGivesTheSystemsText) {
  // This runs in a child process, since the lowered descriptor limit would break every later test
  // in this one.
  auto r = testing_support::runChild([] {
    // No descriptor left: the lowest free number becomes the limit.
    int lowest = ::dup(0);
    ::close(lowest);
    // Descriptor numbers must stay below the limit. If the lowest free number is 3, the limit
    // becomes 3: the descriptors already open go on working, and the next socket fails with
    // EMFILE.
    rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto client = plainClient();
    // The child has no other way to hand its result back than its standard output, which the
    // parent compares.
    std::fputs(outcome(*client, "http://127.0.0.1:1/").c_str(), stdout);
  });
  EXPECT_EQ(r.out, "OSError: " + std::string(std::strerror(EMFILE)));
}

// ---------------------------------------------------------------------------
// The send loop.

// A scripted write attempt: each step writes at most `take` bytes, or fails
// with `error` (take 0, error 0: no progress).
struct Step {
  std::size_t take;
  int error = 0;
};

// Stands in for the write call in the send loop and keeps to the same contract: the number of
// bytes taken, or -1 with the cause in errno. `received` collects what a peer would have got.
struct ScriptedWrites {
  std::vector<Step> steps;
  std::size_t next = 0;
  std::string received;
  long operator()(const char* p, std::size_t n) {
    // Past the end of the script a write takes everything offered. A loop that writes once more
    // than it should therefore shows up in `received`.
    Step s = next < steps.size() ? steps[next] : Step{n};
    ++next;
    if (s.error) {
      errno = s.error;
      return -1;
    }
    // A step may allow more than is left to send, so the smaller number counts.
    std::size_t k = std::min(n, s.take);
    received.append(p, k);
    return static_cast<long>(k);
  }
};

std::vector<Step> repeated(Step s, int times) {
  return std::vector<Step>(static_cast<std::size_t>(times), s);
}

std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(SendLoop, Outcomes) {
  const std::string data = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  // The message names the error of the last attempt. In the case of 101 repeats that is EAGAIN,
  // although the first fifty were EINTR.
  const std::string repeatsExceeded = report::osErrorMessage(EAGAIN, "Could not send all data.");
  const struct {
    const char* name;
    // The request is 27 bytes long. In the first case 3, 1 and 5 bytes go out around two repeats,
    // and nine writes of 2 bytes send the other 18. In the case of 101 repeats, 50 and 51 are
    // counted together: neither the 4 bytes written between them nor the change of error starts
    // the count again. The EBADF after EPIPE would raise a failure if the loop tried another
    // write.
    std::vector<Step> steps;
    std::string received;  // what reached the peer
    std::string failure;   // "" when the send ends quietly
  } cases[] = {
      {"partial writes continue after the bytes written",
       concat({{{3}, {0, EINTR}, {1}, {0, EAGAIN}, {5}}, repeated({2}, 40)}), data, ""},
      {"100 repeats are allowed", concat({repeated({0, EAGAIN}, 100), {{4}}}), data, ""},
      {"101 repeats fail",
       concat({{{4}}, repeated({0, EINTR}, 50), {{4}}, repeated({0, EAGAIN}, 51)}),
       data.substr(0, 8), repeatsExceeded},
      {"broken pipe ends the send quietly", {{5}, {0, EPIPE}, {0, EBADF}}, data.substr(0, 5), ""},
      {"connection reset ends the send quietly", {{0, ECONNRESET}}, "", ""},
      {"network reset ends the send quietly", {{2}, {0, ENETRESET}}, data.substr(0, 2), ""},
      {"no progress ends the send quietly", {{6}, {0}}, data.substr(0, 6), ""},
      {"another error fails", {{1}, {0, EBADF}}, data.substr(0, 1), std::strerror(EBADF)},
  };
  for (const auto& c : cases) {
    ScriptedWrites writes;
    writes.steps = c.steps;
    // Passed by reference, because a copy would collect the bytes and leave `writes.received`
    // empty.
    auto f = failureOf([&] { fetch::send(std::ref(writes), data); });
    EXPECT_EQ(writes.received, c.received) << c.name;
    if (c.failure.empty()) {
      // This is the text failureOf gives when the call returns without a failure.
      EXPECT_EQ(f.message, "(nothing raised)") << c.name;
    } else {
      EXPECT_EQ(f.kind, report::Kind::OSError) << c.name;
      EXPECT_EQ(f.message, c.failure) << c.name;
    }
  }
}

TEST(SendLoop, LargeRequestReachesASlowReaderByteForByte) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // A small send buffer makes the kernel take the data in many parts, so the sender has to wait
  // for the reader again and again.
  int small = 4096;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string data(3 * 1000 * 1000, '\0');
  // The values repeat every 251 bytes, which divides neither 1000 nor 4096. A block of such a size
  // that was swapped or sent twice would not fit the pattern.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  // The reader needs its own thread: the sockets block, and sendAll could not finish 3,000,000
  // bytes with nobody reading.
  std::thread reader([&] {
    char buf[1000];
    for (;;) {
      ssize_t n = ::read(sv[1], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  fetch::Transport t{sv[0], nullptr};
  fetch::sendAll(t, data);
  ::shutdown(sv[0], SHUT_WR);
  // The reader's loop ends when read returns 0, which the shutdown above brings about; without it
  // this join would wait for ever. Only after the join may `received` be read here.
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);
  // Compared as a bool, so that a failure does not print two strings of three million bytes.
  EXPECT_TRUE(received == data);
}

TEST(SendLoop, FullSocketGivesUpAfterTheRepeats) {
  int sv[2];
  // The sockets don't block and nobody reads the other end. Once the buffers are full, each write
  // fails with EAGAIN until the repeats are used up. The data has to be larger than what the
  // buffers hold.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  fetch::Transport t{sv[0], nullptr};
  auto f = failureOf([&] { fetch::sendAll(t, std::string(8 * 1000 * 1000, 'x')); });
  EXPECT_EQ(f.kind, report::Kind::OSError);
  EXPECT_EQ(f.message, report::osErrorMessage(EAGAIN, "Could not send all data."));
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(SendLoop, ClosedPeerEndsTheSendWithoutSignal) {
  // The child puts SIGPIPE back to its default action, which ends a process. It reaches the output
  // of "sent" only if the send to the closed peer raises no signal.
  auto r = testing_support::runChild([] {
    ::signal(SIGPIPE, SIG_DFL);
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    ::close(sv[1]);
    fetch::Transport t{sv[0], nullptr};
    fetch::sendAll(t, "GET / HTTP/1.1\r\n\r\n");
    std::fputs("sent", stdout);
  });
  EXPECT_TRUE(r.exited());
  EXPECT_EQ(r.out, "sent");
}

// ---------------------------------------------------------------------------
// TLS.

class Tls : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests below can use the
  // certificates without checking `ok` again.
  void SetUp() override {
    if (!fetch_test::testPki().ok) GTEST_SKIP() << "the test certificates could not be made";
  }
  const fetch_test::TestPki& pki() { return fetch_test::testPki(); }
  // The authority given here is the one the client checks servers against. The client can also
  // fetch plain http addresses, which the redirect from https to http needs.
  std::unique_ptr<fetch::HttpClient> tlsClient(const std::string& trusted) {
    return fetch::newHttpClient(fetch::kUserAgent, fetch::kRedirectLimit,
                                fetch_test::clientContext(trusted), fetch::newHttpHeaders());
  }
};

// Owns the server's TLS context for one test. It is declared before the servers that use it, so
// that it is destroyed after them.
struct ServerContext {
  SSL_CTX* ctx;
  ServerContext(const std::string& cert, const std::string& key)
      : ctx(fetch_test::serverContext(cert, key)) {}
  // SSL_CTX_free accepts null, so a context that could not be made is reported by the test's
  // ASSERT_TRUE and needs no special case here.
  ~ServerContext() { SSL_CTX_free(ctx); }
};

TEST_F(Tls, GetOverTlsWithChunkedBodyAndReuse) {
  ServerContext sc(pki().serverCert, pki().serverKey);
  ASSERT_TRUE(sc.ctx);
  ScriptedServer server(sc.ctx);
  const std::string port = std::to_string(server.port());
  // The chunks hold 5 and 6 bytes, together "hello world". The client must also read the closing
  // zero chunk, or the next response on this connection would start with its remains.
  server.start({{Reply{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n",
                        "6\r\n world\r\n0\r\n\r\n"}},
                 redirect(301, "/next"), withLength("200 OK", "", "again")}});
  auto client = tlsClient(pki().caCert);
  EXPECT_EQ(outcome(*client, "https://localhost:" + port + "/first"), "hello world");
  EXPECT_EQ(outcome(*client, "https://localhost:" + port + "/moved"), "again");
  fetch::close(*client);
  auto served = server.finish();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_TRUE(served[0].clientClosed);
  const std::string head = " HTTP/1.1\r\nHost: localhost:" + port +
                           "\r\nConnection: Keep-Alive\r\nuser-agent: " +
                           std::string(fetch::kUserAgent) + "\r\n\r\n";
  EXPECT_EQ(served[0].requests, (std::vector<std::string>{"GET /first" + head, "GET /moved" + head,
                                                          "GET /next" + head}));
}

TEST_F(Tls, RedirectFromHttpsToHttpClosesTheTlsConnection) {
  ServerContext sc(pki().serverCert, pki().serverKey);
  ASSERT_TRUE(sc.ctx);
  ScriptedServer plain;
  ScriptedServer secure(sc.ctx);
  plain.start({{withLength("200 OK", "", "plain")}});
  // The plain server's address is part of this script, so its port must be known by now.
  secure.start({{redirect(302, plain.url("/x"))}});
  auto client = tlsClient(pki().caCert);
  EXPECT_EQ(outcome(*client, secure.url("/")), "plain");
  EXPECT_EQ(client->currentScheme, "http");
  // This is checked before the client is closed below, so it was the redirect that closed the TLS
  // connection.
  EXPECT_TRUE(secure.finish()[0].clientClosed);
  fetch::close(*client);
  EXPECT_EQ(plain.finish()[0].requests, (std::vector<std::string>{requestFor("/x", plain)}));
}

// The server answers a redirect on a kept-alive connection, then sends its
// close notification and closes. The next request goes over the same
// connection; the reading meets the close notification and the connection is
// closed, and our own close notification meets a connection that has gone.
// That must not hide the reading's failure. Driven step by step, so that our
// close notification always meets the gone connection: our own write side
// shut, or the reset with which the server answered the request.
TEST_F(Tls, GoneConnectionAtTheCloseKeepsTheReadingsFailure) {
  ServerContext sc(pki().serverCert, pki().serverKey);
  ASSERT_TRUE(sc.ctx);
  for (bool shutOwnWriteSide : {true, false}) {
    SCOPED_TRACE(shutOwnWriteSide ? "write side shut" : "the server's reset");
    ScriptedServer server(sc.ctx);
    server.start({{redirect(301, "/x", "", Reply::End::Close)}});
    auto client = tlsClient(pki().caCert);
    const fetch::Address address = fetch::parseAddress(
        "https://localhost:" + std::to_string(server.port()) + "/");
    // From here on the steps of a GET are made one by one, so that the test can wait for the
    // server's close between the first response and the next reading.
    fetch::newConnection(*client, address);
    const std::string request = fetch::requestText(address, {});
    fetch::sendAll(client->connection.transport, request);
    EXPECT_EQ(fetch::parseResponse(*client).status, "301 Moved");
    server.finish();  // the server has sent its close notification and closed
    int fd = client->connection.transport.fd;
    // Waits until the server's close has arrived at this socket. Without it the order of the
    // following steps would depend on timing.
    ASSERT_TRUE(testing_support::arrived(fd, POLLRDHUP));
    if (shutOwnWriteSide) {
      // With the write side shut, the close notification cannot be written, but what the server
      // has sent can still be read.
      ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    } else {
      fetch::sendAll(client->connection.transport, request);  // answered by a reset
      // The reset has to be here before the reading starts, so that the connection is certainly
      // gone when the client writes its close notification.
      ASSERT_TRUE(testing_support::arrived(fd, POLLERR));
    }
    // The reading fails first, and closing the connection then fails too. The failure that comes
    // out must be the reading's.
    auto f = failureOf([&] { fetch::parseResponse(*client); });
    EXPECT_EQ(f.kind, report::Kind::ProtocolError);
    EXPECT_EQ(f.message, "Connection was closed before full request has been made");
    EXPECT_FALSE(client->connected);
  }
}

// The same as a whole GET, in repeated runs: whether our close notification
// meets the server's reset is up to timing, the outcome is not.
TEST_F(Tls, ServerClosedSinceTheLastResponseInRepeatedRuns) {
  ServerContext sc(pki().serverCert, pki().serverKey);
  ASSERT_TRUE(sc.ctx);
  int wrong = 0;
  std::string first;
  // Each run has a new server and client, so one bad ending does not affect the next.
  for (int run = 0; run < 200; ++run) {
    ScriptedServer server(sc.ctx);
    server.start({{redirect(301, "/x", "", Reply::End::Close)}});
    auto client = tlsClient(pki().caCert);
    std::string got = outcome(*client, server.url("/"));
    // All wrong outcomes are counted, but only the first is kept for the message at the end.
    if (got != "ProtocolError: Connection was closed before full request has been made" &&
        wrong++ == 0)
      first = got;
    fetch::close(*client);
    server.finish();
  }
  EXPECT_EQ(wrong, 0) << "first: " << first;
}

// A body without Content-Length or chunked coding runs to the close. Over TLS
// it is complete only when the stream ends with the close notification; a
// stream cut without one, or reset, may have lost any part of the page.
TEST_F(Tls, BodyReadToTheCloseNeedsTheCloseNotification) {
  ServerContext sc(pki().serverCert, pki().serverKey);
  ASSERT_TRUE(sc.ctx);
  const std::string cut = testing_support::cutStreamFailure();
  const std::string reset = testing_support::resetStreamFailure();
  // 200 entries of 17 to 19 bytes make 3,690 bytes.
  std::string page;  // more than one read
  for (int i = 0; i < 200; ++i) page += "<li>entry " + std::to_string(i) + "</li>\n";
  // None of these heads gives a length or chunked coding. Even "keep-alive" doesn't mark where the
  // body ends, so all three bodies run to the close.
  const struct {
    const char* head;
  } heads[] = {
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 200 OK\r\n\r\n"},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n"},
  };
  const struct {
    const char* name;
    Reply::End end;
    std::string expected;  // "" for the whole page
  } ends[] = {
      {"close notification", Reply::End::Close, ""},
      {"close notification, then a reset", Reply::End::NotifyAndReset, ""},
      {"cut without a close notification", Reply::End::Cut, cut},
      {"reset", Reply::End::Reset, reset},
  };
  for (const auto& h : heads) {
    for (const auto& e : ends) {
      SCOPED_TRACE(std::string(h.head) + " / " + e.name);
      ScriptedServer server(sc.ctx);
      server.start({{Reply{{h.head, page}, e.end}}});
      auto client = tlsClient(pki().caCert);
      std::string got = outcome(*client, server.url("/"));
      // A whole page counts as "". Anything else is cut to 300 characters, so that a page with a
      // few bytes missing does not fill the output.
      EXPECT_EQ(got == page ? "" : got.substr(0, 300), e.expected);
      // A failure leaves the connection for the final close of the run.
      EXPECT_EQ(client->connected, !e.expected.empty());
      // Closing must not raise a failure either, though after a cut or a reset there is no peer
      // left to take the close notification.
      EXPECT_NO_THROW(fetch::close(*client));
      server.finish();
    }
  }
}

// A body whose end the response itself marks is complete, however the stream
// ends after it. A plain connection has no close notification: its body read
// to the close ends at any close.
TEST_F(Tls, BodiesThatEndWithoutTheCloseNotification) {
  ServerContext sc(pki().serverCert, pki().serverKey);
  ASSERT_TRUE(sc.ctx);
  const struct {
    const char* name;
    // False gives the server no TLS context and so a plain address. There the body ends at the
    // close, and a reset counts as one, so "page" is complete for both endings.
    bool tls;
    std::vector<std::string> pieces;
  } cases[] = {
      {"Content-Length", true, {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage"}},
      {"Content-Length, Connection: close",
       true,
       {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npage"}},
      {"chunked, Connection: close",
       true,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
        "4\r\npage\r\n0\r\n\r\n"}},
      {"plain, to the close", false, {"HTTP/1.0 200 OK\r\n\r\npage"}},
  };
  for (const auto& c : cases) {
    // The two endings without a close notification: the stream just stops, or it is reset.
    for (Reply::End end : {Reply::End::Cut, Reply::End::Reset}) {
      SCOPED_TRACE(std::string(c.name) + (end == Reply::End::Cut ? " / cut" : " / reset"));
      ScriptedServer server(c.tls ? sc.ctx : nullptr);
      server.start({{Reply{c.pieces, end}}});
      auto client = tlsClient(pki().caCert);
      EXPECT_EQ(outcome(*client, server.url("/")), "page");
      EXPECT_NO_THROW(fetch::close(*client));
      server.finish();
    }
  }
}

TEST_F(Tls, FailedSetUpLeavesNoSocket) {
  ServerContext wrong(pki().wrongCert, pki().wrongKey);
  ServerContext right(pki().serverCert, pki().serverKey);
  ASSERT_TRUE(wrong.ctx && right.ctx);
  const struct {
    const char* name;
    SSL_CTX* server;
    // In the first case the authority is the right one and only the host name does not match. In
    // the second the name would match, but the client trusts another authority.
    std::string trusted;
    std::string message;  // "" when the library's text is expected
  } cases[] = {
      {"host not in the certificate", wrong.ctx, pki().caCert, "SSL Certificate check failed."},
      {"untrusted authority", right.ctx, pki().otherCaCert, ""},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.server);
    server.start({{withLength("200 OK", "", "never")}});
    auto client = tlsClient(c.trusted);
    // Taken with the server already running, so that its own socket is not counted as one left by
    // the client.
    int before = testing_support::openSocketCount();
    auto f = failureOf([&] {
      fetch::getContent(*client, "https://localhost:" + std::to_string(server.port()) + "/");
    });
    EXPECT_EQ(f.kind, report::Kind::SslError) << c.name << ": " << f.message;
    if (!c.message.empty()) {
      EXPECT_EQ(f.message, c.message) << c.name;
    }
    EXPECT_EQ(f.reraised.size(), 1u) << c.name;
    EXPECT_FALSE(client->connected);
    auto served = server.finish();  // the server's side of the connection is closed now
    // The certificate is checked before anything is sent, so the server must not have seen a
    // request.
    EXPECT_TRUE(served[0].requests.empty()) << c.name;
    EXPECT_EQ(testing_support::openSocketCount(), before) << c.name;
  }
}

}  // namespace
