// The JSON reader: one pass over a copy of the text, building the document
// as it goes. The byte after each token decides the next step; a token that
// is wrong there is read in full first, so that an error is reported at the
// position right after it.
//
// The copy ends in a 0 byte and holds no other (the text is cut at its first
// 0 byte), so every look at the next byte is safe and the end of the input is
// simply the byte 0. Strings are decoded in place: a decoded string is never
// longer than its text, so the decoded bytes stay behind the reading position.
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "chars/chars.hpp"
#include "main/failure.hpp"
#include "main/json/document.hpp"
#include "main/json/json.hpp"
#include "main/limits.hpp"

namespace json {
namespace {

using detail::Document;
using detail::Member;
using detail::Node;

// The name that error messages give the text.
constexpr const char* kTextName = "input";

// What a name token is.
enum class NameToken : std::uint8_t { True, False, Null, Invalid };

// What the first byte of a token starts.
enum class Start : std::uint8_t { Other, End, Space, Slash, Punctuation, Quote, Number, Name };

struct ByteClasses {
  Start start[256] = {};
  bool namePart[256] = {};
  bool stringPlain[256] = {};  // stored as it is, no line break
  std::uint8_t hex[256] = {};  // value of a hex digit, 0xFF for any other byte
};

// A list of single bytes, written as character literals.
using Bytes = std::initializer_list<unsigned char>;

constexpr ByteClasses makeClasses() {
  ByteClasses c;
  for (int i = 0; i < 256; ++i) {
    c.start[i] = Start::Other;
    c.stringPlain[i] = true;
    const int digit = chars::hexDigitValue(static_cast<char>(i));
    c.hex[i] = digit < 0 ? 0xFF : static_cast<std::uint8_t>(digit);
  }
  c.start[0] = Start::End;
  for (unsigned char s : Bytes{' ', '\t', '\n', '\r'}) c.start[s] = Start::Space;
  c.start[static_cast<unsigned char>('/')] = Start::Slash;
  for (unsigned char m : Bytes{'{', '}', '[', ']', ':', ','}) c.start[m] = Start::Punctuation;
  c.start[static_cast<unsigned char>('"')] = Start::Quote;
  c.start[static_cast<unsigned char>('-')] = Start::Number;
  c.start[static_cast<unsigned char>('.')] = Start::Number;
  for (int d = '0'; d <= '9'; ++d) {
    c.start[d] = Start::Number;
    c.namePart[d] = true;
  }
  for (int l = 0; l < 26; ++l) {
    c.start['a' + l] = c.start['A' + l] = Start::Name;
    c.namePart['a' + l] = c.namePart['A' + l] = true;
  }
  c.start[static_cast<unsigned char>('_')] = Start::Name;
  c.namePart[static_cast<unsigned char>('_')] = true;
  for (unsigned char s : Bytes{'"', '\\', '\n', '\r', '\0'}) c.stringPlain[s] = false;
  return c;
}

constexpr ByteClasses classes = makeClasses();

inline unsigned char byteAt(const char* p) { return static_cast<unsigned char>(*p); }
inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10u; }

inline Node makeNode(JsonKind kind, std::uint64_t flags = 0, std::size_t size = 0) {
  Node n;
  n.integer = 0;
  n.meta = static_cast<std::uint64_t>(kind) | flags |
           (static_cast<std::uint64_t>(size) << Node::kSizeShift);
  return n;
}

// Reads up to four hex digits at p into unit and moves p past them; true
// when there were four.
inline bool readHex4(const char*& p, std::uint32_t& unit) {
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint8_t v = classes.hex[byteAt(p)];
    if (v == 0xFF) return false;
    unit = unit << 4 | v;
    ++p;
  }
  return true;
}

class Reader {
 public:
  Reader(Document& doc, char* start) : doc_(doc), p_(start), lineStart_(start) {
    elements_.reserve(256);
    members_.reserve(256);
  }

  Node readDocument() {
    Node root = readValue(0);
    skipSpace();
    if (*p_ != 0) failAtToken("EOF");
    return root;
  }

