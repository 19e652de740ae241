// A plain second page parse, written from its rules one step at a time, for
// the fuzz target to compare with the real one: the whole text is cut into a
// list of tokens first (the tokenizer takes nothing from the tree builder),
// then a recursive builder makes the tree with the page tree's construction
// operations. Slow and simple on purpose.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "main/page/entities.hpp"
#include "scrap/tree.hpp"

namespace reference {

// An OpenTag starts a run of Attribute tokens that a TagClose or an ErrorMarker ends, while a
// StartTag stands for a tag without attributes. An ErrorMarker comes right after the token in
// which the error was met, except for a "/" inside a tag with no ">" behind it, where it is the
// token itself. Instruction and Declaration carry no content.
enum class Tok {
  Text,
  Whitespace,
  Reference,
  StartTag,
  OpenTag,
  Attribute,
  TagClose,
  EndTag,
  Comment,
  CData,
  Instruction,
  Declaration,
  ErrorMarker,
  EndOfInput
};

struct PageToken {
  Tok kind;
  std::string name;  // tag, end-tag name, key or reference name
  std::string text;  // text, or an attribute's value
};

// The tokens of a text, or the failure of a numeric reference.
struct Tokens {
  // Unless failed is set, the last entry is EndOfInput, which PageBuilder needs in order to stop.
  // After a failure the list holds just the tokens before the failing one and must not be given to
  // the builder.
  std::vector<PageToken> list;
  bool failed = false;
  std::string message;  // "value out of range: ..." or "over- or underflow"
  // Set together with failed when a decimal reference outgrows 64 bits. A value that fits 64 bits
  // but not 32 sets failed alone.
  bool overflow = false;
};

class PageTokenizer {
 public:
  explicit PageTokenizer(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // The text ends at its first NUL byte: "ab", NUL, "cd" is read as "ab".
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\0') {
        text = text.substr(0, i);
        break;
      }
    s_ = text;
  }

  Tokens run() {
    for (;;) {
      error_ = false;
      // The order of the pushes below matters: the token, its ErrorMarker, then the end tag that a
      // "/>" stands for. "<br/>" gives StartTag br and EndTag br; "<a b='c'/>" gives OpenTag a,
      // Attribute b, TagClose and EndTag a.
      PageToken t = inTag_ ? inTag() : content();
      if (out_.failed) return out_;
      const bool end = t.kind == Tok::EndOfInput;
      out_.list.push_back(std::move(t));
      if (error_) out_.list.push_back({Tok::ErrorMarker, {}, {}});
      if (endTagPending_) {
        out_.list.push_back({Tok::EndTag, openName_, {}});
        endTagPending_ = false;
      }
      if (end) return out_;
    }
  }

 private:
  bool more() const { return p_ < s_.size(); }
  // Gives NUL past the end instead of reading out of bounds, so lookahead needs no test of its
  // own.
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  bool has(std::size_t i) const { return i < s_.size(); }
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  // Bytes from 0x80 up count as name bytes, so a UTF-8 name is taken whole without being decoded.
  static bool nameStart(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
  }
  static bool nameByte(char c) {
    return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }

