// The JSON reader: numbers, strings, leniencies, positioned errors, nesting.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "main/failure.hpp"
#include "main/json/json.hpp"
#include "support/child.hpp"

namespace {

using json::JsonKind;
using json::JsonValue;
using json::parseJson;

// The message of the failure that parsing text raises ("" when it parses).
std::string parseError(const std::string& text) {
  // Only report::Failure is caught, so another exception fails the calling test. The kind is
  // checked here, which leaves callers just the message to compare.
  try {
    parseJson(text);
  } catch (const report::Failure& f) {
    EXPECT_EQ(f.kind, report::Kind::JsonParsingError);
    return f.message;
  }
  return "";
}

std::string compactOf(const std::string& text) { return json::compactJson(parseJson(text)); }

std::string repeat(const std::string& s, std::size_t n) {
  std::string r;
  r.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

// Integers that fit 64 signed bits become JInt and lose leading zeros, so 007 is written as 7; one
// past either limit becomes a JString that keeps its digits. A point or a complete exponent makes
// a JFloat, where overflow gives inf and underflow a zero with its sign. An unfinished exponent,
// or a minus with neither digit nor point after it, leaves the token as text, with a zero put
// before a leading point: .e is written as 0.e.
TEST(JsonNumbers, KindAndCompactJsonOfEachToken) {
  struct Case {
    const char* token;
    const char* kind;
    const char* compact;
  } cases[] = {
      {"0", "JInt", "0"},
      {"-0", "JInt", "0"},
      {"007", "JInt", "7"},
      {"-00", "JInt", "0"},
      {"0000000000000000000000042", "JInt", "42"},
      {"9223372036854775807", "JInt", "9223372036854775807"},
      {"-9223372036854775808", "JInt", "-9223372036854775808"},
      {"9223372036854775808", "JString", "9223372036854775808"},
      {"-9223372036854775809", "JString", "-9223372036854775809"},
      {"123456789012345678901234567890", "JString", "123456789012345678901234567890"},
      {"1.0", "JFloat", "1.0"},
      {"3.50", "JFloat", "3.5"},
      {"1E5", "JFloat", "100000.0"},
      {"1e21", "JFloat", "1e+21"},
      {"1.5e-7", "JFloat", "1.5e-07"},
      {".5", "JFloat", "0.5"},
      {"-.5", "JFloat", "-0.5"},
      {"1.", "JFloat", "1.0"},
      {"1.e2", "JFloat", "100.0"},
      {".", "JFloat", "0.0"},
      {"-.e5", "JFloat", "-0.0"},
      {"-0.0", "JFloat", "-0.0"},
      {"1e400", "JFloat", "inf"},
      {"-1e400", "JFloat", "-inf"},
      {"1.8e308", "JFloat", "inf"},
      {"1e-400", "JFloat", "0.0"},
      {"-1e-400", "JFloat", "-0.0"},
      {"0.0000000001e-400", "JFloat", "0.0"},
      {"1e99999999999999999999", "JFloat", "inf"},
      {"0.000e400", "JFloat", "0.0"},
      {"-0e99999999999", "JFloat", "-0.0"},
      {"2.4703282292062328e-324", "JFloat", "4.940656458412465e-324"},
      {"2.4703282292062327e-324", "JFloat", "0.0"},
      {"4.9e-324", "JFloat", "4.940656458412465e-324"},
      {"1.7976931348623157e308", "JFloat", "1.797693134862316e+308"},
      // Correct rounding: the halfway case goes to even, one digit past it up.
      {"9007199254740993.0", "JFloat", "9007199254740992.0"},
      {"9007199254740993.0000000001", "JFloat", "9007199254740994.0"},
      {"0.1e1", "JFloat", "1.0"},
      {"-", "JString", "-"},
      {"1e", "JString", "1e"},
      {"1e+", "JString", "1e+"},
      {".e", "JString", "0.e"},
      {"-.e", "JString", "-0.e"},
      {"-e5", "JString", "-e5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    JsonValue array = parseJson(std::string("[") + c.token + "]");
    ASSERT_EQ(json::len(array), 1u);
    JsonValue v = json::getElems(array)[0];
    EXPECT_EQ(json::kindName(v), c.kind);
    EXPECT_EQ(json::compactJson(v), c.compact);
    EXPECT_EQ(json::len(v), 0u);
    // An unquoted JString is number text and is written back bare, as 9223372036854775808 is,
    // where a string literal would get its quotes.
    EXPECT_EQ(v.isUnquoted(), std::string(c.kind) == "JString");
  }
}

TEST(JsonNumbers, ValuesAndSigns) {
  JsonValue v = parseJson("[-9223372036854775808, 1e400, -1e-400, 0.1, 47.3885]");
  json::Elems e = json::getElems(v);
  EXPECT_EQ(e[0].getInt(), INT64_MIN);
  EXPECT_TRUE(std::isinf(e[1].getFloat()) && e[1].getFloat() > 0);
  // A comparison with 0.0 holds for both zeros, so signbit is what proves that -1e-400 underflowed
  // to negative zero.
  EXPECT_TRUE(e[2].getFloat() == 0.0 && std::signbit(e[2].getFloat()));
  EXPECT_EQ(e[3].getFloat(), 0.1);
  EXPECT_EQ(e[4].getFloat(), 47.3885);
}

// The reported column is that of the last byte of the token that does not fit. In [1.2.3] the
// number 1.2 ends at column 4, .3 fills columns 5 and 6, and the error names 6.
TEST(JsonNumbers, TokenEndsAtFirstByteThatDoesNotFit) {
  // "1.2" then ".3" is a second number where "," or "]" is due.
  EXPECT_EQ(parseError("[1.2.3]"), "input(1, 6) Error: ] expected");
  EXPECT_EQ(parseError("[1-2]"), "input(1, 4) Error: ] expected");
  EXPECT_EQ(parseError("[1e5e]"), "input(1, 5) Error: ] expected");
  EXPECT_EQ(compactOf("[-1e-2,2E+2]"), "[-0.01,200.0]");
}

// An unknown escape keeps its backslash, so \q gives two bytes. A surrogate pair is joined: d83d
// and de00 make U+1F600, four bytes in UTF-8, while a lone low surrogate is encoded as three bytes
// of its own. A raw CR LF inside a string is stored as CR alone, but a lone LF stays.
TEST(JsonStrings, DecodedBytesAndCompactJson) {
  struct Case {
    std::string text;
    std::string bytes;
    std::string compact;
  } cases[] = {
      {R"("a\/b")", "a/b", R"("a/b")"},
      {R"("\x41")", "\\x41", R"("\\x41")"},
      {R"("\q")", "\\q", R"("\\q")"},
      {R"("\'\"\\")", "'\"\\", R"("'\"\\")"},
      {R"("\b\f\n\r\t\v")", "\b\f\n\r\t\v", R"("\b\f\n\r\t\u000b")"},
      {R"("\u00e9")", "\xC3\xA9", "\"\xC3\xA9\""},
      {R"("\u00E9\u0041\u20AC")",
       "\xC3\xA9"
       "A"
       "\xE2\x82\xAC",
       "\"\xC3\xA9"
       "A"
       "\xE2\x82\xAC\""},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {R"("\udc00")", "\xED\xB0\x80", "\"\xED\xB0\x80\""},
      {R"("\u0000\v\u001b\t")", std::string("\0\v\x1b\t", 4), R"("\u0000\u000b\u001B\t")"},
      {"\"a\tb\"", "a\tb", R"("a\tb")"},
      {"\"a\r\nb\"", "a\rb", R"("a\rb")"},
      {"\"a\rb\"", "a\rb", R"("a\rb")"},
      {"\"a\nb\"", "a\nb", R"("a\nb")"},
      {"\"\x7F\x80\xFF\"", "\x7F\x80\xFF", "\"\x7F\x80\xFF\""},
      {"\"\x01\x1F\"", "\x01\x1F", R"("\u0001\u001F")"},
      {"\"\"", "", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonValue v = parseJson(c.text);
    ASSERT_EQ(v.kind(), JsonKind::JString);
    EXPECT_EQ(v.getStr(), c.bytes);
    EXPECT_FALSE(v.isUnquoted());
    EXPECT_EQ(json::compactJson(v), c.compact);
    EXPECT_EQ(json::len(v), 0u);
  }
}

TEST(JsonStrings, BadUnitEscapeEndsTheString) {
  struct Case {
    const char* text;
    const char* result;  // compact JSON, or the error message
  } cases[] = {
      // Reading goes on at the first byte that is not a hex digit.
      {R"(["\u0,""])", R"(["",""])"},
      {R"(["ab\u12,"c"])", R"(["ab","c"])"},
      {R"(["\u12G4"])", "input(1, 8) Error: ] expected"},
      // A high surrogate without "\u" after it: reading goes on after its digits.
      {R"(["a\ud83d,"y"])", R"(["a","y"])"},
      {R"(["\ud800x"])", "input(1, 9) Error: ] expected"},
      // A second unit that is no low surrogate, or that is short.
      {R"(["a\ud83d\u0041,"y"])", R"(["a","y"])"},
      {R"(["a\ud83d\u00,"y"])", R"(["a","y"])"},
      {R"(["a\ud83d\ud83d,"y"])", R"(["a","y"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error = parseError(c.text);
    if (error.empty())
      EXPECT_EQ(compactOf(c.text), c.result);
    else
      EXPECT_EQ(error, c.result);
  }
}

TEST(JsonStrings, LongStringsWithEscapesAnywhere) {
  std::string plain(100000, 'x');
  std::string text = "[\"" + plain + "\\n" + plain + "\\u00e9\"]";
  JsonValue v = parseJson(text);
  EXPECT_EQ(json::getElems(v)[0].getStr(), plain + "\n" + plain + "\xC3\xA9");
}

// A 0 byte counts as the end of the text. After a complete value it hides what follows; inside an
// open array it leaves the closing bracket missing, and the error stands at column 2, the last
// byte before it. The explicit lengths 11 and 6 carry the 0 byte into the string, which a plain
// literal would lose.
TEST(JsonText, LenientForms) {
  struct Case {
    std::string text;
    std::string compact;
  } cases[] = {
      {"[1,2,]", "[1,2]"},
      {"{\"a\":1,}", "{\"a\":1}"},
      {"[1, /* two */ 2] // end", "[1,2]"},
      {"[1] /* open", "[1]"},
      {"[1] // no line break", "[1]"},
      {"/**/[/*\n*/1//x\r,2]", "[1,2]"},
      {"{}", "{}"},
      {"[]", "[]"},
      {" \t\r\n[ true , false , null ] \n", "[true,false,null]"},
      {"42", "42"},
      {"\"x\"", "\"x\""},
      {"null", "null"},
      {"\xEF\xBB\xBF[1]", "[1]"},
      {std::string("[1]\0garbage", 11), "[1]"},
      {std::string("[1\0,2]", 6), "ERR"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.compact == "ERR")
      EXPECT_EQ(parseError(c.text), "input(1, 2) Error: ] expected");
    else
      EXPECT_EQ(compactOf(c.text), c.compact);
  }
}

// Seven members are written but name comes twice, which leaves six. The repeat changes the value
// at index 0 to Loft and adds no entry at the end. The id is above 9223372036854775807, so it is
// kept as unquoted text and has length 0 like other scalars.
TEST(JsonText, ListingObjectKeepsFirstPlaceAndLastValue) {
  JsonValue v = parseJson(
      R"({"name": "Flat", "rooms": 3.50, "price": 1850, "tags": ["new", "quiet",], /* c */ )"
      R"("geo": {"lat": 47.39, "lng": 8.0}, "id": 12345678901234567890, "name": "Loft"})");
  EXPECT_EQ(json::len(v), 6u);
  struct Expected {
    const char* key;
    const char* kind;
    std::size_t len;
  } expected[] = {{"name", "JString", 0}, {"rooms", "JFloat", 0}, {"price", "JInt", 0},
                  {"tags", "JArray", 2},  {"geo", "JObject", 2},  {"id", "JString", 0}};
  std::size_t i = 0;
  for (const json::Field& f : json::getFields(v)) {
    // Stops before expected would be read past its six entries; the check of i after the loop
    // catches too few fields.
    ASSERT_LT(i, 6u);
    EXPECT_EQ(f.key, expected[i].key);
    EXPECT_EQ(json::kindName(f.value), expected[i].kind);
    EXPECT_EQ(json::len(f.value), expected[i].len);
    ++i;
  }
  EXPECT_EQ(i, 6u);
  EXPECT_TRUE(v["id"].isUnquoted());
  EXPECT_EQ(json::compactJson(v),
            R"({"name":"Loft","rooms":3.5,"price":1850,"tags":["new","quiet"],)"
            R"("geo":{"lat":47.39,"lng":8.0},"id":12345678901234567890})");
}

// Lines count from 1, and the column is that of the last byte of the offending token, so [True]
// fails at column 5. At the end of the text it is the column of the last byte read, which gives 0
// for an empty text or right after a line break. A leading byte order mark is not counted. The
// message with the opening brace appears wherever a value is due, whatever kind it might be.
TEST(JsonErrors, PositionedMessages) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "input(1, 0) Error: { expected"},
      {"   ", "input(1, 3) Error: { expected"},
      {"\xEF\xBB\xBF", "input(1, 0) Error: { expected"},
      {"  // c\n/* x */", "input(2, 7) Error: { expected"},
      {std::string("\0[1]", 4), "input(1, 0) Error: { expected"},
      {"[,]", "input(1, 2) Error: { expected"},
      {"{,}", "input(1, 2) Error: string literal as key expected"},
      {"[True]", "input(1, 5) Error: { expected"},
      {"[nullx]", "input(1, 6) Error: { expected"},
      {"[_]", "input(1, 2) Error: { expected"},
      {"{\"a\" 1}", "input(1, 6) Error: : expected"},
      {"{\"a\"}", "input(1, 5) Error: : expected"},
      {"[1 2]", "input(1, 4) Error: ] expected"},
      {"{\"a\":1 \"b\":2}", "input(1, 10) Error: } expected"},
      {"{}x", "input(1, 3) Error: EOF expected"},
      {"[1]]", "input(1, 4) Error: EOF expected"},
      {"1 2", "input(1, 3) Error: EOF expected"},
      {"{1:2}", "input(1, 2) Error: string literal as key expected"},
      {"{\"a\":1,,}", "input(1, 8) Error: string literal as key expected"},
      {"{\"ab", "input(1, 4) Error: string literal as key expected"},
      {"[\"abc", "input(1, 5) Error: { expected"},
      {"[\"\\\"]", "input(1, 5) Error: { expected"},
      {"[\"a\nbc", "input(2, 2) Error: { expected"},
      {"[1,\n", "input(2, 0) Error: { expected"},
      {"{\n  \"a\": tru\n}", "input(2, 10) Error: { expected"},
      {"\xEF\xBB\xBF{\"a\" 1}", "input(1, 6) Error: : expected"},
      {"]", "input(1, 1) Error: { expected"},
      {"[:]", "input(1, 2) Error: { expected"},
      {"[/]", "input(1, 2) Error: { expected"},
      {"[\f1]", "input(1, 2) Error: { expected"},
      {"[\v1]", "input(1, 2) Error: { expected"},
      {"[\x80]", "input(1, 2) Error: { expected"},
      {"{\"a\":[1,{\"b\":}]}", "input(1, 14) Error: { expected"},
      // Line breaks: LF, CR and CR LF count once each, in white space,
      // comments and strings alike.
      {"[1,\r\n\r2 x]", "input(3, 3) Error: ] expected"},
      {"[1, // c\r x]", "input(2, 2) Error: { expected"},
      {"[1 /* a\n b */ x]", "input(2, 7) Error: ] expected"},
      {"[\"a\nb\" x]", "input(2, 4) Error: ] expected"},
      {"[\"a\r\nb\",\r\"\r\" x]", "input(4, 3) Error: ] expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseError(c.text), c.message);
  }
}