 private:
  Document& doc_;
  char* p_;                // the reading position: the byte after the last token
  const char* lineStart_;  // first byte of the current line
  std::size_t line_ = 1;
  const char* string_ = nullptr;  // the last string read: its decoded bytes
  std::size_t stringSize_ = 0;

  // Values waiting for their container to close: one stack for elements,
  // one for members, shared by all open containers.
  std::vector<Node> elements_;
  std::vector<Member> members_;

  [[noreturn]] __attribute__((noinline, cold)) void raiseParseError(const char* what) {
    ROUTINE("raiseParseError");
    report::raise(report::Kind::JsonParsingError,
                  std::string(kTextName) + "(" + std::to_string(line_) + ", " +
                      std::to_string(p_ - lineStart_) + ") Error: " + what + " expected");
  }

  // The token at the reading position is wrong: the error is reported
  // right after it.
  [[noreturn]] __attribute__((noinline, cold)) void failAtToken(const char* what) {
    skipToken();
    raiseParseError(what);
  }

  void newLine(const char* start) {
    ++line_;
    lineStart_ = start;
  }

  // --- white space and comments ---

  void skipSpace() {
    unsigned char c = byteAt(p_);
    if (c > ' ' && c != '/') return;
    skipSpaceAndComments();
  }

  void skipSpaceAndComments() {
    for (;;) {
      switch (*p_) {
        case ' ':
        case '\t': ++p_; break;
        case '\n':
          ++p_;
          newLine(p_);
          break;
        case '\r':
          p_ += p_[1] == '\n' ? 2 : 1;
          newLine(p_);
          break;
        case '/':
          if (p_[1] == '/') {
            p_ += 2;
            skipLineComment();
          } else if (p_[1] == '*') {
            p_ += 2;
            skipBlockComment();
          } else {
            return;
          }
          break;
        default: return;
      }
    }
  }

  // Up to and including the next line break, or to the end of the input.
  void skipLineComment() {
    for (;;) {
      char c = *p_;
      if (c == 0) return;
      ++p_;
      if (c == '\n') {
        newLine(p_);
        return;
      }
      if (c == '\r') {
        if (*p_ == '\n') ++p_;
        newLine(p_);
        return;
      }
    }
  }

  // Up to and including "*/"; an unclosed comment runs to the end.
  void skipBlockComment() {
    for (;;) {
      char c = *p_;
      if (c == 0) return;
      if (c == '*' && p_[1] == '/') {
        p_ += 2;
        return;
      }
      ++p_;
      if (c == '\n') {
        newLine(p_);
      } else if (c == '\r') {
        if (*p_ == '\n') ++p_;
        newLine(p_);
      }
    }
  }

  // --- tokens ---

  // Reads the token at the reading position (after white space) and drops
  // it; the end of the input is a token that does not move.
  void skipToken() {
    skipSpace();
    unsigned char c = byteAt(p_);
    switch (classes.start[c]) {
      case Start::End: return;
      case Start::Quote: readString(); return;
      case Start::Number: readNumber(); return;
      case Start::Name: readName(); return;
      case Start::Punctuation:  // one byte
      case Start::Space:        // not after skipSpace
      case Start::Slash:        // a "/" that starts no comment
      case Start::Other:        // an invalid token of one byte
        ++p_;
        return;
    }
  }

  // The longest run of letters, digits and "_".
  NameToken readName() {
    const char* begin = p_;
    ++p_;
    while (classes.namePart[byteAt(p_)]) ++p_;
    std::size_t n = static_cast<std::size_t>(p_ - begin);
    if (n == 4 && std::memcmp(begin, "true", 4) == 0) return NameToken::True;
    if (n == 5 && std::memcmp(begin, "false", 5) == 0) return NameToken::False;
    if (n == 4 && std::memcmp(begin, "null", 4) == 0) return NameToken::Null;
    return NameToken::Invalid;
  }

