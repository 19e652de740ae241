// The header table, addresses and redirect locations, the numbers of the
// protocol and the request text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "main/failure.hpp"
#include "main/fetch/fetch.hpp"

namespace {

using fetch::Address;
using fetch_test::failureOf;

// Three spellings of one name must fall into a single entry. That entry sits where its name first
// arrived, so set-cookie stays ahead of content-type although two more of its values come later.
TEST(HeaderTable, NamesIgnoreCaseAndKeepEveryValueInArrivalOrder) {
  fetch::HttpHeaders h = fetch::newHttpHeaders();
  fetch::addHeader(h, "Set-Cookie", "a=1");
  fetch::addHeader(h, "Content-Type", "text/html");
  fetch::addHeader(h, "SET-COOKIE", "b=2");
  fetch::addHeader(h, "set-cookie", "");

  // The count is of distinct names, not of values: four calls to addHeader leave two entries.
  EXPECT_EQ(fetch::headerCount(h), 2u);
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.entries[0].name, "set-cookie");
  // The values are copied out through their iterators into plain strings, which compares number,
  // order and content at once. The last one checks that an empty value is kept rather than
  // dropped.
  EXPECT_EQ(std::vector<std::string>(h.entries[0].values.begin(), h.entries[0].values.end()),
            (std::vector<std::string>{"a=1", "b=2", ""}));
  EXPECT_EQ(h.entries[1].name, "content-type");
  EXPECT_EQ(fetch::headerValue(h, "sEt-CoOkIe"), "a=1");
  EXPECT_TRUE(fetch::hasHeader(h, "CONTENT-TYPE"));
  EXPECT_FALSE(fetch::hasHeader(h, "location"));
  // A missing name reads as an empty string, just as a header with an empty value does; only
  // hasHeader tells the two apart.
  EXPECT_EQ(fetch::headerValue(h, "location"), "");
}

TEST(HeaderTable, ValuesOfAnyLengthAndByteComeBackWhole) {
  // Lengths on both sides of each step of the packed length (one byte up to
  // 127, two up to 16,383, three beyond), and bytes with the top bit set.
  std::vector<std::string> values;
  for (std::size_t n : {0, 1, 127, 128, 129, 16383, 16384, 1000001}) {
    std::string v(n, '\x80');
    // The step of 7 shares no factor with 256, so 256 bytes in a row take on every byte value,
    // zero included. Starting at n makes values of different lengths differ from their first bytes
    // on, as long as the lengths differ modulo 256.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i * 7 + n);
    values.push_back(v);
  }
  // The explicit length of 4 is needed because a string built from the bare literal would end at
  // the zero byte.
  values.push_back(std::string("a\0b\xff", 4));
  fetch::HttpHeaders h;
  for (const std::string& v : values) fetch::addHeader(h, "X-Long", v);
  ASSERT_EQ(h.entries.size(), 1u);
  const fetch::HeaderValues& stored = h.entries[0].values;
  EXPECT_EQ(stored.size(), values.size());
  EXPECT_EQ(std::vector<std::string>(stored.begin(), stored.end()), values);
  EXPECT_EQ(fetch::headerValue(h, "x-long"), "");  // the first value is empty

  // A copied table must own its values: adding to the copy may not show in the original, whose
  // count is checked as well.
  fetch::HttpHeaders copy = h;
  fetch::addHeader(copy, "x-long", "more");
  EXPECT_EQ(h.entries[0].values.size(), values.size());
  EXPECT_EQ(copy.entries[0].values.size(), values.size() + 1);

  // A list without values can still be asked for its front and gives an empty string, where a
  // standard container would have undefined behaviour.
  fetch::HeaderValues none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_EQ(none.front(), "");
}

// Names are folded to lower case but not trimmed, so "Content-Length " with its blank is a
// different header from "content-length" and a lookup must match the blank too.
TEST(HeaderTable, NameIsStoredWithItsBlanks) {
  fetch::HttpHeaders h;
  fetch::addHeader(h, "Content-Length ", "5");
  EXPECT_EQ(fetch::headerValue(h, "content-length"), "");
  EXPECT_EQ(fetch::headerValue(h, "content-length "), "5");
}

// The text is a C string and so ends at its first zero byte; addresses with zero bytes inside need
// a test of their own with an explicit length.
struct AddressCase {
  const char* text;
  Address expected;
};

