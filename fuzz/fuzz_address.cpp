// Fuzz target: addresses, redirect locations and the request text built
// from them, and the whole-word replacement, each against a plain reference
// written here from the rules, byte by byte, without library searches.
//
// The input is cut into pieces: up to the first LF it is the current
// address, after it the value of a "Location" header; the whole input is
// also an address of its own and the text of the whole-word replacement,
// with the removed text of the main sequence and with a sub and a by taken
// from its first bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/failure.hpp"
#include "main/fetch/fetch.hpp"
#include "main/words.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
  std::fprintf(stderr, "fuzz_address: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

// ---- reference: addresses ---------------------------------------------------

bool isSchemeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

std::size_t firstOf(std::string_view s, std::string_view bytes, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i)
    for (char b : bytes)
      if (s[i] == b) return i;
  return s.size();
}

// The path runs to the first "?" or "#", the query follows "?" up to the
// next "#", the fragment follows "#".
void refPath(std::string_view s, fetch::Address& a) {
  std::size_t end = firstOf(s, "?#");
  a.path = s.substr(0, end);
  if (end < s.size() && s[end] == '?') {
    std::size_t hash = firstOf(s, "#", end + 1);
    a.query = s.substr(end + 1, hash - end - 1);
    end = hash;
  }
  if (end < s.size()) a.fragment = s.substr(end + 1);
}

// [user[:password]@]host[:port]; user information ends at the last "@".
void refAuthority(std::string_view s, fetch::Address& a) {
  std::size_t at = s.size();
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '@') at = i;
  if (at < s.size()) {
    std::string_view info = s.substr(0, at);
    std::size_t colon = firstOf(info, ":");
    a.user = info.substr(0, colon);
    if (colon < info.size()) a.password = info.substr(colon + 1);
    s = s.substr(at + 1);
  }
  std::string_view rest;
  if (!s.empty() && s[0] == '[') {
    std::size_t close = firstOf(s, "]");
    a.host = s.substr(1, close == s.size() ? s.size() - 1 : close - 1);
    if (close < s.size()) rest = s.substr(close + 1);
  } else {
    std::size_t colon = firstOf(s, ":");
    a.host = s.substr(0, colon);
    rest = s.substr(colon);
  }
  if (!rest.empty() && rest[0] == ':') a.port = rest.substr(1);
}

fetch::Address refParse(std::string_view s) {
  fetch::Address a;
  const bool slashes = s.size() >= 2 && s[0] == '/' && s[1] == '/';
  if (!s.empty() && s[0] == '/' && !slashes) {
    refPath(s, a);
    return a;
  }
  if (!slashes) {
    std::size_t k = 0;
    while (k < s.size() && isSchemeByte(s[k])) ++k;
    if (k == s.size() || s[k] != ':') {
      refPath(s, a);
      return a;
    }
    a.scheme = s.substr(0, k);
    s = s.substr(k + 1);
  }
  if (s.size() >= 2 && s[0] == '/' && s[1] == '/') {
    s = s.substr(2);
    std::size_t end = firstOf(s, "/?#");
    refAuthority(s.substr(0, end), a);
    s = s.substr(end);
  } else {
    a.opaque = true;
  }
  refPath(s, a);
  return a;
}

bool same(const fetch::Address& x, const fetch::Address& y) {
  return x.scheme == y.scheme && x.user == y.user && x.password == y.password && x.host == y.host &&
         x.port == y.port && x.path == y.path && x.query == y.query && x.fragment == y.fragment &&
         x.opaque == y.opaque;
}

bool holdsAny(std::string_view s, std::string_view bytes) { return firstOf(s, bytes) < s.size(); }

void checkAddress(std::string_view text, std::string_view input) {
  fetch::Address a = fetch::parseAddress(text);
  if (!same(a, refParse(text))) broken("parseAddress differs from the reference", input);
  if (holdsAny(a.path, "?#") || holdsAny(a.query, "#"))
    broken("a path holds ? or #, or a query holds #", input);
  if (holdsAny(a.host, "/?#") || holdsAny(a.port, "/?#@"))
    broken("a host or port holds a delimiter", input);
}

// The request text of an address without CR and LF has exactly its five
// lines, and the fragment never reaches the request line.
void checkRequest(const fetch::Address& a, std::string_view input) {
  fetch::HttpHeaders headers = fetch::newHttpHeaders();
  fetch::addHeader(headers, "User-Agent", fetch::kUserAgent);
  std::string text = fetch::requestText(a, headers);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 == text.size() || text[i + 1] != '\n') broken("a lone CR in the request", input);
      ++lines;
      ++i;
    } else if (text[i] == '\n') {
      broken("a lone LF in the request", input);
    }
  }
  if (lines != 5 || !text.ends_with("\r\n\r\n")) broken("a request of another shape", input);
  std::string_view first(text.data(), text.find("\r\n"));
  if (!first.starts_with("GET /") || !first.ends_with(" HTTP/1.1") || holdsAny(first, "#"))
    broken("a request line of another shape", input);
}

