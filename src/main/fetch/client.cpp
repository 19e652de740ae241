// The client: its creation, the request text, the GET with its redirects
// and the status check.
#include "main/failure.hpp"
#include "main/fetch/connection.hpp"

namespace fetch {
namespace {

// Other codes below 400, such as 304, count as final, and getContent returns their body.
bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// One exchange: the connection, the request, the response.
Response request(HttpClient& client, const Address& address) {
  ROUTINE("request");
  newConnection(client, address);
  HttpHeaders headers = client.headers;
  if (!hasHeader(headers, "User-Agent") && !client.userAgent.empty())
    addHeader(headers, "User-Agent", client.userAgent);
  sendAll(client.connection.transport, requestText(address, headers));
  return parseResponse(client);
}

}  // namespace

// The client only stores the context pointer, so the context must stay valid while https
// connections are opened; null will do for plain http.
std::unique_ptr<HttpClient> newHttpClient(std::string_view userAgent, int maxRedirects,
                                          tls::Context* context, HttpHeaders headers) {
  auto client = std::make_unique<HttpClient>();
  client->userAgent = userAgent;
  client->maxRedirects = maxRedirects;
  client->context = context;
  client->headers = std::move(headers);
  return client;
}

std::string requestText(const Address& address, const HttpHeaders& headers) {
  std::string text = "GET ";
  if (!address.path.starts_with('/')) text += '/';
  text += address.path;
  if (!address.query.empty()) {
    text += '?';
    text += address.query;
  }
  text += " HTTP/1.1\r\nHost: ";
  // An IPv6 address keeps its brackets here, so that a port stays apart.
  bool ipv6 = address.host.find(':') != std::string::npos;
  if (ipv6) text += '[';
  text += address.host;
  if (ipv6) text += ']';
  if (!address.port.empty()) {
    text += ':';
    text += address.port;
  }
  text += "\r\nConnection: Keep-Alive\r\n";
  for (const HttpHeaders::Entry& entry : headers.entries) {
    for (std::string_view value : entry.values) {
      text += entry.name;
      text += ": ";
      text += value;
      text += "\r\n";
    }
  }
  text += "\r\n";
  return text;
}

std::string getContent(HttpClient& client, std::string_view url) {
  ROUTINE("getContent");
  if (url.find_first_of("\r\n") != std::string_view::npos)
    report::raise(report::Kind::AssertionDefect, "an address must not contain CR or LF");
  Address address = parseAddress(url);
  Response response = request(client, address);
  for (int followed = 0; followed < client.maxRedirects; ++followed) {
    if (!isRedirect(code(response.status))) break;
    address = redirectAddress(address, response.headers);
    response = request(client, address);
  }
  if (int status = code(response.status); status >= 400 && status <= 599)
    report::raise(report::Kind::HttpRequestError, response.status);
  return std::move(response.body);
}

}  // namespace fetch
