// Hexadecimal digits, ASCII lower case and the UTF-8 form of a code point.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "chars/chars.hpp"

namespace {

using namespace std::literals;

TEST(HexDigitValue, EveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int expected = -1;
    if (b >= '0' && b <= '9') expected = b - '0';
    if (b >= 'a' && b <= 'f') expected = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') expected = b - 'A' + 10;
    EXPECT_EQ(chars::hexDigitValue(c), expected) << "byte " << b;
  }
  // The output digits read back as their own values.
  for (int v = 0; v < 16; ++v) EXPECT_EQ(chars::hexDigitValue(chars::kHexDigits[v]), v);
}

TEST(LowerAscii, OnlyCapitalLettersChange) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char expected = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(chars::lowerAscii(c), expected) << "byte " << b;
  }
  // Bytes from 0x80 on, NUL included, pass through a whole text unchanged.
  EXPECT_EQ(chars::lowerAscii("Content-LENGTH\0\xC3\x89@[`{"sv), "content-length\0\xC3\x89@[`{"sv);
  std::string reused = "a much longer text than the next one";
  chars::assignLowerAscii(reused, "DiV");
  EXPECT_EQ(reused, "div");
}

TEST(LowerAscii, ComparesWithALowerCaseText) {
  struct Case {
    std::string_view text;
    std::string_view lower;
    bool equal;
    bool prefix;
  };
  const Case cases[] = {
      {"HTTPS", "https", true, true},
      {"hTtPs", "https", true, true},
      {"http", "https", false, false},
      {"https:", "https", false, true},
      {"HTTP/1.1 200", "http/", false, true},
      {"HTTP", "http/", false, false},
      {"", "", true, true},
      {"x", "", false, true},
      {"HTTPS", "HTTPS", false, false},  // the second text is taken as lower case already
      {"h\0tps"sv, "https", false, false},
      {"\xC3\x89", "\xC3\x89", true, true},
      {"@", "`", false, false},  // 0x40 and 0x60 differ only in the case bit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chars::equalsLowerAscii(c.text, c.lower), c.equal) << c.text << " / " << c.lower;
    EXPECT_EQ(chars::startsWithLowerAscii(c.text, c.lower), c.prefix) << c.text << " / " << c.lower;
  }
}

TEST(EncodeUtf8, EveryLengthAtItsBounds) {
  struct Case {
    std::uint32_t cp;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0x00, "\0"sv},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},  // a lone surrogate is encoded like any other value
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, "\xF8\x88\x80\x80\x80"},
      {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
      {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
      {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
  };
  for (const Case& c : cases) {
    char buffer[chars::kUtf8MaxBytes + 1] = {'#', '#', '#', '#', '#', '#', '#'};
    const std::size_t n = chars::encodeUtf8(buffer, c.cp);
    EXPECT_EQ(std::string_view(buffer, n), c.bytes) << std::hex << c.cp;
    EXPECT_EQ(buffer[n], '#') << "wrote past its length for " << std::hex << c.cp;
    std::string appended = "x";
    chars::appendUtf8(appended, c.cp);
    EXPECT_EQ(appended, "x" + std::string(c.bytes)) << std::hex << c.cp;
  }
}

}  // namespace