  // Does not move p_; callers advance by the size of the result. An empty result means that no
  // name starts at i.
  std::string nameAt(std::size_t i) const {
    if (!has(i) || !nameStart(s_[i])) return {};
    std::size_t j = i + 1;
    while (has(j) && nameByte(s_[j])) ++j;
    return std::string(s_.substr(i, j - i));
  }
  void skipBlanks() {
    while (more() && blank(s_[p_])) ++p_;
  }
  // Appends s_[from, to) with CR LF and lone CR as LF.
  void folded(std::string& out, std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i) {
      if (s_[i] == '\r') {
        out += '\n';
        if (i + 1 < to && s_[i + 1] == '\n') ++i;
      } else {
        out += s_[i];
      }
    }
  }
  // A missing marker gives s_.size(). A marker that is found begins before the end, so callers can
  // read that value as "not closed".
  std::size_t find(std::string_view marker, std::size_t from) const {
    std::size_t at = s_.find(marker, from);
    return at == std::string_view::npos ? s_.size() : at;
  }

  // Writes up to six bytes, more than the four of standard UTF-8, since values up to 2147483647
  // get here. 0x20AC has n = 3: 0xE0 | 2 gives 0xE2, then follow 0x82 and 0xAC. A negative value
  // writes nothing.
  static void utf8(std::string& out, std::int64_t v) {
    if (v < 0) return;
    const auto u = static_cast<std::uint32_t>(v);
    int n = u < 0x80        ? 1
            : u < 0x800     ? 2
            : u < 0x10000   ? 3
            : u < 0x200000  ? 4
            : u < 0x4000000 ? 5
                            : 6;
    if (n == 1) {
      out += static_cast<char>(u);
      return;
    }
    static const unsigned lead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    out += static_cast<char>(lead[n] | (u >> (6 * (n - 1))));
    for (int k = n - 2; k >= 0; --k) out += static_cast<char>(0x80 | ((u >> (6 * k)) & 0x3F));
  }

  // A reference at p_ ("&"). Its result goes to out; in content, a name
  // with ";" is returned in name instead.
  void reference(std::string& out, std::string* name) {
    ++p_;
    if (at(p_) == '#' && has(p_)) {
      ++p_;
      std::int64_t value = 0;
      if (at(p_) == 'x' && has(p_)) {
        ++p_;
        std::uint64_t bits = 0;
        for (;;) {
          char c = at(p_);
          int d = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
          if (!has(p_) || d < 0) break;
          bits = (bits << 4) | static_cast<std::uint64_t>(d);
          ++p_;
        }
        value = static_cast<std::int64_t>(bits);
      } else {
        while (has(p_) && at(p_) >= '0' && at(p_) <= '9') {
          int d = at(p_) - '0';
          if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
            out_.failed = out_.overflow = true;
            out_.message = "over- or underflow";
            return;
          }
          value = value * 10 + d;
          ++p_;
        }
      }
      if (value < std::numeric_limits<std::int32_t>::min() ||
          value > std::numeric_limits<std::int32_t>::max()) {
        out_.failed = true;
        out_.message = "value out of range: " + std::to_string(value) +
                       " notin -2147483648 .. 2147483647";
        return;
      }
      utf8(out, value);
      if (at(p_) == ';' && has(p_)) ++p_;
      return;
    }
    for (auto [text, result] : {std::pair<std::string_view, char>{"lt;", '<'},
                                {"gt;", '>'},
                                {"amp;", '&'},
                                {"apos;", '\''},
                                {"quot;", '"'}}) {
      if (s_.substr(p_, text.size()) == text) {
        out += result;
        p_ += text.size();
        return;
      }
    }
    std::string n = nameAt(p_);
    if (n.empty()) {
      out += '&';
      if (at(p_) == ';' && has(p_)) ++p_;
      error_ = true;
      return;
    }
    p_ += n.size();
    if (at(p_) == ';' && has(p_)) {
      ++p_;
      if (name)
        *name = n;
      else
        out += n;
      return;
    }
    out += '&';
    out += n;
  }

  PageToken content() {
    if (!more()) return {Tok::EndOfInput, {}, {}};
    const char c = s_[p_];
    // Leading blanks get a token of their own, but blanks after the first text byte stay in the
    // text: " a b" gives Whitespace " " and Text "a b".
    if (blank(c)) {
      std::size_t from = p_;
      skipBlanks();
      PageToken t{Tok::Whitespace, {}, {}};
      folded(t.text, from, p_);
      return t;
    }
    if (c == '&') {
      PageToken t{Tok::Text, {}, {}};
      std::string name;
      reference(t.text, &name);
      if (!name.empty()) return {Tok::Reference, name, {}};
      return t;
    }
    if (c == '<') return markup();
    std::size_t from = p_;
    ++p_;
    while (more() && s_[p_] != '<' && s_[p_] != '&') ++p_;
    PageToken t{Tok::Text, {}, {}};
    folded(t.text, from, p_);
    return t;
  }

  // The text of a comment or CDATA section that starts at from, up to the
  // marker that closes it, folded; an unclosed one runs to the end and is
  // an error.
  PageToken foldedUntil(Tok kind, std::size_t from, std::string_view marker) {
    const std::size_t close = find(marker, from);
    PageToken t{kind, {}, {}};
    folded(t.text, from, close);
    if (close == s_.size()) {
      error_ = true;
      p_ = close;
    } else {
      p_ = close + marker.size();
    }
    return t;
  }

  PageToken markup() {
    const std::size_t q = p_ + 1;
    if (at(q) == '/' && has(q)) {
      p_ = q + 1;
      std::string name = nameAt(p_);
      if (name.empty()) error_ = true;
      p_ += name.size();
      skipBlanks();
      if (at(p_) == '>' && more())
        ++p_;
      else
        error_ = true;
      return {Tok::EndTag, name, {}};
    }
    if (at(q) == '?' && has(q)) {
      std::string target = nameAt(q + 1);
      if (target.empty()) error_ = true;
      std::size_t close = find("?>", q + 1 + target.size());
      if (close == s_.size()) {
        error_ = true;
        p_ = s_.size();
      } else {
        p_ = close + 2;
      }
      return {Tok::Instruction, {}, {}};
    }
    if (s_.substr(q, 3) == "!--") return foldedUntil(Tok::Comment, q + 3, "-->");
    if (s_.substr(q, 8) == "![CDATA[") return foldedUntil(Tok::CData, q + 8, "]]>");
    if (at(q) == '!' && has(q)) {
      std::size_t depth = 0;
      for (std::size_t i = q + 1; i < s_.size(); ++i) {
        if (s_[i] == '<') {
          ++depth;
        } else if (s_[i] == '>') {
          if (depth == 0) {
            p_ = i + 1;
            return {Tok::Declaration, {}, {}};
          }
          --depth;
        }
      }
      error_ = true;
      p_ = s_.size();
      return {Tok::Declaration, {}, {}};
    }
    if (has(q) && nameStart(s_[q])) {
      std::string name = nameAt(q);
      p_ = q + name.size();
      skipBlanks();
      if (more() && nameStart(s_[p_])) {
        inTag_ = true;
        openName_ = name;
        return {Tok::OpenTag, name, {}};
      }
      if (at(p_) == '/' && has(p_) && at(p_ + 1) == '>' && has(p_ + 1)) {
        p_ += 2;
        endTagPending_ = true;
        openName_ = name;
      } else if (at(p_) == '>' && more()) {
        ++p_;
      } else if (at(p_) == '/' && more()) {
        ++p_;
        error_ = true;
      } else {
        error_ = true;
      }
      return {Tok::StartTag, name, {}};
    }
    p_ = q;
    error_ = true;
    return {Tok::Text, {}, "<"};
  }

  PageToken inTag() {
    if (at(p_) == '>' && more()) {
      ++p_;
      inTag_ = false;
      return {Tok::TagClose, {}, {}};
    }
    if (at(p_) == '/' && more()) {
      inTag_ = false;
      if (at(p_ + 1) == '>' && has(p_ + 1)) {
        p_ += 2;
        endTagPending_ = true;
        return {Tok::TagClose, {}, {}};
      }
      ++p_;
      return {Tok::ErrorMarker, {}, {}};
    }
    PageToken t{Tok::Attribute, nameAt(p_), {}};
    // No name starts here, as at the end of the text or before a digit. p_ does not move, but the
    // error leaves the tag, so content() goes on from this place.
    if (t.name.empty()) {
      error_ = true;
    } else {
      p_ += t.name.size();
      const std::size_t afterKey = p_;
      skipBlanks();
      if (at(p_) != '=' || !more()) {
        // A key without a value needs a blank or ">" behind it: "b c" and "b>" pass, "b/" is an
        // error.
        if (p_ == afterKey && !(at(p_) == '>' && more())) error_ = true;
      } else {
        ++p_;
        skipBlanks();
        if (more() && (s_[p_] == '"' || s_[p_] == '\''))
          quoted(t.text);
        else
          unquoted(t.text);
        skipBlanks();
      }
    }
    // An error in the attribute ends the tag, and what follows is content. In "<a b='x & y'>" the
    // lone "&" is the error: the value is still "x & y", but the ">" becomes Text.
    if (error_) inTag_ = false;
    return t;
  }

  // A run of blanks is held in pending and written as one space once another byte follows. The
  // value " a  b " becomes " a b": leading blanks leave one space, trailing ones none.
  void quoted(std::string& out) {
    const char quote = s_[p_++];
    bool pending = false;
    for (;;) {
      if (!more()) {
        error_ = true;
        return;
      }
      const char c = s_[p_];
      if (blank(c)) {
        pending = true;
        ++p_;
      } else if (c == quote) {
        ++p_;
        return;
      } else {
        if (pending) out += ' ';
        pending = false;
        if (c == '&') {
          reference(out, nullptr);
          if (out_.failed) return;
        } else {
          out += c;
          ++p_;
        }
      }
    }
  }

  void unquoted(std::string& out) {
    // The length is given because the set starts with a NUL, which would otherwise end it at once.
    // "/" is no stop, so "b=c/>" has the value "c/".
    const std::string_view stops("\0\t\n\f\r \"'<=>`", 12);
    const std::size_t from = p_;
    while (more() && stops.find(s_[p_]) == std::string_view::npos) {
      if (s_[p_] == '&') {
        reference(out, nullptr);
        if (out_.failed) return;
      } else {
        out += s_[p_++];
      }
    }
    if (p_ == from) error_ = true;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  bool error_ = false;
  bool inTag_ = false;
  bool endTagPending_ = false;
  std::string openName_;
  Tokens out_;
};

