// A plain second reading of JSON text, compact JSON and the structure dump,
// written from their rules one step at a time, for the fuzz target to
// compare with the real ones. Slow and simple on purpose: a value owns its
// members and elements, the reader recurses, nothing is shared.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace reference {

// The enumerators index the name table in kindName, so a new or moved kind must change both in the
// same order.
enum class Kind { Null, Bool, Int, Float, String, Object, Array };

inline const char* kindName(Kind k) {
  static const char* const names[] = {"JNull",   "JBool",   "JInt",  "JFloat",
                                      "JString", "JObject", "JArray"};
  return names[static_cast<int>(k)];
}

// Only the fields that belong to kind carry meaning; the others keep their defaults. keys and
// values must grow together, since both writers pair them by index.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;               // a string's bytes, or a raw number's token text
  bool unquoted = false;          // a raw number
  std::vector<std::string> keys;  // an object's members, in order of first insertion
  std::vector<Value> values;      // the values of keys, one for one
  std::vector<Value> elements;

  // Strings count as length 0 like the other scalars. dumpValue relies on this to stop at scalars
  // and empty containers alike.
  std::size_t length() const {
    return kind == Kind::Object ? keys.size() : kind == Kind::Array ? elements.size() : 0;
  }
};

// The outcome of a reading: a value, or the error message.
struct Reading {
  // While this is false, value may hold the part that was built before the error.
  bool ok = false;
  Value value;
  std::string error;
};

