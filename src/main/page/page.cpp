// The tree builder of the page parse. It pulls tokens one at a time and
// appends each node to its parent as soon as it is made; the open elements
// are kept on an explicit stack, innermost last, so that nesting depth costs
// heap, not call stack.
#include "main/page/page.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "chars/chars.hpp"
#include "main/failure.hpp"
#include "main/limits.hpp"
#include "main/page/entities.hpp"
#include "main/page/tokenizer.hpp"

namespace page {
namespace {

using scrap::HtmlNode;
using scrap::NodeKind;

// Rows of the implicit close rules, as bits: an element of a row is ended by
// a start tag whose closers include that row.
enum : std::uint8_t {
  kRowParagraph = 1,  // p, input, option
  kRowListItem = 2,   // dd, dt, li
  kRowCell = 4,       // td, th
  kRowTableRow = 8,   // tr
  kRowOptgroup = 16,  // optgroup
};

struct TagClass {
  bool isVoid = false;
  std::uint8_t row = 0;     // the row an element with this tag belongs to
  std::uint8_t closes = 0;  // the rows a start tag with this name ends
};

struct NamedTagClass {
  std::string_view tag;
  TagClass cls;
};

constexpr TagClass kVoid{true, 0, 0};

constexpr NamedTagClass kTagClasses[] = {
    {"area", kVoid},
    {"base", kVoid},
    {"basefont", kVoid},
    {"br", kVoid},
    {"col", kVoid},
    {"frame", kVoid},
    {"hr", kVoid},
    {"img", kVoid},
    {"isindex", kVoid},
    {"link", kVoid},
    {"meta", kVoid},
    {"param", kVoid},
    {"source", kVoid},
    {"wbr", kVoid},
    {"p", {false, kRowParagraph, kRowParagraph}},
    {"input", {false, kRowParagraph, kRowParagraph | kRowListItem}},
    {"option", {false, kRowParagraph, kRowParagraph | kRowListItem | kRowOptgroup}},
    {"li", {false, kRowListItem, kRowParagraph | kRowListItem}},
    {"dt", {false, kRowListItem, kRowParagraph | kRowListItem}},
    {"dd", {false, kRowListItem, kRowParagraph | kRowListItem}},
    {"td", {false, kRowCell, kRowCell}},
    {"th", {false, kRowCell, kRowCell}},
    {"tr", {false, kRowTableRow, kRowCell | kRowTableRow}},
    {"tfoot", {false, 0, kRowCell}},
    {"thead", {false, 0, kRowCell}},
    {"optgroup", {false, kRowOptgroup, kRowOptgroup}},
};

// The class of a lower-cased tag.
TagClass classifyTag(std::string_view tag) {
  if (tag.size() > 8) return {};
  for (const NamedTagClass& entry : kTagClasses)
    if (entry.tag == tag) return entry.cls;
  return {};
}

// An end-tag name against a lower-cased tag, without regard to ASCII case.
bool namesTag(std::string_view name, std::string_view tag) {
  return chars::equalsLowerAscii(name, tag);
}

struct OpenElement {
  HtmlNode element;
  std::string_view tag;  // the element's own tag
  std::uint8_t row;
};

class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : tokens_(text), token_(tokens_.current()) {}

  HtmlNode build();

 private:
  const HtmlNode& parent() const { return open_.empty() ? document_ : open_.back().element; }
  void appendStartTag();
  void readAttributes(const HtmlNode& element);
  void appendLeaf();
  void closeMismatched();