// ---- the tree builder -------------------------------------------------------

class PageBuilder {
 public:
  // The list is held by reference and must outlive the builder. It must end with EndOfInput: cur()
  // has no bounds check and relies on i_ not moving past that token.
  explicit PageBuilder(const std::vector<PageToken>& tokens) : t_(tokens) {}

  scrap::HtmlNode build() {
    scrap::HtmlNode document = scrap::newElement("document");
    while (cur().kind != Tok::EndOfInput) {
      // No element is open at the top level, so an end tag has nothing to close.
      if (cur().kind == Tok::EndTag) {
        ++i_;
        continue;
      }
      scrap::HtmlNode n = node();
      if (n) scrap::add(document, n);
    }
    // A single child replaces the wrapper. Whitespace counts as a child, so a line break before
    // the root element keeps "document"; empty input returns it without children.
    return document.len() == 1 ? document.child(0) : document;
  }

 private:
  const PageToken& cur() const { return t_[i_]; }

  static std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
  }
  static bool isVoid(const std::string& tag) {
    for (const char* v : {"area", "base", "basefont", "br", "col", "frame", "hr", "img", "isindex",
                          "link", "meta", "param", "source", "wbr"})
      if (tag == v) return true;
    return false;
  }
  // Whether a start tag named name ends the current element tag.
  static bool ends(const std::string& tag, const std::string& name) {
    auto in = [&name](std::initializer_list<const char*> names) {
      for (const char* n : names)
        if (name == n) return true;
      return false;
    };
    if (tag == "p" || tag == "input" || tag == "option")
      return in({"li", "p", "dt", "dd", "input", "option"});
    if (tag == "dd" || tag == "dt" || tag == "li") return in({"li", "dt", "dd", "input", "option"});
    // In "<tr><td>a<tr>" the second tr ends the td here, and then the first tr by the next rule,
    // so the two rows become siblings.
    if (tag == "td" || tag == "th") return in({"tr", "td", "th", "tfoot", "thead"});
    if (tag == "tr") return in({"tr"});
    if (tag == "optgroup") return in({"option", "optgroup"});
    return false;
  }

  // A node from the current token, or none.
  scrap::HtmlNode node() {
    const PageToken& t = cur();
    switch (t.kind) {
      case Tok::Text:
      case Tok::Whitespace: ++i_; return scrap::newText(t.text);
      case Tok::Reference: {
        ++i_;
        std::uint32_t code = page::lookupNamedReference(t.name);
        if (code == 0) return {};
        std::string bytes;
        if (code < 0x80) {
          bytes += static_cast<char>(code);
        } else if (code < 0x800) {
          bytes += static_cast<char>(0xC0 | (code >> 6));
          bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
          bytes += static_cast<char>(0xE0 | (code >> 12));
          bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          bytes += static_cast<char>(0xF0 | (code >> 18));
          bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
          bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          bytes += static_cast<char>(0x80 | (code & 0x3F));
        }
        return scrap::newText(bytes);
      }
      case Tok::Comment: ++i_; return scrap::newComment(t.text);
      case Tok::CData: ++i_; return scrap::newCData(t.text);
      case Tok::StartTag:
      case Tok::OpenTag: {
        scrap::HtmlNode e = scrap::newElement(lower(t.name));
        ++i_;
        if (t.kind == Tok::OpenTag) {
          auto table = scrap::newAttrTable();
          scrap::setAttrs(e, table);
          for (;;) {
            if (cur().kind == Tok::Attribute) {
              table->set(cur().name, cur().text);
              ++i_;
            } else {
              if (cur().kind == Tok::TagClose || cur().kind == Tok::ErrorMarker) ++i_;
              break;
            }
          }
        }
        content(e);
        return e;
      }
      case Tok::EndTag:
      case Tok::EndOfInput: return {};
      default: ++i_; return {};
    }
  }

  bool endsHere(const std::string& tag) const {
    return cur().kind == Tok::EndTag && lower(cur().name) == tag;
  }

  // Adds children to e until something ends it. It and node() call each other, so the stack grows
  // with the nesting of elements.
  void content(const scrap::HtmlNode& e) {
    const std::string tag(e.tag());
    // A void element takes no children, so in "<br>x" the text becomes a sibling. If its own end
    // tag comes next, as after "<br/>", the loop below consumes it.
    if (isVoid(tag) && !endsHere(tag)) return;
    for (;;) {
      const PageToken& t = cur();
      if (t.kind == Tok::EndOfInput) return;
      if (t.kind == Tok::StartTag || t.kind == Tok::OpenTag) {
        // The start tag is not consumed, so the caller can test it against its own element or add
        // it as a sibling.
        if (ends(tag, lower(t.name))) return;
        scrap::add(e, node());
      } else if (endsHere(tag)) {
        ++i_;
        // An end tag of another name also closes e. Further end tags and whitespace are skipped up
        // to one that matches: for b, "</i> </b>" is taken whole. The token where the skip stops
        // is consumed as well, except EndOfInput, which the callers still have to see.
        return;
      } else if (t.kind == Tok::EndTag) {
        while ((cur().kind == Tok::EndTag || cur().kind == Tok::Whitespace) && !endsHere(tag)) ++i_;
        if (cur().kind != Tok::EndOfInput) ++i_;
        return;
      } else {
        scrap::HtmlNode n = node();
        if (n) scrap::add(e, n);
      }
    }
  }

  const std::vector<PageToken>& t_;
  std::size_t i_ = 0;
};

}  // namespace reference
