// The reading of a response: status line, header lines, the body in its
// three forms, and the numbers in them.
#include <limits>
#include <string>

#include "chars/chars.hpp"
#include "main/failure.hpp"
#include "main/fetch/connection.hpp"

namespace fetch {
namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view strip(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

[[noreturn]] void protocolError(std::string message, const char* file = __builtin_FILE(),
                                int line = __builtin_LINE()) {
  report::raise(report::Kind::ProtocolError, std::move(message), file, line);
}

// "HTTP/1.1 200 OK": the version and the status text.
void parseStatusLine(std::string_view line, Response& response) {
  ROUTINE("parseStatusLine");
  if (!chars::startsWithLowerAscii(line, "http/"))
    protocolError("invalid http version, `" + std::string(line) + "`");
  std::string_view version = line.substr(5, 3);
  if (version != "1.1" && version != "1.0") protocolError("unsupported http version");
  response.version = version;
  std::size_t i = 8;
  while (i < line.size() && isSpace(line[i])) ++i;
  response.status = line.substr(std::min(i, line.size()));
}

void parseHeader(std::string_view line, HttpHeaders& headers) {
  ROUTINE("parseHeader");
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) protocolError("invalid headers");
  addHeader(headers, line.substr(0, colon), strip(line.substr(colon + 1)));
  if (headerCount(headers) > kHeaderNameLimit) protocolError("too many headers");
}

// The chunk size: hexadecimal digits up to the first ";". A size beyond 63
// bits can never be delivered and counts as invalid.
std::size_t chunkSize(std::string_view line) {
  ROUTINE("chunkSize");
  std::string_view digits = line.substr(0, line.find(';'));
  std::uint64_t size = 0;
  for (char c : digits) {
    int d = chars::hexDigitValue(c);
    if (d < 0 || size > (std::uint64_t{std::numeric_limits<std::int64_t>::max()} >> 4))
      protocolError("Invalid chunk size: " + std::string(line));
    size = size << 4 | static_cast<std::uint64_t>(d);
  }
  return static_cast<std::size_t>(size);
}

// Most room taken ahead for a body from its Content-Length.
constexpr std::size_t kBodyReserveCap = std::size_t(64) << 20;

void parseChunks(Connection& c, std::string& body) {
  ROUTINE("parseChunks");
  static constexpr const char* kPremature = "Server terminated connection prematurely";
  std::string trailer;
  for (;;) {
    std::string line = recvLine(c);
    if (line.empty()) protocolError(kPremature);
    std::size_t size = chunkSize(line);
    trailer.clear();
    if (size == 0) {
      readBytes(c, trailer, 2);  // the CR LF after the last chunk; no trailer lines
      return;
    }
    if (readBytes(c, body, size) != size) protocolError(kPremature);
    if (readBytes(c, trailer, 2) != 2) protocolError(kPremature);
  }
}

void parseBody(HttpClient& client, Response& response) {
  ROUTINE("parseBody");
  Connection& c = client.connection;
  std::string_view connection = headerValue(response.headers, "Connection");
  std::string_view length = headerValue(response.headers, "Content-Length");
  if (headerValue(response.headers, "Transfer-Encoding") == "chunked") {
    parseChunks(c, response.body);
  } else if (!length.empty()) {
    std::int64_t expected = parseInt(length);
    if (expected > 0) {
      // The body is kept for the whole run: take its room once. An announced
      // length is not trusted beyond a cap.
      response.body.reserve(static_cast<std::size_t>(
          std::min<std::int64_t>(expected, std::int64_t{kBodyReserveCap})));
      std::size_t got = readBytes(c, response.body, static_cast<std::uint64_t>(expected));
      if (got == 0) {
        close(client);
        protocolError("Got disconnected while trying to read body.");
      }
      if (got != static_cast<std::uint64_t>(expected))
        protocolError("Received length doesn't match expected length. Wanted " +
                      std::to_string(expected) + " got: " + std::to_string(got));
    }
  } else if (response.version == "1.0" || connection.empty() || connection == "close") {
    // The body runs to the end of the connection.
    recvToEnd(c, response.body);
    close(client);
  }
  if (headerValue(response.headers, "Connection") == "close") close(client);
  // Bodies read in pieces grow by doubling; give back what is left over.
  if (response.body.capacity() - response.body.size() > response.body.size() / 8)
    response.body.shrink_to_fit();
}

// An interim response (100 Continue, 103 Early Hints, ...) comes before the
// final one on the same connection and has no body. 101 is not one: it
// would switch protocols, which this client never asks for.
bool isInterim(int code) { return code >= 100 && code <= 199 && code != 101; }

}  // namespace

std::int64_t parseInt(std::string_view text) {
  ROUTINE("parseInt");
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool valid = i < text.size() && text[i] >= '0' && text[i] <= '9';
  // Accumulated as a negative number, so that the lowest value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  while (valid && i < text.size()) {
    char c = text[i++];
    if (c == '_') continue;  // only ever after a digit: the first byte is one
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    int d = c - '0';
    if (value < (kLowest + d) / 10) {
      valid = false;
      break;
    }
    value = value * 10 - d;
  }
  if (valid && !negative && value == kLowest) valid = false;
  if (!valid) report::raise(report::Kind::ValueError, "invalid integer: " + std::string(text));
  return negative ? value : -value;
}

int code(std::string_view statusText) {
  ROUTINE("code");
  if (statusText.size() < 3)
    report::raiseIndexError(static_cast<std::int64_t>(statusText.size()), statusText.size());
  std::int64_t value = parseInt(statusText.substr(0, 3));
  report::checkRange(value, 0, 599);
  return static_cast<int>(value);
}

Response parseResponse(HttpClient& client) {
  ROUTINE("parseResponse");
  Response response;
  int status = 0;
  do {
    // Each interim head is read whole with the rules of any head, then
    // dropped with everything it held.
    response = Response();
    bool statusLineRead = false;
    for (;;) {
      std::string line = recvLine(client.connection);
      if (line.empty()) {
        close(client);
        protocolError("Connection was closed before full request has been made");
      }
      if (line == "\r\n") break;
      if (!statusLineRead) {
        parseStatusLine(line, response);
        statusLineRead = true;
      } else {
        parseHeader(line, response.headers);
      }
    }
    status = code(response.status);
  } while (isInterim(status));
  if (status != 204) parseBody(client, response);
  return response;
}

Response readResponseFrom(int fd) {
  ROUTINE("readResponseFrom");
  HttpClient client;
  client.connection.transport.fd = fd;
  client.connected = true;
  Response response = parseResponse(client);
  close(client);
  return response;
}

}  // namespace fetch