  Tokenizer tokens_;
  Token& token_;
  HtmlNode document_;
  std::vector<OpenElement> open_;
  std::string tag_;        // the lower-cased name of the start tag being read
  std::string reference_;  // the bytes of a named reference
};

HtmlNode TreeBuilder::build() {
  tokens_.advance();
  document_ = scrap::newElement("document");
  for (;;) {
    switch (token_.kind) {
      case TokenKind::EndOfInput:
        // Every open element is complete.
        open_.clear();
        return document_.len() == 1 ? document_.child(0) : document_;
      case TokenKind::StartTag:
      case TokenKind::OpenTag: appendStartTag(); break;
      case TokenKind::EndTag:
        if (open_.empty()) {
          tokens_.advance();  // nothing to end at the top level
        } else if (namesTag(token_.name, open_.back().tag)) {
          tokens_.advance();
          open_.pop_back();
        } else {
          closeMismatched();
        }
        break;
      default: appendLeaf(); break;
    }
  }
}

// The current token is a start tag: it either ends the innermost open
// element, which leaves it to be judged by that element's parent, or makes
// an element.
void TreeBuilder::appendStartTag() {
  chars::assignLowerAscii(tag_, token_.name);
  const TagClass cls = classifyTag(tag_);
  if (!open_.empty() && (open_.back().row & cls.closes) != 0) {
    open_.pop_back();
    return;
  }
  HtmlNode element = scrap::appendElement(parent(), tag_);
  const bool hasAttributes = token_.kind == TokenKind::OpenTag;
  tokens_.advance();
  if (hasAttributes) readAttributes(element);
  const std::string_view ownTag = element.tag();
  if (cls.isVoid) {
    // A void element takes no children; its own end tag right after it
    // (written, or implied by "/>") is consumed.
    if (token_.kind == TokenKind::EndTag && namesTag(token_.name, ownTag)) tokens_.advance();
    return;
  }
  open_.push_back({std::move(element), ownTag, cls.row});
  report::checkNesting(open_.size());
}

void TreeBuilder::readAttributes(const HtmlNode& element) {
  scrap::AttrTable& table = scrap::newAttrTable(element);
  for (;;) {
    if (token_.kind == TokenKind::Attribute) {
      table.set(token_.name, token_.value);
      tokens_.advance();
    } else {
      // A tag-close token, or the error marker after a malformed attribute:
      // then the rest of the tag is read as content.
      if (token_.kind == TokenKind::TagClose || token_.kind == TokenKind::ErrorMarker)
        tokens_.advance();
      return;
    }
  }
}

// The current token is no tag: at most one node, appended to the innermost
// open element (or the document).
void TreeBuilder::appendLeaf() {
  switch (token_.kind) {
    case TokenKind::Text:
    case TokenKind::Whitespace: scrap::appendLeaf(parent(), NodeKind::Text, token_.text); break;
    case TokenKind::Reference:
      if (const std::uint32_t codePoint = lookupNamedReference(token_.name)) {
        reference_.clear();
        chars::appendUtf8(reference_, codePoint);
        scrap::appendLeaf(parent(), NodeKind::Text, reference_);
      }
      break;
    case TokenKind::Comment: scrap::appendLeaf(parent(), NodeKind::Comment, token_.text); break;
    case TokenKind::CData: scrap::appendLeaf(parent(), NodeKind::CData, token_.text); break;
    default:
      // Instructions, declarations, error markers and the attribute and
      // tag-close tokens of a dropped start tag make nothing.
      break;
  }
  tokens_.advance();
}

// The current token is an end tag that is not the innermost element's own.
// That element is complete; the run of end tags and whitespace that follows
// is skipped up to the element's own end tag, and one more token is dropped:
// that end tag, or whatever token ended the run.
void TreeBuilder::closeMismatched() {
  const OpenElement closed = std::move(open_.back());
  open_.pop_back();
  while (token_.kind == TokenKind::EndTag || token_.kind == TokenKind::Whitespace) {
    if (token_.kind == TokenKind::EndTag && namesTag(token_.name, closed.tag)) break;
    tokens_.advance();
  }
  tokens_.advance();
}

}  // namespace

HtmlNode parseHtml(std::string_view text) {
  ROUTINE("parseHtml");
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  TreeBuilder builder(text);
  return builder.build();
}

}  // namespace page