// Flattens an address into one line, so that a failed comparison prints each field by name. A
// field added to Address has to be added here as well, or differences in it go unnoticed by the
// tests that compare through this function.
std::string show(const Address& a) {
  return "scheme=" + a.scheme + " user=" + a.user + " password=" + a.password + " host=" + a.host +
         " port=" + a.port + " path=" + a.path + " query=" + a.query + " fragment=" + a.fragment +
         (a.opaque ? " opaque" : "");
}

TEST(ParseAddress, Forms) {
  // Builds the expected address with its fields in the order the initialiser below needs; opaque
  // is false unless a row says otherwise.
  auto A = [](const char* scheme, const char* user, const char* password, const char* host,
              const char* port, const char* path, const char* query, const char* fragment,
              bool opaque = false) {
    return Address{scheme, user, password, host, port, path, query, fragment, opaque};
  };
  // The rows pin down where the text is split. The last "@" ends the user part, so "a@b@h" gives
  // user "a@b" and host "h". The first "#" starts the fragment before any "?" is looked at, so
  // "h#a?b" has no query. Brackets around an IPv6 host are taken off, the port stays text even
  // when it is "abc", and neither scheme nor host changes case.
  const AddressCase cases[] = {
      {"https://www.example.ch/immobilien/mieten?page=2",
       A("https", "", "", "www.example.ch", "", "/immobilien/mieten", "page=2", "")},
      {"http://u:p@h:8080/a/b?x=1&y#frag",
       A("http", "u", "p", "h", "8080", "/a/b", "x=1&y", "frag")},
      {"http://user@h", A("http", "user", "", "h", "", "", "", "")},
      {"http://a@b@h/", A("http", "a@b", "", "h", "", "/", "", "")},
      {"http://[::1]:8080/x", A("http", "", "", "::1", "8080", "/x", "", "")},
      {"http://[fe80::1%25eth0]/", A("http", "", "", "fe80::1%25eth0", "", "/", "", "")},
      {"http://h:/x", A("http", "", "", "h", "", "/x", "", "")},
      {"http://h:abc/x", A("http", "", "", "h", "abc", "/x", "", "")},
      {"HTTPS://H?q#f", A("HTTPS", "", "", "H", "", "", "q", "f")},
      {"http://h#a?b", A("http", "", "", "h", "", "", "", "a?b")},
      {"http://h?a?b#c#d", A("http", "", "", "h", "", "", "a?b", "c#d")},
      {"svn+ssh.1-x://h/", A("svn+ssh.1-x", "", "", "h", "", "/", "", "")},
      // References without scheme and host.
      {"/x?y=1", A("", "", "", "", "", "/x", "y=1", "")},
      {"/a//b", A("", "", "", "", "", "/a//b", "", "")},
      {"x", A("", "", "", "", "", "x", "", "")},
      {"?page=3", A("", "", "", "", "", "", "page=3", "")},
      {"#top", A("", "", "", "", "", "", "", "top")},
      {"a b/c:d", A("", "", "", "", "", "a b/c:d", "", "")},
      {"", A("", "", "", "", "", "", "", "")},
      // "//" opens the authority without a scheme.
      {"//host/x", A("", "", "", "host", "", "/x", "", "")},
      {"//host:1", A("", "", "", "host", "1", "", "", "")},
      // A scheme without "//": the rest is an opaque path.
      {"mailto:someone@example.ch",
       A("mailto", "", "", "", "", "someone@example.ch", "", "", true)},
      {"localhost:8080/x?q", A("localhost", "", "", "", "", "8080/x", "q", "", true)},
      {"http:/x", A("http", "", "", "", "", "/x", "", "", true)},
  };
  for (const AddressCase& c : cases)
    EXPECT_EQ(show(fetch::parseAddress(c.text)), show(c.expected)) << "address: " << c.text;
}

TEST(ParseAddress, BytesAreKeptAsTheyStand) {
  // The explicit length carries the text past its embedded zero bytes, which must end neither the
  // path nor the query.
  std::string text("http://h/a\0b\xff?q\0#", 18);
  Address a = fetch::parseAddress(text);
  EXPECT_EQ(a.path, std::string("/a\0b\xff", 5));
  EXPECT_EQ(a.query, std::string("q\0", 2));
}

// An empty location still makes an entry, holding one empty value, which is a different table from
// one without the header.
fetch::HttpHeaders locationHeaders(std::string_view location) {
  fetch::HttpHeaders h;
  fetch::addHeader(h, "Location", location);
  return h;
}

