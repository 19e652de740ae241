// The compact writer: the escape table, the float text, whole values.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "main/json/json.hpp"

namespace {

std::string escaped(std::string_view s) {
  std::string out;
  json::escapeJson(s, out);
  return out;
}

std::string floatText(double d) {
  std::string out;
  json::writeFloat(out, d);
  return out;
}

// "%.16g" as the C library writes it, with ".0" for a text that reads as an
// integer.
std::string printfText(double d) {
  char text[64];
  std::snprintf(text, sizeof text, "%.16g", d);
  std::string s = text;
  for (char& c : s)
    if (c == ',') c = '.';
  // The letters i and n cover inf and nan, which must not get a .0; 100 becomes 100.0 and 1e+16
  // stays.
  if (s.find_first_of(".eEin") == std::string::npos) s += ".0";
  return s;
}

// Byte 0x0B is written with a lower-case hex digit, unlike 0x0E, 0x1B and 0x1F with their
// upper-case ones. Bytes from 0x7F up pass through unchanged, even alone, where 0x80 or 0xFF is no
// valid UTF-8.
TEST(JsonEscape, EveryByteClass) {
  struct Case {
    int byte;
    const char* written;
  } cases[] = {
      {0x00, "\\u0000"}, {0x01, "\\u0001"}, {0x07, "\\u0007"}, {0x08, "\\b"},  {0x09, "\\t"},
      {0x0A, "\\n"},     {0x0B, "\\u000b"}, {0x0C, "\\f"},     {0x0D, "\\r"},  {0x0E, "\\u000E"},
      {0x1B, "\\u001B"}, {0x1F, "\\u001F"}, {'"', "\\\""},     {'\\', "\\\\"}, {' ', " "},
      {'/', "/"},        {'\'', "'"},       {0x7F, "\x7F"},    {0x80, "\x80"}, {0xFF, "\xFF"},
  };
  for (const Case& c : cases) {
    std::string byte(1, static_cast<char>(c.byte));
    EXPECT_EQ(escaped(byte), std::string("\"") + c.written + "\"") << "byte " << c.byte;
  }
  // Every byte from 0x20 up other than the quote and the backslash is kept.
  for (int b = 0x20; b < 0x100; ++b) {
    if (b == '"' || b == '\\') continue;
    std::string byte(1, static_cast<char>(b));
    EXPECT_EQ(escaped(byte), "\"" + byte + "\"") << "byte " << b;
  }
}

TEST(JsonEscape, AppendsToWhatIsThere) {
  std::string out = "x:";
  json::escapeJson(std::string("a\0\"b\n", 5), out);
  EXPECT_EQ(out, "x:\"a\\u0000\\\"b\\n\"");
  // Each line break becomes two bytes and the quotes add two, so 10000 of them give 20002.
  std::string many(10000, '\n');
  EXPECT_EQ(escaped(many).size(), 2 + 2 * many.size());
}

// Sixteen significant digits decide the text. 1e15 still fits as plain digits, 1e16 needs an
// exponent, and on the small side the change comes between 0.0001 and 0.00001. For 0.9965 the
// sixteenth digit shows where the stored double departs from the decimal, so the output is not the
// shortest text that reads back.
TEST(JsonFloat, Texts) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1, "1.0"},
      {100, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {0.1, "0.1"},
      {1.5e-7, "1.5e-07"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {123456789.123456789, "123456789.1234568"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {47.3885, "47.3885"},
      {-8.1754, "-8.1754"},
      {0.9965, "0.9965000000000001"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740992.0, "9007199254740992.0"},
      {std::numeric_limits<double>::max(), "1.797693134862316e+308"},
      {std::numeric_limits<double>::denorm_min(), "4.940656458412465e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(floatText(c.value), c.text) << c.text;
}

// The writer's own fast path for short decimals must agree with the C
// library everywhere: short decimals of every scale, their neighbours, and
// arbitrary bit patterns.
TEST(JsonFloat, AgreesWithPrintfOnManyValues) {
  // The fixed seed gives the same values on every run, so a mismatch can be repeated.
  std::mt19937_64 random(20240601);
  int mismatches = 0;
  // Infinities and NaN are skipped. Every mismatch is counted, but only the first ten are
  // reported, which keeps the output readable.
  auto check = [&](double d) {
    if (!std::isfinite(d)) return;
    std::string want = printfText(d);
    std::string got = floatText(d);
    if (got != want && ++mismatches <= 10) ADD_FAILURE() << want << " written as " << got;
  };
  // Mantissas have up to 17 digits, one more than the writer prints, and exponents run from -25 to
  // 24. strtod() turns the decimal text into the nearest double, which multiplying by a power of
  // ten would not always give.
  for (int i = 0; i < 100000; ++i) {
    int digits = 1 + static_cast<int>(random() % 17);
    std::uint64_t mantissa = random() % static_cast<std::uint64_t>(std::pow(10.0, digits));
    int exponent = static_cast<int>(random() % 50) - 25;
    char text[48];
    std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(mantissa),
                  exponent);
    double d = std::strtod(text, nullptr);
    check(d);
    check(-d);
    check(std::nextafter(d, 0.0));
    check(std::nextafter(d, 1e308));
    std::uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    check(any);
  }
  // Just below a power of ten the leading digits turn to nines, and this range takes in both
  // places where plain digits change to an exponent.
  for (int e = -30; e <= 30; ++e) {
    double p = std::pow(10.0, e);
    check(p);
    check(std::nextafter(p, 0.0));
    check(std::nextafter(p, 1e308));
  }
  EXPECT_EQ(mismatches, 0);
}

// Makes a locale with a decimal comma available: an installed one, or one
// compiled from the locale sources into a directory of its own.
const char* decimalCommaLocale() {
  // setlocale() changes the locale of the whole process on success, so the caller gets the name
  // with that locale already active and must set it back.
  const char* names[] = {"de_DE.UTF-8", "de_DE", "fr_FR.UTF-8", "de_CH.UTF-8"};
  for (const char* n : names)
    if (std::setlocale(LC_NUMERIC, n)) return n;
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/scrap-locale-XXXXXX";
    if (!mkdtemp(tmpl)) return nullptr;
    dir = tmpl;
    std::string cmd = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) > 1) return nullptr;  // 1: made, with warnings
    // The C library looks for locales in LOCPATH, so it must be set before the setlocale() call
    // below.
    setenv("LOCPATH", dir.c_str(), 1);
  }
  return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") ? "de_DE.UTF-8" : nullptr;
}