TEST(JsonErrors, FailureReportLine) {
  try {
    parseJson("");
    FAIL() << "no failure";
  } catch (const report::Failure& f) {
    // Just the last line of the report is compared: the message, led by a fixed text and followed
    // by the name of the kind in brackets.
    EXPECT_EQ(testing_support::lastLine(report::reportText(f)),
              "Error: unhandled exception: input(1, 0) Error: { expected [JsonParsingError]");
  }
}

// The reader takes up to 1001 nested containers, arrays and objects counted together. In the mixed
// text 500 pairs make 1000 levels, and [true] is the last one allowed.
TEST(JsonNesting, ThousandAndOneContainersParseAndWriteBack) {
  std::string arrays = repeat("[", 1001) + repeat("]", 1001);
  EXPECT_EQ(compactOf(arrays), arrays);
  std::string objects = repeat("{\"a\":", 1001) + "1" + repeat("}", 1001);
  EXPECT_EQ(compactOf(objects), objects);
  std::string mixed = repeat("[{\"k\":", 500) + "[true]" + repeat("}]", 500);
  EXPECT_EQ(compactOf(mixed), mixed);
}

// The error stands at the opening bracket of container 1002 and names the closing bracket of its
// kind. Each object level takes five bytes up to its colon, so 1001 levels fill 5005 columns and
// the next brace is at 5006. The limit also holds for an empty container.
TEST(JsonNesting, OneMoreContainerFails) {
  EXPECT_EQ(parseError(repeat("[", 1002) + repeat("]", 1002)), "input(1, 1002) Error: ] expected");
  EXPECT_EQ(parseError(repeat("{\"a\":", 1002) + "1" + repeat("}", 1002)),
            "input(1, 5006) Error: } expected");
  EXPECT_EQ(parseError(repeat("[", 1001) + "{}" + repeat("]", 1001)),
            "input(1, 1002) Error: } expected");
  // Far deeper input ends in the same orderly failure.
  EXPECT_EQ(parseError(repeat("[", 1000000)), "input(1, 1002) Error: ] expected");
}