  void stringToken(const char* begin, const char* end) {
    string_ = begin;
    stringSize_ = static_cast<std::size_t>(end - begin);
  }

  // p_ is at the opening double quote. False for an unterminated string,
  // which leaves the reading position at the end of the input.
  bool readString() {
    char* r = p_ + 1;
    char* const begin = r;
    while (classes.stringPlain[byteAt(r)]) ++r;
    if (*r == '"') {
      stringToken(begin, r);
      p_ = r + 1;
      return true;
    }
    return readStringSlow(begin, r);
  }

  // The string from begin, with its first escape, line break or end at r.
  bool readStringSlow(char* begin, char* r) {
    char* w = r;
    for (;;) {
      while (classes.stringPlain[byteAt(r)]) *w++ = *r++;
      switch (*r) {
        case '"':
          stringToken(begin, w);
          p_ = r + 1;
          return true;
        case 0: p_ = r; return false;
        case '\n':
          *w++ = *r++;
          newLine(r);
          break;
        case '\r':  // a CR LF pair is kept as one CR
          *w++ = *r++;
          if (*r == '\n') ++r;
          newLine(r);
          break;
        default: {  // backslash
          const char* e = r + 1;
          switch (*e) {
            case '"':
            case '\\':
            case '/':
            case '\'':
              *w++ = *e;
              r += 2;
              break;
            case 'b':
              *w++ = '\b';
              r += 2;
              break;
            case 'f':
              *w++ = '\f';
              r += 2;
              break;
            case 'n':
              *w++ = '\n';
              r += 2;
              break;
            case 'r':
              *w++ = '\r';
              r += 2;
              break;
            case 't':
              *w++ = '\t';
              r += 2;
              break;
            case 'v':
              *w++ = '\v';
              r += 2;
              break;
            case 'u': {
              const char* q = e + 1;
              if (!readUnitEscape(q, w)) {
                // A bad unit escape ends the string; reading goes on at the
                // first byte that the escape did not use.
                stringToken(begin, w);
                p_ = const_cast<char*>(q);
                return true;
              }
              r = const_cast<char*>(q);
              break;
            }
            default:  // the backslash alone; the next byte is read as it is
              *w++ = '\\';
              ++r;
              break;
          }
        }
      }
    }
  }

