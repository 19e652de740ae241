// Byte-level text helpers used by the page, JSON, fetch and extraction code:
// hexadecimal digits, ASCII lower case and the UTF-8 form of a code point.
// Every function works on bytes; nothing here assumes valid UTF-8 or a
// terminating NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace chars {

// The digits of hexadecimal output, upper case.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An ASCII capital letter in lower case; every other byte unchanged.
constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Replaces out with s in ASCII lower case.
inline void assignLowerAscii(std::string& out, std::string_view s) {
  out.assign(s.data(), s.size());
  for (char& c : out) c = lowerAscii(c);
}

inline std::string lowerAscii(std::string_view s) {
  std::string out;
  assignLowerAscii(out, s);
  return out;
}

// Whether s, taken in ASCII lower case, is lower.
constexpr bool equalsLowerAscii(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (lowerAscii(s[i]) != lower[i]) return false;
  return true;
}

// Whether s, taken in ASCII lower case, begins with lower.
constexpr bool startsWithLowerAscii(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && equalsLowerAscii(s.substr(0, lower.size()), lower);
}

// The most bytes encodeUtf8 writes.
inline constexpr std::size_t kUtf8MaxBytes = 6;

// Writes the UTF-8 form of a code point of up to 31 bits at out and returns
// the number of bytes written: one to four bytes up to 0x1FFFFF, and the
// five- and six-byte forms beyond. Surrogates are encoded like any other
// value.
constexpr std::size_t encodeUtf8(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  std::size_t n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : cp < 0x200000 ? 4 : cp < 0x4000000 ? 5 : 6;
  for (std::size_t i = n - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  constexpr unsigned char kLead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  out[0] = static_cast<char>(kLead[n] | cp);
  return n;
}

// Appends the UTF-8 form of a code point (see encodeUtf8).
inline void appendUtf8(std::string& out, std::uint32_t cp) {
  char bytes[kUtf8MaxBytes];
  out.append(bytes, encodeUtf8(bytes, cp));
}

}  // namespace chars