// A document that takes its text over reads exactly what a copy would: the
// same values and the same errors, from short texts (kept inside the string
// object) and long ones, with escapes decoded in place and the cut at a 0 byte.
TEST(JsonTakenText, ReadsAsACopyWouldAndEmptiesTheText) {
  // Each repeated unit is ten bytes of text and decodes to five, so the decoded bytes fall further
  // and further behind the source position.
  const std::string longString = "[\"" + repeat("ab\\n\\u00e9", 5000) + "\"]";
  const std::string cases[] = {
      "",
      "[1]",
      "\xEF\xBB\xBF{\"a\":\"x\\ty\"}",
      std::string("[1]\0garbage", 11),
      std::string("{\"k\":\"\\u0000\\\"\"}\0", 12),
      R"({"a":[1.5,-0.0,.e,"\ud83d\ude00"],"a":{"b":null},})",
      longString,
      longString + " x",
      "{\"a\" 1}",
      "[\"abc",
      repeat("[", 1002) + repeat("]", 1002),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    // The reference result comes from parseJson(), which leaves text as it is for the copy made
    // below. The prefixes keep an error message from matching a value with the same text.
    std::string expected;
    try {
      expected = "value " + json::compactJson(parseJson(text));
    } catch (const report::Failure& f) {
      expected = "error " + f.message;
    }
    std::string taken = text;
    std::string got;
    try {
      JsonValue v = json::parseJsonTaking(std::move(taken));
      // The source must be empty on success, as here, and also after a failure, which the check
      // behind the catch covers.
      EXPECT_TRUE(taken.empty());
      got = "value " + json::compactJson(v);
    } catch (const report::Failure& f) {
      EXPECT_EQ(f.kind, report::Kind::JsonParsingError);
      got = "error " + f.message;
    }
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(got, expected);
  }
}

// The decoded strings live in the taken storage, which goes with the last
// handle on any node, not with the string the text came from.
TEST(JsonTakenText, ValuesOutliveTheirSourceString) {
  JsonValue name;
  {
    std::string text = R"({"list":[{"name":"caf\u00e9 \"long enough to be on the heap\""}]})";
    JsonValue root = json::parseJsonTaking(std::move(text));
    name = json::getElems(root["list"])[0]["name"];
  }
  // The source string and the root are both destroyed by now, so name is the one handle left to
  // keep the storage alive.
  EXPECT_EQ(name.getStr(), "caf\xC3\xA9 \"long enough to be on the heap\"");
}

}  // namespace