// Scheme, credentials, host and port carry over from the current address, here "u:p" and 8443. The
// old query and fragment go even when the location has none of its own: "/x?y=1" must not keep
// "#f".
TEST(RedirectAddress, PathWithoutHostReplacesPathQueryAndFragment) {
  Address current = fetch::parseAddress("https://u:p@www.example.ch:8443/old/path?page=2#f");
  const struct {
    const char* location;
    const char* path;
    const char* query;
    const char* fragment;
  } cases[] = {
      {"/x?y=1", "/x", "y=1", ""},
      {"x", "x", "", ""},  // not resolved against the old path
      {"../up#part", "../up", "", "part"},
  };
  for (const auto& c : cases) {
    Address next = fetch::redirectAddress(current, locationHeaders(c.location));
    Address expected = current;
    expected.path = c.path;
    expected.query = c.query;
    expected.fragment = c.fragment;
    EXPECT_EQ(show(next), show(expected)) << "location: " << c.location;
  }
}

// Nothing of the current address survives once the location has a scheme, so the port becomes 81
// and the old path is gone.
TEST(RedirectAddress, AbsoluteLocationIsTheNewAddress) {
  Address current = fetch::parseAddress("https://a.example/x");
  Address next = fetch::redirectAddress(current, locationHeaders("http://b.example:81/y?z"));
  EXPECT_EQ(show(next), show(fetch::parseAddress("http://b.example:81/y?z")));
  // A scheme with an empty authority is taken as it stands.
  next = fetch::redirectAddress(current, locationHeaders("https://"));
  EXPECT_EQ(show(next), show(fetch::parseAddress("https://")));
}

// A missing header and an empty one fail alike. The other rows lack a scheme yet do not count as a
// bare path: "?page=3" and "#frag" parse with an empty path, and "//host/x" brings a host.
TEST(RedirectAddress, Failures) {
  Address current = fetch::parseAddress("https://a.example/x");
  const struct {
    fetch::HttpHeaders headers;
    report::Kind kind;
    const char* message;
  } cases[] = {
      {fetch::HttpHeaders{}, report::Kind::ProtocolError, "location header expected"},
      {locationHeaders(""), report::Kind::ProtocolError, "location header expected"},
      {locationHeaders("?page=3"), report::Kind::ValueError, "No uri scheme supplied."},
      {locationHeaders("//host/x"), report::Kind::ValueError, "No uri scheme supplied."},
      {locationHeaders("#frag"), report::Kind::ValueError, "No uri scheme supplied."},
  };
  for (const auto& c : cases) {
    // If nothing is raised, failureOf returns a KeyError, a kind that no row expects, so a
    // redirect that wrongly succeeds fails the comparison below.
    auto f = failureOf([&] { fetch::redirectAddress(current, c.headers); });
    EXPECT_EQ(f.kind, c.kind) << c.message;
    EXPECT_EQ(f.message, c.message);
  }
}

// Both spellings end up in one entry, and the redirect follows its first value.
TEST(RedirectAddress, FirstLocationValueCounts) {
  fetch::HttpHeaders h = locationHeaders("/first");
  fetch::addHeader(h, "location", "/second");
  EXPECT_EQ(fetch::redirectAddress(fetch::parseAddress("http://h/"), h).path, "/first");
}

// An underscore may follow a digit, even doubled or at the end, but may not come first or straight
// after the sign. Leading zeros do not mean octal. The negative range reaches one further than the
// positive one: 9223372036854775808 is accepted only with a minus.
TEST(ParseInteger, AcceptedAndRefusedTexts) {
  const struct {
    const char* text;
    std::int64_t value;
  } accepted[] = {
      {"0", 0},
      {"200", 200},
      {"+12", 12},
      {"-12", -12},
      {"1_2", 12},
      {"12_", 12},
      {"1__2", 12},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : accepted) EXPECT_EQ(fetch::parseInt(c.text), c.value) << c.text;

  const char* refused[] = {"",
                           "+",
                           "-",
                           "_1",
                           "+_1",
                           " 1",
                           "1 ",
                           "1a",
                           "0x10",
                           "1.0",
                           "9223372036854775808",
                           "-9223372036854775809",
                           "99999999999999999999"};
  for (const char* text : refused) {
    auto f = failureOf([&] { fetch::parseInt(text); });
    EXPECT_EQ(f.kind, report::Kind::ValueError) << text;
    // The message repeats the refused text unchanged, blanks included.
    EXPECT_EQ(f.message, std::string("invalid integer: ") + text);
  }
}