void checkRedirect(std::string_view currentText, std::string_view location,
                   std::string_view input) {
  const fetch::Address current = fetch::parseAddress(currentText);
  fetch::HttpHeaders headers = fetch::newHttpHeaders();
  fetch::addHeader(headers, "Location", location);

  // What the reference expects: a failure kind, or the new address.
  report::Kind expectedKind = report::Kind::ProtocolError;
  bool fails = true;
  fetch::Address expected;
  if (!location.empty()) {
    fetch::Address target = refParse(location);
    if (target.host.empty() && !target.path.empty()) {
      expected = current;
      expected.path = target.path;
      expected.query = target.query;
      expected.fragment = target.fragment;
      fails = false;
    } else if (target.scheme.empty()) {
      expectedKind = report::Kind::ValueError;
    } else {
      expected = target;
      fails = false;
    }
  }
  try {
    fetch::Address next = fetch::redirectAddress(current, headers);
    if (fails) broken("redirectAddress accepted a location the reference refuses", input);
    if (!same(next, expected)) broken("redirectAddress differs from the reference", input);
    if (!holdsAny(currentText, "\r\n") && !holdsAny(location, "\r\n")) checkRequest(next, input);
  } catch (const report::Failure& f) {
    if (!fails) broken("redirectAddress refused a location the reference accepts", input);
    if (f.kind != expectedKind) broken("redirectAddress failed with another kind", input);
    if (f.message != (expectedKind == report::Kind::ProtocolError ? "location header expected"
                                                                  : "No uri scheme supplied."))
      broken("redirectAddress failed with another message", input);
  }
}

// ---- reference: whole-word replacement --------------------------------------

bool isWordByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

bool occursAt(std::string_view s, std::size_t j, std::string_view sub) {
  if (j + sub.size() > s.size()) return false;
  for (std::size_t k = 0; k < sub.size(); ++k)
    if (s[j + k] != sub[k]) return false;
  return true;
}

std::string refReplaceWord(std::string_view s, std::string_view sub, std::string_view by) {
  if (sub.empty()) return std::string(s);
  std::string result;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = i;
    while (j < s.size() && !occursAt(s, j, sub)) ++j;
    if (j >= s.size()) {
      for (std::size_t k = i; k < s.size(); ++k) result += s[k];
      return result;
    }
    const std::size_t e = j + sub.size();
    const bool before = j == 0 || !isWordByte(static_cast<unsigned char>(s[j - 1]));
    const bool after = e == s.size() || !isWordByte(static_cast<unsigned char>(s[e]));
    if (before && after) {
      for (std::size_t k = i; k < j; ++k) result += s[k];
      for (char b : by) result += b;
      i = e;
    } else {
      for (std::size_t k = i; k <= j; ++k) result += s[k];
      i = j + 1;
    }
  }
}

void checkReplaceWord(std::string_view s, std::string_view sub, std::string_view by,
                      std::string_view input) {
  if (mainseq::replaceWord(s, sub, by) != refReplaceWord(s, sub, by))
    broken("replaceWord differs from the reference", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  checkAddress(input, input);
  std::size_t lf = input.find('\n');
  if (lf != std::string_view::npos) {
    checkAddress(input.substr(0, lf), input);
    checkAddress(input.substr(lf + 1), input);
    checkRedirect(input.substr(0, lf), input.substr(lf + 1), input);
  } else {
    checkRedirect("https://www.example.ch/immobilien/mieten?page=2", input, input);
  }

  // The removed text of the main sequence, and a sub and a by of the input's
  // own: its first byte gives the length of sub, the next one that of by.
  checkReplaceWord(input, mainseq::kRemovedText, "", input);
  if (size >= 2) {
    std::string_view rest = input.substr(2);
    std::size_t subSize = std::min<std::size_t>(data[0] % 12, rest.size());
    std::string_view sub = rest.substr(0, subSize);
    rest.remove_prefix(subSize);
    std::size_t bySize = std::min<std::size_t>(data[1] % 6, rest.size());
    std::string_view by = rest.substr(0, bySize);
    rest.remove_prefix(bySize);
    checkReplaceWord(rest, sub, by, input);
  }
  return 0;
}