TEST(JsonFloat, DecimalPointWhateverTheLocale) {
  const char* chosen = decimalCommaLocale();
  if (!chosen) GTEST_SKIP() << "no locale with a decimal comma, and localedef could not make one";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  std::string a = floatText(0.5), b = floatText(1.0 / 3), c = floatText(1.5e-7);
  // Back to the C locale before the comparisons, so that the decimal comma does not leak into
  // later tests.
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(a, "0.5");
  EXPECT_EQ(b, "0.3333333333333333");
  EXPECT_EQ(c, "1.5e-07");
  // A locale compiled for this test goes again.
  const char* made = std::getenv("LOCPATH");
  // The prefix test leaves a LOCPATH set from outside alone.
  if (made && std::string_view(made).rfind("/tmp/scrap-locale-", 0) == 0)
    std::system(("rm -rf " + std::string(made)).c_str());
}

// The token -1e is an unfinished number, kept as text and written without quotes.
TEST(JsonCompact, WholeValues) {
  struct Case {
    const char* text;
    const char* compact;
  } cases[] = {
      {R"( { "a" : [ 1 , { "b" : null } ] , "c" : "" } )", R"({"a":[1,{"b":null}],"c":""})"},
      {R"({"k\n\"":-1e}  )", R"({"k\n\"":-1e})"},
      {R"([[1,2],"a",[],{},true,false,-7,2.50])", R"([[1,2],"a",[],{},true,false,-7,2.5])"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::compactJson(json::parseJson(c.text)), c.compact);
  std::string out = "prefix ";
  json::toUgly(out, json::parseJson("[1]"));
  EXPECT_EQ(out, "prefix [1]");
}

// Compact JSON reads back as the same value: parse, write, parse, write.
TEST(JsonCompact, RoundTrip) {
  const char* texts[] = {
      R"({"name": "Flat", "rooms": 3.50, "tags": ["new", "quiet",], "id": 12345678901234567890})",
      "[\"\\u0000\\u001f\\ud83d\\ude00\\\\\\\"\", \"\x01\x7f\xc3\xa9\", -0.0, 1e-300, 1e300, .5]",
      R"({"":{"":[{"":""}]},"a\u0000":1,"a":2})",
  };
  for (const char* t : texts) {
    // The first output is compared with the second and not with the source, whose spacing,
    // trailing commas and forms such as 3.50 are lost in the first writing.
    std::string once = json::compactJson(json::parseJson(t));
    EXPECT_EQ(json::compactJson(json::parseJson(once)), once) << t;
  }
}

}  // namespace