  // q is after "\u". Stores the unit (or surrogate pair) at w and moves q
  // past the escape; false for a bad escape, with q at the first byte that
  // it did not use.
  static bool readUnitEscape(const char*& q, char*& w) {
    std::uint32_t unit;
    if (!readHex4(q, unit)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (q[0] != '\\' || q[1] != 'u') return false;
      q += 2;
      std::uint32_t low;
      if (!readHex4(q, low) || low < 0xDC00 || low > 0xDFFF) return false;
      w += chars::encodeUtf8(w, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      return true;
    }
    w += chars::encodeUtf8(w, unit);
    return true;
  }

  // An optional "-"; a "." (taken as "0.") or digits and an optional ".";
  // digits; optionally "e" or "E", an optional sign and digits. Every run
  // may be empty.
  Node readNumber() {
    char* const begin = p_;
    const char* q = p_;
    bool negative = *q == '-';
    if (negative) ++q;
    bool dotFirst = *q == '.';
    bool isFloat = dotFirst;
    std::uint64_t mantissa = 0;  // the digits, while there are at most 19
    const char* intBegin = q;
    if (dotFirst) {
      ++q;
    } else {
      while (isDigit(*q)) mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
    }
    std::size_t intDigits = dotFirst ? 0 : static_cast<std::size_t>(q - intBegin);
    if (!dotFirst && *q == '.') {
      isFloat = true;
      ++q;
    }
    const char* fracBegin = q;
    while (isDigit(*q)) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
      ++q;
    }
    std::size_t fracDigits = static_cast<std::size_t>(q - fracBegin);
    bool hasExponent = false;
    bool expNegative = false;
    std::size_t expDigits = 0;
    std::uint32_t exponent = 0;
    if (*q == 'e' || *q == 'E') {
      isFloat = hasExponent = true;
      ++q;
      if (*q == '+' || *q == '-') {
        expNegative = *q == '-';
        ++q;
      }
      const char* expBegin = q;
      while (isDigit(*q)) {
        if (exponent < 100000000) exponent = exponent * 10 + static_cast<unsigned>(*q - '0');
        ++q;
      }
      expDigits = static_cast<std::size_t>(q - expBegin);
    }
    p_ = const_cast<char*>(q);

    if (!isFloat) {
      if (intDigits > 0 && intDigits <= 18) {
        Node n = makeNode(JsonKind::JInt);
        n.integer = negative ? -static_cast<std::int64_t>(mantissa)
                             : static_cast<std::int64_t>(mantissa);
        return n;
      }
      std::int64_t big;
      if (intDigits > 0 && std::from_chars(begin, q, big).ec == std::errc()) {
        Node n = makeNode(JsonKind::JInt);
        n.integer = big;
        return n;
      }
    } else if ((dotFirst || intDigits + fracDigits > 0) && (!hasExponent || expDigits > 0)) {
      Node n = makeNode(JsonKind::JFloat);
      std::int64_t scale = (expNegative ? -static_cast<std::int64_t>(exponent) : exponent) -
                           static_cast<std::int64_t>(fracDigits);
      if (intDigits + fracDigits <= 15 && scale >= -22 && scale <= 22) {
        // Both factors are exact, so one rounding gives the nearest double.
        double d = static_cast<double>(mantissa);
        d = scale < 0 ? d / kPowersOfTen[-scale] : d * kPowersOfTen[scale];
        n.number = negative ? -d : d;
        return n;
      }
      if (dotFirst && fracDigits == 0) {  // "." alone before the exponent: "0."
        n.number = negative ? -0.0 : 0.0;
        return n;
      }
      double d;
      auto r = std::from_chars(begin, q, d, std::chars_format::general);
      if (r.ec == std::errc::result_out_of_range)
        d = outOfRange(negative, intBegin, intDigits, fracBegin, fracDigits,
                       expNegative ? -static_cast<std::int64_t>(exponent) : exponent);
      n.number = d;
      return n;
    }
    return rawNumber(begin, q, dotFirst, negative);
  }

