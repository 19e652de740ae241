#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "main/words.hpp"

namespace {

using mainseq::replaceWord;
using mainseq::replaceWordTaking;

// The text the main sequence removes from the JSON text.
const std::string kRemoved(mainseq::kRemovedText);

TEST(ReplaceWord, RemovedTextIsTenBytes) {
  // A backslash, a double quote, a comma, "by = r" and a double quote.
  EXPECT_EQ(mainseq::kRemovedText,
            std::string_view("\x5C\x22\x2C\x62\x79\x20\x3D\x20\x72\x22", 10));
}

TEST(ReplaceWord, RemovedTextOnlyInWholeWordPositions) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"no occurrence", "no occurrence"},
      {kRemoved, ""},
      {kRemoved + " x", " x"},                         // at the start, before a blank
      {"x " + kRemoved, "x "},                         // at the end, after a blank
      {"a " + kRemoved + " b", "a  b"},                // between blanks
      {"{" + kRemoved + "}", "{}"},                    // punctuation neighbours
      {"a" + kRemoved + " b", "a" + kRemoved + " b"},  // after a letter
      {"7" + kRemoved, "7" + kRemoved},                // after a digit
      {"_" + kRemoved, "_" + kRemoved},                // after an underscore
      {"\xC3" + kRemoved, "\xC3" + kRemoved},          // after a byte from 0x80
      {kRemoved + "b", kRemoved + "b"},                // before a letter
      {kRemoved + "\x80", kRemoved + "\x80"},          // before a byte from 0x80
      {" " + kRemoved + kRemoved + " ", "  "},         // two in a row: both whole words
      {"x" + kRemoved + " " + kRemoved + " ", "x" + kRemoved + "  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceWord(c.in, kRemoved, ""), c.out) << c.in;
    // The same result when the text is handed over.
    std::string taken = c.in;
    EXPECT_EQ(replaceWordTaking(std::move(taken), kRemoved, ""), c.out) << c.in;
  }
}

TEST(ReplaceWord, HandedOverTextWithoutOccurrenceKeepsItsStorage) {
  std::string text(100000, 'x');
  text += " \\\",by = r";  // the removed text without its last byte
  const std::string expected = text;
  const char* storage = text.data();
  std::string kept = replaceWordTaking(std::move(text), kRemoved, "");
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(kept.data(), storage);
}

TEST(ReplaceWord, RejectedOccurrenceResumesOneByteLater) {
  // "aa" in "xaaa ": the occurrence at 1 follows a letter; the one at 2 is
  // preceded by "a" too; nothing is replaced, and nothing is lost.
  EXPECT_EQ(replaceWord("xaaa ", "aa", "-"), "xaaa ");
  // With a non-word sub, an overlapping later occurrence is still found.
  EXPECT_EQ(replaceWord("a.. b", "..", "X"), "a.. b");
  EXPECT_EQ(replaceWord("a ... b", "..", "X"), "a X. b");
  EXPECT_EQ(replaceWord("word", "word", "w"), "w");
  EXPECT_EQ(replaceWord("a word, words", "word", "W"), "a W, words");
}

TEST(ReplaceWord, EmptySubAndBytes) {
  EXPECT_EQ(replaceWord("abc", "", "x"), "abc");
  std::string withNul("a\0 x \0b", 7);
  EXPECT_EQ(replaceWord(withNul, "x", "yy"), std::string("a\0 yy \0b", 8));
}

}  // namespace
