/*
 * Splits page text into tokens one at a time, on demand. Each call of advance() overwrites the one
 * token object, so a caller must use the token before asking for the next. Between calls the state
 * is the read position, a flag for being inside a start tag with attributes, and two pending flags
 * for tokens that are owed: an error marker after a malformed piece, and the end tag implied by
 * "/>". Input is never rejected for bad markup: the reader sets malformed_, keeps what it has and
 * reads on, usually as content. Only numeric references that are out of range raise a failure.
 */
#include "main/page/tokenizer.hpp"

#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "chars/chars.hpp"
#include "main/failure.hpp"

namespace page {
namespace {

using Byte = unsigned char;

// Byte classes, one table for every decision the tokenizer makes by class.
enum : std::uint8_t {
  kBlank = 1,          // space, TAB, LF, CR
  kNameStart = 2,      // A-Z a-z _ : and 0x80-0xFF
  kName = 4,           // the name-start bytes, 0-9, "-" and "."
  kTextStop = 8,       // "<", "&", CR: where a text run stops or folds
  kUnquotedStop = 16,  // NUL TAB LF FF CR space " ' < = > `
  kQuotedStop = 32,    // blank, "&" and both quotes inside a quoted value
};

// Filled at compile time, so a class test costs one table load. All bytes from 0x80 up count as
// name bytes, which lets UTF-8 names pass without decoding.
constexpr struct ByteClasses {
  std::uint8_t of[256] = {};
  constexpr ByteClasses() {
    for (int c : {' ', '\t', '\n', '\r'}) of[c] |= kBlank | kQuotedStop;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] |= kNameStart | kName;
    for (int c = 'a'; c <= 'z'; ++c) of[c] |= kNameStart | kName;
    for (int c = 0x80; c <= 0xFF; ++c) of[c] |= kNameStart | kName;
    of[int{'_'}] |= kNameStart | kName;
    of[int{':'}] |= kNameStart | kName;
    for (int c = '0'; c <= '9'; ++c) of[c] |= kName;
    of[int{'-'}] |= kName;
    of[int{'.'}] |= kName;
    for (int c : {'<', '&', '\r'}) of[c] |= kTextStop;
    // "&" is missing here on purpose of the scan: readUnquotedValue tests it separately, because a
    // reference continues the value while these bytes end it.
    for (int c : {'\0', '\t', '\n', '\f', '\r', ' ', '"', '\'', '<', '=', '>', '`'})
      of[c] |= kUnquotedStop;
    for (int c : {'&', '"', '\''}) of[c] |= kQuotedStop;
  }
} kClasses;

inline bool is(Byte c, std::uint8_t cls) { return (kClasses.of[c] & cls) != 0; }

// The first "<", "&" or CR in [p, end), or end.
inline const Byte* findTextStop(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i cr = _mm_set1_epi8('\r');
  // Loads 16 bytes only while that many remain, so nothing past end is read; the byte loop below
  // handles the tail.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                     _mm_cmpeq_epi8(v, cr));
    const int mask = _mm_movemask_epi8(hit);
    // Bit i of the mask stands for byte i, so the lowest set bit is the first stop. A mask of 0x28
    // has bits 3 and 5 set and gives p + 3.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !is(*p, kTextStop)) ++p;
  return p;
}

// The first blank, "&" or quote in [p, end), or end.
inline const Byte* findQuotedStop(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  // These seven bytes must stay the same set as kQuotedStop, or the result would depend on whether
  // a byte falls in a full block or in the tail.
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i apostrophe = _mm_set1_epi8('\'');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, amp));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, apostrophe)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, cr));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !is(*p, kQuotedStop)) ++p;
  return p;
}

// Appends [p, stop) with each CR LF and each lone CR stored as one LF.
void appendFolded(std::string& out, const Byte* p, const Byte* stop) {
  // Copies whole stretches between CRs instead of single bytes. For "a", CR, LF, CR, "b" it
  // appends "a" and LF, skips the LF, appends an empty stretch and LF, then "b".
  while (p < stop) {
    const Byte* cr = static_cast<const Byte*>(
        std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
    if (cr == nullptr) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
      return;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(cr - p));
    out.push_back('\n');
    p = cr + 1;
    if (p < stop && *p == '\n') ++p;
  }
}

