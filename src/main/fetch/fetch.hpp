// The HTTP/1.1 client that fetches the listings page: addresses and redirect
// locations, the connection with its name resolution and TLS set-up, the
// request on the wire, the reading of the response and the status check.
//
// Every step blocks and nothing has a time limit. Failures are raised as
// report::Failure with the kinds and messages of the fetch; nothing here writes
// to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "main/tls/tls.hpp"

namespace fetch {

// The product token sent as the user agent: the client and its version.
inline constexpr std::string_view kUserAgent = "scrap/1.0.0";
// Most redirects followed by one GET.
inline constexpr int kRedirectLimit = 5;
// Size of a connection's read buffer, and the largest piece of a body read.
inline constexpr std::size_t kReadBufferSize = 4000;
// A line longer than this is cut after one more byte.
inline constexpr std::size_t kLineLimit = 1000000;
// Most distinct header names of one response.
inline constexpr std::size_t kHeaderNameLimit = 10000;
// Most repeats of a write that failed with EINTR or EAGAIN, in one send.
inline constexpr int kWriteRepeatLimit = 100;

// ---------------------------------------------------------------------------
// Header table: a name maps to its values in arrival order. Names are stored
// and looked up in ASCII lower case; entries keep the order in which their
// names first arrived.

// The values of one name, in arrival order, packed into one byte string:
// each value is its length (seven bits a byte, lowest first, the top bit set
// on every byte but the last) followed by its bytes. A name that arrives a
// million times with a short value costs little more than those values.
class HeaderValues {
 public:
  // Walks the values in arrival order; each is a view into the table, valid
  // until the next value is added.
  class Iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const { return {at_ + prefix_, size_}; }
    Iterator& operator++() {
      at_ += prefix_ + size_;
      decode();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class HeaderValues;
    Iterator(const char* at, const char* end) : at_(at), end_(end) { decode(); }
    void decode();

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    std::size_t prefix_ = 0;  // bytes of the length in front of the value
    std::size_t size_ = 0;    // bytes of the value
  };

  void add(std::string_view value);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The first value; "" when there is none.
  std::string_view front() const { return empty() ? std::string_view() : *begin(); }
  Iterator begin() const { return {bytes_.data(), bytes_.data() + bytes_.size()}; }
  Iterator end() const {
    const char* e = bytes_.data() + bytes_.size();
    return {e, e};
  }
  // The bytes the values take, lengths included.
  std::size_t packedSize() const { return bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t count_ = 0;
};

struct HttpHeaders {
  struct Entry {
    std::string name;  // lower case
    HeaderValues values;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> index;  // name -> position in entries
};

HttpHeaders newHttpHeaders();
// Appends value to the values of name (a new entry for a new name).
void addHeader(HttpHeaders& headers, std::string_view name, std::string_view value);
bool hasHeader(const HttpHeaders& headers, std::string_view name);
// The first value stored under name, or "" when the name is absent.
std::string_view headerValue(const HttpHeaders& headers, std::string_view name);
// The number of distinct names.
std::size_t headerCount(const HttpHeaders& headers);

// ---------------------------------------------------------------------------
// Addresses.

struct Address {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;  // an IPv6 address without its square brackets
  std::string port;  // "" when absent
  std::string path;
  std::string query;     // the text after "?", without it
  std::string fragment;  // the text after "#", without it
  bool opaque = false;   // a scheme not followed by "//": the rest is the path
};

// Parses an address or a reference; never fails.
Address parseAddress(std::string_view text);
// The address a redirect response leads to from current, taken from its
// "Location" header.
Address redirectAddress(const Address& current, const HttpHeaders& responseHeaders);

// ---------------------------------------------------------------------------
// Numbers of the protocol.

// A decimal integer: an optional "+" or "-", then digits, with underscores
// after a digit skipped. Anything else, or a value beyond 64 bits, raises
// ValueError "invalid integer: " + text.
std::int64_t parseInt(std::string_view text);
// The status code from the first three bytes of a status text ("200 OK").
int code(std::string_view statusText);

// ---------------------------------------------------------------------------
// Connections.

// What a connection reads from and writes to: a connected socket, with a
// TLS connection over it for "https" addresses.
struct Transport {
  int fd = -1;
  tls::Connection* tls = nullptr;
};

// A transport behind the read buffer that lines and bodies are taken from.
struct Connection {
  Transport transport;
  char buffer[kReadBufferSize];
  std::size_t start = 0;  // next unread byte in buffer
  std::size_t end = 0;    // end of the bytes in buffer
};

// One write attempt of the send loop: the bytes written, 0 when no progress
// is possible (the connection was reset or is broken), or -1 with errno set.
using WriteAttempt = std::function<long(const char* data, std::size_t size)>;
// Writes all of data with repeated attempts, each continuing after the bytes
// already written. EINTR and EAGAIN are repeated at once, at most
// kWriteRepeatLimit times; a reset or broken connection ends the send
// quietly, leaving the reading of the response to report it.
void send(const WriteAttempt& attempt, std::string_view data);
// send() over a transport: TLS writes, or socket writes without SIGPIPE.
void sendAll(Transport& transport, std::string_view data);

// One line of the response head or a chunk size: ended by CR LF, a lone CR
// or LF, without its terminator; an empty line is "\r\n"; "" when the peer
// has closed. A line longer than kLineLimit is cut after kLineLimit + 1 bytes.
std::string recvLine(Connection& connection);

// ---------------------------------------------------------------------------
// The client.

struct Response {
  std::string version;  // "1.1" or "1.0"
  std::string status;   // the status line after the version, e.g. "200 OK"
  HttpHeaders headers;
  std::string body;
};

struct HttpClient {
  std::string userAgent;
  int maxRedirects = kRedirectLimit;
  tls::Context* context = nullptr;  // for "https" addresses
  HttpHeaders headers;              // copied into every request
  Connection connection;
  bool connected = false;
  // Scheme, host and port of the open connection.
  std::string currentScheme;
  std::string currentHost;
  std::string currentPort;

  HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  // Releases a connection that is still open, without reporting anything.
  // The program closes its client with close() instead.
  ~HttpClient();
};

// A client; creating it opens no connection. No proxy, no time limit.
std::unique_ptr<HttpClient> newHttpClient(std::string_view userAgent, int maxRedirects,
                                          tls::Context* context, HttpHeaders headers);
// The GET of url with its redirects; returns the body of the final response
// as received (only the chunked coding undone). A final status of 400 to 599
// raises HttpRequestError with the status text.
std::string getContent(HttpClient& client, std::string_view url);
// Closes the client's connection if one is open.
void close(HttpClient& client);

// The request text for address with the given request headers.
std::string requestText(const Address& address, const HttpHeaders& headers);

// Reads one response, head and body, from the client's connection; closes
// the connection where the response says so or the peer has closed.
Response parseResponse(HttpClient& client);
// Reads one response, head and body, from a connected plain socket, with the
// same line and body reading as a client. fd is closed before the function
// returns or raises.
Response readResponseFrom(int fd);

}  // namespace fetch
