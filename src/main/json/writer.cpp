// The compact writer: no blank and no line break anywhere.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "chars/chars.hpp"
#include "main/json/json.hpp"
#include "main/limits.hpp"

namespace json {
namespace {

using detail::Member;
using detail::Node;

// How each byte of a string is written: empty for the byte itself.
struct Escape {
  char text[7];
  std::uint8_t size;
};

struct EscapeTable {
  Escape of[256] = {};
};

constexpr EscapeTable makeEscapes() {
  EscapeTable t;
  const char* hex = chars::kHexDigits;
  for (int b = 0; b < 0x20; ++b) {
    Escape& e = t.of[b];
    const char u[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
    for (int i = 0; i < 6; ++i) e.text[i] = u[i];
    e.size = 6;
  }
  auto shortForm = [&t](int b, char c) {
    t.of[b].text[0] = '\\';
    t.of[b].text[1] = c;
    t.of[b].size = 2;
  };
  shortForm(0x08, 'b');
  shortForm(0x09, 't');
  shortForm(0x0A, 'n');
  shortForm(0x0C, 'f');
  shortForm(0x0D, 'r');
  shortForm('"', '"');
  shortForm('\\', '\\');
  t.of[0x0B].text[5] = 'b';  // "\u000b", lower case
  return t;
}

constexpr EscapeTable escapes = makeEscapes();

using Out = CompactWriter;

void writeString(Out& out, const char* p, std::size_t size) {
  out.room(size + 2);
  out.putUnchecked('"');
  const char* end = p + size;
  while (p < end) {
    const char* run = p;
    while (p < end && escapes.of[static_cast<unsigned char>(*p)].size == 0) ++p;
    out.appendUnchecked(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const Escape& e = escapes.of[static_cast<unsigned char>(*p++)];
    // An escape is at most six bytes for one: make room for the rest as if
    // every byte were escaped.
    out.room(e.size + 6 * static_cast<std::size_t>(end - p) + 1);
    out.appendUnchecked(e.text, e.size);
  }
  out.putUnchecked('"');
}

constexpr double kPowersOfTen[18] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                     1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};

// The "%.16g" text of d when d is the double nearest to a decimal of at
// most 15 significant digits between 1e-4 and 1e15 that is also the decimal
// that rounding d to 16 digits gives; the common case of numbers that were
// written with a few decimals. Returns 0 when d is not such a number.
std::size_t shortFixedText(double d, char* text) {
  double a = std::fabs(d);
  if (!(a >= 1e-4 && a < 1e15)) return 0;
  for (int k = 0; k < 16; ++k) {
    double p = kPowersOfTen[k];
    double m = std::nearbyint(a * p);
    if (m >= 1e15) return 0;
    if (m / p != a) continue;  // m / 10^k does not read back as d
    // d - m / 10^k, scaled by 10^k, must stay below half a unit of the
    // sixteenth digit of d. The unit follows the decade of m / 10^k, except
    // that d may lie just below a power of ten, in the decade below; a
    // small margin covers the rounding of the residue.
    auto digits = static_cast<std::uint64_t>(m);
    int count = 1;
    std::uint64_t lead = 1;
    for (std::uint64_t t = digits; t >= 10; t /= 10) {
      ++count;
      lead *= 10;
    }
    if (count - k - 1 < -4) return 0;
    double residue = std::fabs(std::fma(a, p, -m));
    int unitExp = digits == lead ? count - 17 : count - 16;
    double half = unitExp >= 0 ? 0.4995 * kPowersOfTen[unitExp] : 0.4995 / kPowersOfTen[-unitExp];
    if (!(residue < half)) return 0;
    char* w = text;
    if (std::signbit(d)) *w++ = '-';
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, digits);
    auto n = static_cast<int>(r.ptr - buf);
    if (k == 0) {
      std::memcpy(w, buf, static_cast<std::size_t>(n));
      w += n;
      *w++ = '.';
      *w++ = '0';
      return static_cast<std::size_t>(w - text);
    }
    if (n <= k) {  // 0.000ddd
      *w++ = '0';
      *w++ = '.';
      for (int i = n; i < k; ++i) *w++ = '0';
      std::memcpy(w, buf, static_cast<std::size_t>(n));
      w += n;
    } else {
      std::memcpy(w, buf, static_cast<std::size_t>(n - k));
      w += n - k;
      *w++ = '.';
      std::memcpy(w, buf + (n - k), static_cast<std::size_t>(k));
      w += k;
    }
    while (w[-1] == '0') --w;
    if (w[-1] == '.') {
      *w++ = '0';
    }
    return static_cast<std::size_t>(w - text);
  }
  return 0;
}

void writeFloatTo(Out& out, double d) {
  out.room(40);
  char text[40];
  std::size_t size = shortFixedText(d, text);
  if (size > 0) {
    out.appendUnchecked(text, size);
    return;
  }
  // std::to_chars with general format and a precision is "%.16g" in the C
  // locale, whatever the process locale.
  auto r = std::to_chars(text, text + sizeof text, d, std::chars_format::general, 16);
  size = static_cast<std::size_t>(r.ptr - text);
  bool looksIntegral = true;
  for (std::size_t i = 0; i < size; ++i) {
    char c = text[i];
    if (c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) looksIntegral = false;
  }
  out.appendUnchecked(text, size);
  if (looksIntegral) out.appendUnchecked(".0", 2);
}

void writeNode(Out& out, const Node& n);

// An array or an object, each value inside written by writeValue.
template <typename WriteValue>
void writeArray(Out& out, const Node& n, WriteValue writeValue) {
  report::Nesting nesting;
  out.put('[');
  const Node* e = n.elements;
  for (std::size_t i = 0, count = n.size(); i < count; ++i) {
    if (i) out.put(',');
    writeValue(e[i]);
  }
  out.put(']');
}

template <typename WriteValue>
void writeObject(Out& out, const Node& n, WriteValue writeValue) {
  report::Nesting nesting;
  out.put('{');
  const Member* m = n.members;
  for (std::size_t i = 0, count = n.size(); i < count; ++i) {
    if (i) out.put(',');
    writeString(out, m[i].key, m[i].keySize);
    out.put(':');
    writeValue(m[i].value);
  }
  out.put('}');
}

void writeNode(Out& out, const Node& n) {
  switch (n.kind()) {
    case JsonKind::JNull: out.append("null", 4); return;
    case JsonKind::JBool:
      if (n.meta & Node::kTrue)
        out.append("true", 4);
      else
        out.append("false", 5);
      return;
    case JsonKind::JInt: {
      out.room(24);
      char digits[24];
      auto r = std::to_chars(digits, digits + sizeof digits, n.integer);
      out.appendUnchecked(digits, static_cast<std::size_t>(r.ptr - digits));
      return;
    }
    case JsonKind::JFloat: writeFloatTo(out, n.number); return;
    case JsonKind::JString:
      if (n.meta & Node::kUnquoted)
        out.append(n.bytes, n.size());
      else
        writeString(out, n.bytes, n.size());
      return;
    case JsonKind::JObject:
      writeObject(out, n, [&out](const Node& value) { writeNode(out, value); });
      return;
    case JsonKind::JArray:
      writeArray(out, n, [&out](const Node& value) { writeNode(out, value); });
      return;
  }
}

void writeNoted(Out& out, const Node& n, std::vector<CompactWriter::Span>& notes) {
  const std::size_t at = notes.size();
  const std::size_t start = out.size();
  notes.push_back({static_cast<std::uint32_t>(start), 0, 0});
  switch (n.kind()) {
    case JsonKind::JArray:
      writeArray(out, n, [&](const Node& value) { writeNoted(out, value, notes); });
      break;
    case JsonKind::JObject:
      writeObject(out, n, [&](const Node& value) { writeNoted(out, value, notes); });
      break;
    default: writeNode(out, n); break;
  }
  notes[at].size = static_cast<std::uint32_t>(out.size() - start);
  notes[at].next = static_cast<std::uint32_t>(notes.size());
}

}  // namespace

void escapeJson(std::string_view s, std::string& result) {
  Out out(result);
  writeString(out, s.data(), s.size());
}

void writeFloat(std::string& result, double d) {
  Out out(result);
  writeFloatTo(out, d);
}

void toUgly(std::string& result, const JsonValue& v) {
  Out out(result);
  writeNode(out, v.node());
}

void CompactWriter::value(const detail::Node& n) { writeNode(*this, n); }

void CompactWriter::value(const detail::Node& n, std::vector<Span>& notes) {
  writeNoted(*this, n, notes);
}

void CompactWriter::grow(std::size_t n) {
  std::size_t used = static_cast<std::size_t>(at_ - text_.data());
  text_.resize(used + n + text_.size());
  at_ = text_.data() + used;
  end_ = text_.data() + text_.size();
}

std::string compactJson(const JsonValue& v) {
  std::string s;
  toUgly(s, v);
  return s;
}

}  // namespace json