// The first occurrence of the three bytes of marker in [p, end), or null.
const Byte* findMarker(const Byte* p, const Byte* end, const char (&marker)[4]) {
  std::string_view rest(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  std::size_t at = rest.find(std::string_view(marker, 3));
  return at == std::string_view::npos ? nullptr : p + at;
}

inline bool startsWith(const Byte* p, const Byte* end, std::string_view s) {
  // The cast needs p <= end; a negative distance would turn into a huge size and pass the test.
  return static_cast<std::size_t>(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

struct XmlReference {
  std::string_view text;  // after the "&", with the ";"
  char result;
};

// One of the five XML references, written exactly so, at p (after "&").
const XmlReference* xmlReferenceAt(const Byte* p, const Byte* end) {
  // Static, because the caller gets a pointer into this table. The match is case-sensitive and
  // includes the ";", so "&LT;" and "&lt" without its semicolon are left to the name handling in
  // readReference.
  static constexpr XmlReference kXml[] = {
      {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}};
  // The loop reads *p before startsWith checks any length.
  if (p == end) return nullptr;
  for (const XmlReference& xml : kXml)
    if (*p == xml.text[0] && startsWith(p, end, xml.text)) return &xml;
  return nullptr;
}

inline std::string_view view(const Byte* p, const Byte* stop) {
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p)};
}

}  // namespace

// Keeps pointers into page and copies nothing, so the page text must stay alive and unchanged
// while tokens are read.
Tokenizer::Tokenizer(std::string_view page)
    : pos_(reinterpret_cast<const Byte*>(page.data())), end_(pos_ + page.size()) {
  // Nothing after the first NUL byte is part of the input.
  if (const void* nul = std::memchr(pos_, 0, page.size())) end_ = static_cast<const Byte*>(nul);
}

// Pays out owed tokens before reading on. "<br/>" gives StartTag, then on the next call EndTag
// with the name kept in openTag_. No reading step sets both malformed_ and endTagPending_, so the
// two flags never compete.
void Tokenizer::advance() {
  if (markerPending_) {
    markerPending_ = false;
    token_.kind = TokenKind::ErrorMarker;
    return;
  }
  if (endTagPending_) {
    endTagPending_ = false;
    token_.kind = TokenKind::EndTag;
    token_.name = openTag_;
    return;
  }
  // Readers only ever set this flag, so it is cleared before each read. The marker thus comes one
  // call after the malformed token, which is still delivered.
  malformed_ = false;
  if (inStartTag_)
    readInStartTag();
  else
    readContent();
  markerPending_ = malformed_;
}

// An empty result means no name starts at p; callers can add its size to their position either
// way.
std::string_view Tokenizer::nameAt(const Byte* p) const {
  if (p == end_ || !is(*p, kNameStart)) return {};
  const Byte* q = p + 1;
  while (q < end_ && is(*q, kName)) ++q;
  return view(p, q);
}

const Tokenizer::Byte* Tokenizer::skipBlanks(const Byte* p) const {
  while (p < end_ && is(*p, kBlank)) ++p;
  return p;
}

// ---- content -------------------------------------------------------------

void Tokenizer::readContent() {
  // The position stays at the end, so further calls keep returning EndOfInput.
  if (pos_ == end_) {
    token_.kind = TokenKind::EndOfInput;
    return;
  }
  switch (*pos_) {
    case '<': readMarkup(); break;
    case '&': readContentReference(); break;
    // Blanks form a token of their own only at the start of a read: " a b " gives Whitespace, then
    // the single Text "a b ".
    case ' ':
    case '\t':
    case '\n':
    case '\r': readWhitespace(); break;
    default: readText(); break;
  }
}

void Tokenizer::readText() {
  token_.kind = TokenKind::Text;
  const Byte* start = pos_;
  // The search may skip the first byte because readContent has already sent "<", "&" and CR
  // elsewhere. This also guarantees progress.
  const Byte* p = findTextStop(start + 1, end_);
  token_.text.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  // At a CR the run goes on in pieces, each line end stored as LF.
  while (p < end_ && *p == '\r') {
    token_.text.push_back('\n');
    ++p;
    if (p < end_ && *p == '\n') ++p;
    const Byte* stop = findTextStop(p, end_);
    token_.text.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
    p = stop;
  }
  pos_ = p;
}

