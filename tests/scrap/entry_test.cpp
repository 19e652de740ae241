/*
 * Pins down, byte for byte, the text that rules and strings are rendered to. The tests go from
 * whole rules through entryToString down to quoted, addQuoted and addEscapedChar, whose escapes
 * make up the quoted parts of a rule's text. Strings with control bytes, NUL and bytes from 0x80
 * check that a rendered string stays on one line while other bytes pass through.
 */
#include "scrap/entry.hpp"
#include "main/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using scrap::Entry;

// The main sequence's two built-in rules.
using mainseq::scriptJsonRule;
using mainseq::testRule;

TEST(EntryText, BuiltInRulesBeforeExtraction) {
  struct Case {
    Entry rule;
    std::string text;
  };
  const std::vector<Case> cases = {
      {testRule(),
       "(name: \"test\", html_tag: \"p\", html_context_tag: \"div\", html_context_attrs: "
       "\"class\", html_context_key: \"css-19re50j\", contains_string: \"\", aattrs: "
       "\"class\", attrs_key: \"css-svet6u\", content: @[], getInline: false)"},
      {scriptJsonRule(),
       "(name: \"script-json\", html_tag: \"\", html_context_tag: \"script\", "
       "html_context_attrs: \"type\", html_context_key: \"application/json\", "
       "contains_string: \"\", aattrs: \"\", attrs_key: \"\", content: @[], getInline: false)"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrap::entryToString(c.rule), c.text) << c.rule.name;
}

TEST(EntryText, CollectedContentAndFlag) {
  Entry e = scriptJsonRule();
  e.getInline = true;
  e.content = {"{\"name\":\"caf\xC3\xA9\"}", "x'y\\z\n\t", "", std::string("\x01\x1B\x7F", 3)};
  // Guards the literal itself: 14 characters make 15 bytes if the accent is lost, and the two-byte
  // letter brings the count to 16.
  ASSERT_EQ(e.content[0].size(), 16u);

  // Checked alone first, then reused inside the rule's text below, so both functions must render a
  // list alike.
  const std::string list = scrap::stringListText(e.content);
  EXPECT_EQ(
      list,
      "@[\"{\\\"name\\\":\\\"caf\xC3\xA9\\\"}\", \"x\\'y\\\\z\\n\\t\", \"\", \"\\x01\\e\\x7F\"]");

  const std::string text = scrap::entryToString(e);
  EXPECT_EQ(text,
            "(name: \"script-json\", html_tag: \"\", html_context_tag: \"script\", "
            "html_context_attrs: \"type\", html_context_key: \"application/json\", "
            "contains_string: \"\", aattrs: \"\", attrs_key: \"\", content: " +
                list + ", getInline: true)");
}

struct QuoteCase {
  std::string input;
  std::string quoted;
};

TEST(QuotedString, EscapedForms) {
  // Inputs that contain a NUL need an explicit length, or the string would stop at it.
  const std::vector<QuoteCase> cases = {
      {"", "\"\""},
      {"plain text, [with] blanks", "\"plain text, [with] blanks\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"\x01", "\"\\x01\""},
      {"\x1F", "\"\\x1F\""},
      {"\x7F", "\"\\x7F\""},
      {"\x0E\x1A\x1C", "\"\\x0E\\x1A\\x1C\""},
      {"\a\b\t\n\v\f\r\x1B", "\"\\a\\b\\t\\n\\v\\f\\r\\e\""},
      {"'", "\"\\'\""},
      {"\"", "\"\\\"\""},
      {"\\", "\"\\\\\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},          // UTF-8 passes unchanged
      {"\x80\xFF\xC3", "\"\x80\xFF\xC3\""},  // and so do invalid sequences
      {"~ ", "\"~ \""},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(scrap::quoted(c.input), c.quoted) << c.quoted;
}

TEST(QuotedString, EveryByteGivesOneLineWithoutControlBytes) {
  // An int counter can reach 256 and end the loop, which a char could not.
  for (int b = 0; b < 256; ++b) {
    const std::string q = scrap::quoted(std::string(1, static_cast<char>(b)));
    // Unsigned, because a signed char from 0x80 up would be negative and would pass for a control
    // byte.
    for (unsigned char c : q) {
      EXPECT_FALSE(c < 0x20 || c == 0x7F) << "byte " << b;
    }
    // An escaped form is the byte itself, a backslash and a letter, or \xHH.
    const std::size_t inner = q.size() - 2;
    // Without the two outer quotes, 'A' leaves 1 byte, a newline 2 (\n) and NUL 4 (\x00).
    EXPECT_TRUE(inner == 1 || inner == 2 || inner == 4) << "byte " << b;
  }
}

TEST(QuotedString, AddQuotedOverloads) {
  // All overloads append to one string, so the final comparison also shows that none clears what
  // is already there. The literal is the delicate call: pointer to bool is a standard conversion
  // and would win over building a std::string if there were no better overload.
  std::string text;
  scrap::addQuoted(text, "lit");  // a literal is a string, not a boolean
  text += ' ';
  scrap::addQuoted(text, std::string("s"));
  text += ' ';
  scrap::addQuoted(text, true);
  text += ' ';
  scrap::addQuoted(text, false);
  text += ' ';
  scrap::addQuoted(text, std::vector<std::string>{});
  text += ' ';
  scrap::addQuoted(text, std::vector<std::string>{"one"});
  text += ' ';
  scrap::addQuoted(text, std::vector<std::string>{"a", "", "b"});
  EXPECT_EQ(text, "\"lit\" \"s\" true false @[] @[\"one\"] @[\"a\", \"\", \"b\"]");

  // No quotes are added here. The hex form has exactly two digits, so the 'A' after it is a
  // character of its own although it is also a hex digit.
  std::string one;
  scrap::addEscapedChar(one, '\0');
  scrap::addEscapedChar(one, 'A');
  EXPECT_EQ(one, "\\x00A");
}

}  // namespace
