// Addresses and redirect locations.
#include "main/failure.hpp"
#include "main/fetch/fetch.hpp"

namespace fetch {
namespace {

// A digit may also come first, so "localhost:8080/x" is read as scheme "localhost" with "8080/x"
// as an opaque path.
bool isSchemeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The path up to "?" or "#", then the query up to "#", then the fragment.
void readPath(std::string_view text, Address& a) {
  std::size_t end = text.find_first_of("?#");
  a.path = text.substr(0, end);
  if (end == std::string_view::npos) return;
  text.remove_prefix(end);
  if (text.front() == '?') {
    std::size_t hash = text.find('#');
    // text starts at "?" here, so the length is one less than the position of "#": in "?q=1#top"
    // that position is 4, giving the three bytes "q=1". Without "#", npos takes the whole rest.
    a.query = text.substr(1, hash == std::string_view::npos ? hash : hash - 1);
    if (hash == std::string_view::npos) return;
    text.remove_prefix(hash);
  }
  // Both ways to this point leave "#" in front, so dropping one byte gives the fragment.
  a.fragment = text.substr(1);
}

// [user[:password]@]host[:port], the host possibly an IPv6 address in
// square brackets.
void readAuthority(std::string_view text, Address& a) {
  // The last "@" ends the user part, so a password may itself contain "@"; the first ":" before it
  // splits user from password.
  std::size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = text.substr(0, at);
    std::size_t colon = userinfo.find(':');
    a.user = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) a.password = userinfo.substr(colon + 1);
    text.remove_prefix(at + 1);
  }
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // "[::1]:8080" gives the host "::1" and leaves ":8080" for the port. Without "]" everything
    // after "[" becomes the host and no port is read.
    a.host = text.substr(1, close == std::string_view::npos ? close : close - 1);
    if (close != std::string_view::npos) rest = text.substr(close + 1);
  } else {
    std::size_t colon = text.find(':');
    a.host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (!rest.empty() && rest.front() == ':') a.port = rest.substr(1);
}

}  // namespace

Address parseAddress(std::string_view text) {
  Address a;
  bool authority = text.starts_with("//");
  if (!text.empty() && text.front() == '/' && !authority) {
    readPath(text, a);
    return a;
  }
  if (!authority) {
    std::size_t end = 0;
    while (end < text.size() && isSchemeByte(text[end])) ++end;
    if (end == text.size() || text[end] != ':') {
      readPath(text, a);  // no scheme: a reference
      return a;
    }
    a.scheme = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  // Also reached with an empty scheme, for text such as "//host/x".
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    std::size_t end = text.find_first_of("/?#");
    readAuthority(text.substr(0, end), a);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  } else {
    a.opaque = true;
  }
  readPath(text, a);
  return a;
}

Address redirectAddress(const Address& current, const HttpHeaders& responseHeaders) {
  ROUTINE("redirectAddress");
  std::string_view location = headerValue(responseHeaders, "Location");
  if (location.empty()) report::raise(report::Kind::ProtocolError, "location header expected");
  Address target = parseAddress(location);
  if (target.host.empty() && !target.path.empty()) {
    // A path on the same server: it replaces the old path, unresolved.
    Address next = current;
    next.path = std::move(target.path);
    next.query = std::move(target.query);
    next.fragment = std::move(target.fragment);
    return next;
  }
  if (target.scheme.empty()) report::raise(report::Kind::ValueError, "No uri scheme supplied.");
  return target;
}

}  // namespace fetch