class Reader {
 public:
  explicit Reader(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\0') {
        text = text.substr(0, i);
        break;
      }
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
      pos_ = 3;
      lineStart_ = 3;
    }
    s_ = text;
  }

  Reading read() {
    Reading r;
    // Loads the first token, which value expects to find ready. Empty input gives Token::End here
    // and so "input(1, 0) Error: { expected".
    next();
    if (!value(0, r.value)) return fail(r);
    if (token_ != Token::End) {
      what_ = "EOF";
      return fail(r);
    }
    r.ok = true;
    return r;
  }

 private:
  enum class Token { End, Punct, String, Number, True, False, Null, Invalid };

  // The column is the number of bytes passed on the current line. For "[1 2]" the reader has just
  // passed the 2, so the message is "input(1, 4) Error: ] expected".
  Reading& fail(Reading& r) {
    r.error = "input(" + std::to_string(line_) + ", " + std::to_string(pos_ - lineStart_) +
              ") Error: " + what_ + " expected";
    return r;
  }

  // False past the end, so callers may look one byte ahead without a bounds check.
  bool at(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static int hex(char c) {
    if (digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Passes the line break at pos_: LF, CR, or CR LF as one.
  void passBreak() {
    // Steps onto the LF of a CR LF pair first, so that the pair adds one line and the next line
    // starts after both bytes.
    if (at(pos_, '\r') && at(pos_ + 1, '\n')) ++pos_;
    ++pos_;
    ++line_;
    lineStart_ = pos_;
  }
  bool atBreak() const { return at(pos_, '\n') || at(pos_, '\r'); }

  void skipSpaceAndComments() {
    // Blanks, breaks and comments may follow each other in any order, so the loop runs until none
    // of them matches. A lone slash is left for next, which makes it an invalid token.
    for (;;) {
      if (at(pos_, ' ') || at(pos_, '\t')) {
        ++pos_;
      } else if (atBreak()) {
        passBreak();
      } else if (at(pos_, '/') && at(pos_ + 1, '/')) {
        pos_ += 2;
        while (pos_ < s_.size() && !atBreak()) ++pos_;
        if (pos_ < s_.size()) passBreak();
      } else if (at(pos_, '/') && at(pos_ + 1, '*')) {
        pos_ += 2;
        while (pos_ < s_.size() && !(at(pos_, '*') && at(pos_ + 1, '/'))) {
          // Breaks inside a comment must still be counted, or later errors would name the wrong
          // line.
          if (atBreak())
            passBreak();
          else
            ++pos_;
        }
        // A comment without an end runs to the end of the text, and next then reports Token::End.
        if (pos_ < s_.size()) pos_ += 2;
      } else {
        return;
      }
    }
  }

  // Surrogates are not refused here: a low one without a high one before it is written as three
  // bytes. As an example of two bytes, 0xE9 becomes C3 A9.
  void appendUtf8(std::string& out, unsigned u) {
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }

  // Four hex digits at p; false (with p at the first byte that is none)
  // when there are fewer.
  bool unitAt(std::size_t& p, unsigned& unit) {
    unit = 0;
    for (int k = 0; k < 4; ++k, ++p) {
      if (p >= s_.size() || hex(s_[p]) < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(hex(s_[p]));
    }
    return true;
  }

  // pos_ is after the opening quote.
  void readString() {
    // Gathers the decoded bytes in text_, where the next string or number token will overwrite
    // them.
    text_.clear();
    for (;;) {
      if (pos_ >= s_.size()) {
        token_ = Token::Invalid;  // unterminated
        return;
      }
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        token_ = Token::String;
        return;
      }
      if (c == '\r' || c == '\n') {
        // Only the current byte is kept while passBreak may pass two, so a CR LF pair inside a
        // string leaves just its CR in the value.
        text_ += c;
        passBreak();
        continue;
      }
      // A backslash that is the last byte of the text counts as an ordinary byte; the next round
      // then finds the string unterminated.
      if (c != '\\' || pos_ + 1 >= s_.size()) {
        text_ += c;
        ++pos_;
        continue;
      }
      char e = s_[pos_ + 1];
      // controls and bytes are parallel: the position of the letter in one picks the byte in the
      // other.
      const std::string_view simple = "\"\\/'", controls = "bfnrtv", bytes = "\b\f\n\r\t\v";
      if (simple.find(e) != std::string_view::npos) {
        text_ += e;
        pos_ += 2;
      } else if (controls.find(e) != std::string_view::npos) {
        text_ += bytes[controls.find(e)];
        pos_ += 2;
      } else if (e == 'u') {
        std::size_t p = pos_ + 2;
        unsigned first;
        if (!unitAt(p, first)) return endString(p);
        if (first >= 0xD800 && first <= 0xDBFF) {
          // A high surrogate needs a second unit escape directly after it. Nothing is appended for
          // the pair until both halves have been checked.
          if (!(at(p, '\\') && at(p + 1, 'u'))) return endString(p);
          std::size_t q = p + 2;
          unsigned second;
          if (!unitAt(q, second)) return endString(q);
          if (second < 0xDC00 || second > 0xDFFF) return endString(q);
          // Each half gives ten bits: D83D and DE00 make 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
          appendUtf8(text_, 0x10000 + (first - 0xD800) * 0x400 + (second - 0xDC00));
          pos_ = q;
        } else {
          appendUtf8(text_, first);
          pos_ = p;
        }
      } else {
        // An unknown escape keeps its backslash. Only that byte is passed, so the one after it
        // goes through the loop as usual, and a line break there is still counted.
        text_ += '\\';
        ++pos_;
      }
    }
  }
  // A bad unit escape: the string ends here, reading goes on at p.
  void endString(std::size_t p) {
    pos_ = p;
    token_ = Token::String;
  }

  // Takes whatever has the outline of a number without asking for digits; numberValue decides
  // later whether it converts. "1.2.3" splits into the tokens 1.2 and .3.
  void readNumber() {
    text_.clear();
    auto digits = [this] {
      while (pos_ < s_.size() && digit(s_[pos_])) text_ += s_[pos_++];
    };
    if (at(pos_, '-')) text_ += s_[pos_++];
    if (at(pos_, '.')) {
      // The missing zero is written into the token text, so ".5" becomes "0.5" and "-.5" becomes
      // "-0.5", also where the text is kept raw.
      text_ += "0.";
      ++pos_;
    } else {
      digits();
      if (at(pos_, '.')) text_ += s_[pos_++];
    }
    digits();
    if (at(pos_, 'e') || at(pos_, 'E')) {
      // The exponent letter and sign are kept even when no digit follows, which leaves a text such
      // as "1e" for numberValue to turn down.
      text_ += s_[pos_++];
      if (at(pos_, '+') || at(pos_, '-')) text_ += s_[pos_++];
      digits();
    }
    token_ = Token::Number;
  }

  // Sets token_, with punct_ for punctuation and text_ for strings and numbers. Callers must take
  // what they need from these before calling it again.
  void next() {
    skipSpaceAndComments();
    if (pos_ >= s_.size()) {
      token_ = Token::End;
      return;
    }
    char c = s_[pos_];
    if (std::string_view("{}[]:,").find(c) != std::string_view::npos) {
      punct_ = c;
      ++pos_;
      token_ = Token::Punct;
    } else if (c == '"') {
      ++pos_;
      readString();
    } else if (c == '-' || c == '.' || digit(c)) {
      readNumber();
    } else if (letter(c) || c == '_') {
      // The whole name is read before it is compared, so "nullx" is one invalid token and not null
      // with a rest.
      std::size_t from = pos_;
      while (pos_ < s_.size() && (letter(s_[pos_]) || digit(s_[pos_]) || s_[pos_] == '_')) ++pos_;
      std::string_view name = s_.substr(from, pos_ - from);
      token_ = name == "true"    ? Token::True
               : name == "false" ? Token::False
               : name == "null"  ? Token::Null
                                 : Token::Invalid;
    } else {
      // The bad byte is passed, so the error column lies after it.
      ++pos_;
      token_ = Token::Invalid;
    }
  }

  bool isPunct(char c) const { return token_ == Token::Punct && punct_ == c; }

  // Tries an integer or a float according to the token text and falls back to a raw number.
  void numberValue(Value& v) {
    const std::string& t = text_;
    bool isFloat = t.find_first_of(".eE") != std::string::npos;
    if (!isFloat) {
      std::size_t i = t[0] == '-' ? 1 : 0;
      bool negative = i == 1;
      // A lone minus sign has no digits and does not convert.
      bool converts = i < t.size();
      unsigned long long magnitude = 0;
      // The negative range reaches one further than the positive one.
      const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
      for (; converts && i < t.size(); ++i) {
        unsigned d = static_cast<unsigned>(t[i] - '0');
        // Tests before multiplying whether the next digit would exceed the limit. For
        // 9223372036854775808 the last step compares 922337203685477580 with (limit - 8) / 10 =
        // 922337203685477579, so the number stays raw; with a last digit of 7 both sides are equal
        // and it converts.
        if (magnitude > (limit - d) / 10) converts = false;
        magnitude = magnitude * 10 + d;
      }
      if (converts) {
        v.kind = Kind::Int;
        // Negating in unsigned arithmetic also works for the smallest integer, whose magnitude has
        // no positive signed counterpart.
        v.integer = negative ? static_cast<std::int64_t>(0 - magnitude)
                             : static_cast<std::int64_t>(magnitude);
        return;
      }
    } else {
      std::size_t e = t.find_first_of("eE");
      std::string mantissa = t.substr(0, e);
      // A float needs a digit in its mantissa and, if it has an exponent, a digit there too.
      bool converts = mantissa.find_first_of("0123456789") != std::string::npos;
      if (e != std::string::npos && t.find_first_of("0123456789", e + 1) == std::string::npos)
        converts = false;
      if (converts) {
        v.kind = Kind::Float;
        // A number beyond the finite range, such as 1e999, becomes infinity and is still a Float.
        v.number = std::strtod(t.c_str(), nullptr);
        return;
      }
    }
    // Integers out of range and incomplete numbers end here, as a string whose unquoted flag makes
    // compact write the text bare.
    v.kind = Kind::String;
    v.unquoted = true;
    v.text = t;
  }

  bool value(std::size_t depth, Value& v) {
    switch (token_) {
      case Token::String:
        v.kind = Kind::String;
        v.text = text_;
        next();
        return true;
      case Token::Number:
        numberValue(v);
        next();
        return true;
      case Token::True:
      case Token::False:
        v.kind = Kind::Bool;
        v.boolean = token_ == Token::True;
        next();
        return true;
      case Token::Null:
        v.kind = Kind::Null;
        next();
        return true;
      default: break;
    }
    if (isPunct('[')) return array(depth, v);
    if (isPunct('{')) return object(depth, v);
    what_ = "{";
    return false;
  }

  bool array(std::size_t depth, Value& v) {
    v.kind = Kind::Array;
    // The outermost container has depth 0, so 1001 nested levels pass and the next one fails.
    // Testing before next puts the error right after the opening bracket.
    if (depth > 1000) {
      what_ = "]";
      return false;
    }
    next();
    // The closing bracket is tested again after a comma, so "[1,]" is an array of one element,
    // while "[,]" fails in value.
    while (!isPunct(']')) {
      v.elements.emplace_back();
      // The reference to the last element stays valid during the recursion, since deeper calls
      // grow only that element's own vectors.
      if (!value(depth + 1, v.elements.back())) return false;
      if (isPunct(',')) {
        next();
      } else if (!isPunct(']')) {
        what_ = "]";
        return false;
      }
    }
    next();
    return true;
  }

  bool object(std::size_t depth, Value& v) {
    v.kind = Kind::Object;
    if (depth > 1000) {
      what_ = "}";
      return false;
    }
    next();
    while (!isPunct('}')) {
      if (token_ != Token::String) {
        what_ = "string literal as key";
        return false;
      }
      // Copied now, because the following tokens overwrite text_.
      std::string key = text_;
      next();
      if (!isPunct(':')) {
        what_ = ":";
        return false;
      }
      next();
      Value member;
      if (!value(depth + 1, member)) return false;
      std::size_t i = 0;
      while (i < v.keys.size() && v.keys[i] != key) ++i;
      // A repeated key replaces the value but keeps its first place: {"a":1,"b":2,"a":3} gives a
      // as 3, then b as 2.
      if (i < v.keys.size()) {
        v.values[i] = std::move(member);
      } else {
        v.keys.push_back(std::move(key));
        v.values.push_back(std::move(member));
      }
      if (isPunct(',')) {
        next();
      } else if (!isPunct('}')) {
        what_ = "}";
        return false;
      }
    }
    next();
    return true;
  }

  std::string_view s_;
  // pos_ is the next unread byte; lineStart_ is the offset at which the current line begins.
  std::size_t pos_ = 0, line_ = 1, lineStart_ = 0;
  Token token_ = Token::End;
  char punct_ = 0;
  std::string text_;
  // Set before each return of false from value, array or object, since fail prints it.
  const char* what_ = "";
};

inline void quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    char buf[8];
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\v': out += "\\u000b"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

inline void compact(std::string& out, const Value& v) {
  char buf[64];
  switch (v.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Kind::Int: out += std::to_string(v.integer); break;
    case Kind::Float: {
      std::snprintf(buf, sizeof buf, "%.16g", v.number);
      std::string t = buf;
      for (char& c : t)
        if (c == ',') c = '.';
      bool plain = true;
      for (char c : t)
        if (c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) plain = false;
      if (plain) t += ".0";
      out += t;
      break;
    }
    case Kind::String:
      if (v.unquoted)
        out += v.text;
      else
        quoted(out, v.text);
      break;
    case Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.elements.size(); ++i) {
        if (i) out += ',';
        compact(out, v.elements[i]);
      }
      out += ']';
      break;
    case Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < v.keys.size(); ++i) {
        if (i) out += ',';
        quoted(out, v.keys[i]);
        out += ':';
        compact(out, v.values[i]);
      }
      out += '}';
      break;
  }
}

