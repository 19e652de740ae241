#include "main/words.hpp"

#include <utility>

namespace mainseq {

bool isWordByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

std::string replaceWord(std::string_view s, std::string_view sub, std::string_view by) {
  if (sub.empty()) return std::string(s);
  std::string result;
  result.reserve(s.size());
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find(sub, i);
    if (j == std::string_view::npos) {
      result.append(s.substr(i));
      return result;
    }
    std::size_t e = j + sub.size();
    bool wordBefore = j > 0 && isWordByte(static_cast<unsigned char>(s[j - 1]));
    bool wordAfter = e < s.size() && isWordByte(static_cast<unsigned char>(s[e]));
    if (!wordBefore && !wordAfter) {
      result.append(s.substr(i, j - i));
      result.append(by);
      i = e;
    } else {
      result.append(s.substr(i, j + 1 - i));
      i = j + 1;
    }
  }
}

std::string replaceWordTaking(std::string&& s, std::string_view sub, std::string_view by) {
  if (sub.empty() || s.find(sub) == std::string::npos) return std::move(s);
  return replaceWord(std::string_view(s), sub, by);
}

}  // namespace mainseq
