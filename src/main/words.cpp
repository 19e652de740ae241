/*
 * Copies a text while replacing whole-word matches; the two entry points differ only in how they
 * hand back a text without a match, and share replaceFrom for the rest.
 */
#include "main/words.hpp"

#include <utility>

namespace mainseq {

bool isWordByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

namespace {

// replaceWord with the first place of sub in s already found at `first`.
std::string replaceFrom(std::string_view s, std::size_t first, std::string_view sub,
                        std::string_view by) {
  std::string result;
  result.reserve(s.size());
  std::size_t i = 0;
  for (std::size_t j = first; j != std::string_view::npos; j = s.find(sub, i)) {
    std::size_t e = j + sub.size();
    bool wordBefore = j > 0 && isWordByte(static_cast<unsigned char>(s[j - 1]));
    bool wordAfter = e < s.size() && isWordByte(static_cast<unsigned char>(s[e]));
    if (!wordBefore && !wordAfter) {
      result.append(s.substr(i, j - i));
      result.append(by);
      i = e;
    } else {
      // Replacing a.a by Z in xa.a.a: the match at 1 follows x, so xa is copied and the search
      // resumes at 2; the match at 3 stands free, giving xa.Z.
      result.append(s.substr(i, j + 1 - i));
      i = j + 1;
    }
  }
  result.append(s.substr(i));
  return result;
}

}  // namespace

std::string replaceWord(std::string_view s, std::string_view sub, std::string_view by) {
  // An empty sub would match at i again after each replacement, and the loop would not end.
  if (sub.empty()) return std::string(s);
  return replaceFrom(s, s.find(sub), sub, by);
}

std::string replaceWordTaking(std::string&& s, std::string_view sub, std::string_view by) {
  const std::size_t first = sub.empty() ? std::string::npos : s.find(sub);
  if (first == std::string::npos) return std::move(s);
  return replaceFrom(s, first, sub, by);
}

}  // namespace mainseq
