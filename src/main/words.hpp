// Whole-word replacement of a text.
#pragma once

#include <string>
#include <string_view>

namespace mainseq {

// The text the main sequence removes from the JSON text wherever it stands as
// a whole word: a backslash, a double quote, a comma, "by = r" and a double
// quote.
inline constexpr std::string_view kRemovedText = "\\\",by = r\"";

// A word byte: an ASCII letter or digit, the underscore, or a byte from 0x80.
bool isWordByte(unsigned char c);

// s with every whole-word occurrence of sub replaced by by. An occurrence is a
// whole word when neither neighbouring byte is a word byte (or it is at an
// end of s). A rejected occurrence is passed by one byte, so that an overlapping
// occurrence after it is still found. An empty sub returns s unchanged.
std::string replaceWord(std::string_view s, std::string_view sub, std::string_view by);
// The same, taking s over: a text with no occurrence of sub is returned as
// it is, without a copy.
std::string replaceWordTaking(std::string&& s, std::string_view sub, std::string_view by);

}  // namespace mainseq