void Tokenizer::readWhitespace() {
  token_.kind = TokenKind::Whitespace;
  const Byte* stop = skipBlanks(pos_);
  token_.text.clear();
  appendFolded(token_.text, pos_, stop);
  pos_ = stop;
}

void Tokenizer::readContentReference() {
  token_.text.clear();
  std::string_view name;
  // Either the replacement text lands in token_.text, or name is set and the lookup is left to the
  // consumer. References end a text run, so "a&amp;b" arrives as three Text tokens.
  pos_ = readReference(pos_, token_.text, &name);
  if (name.empty()) {
    token_.kind = TokenKind::Text;
  } else {
    token_.kind = TokenKind::Reference;
    token_.name = name;
  }
}

// ---- markup --------------------------------------------------------------

void Tokenizer::readMarkup() {
  const Byte* p = pos_ + 1;
  // Zero stands for the end of input; it cannot be a real byte, since the constructor cuts the
  // page at the first NUL.
  const Byte c = p < end_ ? *p : 0;
  if (c == '/') {
    readEndTag();
  } else if (c == '?') {
    readInstruction();
  } else if (c == '!') {
    // The lengths count the whole opening from "<". The closing marker is searched after it, so
    // "<!-->" does not close itself.
    if (startsWith(p + 1, end_, "--"))
      readDelimited(TokenKind::Comment, 4, "-->");  // <!--
    else if (startsWith(p + 1, end_, "[CDATA["))
      readDelimited(TokenKind::CData, 9, "]]>");  // <![CDATA[
    else
      readDeclaration();
  } else if (p < end_ && is(c, kNameStart)) {
    readStartTag();
  } else {
    // "<" that starts no markup.
    token_.kind = TokenKind::Text;
    token_.text.assign(1, '<');
    // Consumes just the "<". "< 5" becomes Text "<", ErrorMarker, Whitespace, Text "5".
    pos_ = p;
    malformed_ = true;
  }
}

void Tokenizer::readStartTag() {
  const std::string_view name = nameAt(pos_ + 1);
  token_.name = name;
  token_.kind = TokenKind::StartTag;
  const Byte* p = skipBlanks(pos_ + 1 + name.size());
  // With attributes the position stays on the first key, and inStartTag_ sends the following calls
  // to readInStartTag. The name is kept for a "/>" found later.
  if (p < end_ && is(*p, kNameStart)) {
    token_.kind = TokenKind::OpenTag;
    inStartTag_ = true;
    openTag_ = name;
  } else if (p < end_ && *p == '>') {
    ++p;
  } else if (p < end_ && *p == '/') {
    ++p;
    if (p < end_ && *p == '>') {
      ++p;
      endTagPending_ = true;
      openTag_ = name;
    } else {
      malformed_ = true;
    }
  } else {
    // The rest of the tag is read as content.
    malformed_ = true;
  }
  pos_ = p;
}

void Tokenizer::readEndTag() {
  const Byte* p = pos_ + 2;
  const std::string_view name = nameAt(p);
  if (name.empty()) malformed_ = true;
  // Anything but ">" after the blanks is left unread: "</p x>" ends p, gives a marker, then "x>"
  // as text.
  p = skipBlanks(p + name.size());
  if (p < end_ && *p == '>')
    ++p;
  else
    malformed_ = true;
  token_.kind = TokenKind::EndTag;
  token_.name = name;
  pos_ = p;
}

void Tokenizer::readInstruction() {
  token_.kind = TokenKind::Instruction;
  const Byte* p = pos_ + 2;
  const std::string_view target = nameAt(p);
  if (target.empty()) malformed_ = true;
  p += target.size();
  for (;;) {
    const Byte* q = static_cast<const Byte*>(
        std::memchr(p, '?', static_cast<std::size_t>(end_ - p)));
    if (q == nullptr) {
      malformed_ = true;
      pos_ = end_;
      return;
    }
    if (q + 1 < end_ && q[1] == '>') {
      pos_ = q + 2;
      return;
    }
    p = q + 1;
  }
}