// The three bytes go through the integer rules above, so "1_0" reads as 10 and "+99" as 99. What
// follows them is ignored, and they need not be three digits.
TEST(StatusCode, FromTheFirstThreeBytes) {
  EXPECT_EQ(fetch::code("200 OK"), 200);
  EXPECT_EQ(fetch::code("404"), 404);
  EXPECT_EQ(fetch::code("1_0 odd"), 10);
  EXPECT_EQ(fetch::code("+99"), 99);
  EXPECT_EQ(fetch::code("599"), 599);
  EXPECT_EQ(fetch::code("000"), 0);

  // The rows follow the order of the checks: first three bytes must exist, then they must form an
  // integer, then it must lie in 0 to 599. The index message names the first missing byte, so "20"
  // fails at index 2. " 200 OK" is cut to " 20", hence the two blanks in its message.
  const struct {
    const char* status;
    report::Kind kind;
    const char* message;
  } failures[] = {
      {"", report::Kind::IndexError, "index out of bounds, the container is empty"},
      {"2", report::Kind::IndexError, "index 1 not in 0 .. 0"},
      {"20", report::Kind::IndexError, "index 2 not in 0 .. 1"},
      {"2xx OK", report::Kind::ValueError, "invalid integer: 2xx"},
      {" 200 OK", report::Kind::ValueError, "invalid integer:  20"},
      {"600 x", report::Kind::RangeDefect, "value out of range: 600 notin 0 .. 599"},
      {"-12", report::Kind::RangeDefect, "value out of range: -12 notin 0 .. 599"},
  };
  for (const auto& c : failures) {
    auto f = failureOf([&] { fetch::code(c.status); });
    EXPECT_EQ(f.kind, c.kind) << c.status;
    EXPECT_EQ(f.message, c.message);
  }
}

// An empty user agent leaves the header out altogether instead of sending it without a value.
std::string requestFor(std::string_view url, std::string_view userAgent = fetch::kUserAgent) {
  fetch::HttpHeaders h;
  if (!userAgent.empty()) fetch::addHeader(h, "User-Agent", userAgent);
  return fetch::requestText(fetch::parseAddress(url), h);
}

// The fragment is never sent, an empty path becomes "/", and an empty query loses its "?". Host
// carries the port only if the address names one, and an IPv6 host gets back the brackets that
// parsing removed. The opaque "http:x" gains a leading slash and leaves Host empty.
TEST(RequestText, ByteForByte) {
  // The name is in lower case because the header table stores it so. The "\r\n" here ends the
  // header line; the one each row appends is the blank line that closes the head.
  const std::string ua = "user-agent: " + std::string(fetch::kUserAgent) + "\r\n";
  const struct {
    const char* url;
    std::string request;
  } cases[] = {
      {"https://www.example.ch/immobilien/marktplatz/lenzburg/mieten?page=2#results",
       "GET /immobilien/marktplatz/lenzburg/mieten?page=2 HTTP/1.1\r\n"
       "Host: www.example.ch\r\nConnection: Keep-Alive\r\n" +
           ua + "\r\n"},
      {"http://h:8080",
       "GET / HTTP/1.1\r\nHost: h:8080\r\nConnection: Keep-Alive\r\n" + ua + "\r\n"},
      {"http://h?q", "GET /?q HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\n" + ua + "\r\n"},
      {"http://h/a?", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\n" + ua + "\r\n"},
      {"http://[::1]:81/x",
       "GET /x HTTP/1.1\r\nHost: [::1]:81\r\nConnection: Keep-Alive\r\n" + ua + "\r\n"},
      {"http://[::1]/x",
       "GET /x HTTP/1.1\r\nHost: [::1]\r\nConnection: Keep-Alive\r\n" + ua + "\r\n"},
      {"http:x", "GET /x HTTP/1.1\r\nHost: \r\nConnection: Keep-Alive\r\n" + ua + "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestFor(c.url), c.request) << c.url;
}

// Each value goes out on a line of its own, not joined with commas. Lines are grouped by entry, so
// "x-a: 3" moves ahead of "x-b: 2" although it was added later.
TEST(RequestText, EveryValueOfEveryHeaderEntry) {
  fetch::HttpHeaders h;
  fetch::addHeader(h, "X-A", "1");
  fetch::addHeader(h, "X-B", "2");
  fetch::addHeader(h, "x-a", "3");
  EXPECT_EQ(fetch::requestText(fetch::parseAddress("http://h/"), h),
            "GET / HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\n"
            "x-a: 1\r\nx-a: 3\r\nx-b: 2\r\n\r\n");
}

}  // namespace