  static constexpr double kPowersOfTen[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

  // The value of a float whose magnitude is beyond the double range: an
  // infinity when it is large, zero when it is small, with its sign.
  static double outOfRange(bool negative, const char* intBegin, std::size_t intDigits,
                           const char* fracBegin, std::size_t fracDigits, std::int64_t exponent) {
    // The decimal exponent of the first non-zero digit.
    std::int64_t lead;
    std::size_t i = 0;
    while (i < intDigits && intBegin[i] == '0') ++i;
    if (i < intDigits) {
      lead = static_cast<std::int64_t>(intDigits - i - 1);
    } else {
      std::size_t j = 0;
      while (j < fracDigits && fracBegin[j] == '0') ++j;
      lead = -static_cast<std::int64_t>(j + 1);
    }
    double magnitude = lead + exponent > 0 ? __builtin_inf() : 0.0;
    return negative ? -magnitude : magnitude;
  }

  // A number whose text does not convert keeps its text, with the "0" that
  // a leading "." stands for.
  Node rawNumber(const char* begin, const char* end, bool dotFirst, bool negative) {
    std::size_t size = static_cast<std::size_t>(end - begin);
    const char* bytes = begin;
    if (dotFirst) {
      char* copy = static_cast<char*>(doc_.allocate(size + 1));
      std::size_t sign = negative ? 1 : 0;
      std::memcpy(copy, begin, sign);
      copy[sign] = '0';
      std::memcpy(copy + sign + 1, begin + sign, size - sign);
      bytes = copy;
      ++size;
    }
    Node n = makeNode(JsonKind::JString, Node::kUnquoted, size);
    n.bytes = bytes;
    return n;
  }

  // --- values ---

  Node readValue(std::size_t depth) {
    skipSpace();
    unsigned char c = byteAt(p_);
    switch (classes.start[c]) {
      case Start::Quote: {
        if (!readString()) raiseParseError("{");
        Node n = makeNode(JsonKind::JString, 0, stringSize_);
        n.bytes = string_;
        return n;
      }
      case Start::Number: return readNumber();
      case Start::Name:
        switch (readName()) {
          case NameToken::True: return makeNode(JsonKind::JBool, Node::kTrue);
          case NameToken::False: return makeNode(JsonKind::JBool);
          case NameToken::Null: return makeNode(JsonKind::JNull);
          default: raiseParseError("{");
        }
      case Start::Punctuation:
        if (c == '[') return readArray(depth);
        if (c == '{') return readObject(depth);
        break;
      default: break;
    }
    failAtToken("{");
  }

  // p_ is at "[".
  Node readArray(std::size_t depth) {
    ++p_;
    if (depth >= kMaxDepth) raiseParseError("]");
    report::Nesting nesting;
    std::size_t base = elements_.size();
    skipSpace();
    if (*p_ != ']') {
      for (;;) {
        Node element = readValue(depth + 1);
        elements_.push_back(element);
        skipSpace();
        if (*p_ == ',') {
          ++p_;
          skipSpace();
          if (*p_ == ']') break;  // trailing comma
        } else if (*p_ == ']') {
          break;
        } else {
          failAtToken("]");
        }
      }
    }
    ++p_;
    std::size_t count = elements_.size() - base;
    Node array = makeNode(JsonKind::JArray, 0, count);
    array.elements = nullptr;
    if (count > 0) {
      auto* stored = static_cast<Node*>(doc_.allocate(count * sizeof(Node)));
      std::memcpy(static_cast<void*>(stored), elements_.data() + base, count * sizeof(Node));
      array.elements = stored;
      elements_.resize(base);
    }
    return array;
  }

  // p_ is at "{".
  Node readObject(std::size_t depth) {
    ++p_;
    if (depth >= kMaxDepth) raiseParseError("}");
    report::Nesting nesting;
    std::size_t base = members_.size();
    skipSpace();
    if (*p_ != '}') {
      for (;;) {
        if (*p_ != '"' || !readString()) failAtToken("string literal as key");
        const char* key = string_;
        std::size_t keySize = stringSize_;
        skipSpace();
        if (*p_ != ':') failAtToken(":");
        ++p_;
        Node value = readValue(depth + 1);
        members_.push_back(Member{key, keySize, value});
        skipSpace();
        if (*p_ == ',') {
          ++p_;
          skipSpace();
          if (*p_ == '}') break;  // trailing comma
        } else if (*p_ == '}') {
          break;
        } else {
          failAtToken("}");
        }
      }
    }
    ++p_;
    Node object = makeNode(JsonKind::JObject);
    object.members = nullptr;
    if (members_.size() > base) {
      std::size_t count = storeMembers(object, base);
      object.meta |= static_cast<std::uint64_t>(count) << Node::kSizeShift;
      members_.resize(base);
    }
    return object;
  }

  // Moves the members above base into the arena, one per key: a repeated
  // key keeps its first place and takes its last value. Returns the count.
  std::size_t storeMembers(Node& object, std::size_t base) {
    Member* pending = members_.data() + base;
    std::size_t count = members_.size() - base;
    if (!detail::hasIndex(count)) {
      std::size_t unique = 0;
      for (std::size_t i = 0; i < count; ++i) {
        std::size_t j = 0;
        while (j < unique && !detail::sameKey(pending[j], pending[i].key, pending[i].keySize)) ++j;
        if (j < unique)
          pending[j].value = pending[i].value;
        else
          pending[unique++] = pending[i];
      }
      object.members = storeLinear(pending, unique);
      return unique;
    }
    std::size_t slots = detail::indexSlots(count);
    auto* stored = static_cast<Member*>(
        doc_.allocate(count * sizeof(Member) + slots * sizeof(std::uint32_t)));
    std::uint32_t* index = detail::indexOf(stored, count);
    std::memset(index, 0, slots * sizeof(std::uint32_t));
    std::size_t unique = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const Member& m = pending[i];
      std::size_t slot = detail::hashKey(m.key, m.keySize) & (slots - 1);
      for (;; slot = (slot + 1) & (slots - 1)) {
        std::uint32_t at = index[slot];
        if (at == 0) {
          stored[unique] = m;
          index[slot] = static_cast<std::uint32_t>(++unique);
          break;
        }
        if (detail::sameKey(stored[at - 1], m.key, m.keySize)) {
          stored[at - 1].value = m.value;
          break;
        }
      }
    }
    object.members = stored;
    if (unique < count) {
      // Repeated keys: the index must follow the shorter member array.
      if (!detail::hasIndex(unique)) {
        object.members = storeLinear(stored, unique);
      } else {
        object.members = storeIndexed(stored, unique);
      }
    }
    return unique;
  }

