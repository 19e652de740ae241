// The reading of a response from a socket: lines, head, the three body forms
// and their failures. The bytes come through a socket pair piece by piece,
// each piece arriving in a read of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "main/failure.hpp"
#include "main/fetch/fetch.hpp"
#include "scripted_server.hpp"

namespace {

using fetch_test::PieceFeeder;

// "1.1 | 200 OK | content-length: 5 | hello": version, status, every header
// entry with its values, body. A failure shows as "Kind: message".
std::string render(const fetch::Response& r) {
  std::string s = r.version + " | " + r.status + " |";
  for (const auto& e : r.headers.entries) {
    s += " " + e.name + ":";
    const char* separator = " ";
    for (std::string_view v : e.values) {
      s.append(separator).append(v);
      separator = ", ";
    }
    s += ";";
  }
  return s + " | " + r.body;
}

std::string outcome(std::vector<std::string> pieces) {
  PieceFeeder feeder(std::move(pieces));
  int fd = feeder.takeReader();
  try {
    return render(fetch::readResponseFrom(fd));
  } catch (const report::Failure& f) {
    return std::string(report::failureKindName(f.kind)) + ": " + f.message;
  }
}

// An empty list of pieces stands for a peer that closes without sending a byte.
struct Case {
  const char* name;
  std::vector<std::string> pieces;
  std::string expected;
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome(c.pieces), c.expected) << c.name;
}

// This is the status line alone, so each case adds its own headers and must supply the blank line.
// chunkedHead is a complete head, after which the first chunk size follows directly.
const std::string ok = "HTTP/1.1 200 OK\r\n";
const std::string chunkedHead = ok + "Transfer-Encoding: chunked\r\n\r\n";

// Builds a head with exactly the given number of distinct names: h1 up to h(names - 1), and
// Content-Length as the last. For 10000 that is 9999 plus 1.
std::string headWithNames(std::size_t names) {
  std::string head = ok;
  for (std::size_t i = 1; i < names; ++i) head += "h" + std::to_string(i) + ": v\r\n";
  // The repeated h1 adds a value but no name. The head thus has one header line more than names,
  // which shows that the limit counts names and not lines.
  return head + "Content-Length: 2\r\nh1: again\r\n\r\nok";
}