// A comment or a CDATA section: the text from after its opening, of
// openLength bytes, up to the first closing marker, which is consumed. The
// input ending first gives the rest of the input and is malformed.
void Tokenizer::readDelimited(TokenKind kind, std::size_t openLength, const char (&close)[4]) {
  token_.kind = kind;
  const Byte* start = pos_ + openLength;
  const Byte* stop = findMarker(start, end_, close);
  token_.text.clear();
  if (stop == nullptr) {
    appendFolded(token_.text, start, end_);
    malformed_ = true;
    pos_ = end_;
    return;
  }
  appendFolded(token_.text, start, stop);
  // Both closing markers, "-->" and "]]>", are three bytes long.
  pos_ = stop + 3;
}

void Tokenizer::readDeclaration() {
  token_.kind = TokenKind::Declaration;
  // Counts nested angle brackets so that an inner declaration does not end the outer one. In
  // "<!DOCTYPE a [<!ELEMENT b>]>" the depth goes 0, 1, 0, and the last ">" ends the token.
  std::size_t depth = 0;
  for (const Byte* p = pos_ + 2; p < end_; ++p) {
    if (*p == '<') {
      ++depth;
    } else if (*p == '>') {
      if (depth == 0) {
        pos_ = p + 1;
        return;
      }
      --depth;
    }
  }
  malformed_ = true;
  pos_ = end_;
}

// ---- attributes of an open start tag --------------------------------------

void Tokenizer::readInStartTag() {
  const Byte* p = pos_;
  if (p < end_ && *p == '>') {
    token_.kind = TokenKind::TagClose;
    inStartTag_ = false;
    pos_ = p + 1;
  } else if (p < end_ && *p == '/') {
    inStartTag_ = false;
    if (p + 1 < end_ && p[1] == '>') {
      token_.kind = TokenKind::TagClose;
      endTagPending_ = true;
      pos_ = p + 2;
    } else {
      // A stray "/": the marker itself is the token, the rest is content.
      token_.kind = TokenKind::ErrorMarker;
      // malformed_ stays false here; setting it would produce a second marker.
      pos_ = p + 1;
    }
  } else {
    readAttribute();
    // The malformed attribute is still delivered, its marker follows, and reading then resumes as
    // content. At the end of input this is also what leaves the start tag.
    if (malformed_) inStartTag_ = false;
  }
}

void Tokenizer::readAttribute() {
  token_.kind = TokenKind::Attribute;
  const std::string_view key = nameAt(pos_);
  token_.name = key;
  // The token object is reused, so without this a key without a value would show the previous
  // attribute's value.
  token_.value = {};
  if (key.empty()) {
    malformed_ = true;
    return;
  }
  const Byte* afterKey = pos_ + key.size();
  const Byte* p = skipBlanks(afterKey);
  if (p == end_ || *p != '=') {
    // An attribute without a value.
    if (p == afterKey && !(p < end_ && *p == '>')) malformed_ = true;
    // A key without a value must be followed by a blank or ">". In "<a b/>" attribute b is
    // delivered, then a marker, and "/>" is read as text.
    pos_ = p;
    return;
  }
  p = skipBlanks(p + 1);
  if (p < end_ && (*p == '"' || *p == '\''))
    p = readQuotedValue(p);
  else
    p = readUnquotedValue(p);
  pos_ = skipBlanks(p);
}

const Tokenizer::Byte* Tokenizer::readQuotedValue(const Byte* p) {
  const Byte quote = *p++;
  const Byte* start = p;
  // Most values are taken as they stand: no reference, no line end, no run
  // of blanks and no trailing blank.
  while ((p = findQuotedStop(p, end_)) < end_) {
    const Byte c = *p;
    if (c == quote) {
      token_.value = view(start, p);
      return p + 1;
    } else if (c == '"' || c == '\'') {
      // The other kind of quote is an ordinary value byte.
      ++p;
    } else if (c == ' ' && p + 1 < end_ && !is(p[1], kBlank) && p[1] != quote) {
      ++p;
    } else {
      break;
    }
  }
  // From here the value is rewritten: each run of blanks becomes one blank
  // unless it ends the value.
  std::string& out = token_.text;
  // The fast scan stopped at p without consuming it, so the prefix is copied unchanged and the
  // loop below judges that byte again. For "a  b " the prefix is "a", the double blank becomes
  // one, and the last blank is still pending at the quote and is dropped: "a b".
  out.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  bool blankPending = false;
  for (;;) {
    if (p == end_) {
      // An unclosed quote takes the rest of the input into the value.
      malformed_ = true;
      break;
    }
    const Byte c = *p;
    if (is(c, kBlank)) {
      blankPending = true;
      ++p;
    } else if (c == quote) {
      ++p;
      break;
    } else {
      if (blankPending) {
        out.push_back(' ');
        blankPending = false;
      }
      if (c == '&') {
        p = readReference(p, out, nullptr);
      } else {
        out.push_back(static_cast<char>(c));
        ++p;
      }
    }
  }
  token_.value = out;
  return p;
}