  const Member* storeLinear(const Member* members, std::size_t count) {
    auto* stored = static_cast<Member*>(doc_.allocate(count * sizeof(Member)));
    std::memcpy(static_cast<void*>(stored), members, count * sizeof(Member));
    return stored;
  }

  // A copy of members, all keys distinct, with a fresh index.
  const Member* storeIndexed(const Member* members, std::size_t count) {
    std::size_t slots = detail::indexSlots(count);
    auto* stored = static_cast<Member*>(
        doc_.allocate(count * sizeof(Member) + slots * sizeof(std::uint32_t)));
    std::memcpy(static_cast<void*>(stored), members, count * sizeof(Member));
    std::uint32_t* index = detail::indexOf(stored, count);
    std::memset(index, 0, slots * sizeof(std::uint32_t));
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t slot = detail::hashKey(stored[i].key, stored[i].keySize) & (slots - 1);
      while (index[slot] != 0) slot = (slot + 1) & (slots - 1);
      index[slot] = static_cast<std::uint32_t>(i + 1);
    }
    return stored;
  }
};

}  // namespace

namespace {

// The bytes before the first 0 byte: the part of a text that is read.
std::size_t readSize(const char* text, std::size_t size) {
  if (size > 0)
    if (const void* zero = std::memchr(text, 0, size))
      size = static_cast<std::size_t>(static_cast<const char*>(zero) - text);
  return size;
}

// The document goes with the last handle; until the parse succeeds the
// guard holds the only reference.
struct Guard {
  Document* doc;
  ~Guard() { detail::release(doc); }
};

// Reads the document's text, size bytes followed by a 0 byte, into its root.
void readText(Document& doc, std::size_t size) {
  char* start = doc.text;
  if (size >= 3 && std::memcmp(start, "\xEF\xBB\xBF", 3) == 0) start += 3;
  doc.root = Reader(doc, start).readDocument();
}

}  // namespace

JsonValue parseJson(std::string_view text) {
  ROUTINE("parseJson");
  const std::size_t size = readSize(text.data(), text.size());
  Guard guard{new Document};
  Document& doc = *guard.doc;
  // One chunk for the copy of the text and, after it, the nodes: about
  // twice as many bytes of nodes as of text for typical documents.
  doc.text = doc.reserveFirst(size + 1, 2 * size);
  if (size > 0) std::memcpy(doc.text, text.data(), size);
  doc.text[size] = 0;
  readText(doc, size);
  return JsonValue(&doc, &doc.root);
}

JsonValue parseJsonTaking(std::string&& text) {
  ROUTINE("parseJson");
  Guard guard{new Document};
  Document& doc = *guard.doc;
  doc.taken = std::move(text);
  text.clear();
  // The string ends in a 0 byte of its own, and the text is cut at its
  // first 0 byte, so the reader finds the 0 byte it needs either way.
  doc.text = doc.taken.data();
  const std::size_t size = readSize(doc.text, doc.taken.size());
  doc.reserveNodes(2 * size);
  readText(doc, size);
  return JsonValue(&doc, &doc.root);
}

}  // namespace json