TEST(ReadResponse, Head) {
  runCases({
      {"status line, headers, body",
       {ok + "Content-Length: 5\r\nX-A: 1\r\n\r\nhello"},
       "1.1 | 200 OK | content-length: 5; x-a: 1; | hello"},
      {"version in any case",
       {"http/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
       "1.0 | 200 OK | content-length: 0; | "},
      {"blanks after the version skipped, the rest kept",
       {"HTTP/1.1 \t 301  Moved  \r\nContent-Length: 0\r\n\r\n"},
       "1.1 | 301  Moved   | content-length: 0; | "},
      {"no blank after the version",
       {"HTTP/1.1200 OK\r\nContent-Length: 0\r\n\r\n"},
       "1.1 | 200 OK | content-length: 0; | "},
      {"names lower case, values in order, trimmed; name kept with blanks",
       {ok +
        "Set-Cookie: a\r\n X-Pad \t:\t\v a: b \f\r\nSET-COOKIE:b\r\nContent-Length: 0\r\n\r\n"},
       "1.1 | 200 OK | set-cookie: a, b;  x-pad \t: a: b; content-length: 0; | "},
      {"first Content-Length counts",
       {ok + "content-LENGTH: 3\r\nContent-Length: 7\r\n\r\nabcdefg"},
       "1.1 | 200 OK | content-length: 3, 7; | abc"},
      {"LF and lone CR end lines; a lone CR makes the blank line",
       {"HTTP/1.1 200 OK\rContent-Length: 2\nX: y\r\n\rab"},
       "1.1 | 200 OK | content-length: 2; x: y; | ab"},
      {"CR LF split between reads",
       {"HTTP/1.1 200 OK\r", "\nContent-Length: 1\r", "\n\r", "\nx"},
       "1.1 | 200 OK | content-length: 1; | x"},
      {"lone CR at the end of a read",
       {"HTTP/1.1 200 OK\r", "Content-Length: 1\r\n\r\nx"},
       "1.1 | 200 OK | content-length: 1; | x"},
  });
}

TEST(ReadResponse, HeadFailures) {
  const std::string closed =
      "ProtocolError: Connection was closed before full request has been made";
  runCases({
      {"closed before any byte", {}, closed},
      {"closed within the head", {ok + "Content-Le"}, closed},
      {"closed after the status line", {ok}, closed},
      {"closed right after a CR", {"HTTP/1.1 200 OK\r"}, closed},
      {"no http version", {"FOO\r\n\r\n"}, "ProtocolError: invalid http version, `FOO`"},
      {"too short for the version",
       {"HTTP\r\n\r\n"},
       "ProtocolError: invalid http version, `HTTP`"},
      {"HTTP/2", {"HTTP/2 200 OK\r\n\r\n"}, "ProtocolError: unsupported http version"},
      {"HTTP/1.2", {"HTTP/1.2 200 OK\r\n\r\n"}, "ProtocolError: unsupported http version"},
      {"HTTP/1", {"HTTP/1\r\n\r\n"}, "ProtocolError: unsupported http version"},
      {"header without colon", {ok + "X-A 1\r\n\r\n"}, "ProtocolError: invalid headers"},
      {"header with empty name", {ok + ": 1\r\n\r\n"}, "ProtocolError: invalid headers"},
      {"blank line before the status line",
       {"\r\nHTTP/1.1 200 OK\r\n\r\n"},
       "IndexError: index out of bounds, the container is empty"},
      {"no status text",
       {"HTTP/1.1\r\n\r\n"},
       "IndexError: index out of bounds, the container is empty"},
      {"status text too short", {"HTTP/1.1 20\r\n\r\n"}, "IndexError: index 2 not in 0 .. 1"},
      {"status code not a number", {"HTTP/1.1 2xx OK\r\n\r\n"}, "ValueError: invalid integer: 2xx"},
      {"status code above 599",
       {"HTTP/1.1 600 x\r\n\r\n"},
       "RangeDefect: value out of range: 600 notin 0 .. 599"},
  });
}

TEST(ReadResponse, ContentLengthBody) {
  const std::string big(5000, 'b');
  runCases({
      {"bytes after the length stay unread",
       {ok + "Content-Length: 2\r\n\r\nhello"},
       "1.1 | 200 OK | content-length: 2; | he"},
      {"body across reads and beyond the buffer",
       {ok + "Content-Length: 5000\r\n\r\n" + big.substr(0, 3000), big.substr(3000)},
       "1.1 | 200 OK | content-length: 5000; | " + big},
      {"zero", {ok + "Content-Length: 0\r\n\r\nextra"}, "1.1 | 200 OK | content-length: 0; | "},
      {"negative",
       {ok + "Content-Length: -5\r\n\r\nextra"},
       "1.1 | 200 OK | content-length: -5; | "},
      {"blank before the colon: no length, read to the end",
       {ok + "Content-Length : 5\r\n\r\nhello world"},
       "1.1 | 200 OK | content-length : 5; | hello world"},
      {"204 reads no body",
       {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello"},
       "1.1 | 204 No Content | content-length: 5; | "},
      {"not a number", {ok + "Content-Length: abc\r\n\r\n"}, "ValueError: invalid integer: abc"},
      {"shortfall",
       {ok + "Content-Length: 10\r\n\r\nabcd"},
       "ProtocolError: Received length doesn't match expected length. Wanted 10 got: 4"},
      {"nothing arrives",
       {ok + "Content-Length: 10\r\n\r\n"},
       "ProtocolError: Got disconnected while trying to read body."},
  });
}

TEST(ReadResponse, BodyWithoutLength) {
  runCases({
      {"HTTP/1.0 reads to the end",
       {"HTTP/1.0 200 OK\r\n\r\n", "part one, ", "part two"},
       "1.0 | 200 OK | | part one, part two"},
      {"HTTP/1.0 keep-alive still reads to the end",
       {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nall"},
       "1.0 | 200 OK | connection: keep-alive; | all"},
      {"HTTP/1.1 without Connection reads to the end",
       {ok + "\r\n", "all of it"},
       "1.1 | 200 OK | | all of it"},
      {"HTTP/1.1 Connection: close reads to the end",
       {ok + "Connection: close\r\n\r\nall"},
       "1.1 | 200 OK | connection: close; | all"},
      {"HTTP/1.1 keep-alive without length: empty",
       {ok + "Connection: keep-alive\r\n\r\nnot read"},
       "1.1 | 200 OK | connection: keep-alive; | "},
  });
}

TEST(ReadResponse, ChunkedBody) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  const std::string premature = "ProtocolError: Server terminated connection prematurely";
  runCases({
      {"chunks, extension, upper-case digits",
       {chunkedHead + "5\r\nhello\r\n1a;name=value\r\n" + letters +
        "\r\nA\r\n0123456789\r\n0\r\n\r\n"},
       "1.1 | 200 OK | transfer-encoding: chunked; | hello" + letters + "0123456789"},
      {"chunks split between reads",
       {chunkedHead + "4\r\nWi", "ki\r", "\n5\r\npedia\r\n0", "\r\n\r\n"},
       "1.1 | 200 OK | transfer-encoding: chunked; | Wikipedia"},
      {"no trailer lines are read",
       {chunkedHead + "2\r\nab\r\n0\r\nX-Trailer: 1\r\n\r\n"},
       "1.1 | 200 OK | transfer-encoding: chunked; | ab"},
      {"\"Chunked\" is not the chunked coding",
       {ok + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
       "1.1 | 200 OK | transfer-encoding: Chunked; | 5\r\nhello\r\n0\r\n\r\n"},
      {"chunked wins over Content-Length",
       {ok + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       "1.1 | 200 OK | content-length: 1; transfer-encoding: chunked; | abc"},
      {"size not hexadecimal", {chunkedHead + "zz\r\n"}, "ProtocolError: Invalid chunk size: zz"},
      {"blank after the size",
       {chunkedHead + "5 \r\nhello\r\n"},
       "ProtocolError: Invalid chunk size: 5 "},
      {"size beyond 63 bits",
       {chunkedHead + "10000000000000000\r\n"},
       "ProtocolError: Invalid chunk size: 10000000000000000"},
      {"closed before a size", {chunkedHead + "2\r\nab\r\n"}, premature},
      {"closed within the data", {chunkedHead + "5\r\nhel"}, premature},
      {"closed before the CR LF after the data", {chunkedHead + "5\r\nhello"}, premature},
      {"closed after one byte of the CR LF", {chunkedHead + "5\r\nhello\r"}, premature},
  });
}

TEST(ReadResponse, InterimHeadsAreDroppedBeforeTheFinalOne) {
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string hints =
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n"
      "Link: </app.js>; rel=preload\r\n\r\n";
  const std::string closed =
      "ProtocolError: Connection was closed before full request has been made";
  runCases({
      {"100 before a length",
       {cont + ok + "Content-Length: 5\r\n\r\nhello"},
       "1.1 | 200 OK | content-length: 5; | hello"},
      {"103 before a length",
       {hints + ok + "Content-Length: 5\r\n\r\nhello"},
       "1.1 | 200 OK | content-length: 5; | hello"},
      {"100 before chunks",
       {cont + chunkedHead + "5\r\nhello\r\n0\r\n\r\n"},
       "1.1 | 200 OK | transfer-encoding: chunked; | hello"},
      {"103 before chunks",
       {hints + chunkedHead + "5\r\nhello\r\n0\r\n\r\n"},
       "1.1 | 200 OK | transfer-encoding: chunked; | hello"},
      {"100 before a body read to the end",
       {cont + ok + "\r\n", "all of it"},
       "1.1 | 200 OK | | all of it"},
      {"103 before a body read to the end",
       {hints + ok + "Connection: close\r\n\r\nall of it"},
       "1.1 | 200 OK | connection: close; | all of it"},
      {"several in a row, any 1xx but 101",
       {cont + "HTTP/1.1 102 Processing\r\n\r\n" + hints + "HTTP/1.0 199 Whatever\r\nX: 1\r\n\r\n" +
        ok + "Content-Length: 2\r\n\r\nok"},
       "1.1 | 200 OK | content-length: 2; | ok"},
      {"split across reads, lone CR and LF terminators",
       {"HTTP/1.1 10", "3 Early\r", "\nLink: <", "/a>\r\n\r", "\nHTTP/1.1 100 Continue\n\n",
        "HTTP/1.1 100 C\r\r", "HTTP/1.1 200 OK\r\nContent-Le", "ngth: 3\r\n\r", "\nabc"},
       "1.1 | 200 OK | content-length: 3; | abc"},
      {"headers of an interim head do not carry over",
       {"HTTP/1.1 103 Early Hints\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n" +
        ok + "Content-Length: 3\r\n\r\nabcdef"},
       "1.1 | 200 OK | content-length: 3; | abc"},
      {"the version is the final head's",
       {cont + "HTTP/1.0 200 OK\r\n\r\nto the end"},
       "1.0 | 200 OK | | to the end"},
      {"an interim head before a failing status",
       {cont + "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
       "1.1 | 404 Not Found | content-length: 0; | "},
      {"an interim head before 204",
       {cont + "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc"},
       "1.1 | 204 No Content | content-length: 3; | "},
      // 101 would switch protocols, which is never asked for: it stays a
      // final response with a body as its head says.
      {"101 is final",
       {"HTTP/1.1 101 Switching Protocols\r\nContent-Length: 2\r\n\r\nok" + ok},
       "1.1 | 101 Switching Protocols | content-length: 2; | ok"},
      {"closed after an interim head", {cont}, closed},
      {"closed within an interim head", {"HTTP/1.1 103 Early Hints\r\nLink: </a>"}, closed},
      {"closed within the final head", {cont + ok + "Content-Length: 5\r\n"}, closed},
      {"interim status line checked",
       {cont + "FOO\r\n\r\n"},
       "ProtocolError: invalid http version, `FOO`"},
      {"interim header lines checked",
       {"HTTP/1.1 103 Early Hints\r\nLink\r\n\r\n" + ok},
       "ProtocolError: invalid headers"},
      {"interim status code checked",
       {"HTTP/1.1 1x\r\n\r\n" + ok},
       "IndexError: index 2 not in 0 .. 1"},
      {"a blank line after an interim head is an empty status",
       {cont + "\r\n" + ok + "Content-Length: 0\r\n\r\n"},
       "IndexError: index out of bounds, the container is empty"},
  });
}

TEST(ReadResponse, InterimHeadsDoNotCountTowardsTheNameLimit) {
  std::string interim = "HTTP/1.1 103 Early Hints\r\n";
  for (int i = 0; i < 10000; ++i) interim += "i" + std::to_string(i) + ": v\r\n";
  interim += "\r\n";
  PieceFeeder feeder({interim + interim + headWithNames(10000)});
  fetch::Response r = fetch::readResponseFrom(feeder.takeReader());
  EXPECT_EQ(fetch::headerCount(r.headers), 10000u);
  EXPECT_FALSE(fetch::hasHeader(r.headers, "i0"));
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(outcome({interim + headWithNames(10001)}), "ProtocolError: too many headers");
  interim.insert(interim.size() - 2, "one: more\r\n");
  EXPECT_EQ(outcome({interim + headWithNames(2)}), "ProtocolError: too many headers");
}

TEST(ReadResponse, ManyValuesOfOneNameStayCompact) {
  // 200,000 values under one name: every one is kept in order, in no more
  // bytes than the lines that brought them.
  std::string head = ok;
  const int kLines = 200000;
  for (int i = 0; i < kLines; ++i) head += i % 2 ? "X: v\r\n" : "x:" + std::to_string(i) + "\n";
  PieceFeeder feeder({head + "Content-Length: 0\r\n\r\n"});
  fetch::Response r = fetch::readResponseFrom(feeder.takeReader());
  ASSERT_EQ(fetch::headerCount(r.headers), 2u);
  const fetch::HeaderValues& values = r.headers.entries[0].values;
  ASSERT_EQ(values.size(), std::size_t(kLines));
  int i = 0;
  for (std::string_view v : values) {
    ASSERT_EQ(v, i % 2 ? "v" : std::to_string(i)) << i;
    ++i;
  }
  EXPECT_EQ(i, kLines);
  EXPECT_LE(values.packedSize(), head.size());
}

TEST(ReadResponse, LongHeadLineIsCutIntoTwoLines) {
  // 1,500,000 bytes: the first 1,000,001 are one header line, the remaining
  // 499,999 the next one.
  std::string line = "X-A: " + std::string(1000001 - 5, 'a') +
                     "Y-B: " + std::string(499999 - 5, 'b');
  ASSERT_EQ(line.size(), 1500000u);
  PieceFeeder feeder({ok + line + "\r\nContent-Length: 0\r\n\r\n"});
  fetch::Response r = fetch::readResponseFrom(feeder.takeReader());
  ASSERT_EQ(fetch::headerCount(r.headers), 3u);
  EXPECT_EQ(fetch::headerValue(r.headers, "x-a"), std::string(1000001 - 5, 'a'));
  EXPECT_EQ(fetch::headerValue(r.headers, "y-b"), std::string(499999 - 5, 'b'));
}

TEST(ReadResponse, LineOfExactlyTheLimitIsWhole) {
  // The prefix "X: " takes the other 3 bytes, so the line without its end is exactly kLineLimit
  // bytes long.
  std::string value(fetch::kLineLimit - 3, 'v');
  PieceFeeder feeder({ok + "X: " + value + "\r\nContent-Length: 0\r\n\r\n"});
  fetch::Response r = fetch::readResponseFrom(feeder.takeReader());
  EXPECT_EQ(fetch::headerCount(r.headers), 2u);
  EXPECT_EQ(fetch::headerValue(r.headers, "x"), value);
}

TEST(ReadResponse, HeaderNameLimit) {
  {
    // The largest head that passes: 10000 names on 10001 lines, with the body still read correctly
    // behind it.
    PieceFeeder feeder({headWithNames(10000)});
    fetch::Response r = fetch::readResponseFrom(feeder.takeReader());
    EXPECT_EQ(fetch::headerCount(r.headers), 10000u);
    EXPECT_EQ(r.body, "ok");
  }
  // One name more is refused, and the whole response fails instead of losing the surplus header.
  EXPECT_EQ(outcome({headWithNames(10001)}), "ProtocolError: too many headers");
}

// A client whose connection is one end of a socket pair.
struct PairedClient {
  // Declared before the client, so it is built first and destroyed last, and the other end of the
  // pair outlives the client using it.
  PieceFeeder feeder;
  fetch::HttpClient client;
  explicit PairedClient(std::vector<std::string> pieces) : feeder(std::move(pieces)) {
    // The reading end is put straight into the transport and the client marked as connected, so
    // readResponse can run without an address or a real connect.
    client.connection.transport.fd = feeder.takeReader();
    client.connected = true;
  }
};

TEST(ReadResponse, ConnectionIsClosedWhereTheResponseSaysSo) {
  const struct {
    const char* name;
    std::string bytes;
    bool openAfter;
  } cases[] = {
      {"length, keep-alive", ok + "Content-Length: 1\r\n\r\nx", true},
      {"chunked", chunkedHead + "0\r\n\r\n", true},
      {"Connection: close with a length", ok + "Connection: close\r\nContent-Length: 1\r\n\r\nx",
       false},
      {"read to the end", "HTTP/1.0 200 OK\r\n\r\nx", false},
      {"closed during the head", ok, false},
      {"nothing of the body", ok + "Content-Length: 3\r\n\r\n", false},
      {"body shortfall", ok + "Content-Length: 3\r\n\r\nx", true},
      {"204 reads no body", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    PairedClient p({c.bytes});
    try {
      fetch::parseResponse(p.client);
    } catch (const report::Failure&) {
    }
    EXPECT_EQ(p.client.connected, c.openAfter) << c.name;
  }
}

TEST(ReadResponse, BytesOfTheNextResponseStayBuffered) {
  PairedClient p({ok + "Content-Length: 1\r\n\r\nx" + ok + "Content-Length: 1\r\n\r\ny"});
  EXPECT_EQ(fetch::parseResponse(p.client).body, "x");
  EXPECT_EQ(fetch::parseResponse(p.client).body, "y");
}

}  // namespace