// A "/" does not stop the value: "<a href=x/>" gives "x/" and then a plain TagClose, with no
// implied end tag. Bytes are copied only once a "&" turns up.
const Tokenizer::Byte* Tokenizer::readUnquotedValue(const Byte* p) {
  const Byte* start = p;
  while (p < end_ && !is(*p, kUnquotedStop) && *p != '&') ++p;
  if (p < end_ && *p == '&') {
    std::string& out = token_.text;
    out.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    while (p < end_ && !is(*p, kUnquotedStop)) {
      if (*p == '&') {
        p = readReference(p, out, nullptr);
      } else {
        out.push_back(static_cast<char>(*p));
        ++p;
      }
    }
    token_.value = out;
  } else {
    token_.value = view(start, p);
  }
  // "<a b=>" gives b an empty value and a marker, after which ">" is content.
  if (p == start) malformed_ = true;
  return p;
}

// ---- references ------------------------------------------------------------

const Tokenizer::Byte* Tokenizer::readReference(const Byte* p, std::string& out,
                                                std::string_view* named) {
  const Byte* q = p + 1;
  if (q < end_ && *q == '#') return readNumericReference(q + 1, out);
  // Must come before the name branch, which would otherwise take "lt;" as a named reference.
  if (const XmlReference* xml = xmlReferenceAt(q, end_)) {
    out.push_back(xml->result);
    return q + xml->text.size();
  }
  const std::string_view name = nameAt(q);
  if (name.empty()) {
    // A bare "&": kept as text, a ";" right after it dropped.
    out.push_back('&');
    malformed_ = true;
    return q < end_ && *q == ';' ? q + 1 : q;
  }
  const Byte* after = q + name.size();
  if (after < end_ && *after == ';') {
    // Content passes named and gets the name to look up. Attribute values pass null and store the
    // bare name, so "&uuml;" is kept there as "uuml".
    if (named != nullptr)
      *named = name;
    else
      out.append(name);
    return after + 1;
  }
  // Without a ";" the text stays as written, and this does not count as malformed.
  out.push_back('&');
  out.append(name);
  return after;
}

// p is the byte after "&#".
const Tokenizer::Byte* Tokenizer::readNumericReference(const Byte* p, std::string& out) {
  ROUTINE("readNumericReference");
  std::int64_t value;
  if (p < end_ && *p == 'x') {
    std::uint64_t bits = 0;
    int digit;
    // Unsigned shifting drops high bits instead of overflowing, so only the last 16 digits count.
    // Sixteen "f" digits become -1 after the cast.
    for (++p; p < end_ && (digit = chars::hexDigitValue(static_cast<char>(*p))) >= 0; ++p)
      bits = (bits << 4) | static_cast<std::uint64_t>(digit);
    value = static_cast<std::int64_t>(bits);
  } else {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    value = 0;
    for (; p < end_ && *p >= '0' && *p <= '9'; ++p) {
      const int digit = *p - '0';
      // Tested before multiplying, since signed overflow is undefined. With value
      // 922337203685477580 a digit 7 just reaches the maximum and passes, while 8 lowers the bound
      // to 922337203685477579 and raises.
      if (value > (kMax - digit) / 10)
        report::raise(report::Kind::OverflowDefect, "over- or underflow");
      value = value * 10 + digit;
    }
  }
  report::checkRange(value, std::numeric_limits<std::int32_t>::min(),
                     std::numeric_limits<std::int32_t>::max());
  // A negative value can come only from the hexadecimal branch; one that passes the range check
  // adds nothing to the text.
  if (value >= 0) chars::appendUtf8(out, static_cast<std::uint32_t>(value));
  return p < end_ && *p == ';' ? p + 1 : p;
}

}  // namespace page