inline std::string compact(const Value& v) {
  std::string out;
  compact(out, v);
  return out;
}

// The structure dump: path lines and member listings of member objects,
// summaries and element lines of arrays.
inline void dumpValue(std::string& out, const Value& v, const std::string& prefix);

// key is empty for an array that is not an object's member, so its path just gains a dash: "H"
// becomes "H-".
inline void dumpArray(std::string& out, const Value& v, const std::string& prefix,
                      const std::string& key) {
  out += "Key: " + key + "\n";
  out += "Array Elements: @[";
  for (std::size_t i = 0; i < v.elements.size(); ++i) {
    // The elements of this list are parted by a comma and a space, but arrays nested within them
    // come from compact and have the comma alone.
    if (i) out += ", ";
    compact(out, v.elements[i]);
  }
  out += "]\n";
  out += "Array Length" + std::to_string(v.elements.size()) + "\n";
  out += "WWWWWWWWWWWWWWW\n";
  const std::string child = prefix + "-" + key;
  for (const Value& e : v.elements) {
    out += "node , b: " + compact(e) + "array_node_len: " + std::to_string(e.length()) +
           " ,subkind: " + kindName(e.kind) + "mainkind: JArray\n";
    // Adds nothing for scalars and empty containers, whose summary line above is all they get.
    dumpValue(out, e, child);
  }
}

// Writes the header and listing even for an empty object, since the length test comes only in
// dumpValue. Under the prefix "H", {"a":{"b":1}} gives the path line "|H-a" and the member line "b
// [JInt] ".
inline void dumpObject(std::string& out, const Value& v, const std::string& prefix,
                       const std::string& key) {
  const std::string child = prefix + "-" + key;
  out += "|" + child + "\n";
  out += "childs: \n";
  for (std::size_t i = 0; i < v.keys.size(); ++i)
    out += v.keys[i] + " [" + kindName(v.values[i].kind) + "] \n";
  dumpValue(out, v, child);
}

// Writes no header for an object passed to it directly and goes only into members that are
// containers, so scalar members of the root do not appear in the dump.
inline void dumpValue(std::string& out, const Value& v, const std::string& prefix) {
  if (v.length() == 0) return;
  if (v.kind == Kind::Array) return dumpArray(out, v, prefix, "");
  for (std::size_t i = 0; i < v.keys.size(); ++i) {
    if (v.values[i].kind == Kind::Object)
      dumpObject(out, v.values[i], prefix, v.keys[i]);
    else if (v.values[i].kind == Kind::Array)
      dumpArray(out, v.values[i], prefix, v.keys[i]);
  }
}

}  // namespace reference
