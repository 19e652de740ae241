// The inner text and the markup text of a node.
#include "scrap/tree.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "scrap/tree_nodes.hpp"
#include "scrap/tree_walk.hpp"

namespace scrap {

using namespace detail;

// Appends a node and what lies below it to a string, either as bare text or as indented markup.
// The inner text joins the text and entity nodes that forEachBelow visits. The markup keeps its
// open elements on an explicit stack instead of recursing, so deep trees do not use up the call
// stack: openElement writes a start tag and settles the layout, and the loop then writes the
// children and finally the end tag. A handle on no node adds nothing.
void appendInnerText(std::string& out, const HtmlNode& node) {
  const Node* n = Access::nodeOf(node);
  if (!n) return;
  const NodeKind kind = static_cast<NodeKind>(n->kind);
  if (kind == NodeKind::Text || kind == NodeKind::Entity) {
    out += textOf(n);
    return;
  }
  if (kind != NodeKind::Element) return;
  forEachBelow(asElement(n), [&](const Node* c) {
    const NodeKind k = static_cast<NodeKind>(c->kind);
    if (k == NodeKind::Text || k == NodeKind::Entity) out += textOf(c);
  });
}

std::string innerText(const HtmlNode& node) {
  std::string out;
  appendInnerText(out, node);
  return out;
}

namespace {

// The bytes that the markup text escapes: kAlways for "&", "<", ">" and the
// double quote, kInText for the apostrophe, escaped in texts but not in
// attribute values.
constexpr std::uint8_t kAlways = 1;
// A separate bit, so that one mask in appendEscaped selects which classes apply.
constexpr std::uint8_t kInText = 2;
constexpr std::array<std::uint8_t, 256> kEscaped = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned char c : {'&', '<', '>', '"'}) t[c] = kAlways;
  t[static_cast<unsigned char>('\'')] = kInText;
  return t;
}();

// Writes text with &, <, > and the double quote escaped, and the apostrophe
// too unless in an attribute value.
void appendEscaped(std::string& out, std::string_view text, bool apostrophe) {
  const std::uint8_t escaped = apostrophe ? (kAlways | kInText) : kAlways;
  const char* from = text.data();
  const char* const end = from + text.size();
  for (const char* p = from; p != end; ++p) {
    if (!(kEscaped[static_cast<unsigned char>(*p)] & escaped)) [[likely]]
      continue;
    // Plain bytes are copied in runs, with from at the first byte not yet written. For "a<b" this
    // appends "a", then "&lt;" follows, from moves to "b", and the append after the loop writes
    // it.
    out.append(from, static_cast<std::size_t>(p - from));
    switch (*p) {
      case '&': out.append("&amp;", 5); break;
      case '<': out.append("&lt;", 4); break;
      case '>': out.append("&gt;", 4); break;
      case '"': out.append("&quot;", 6); break;
      // Only the apostrophe gets here, as the table marks no other bytes than these five.
      default: out.append("&apos;", 6); break;
    }
    from = p + 1;
  }
  out.append(from, static_cast<std::size_t>(end - from));
}

// An entity does not count here, although it makes its parent compact in openElement: an element
// right after an entity still gets its indent.
bool isTextLike(const Node* n) {
  const NodeKind kind = static_cast<NodeKind>(n->kind);
  return kind == NodeKind::Text || kind == NodeKind::VerbatimText;
}

void writeLeaf(std::string& out, const Node* n) {
  switch (static_cast<NodeKind>(n->kind)) {
    case NodeKind::Text: appendEscaped(out, textOf(n), true); break;
    case NodeKind::VerbatimText: out += textOf(n); break;
    case NodeKind::Comment:
      out += "<!-- ";
      appendEscaped(out, textOf(n), true);
      out += " -->";
      break;
    case NodeKind::CData:
      out += "<![CDATA[";
      out += textOf(n);
      out += "]]>";
      break;
    case NodeKind::Entity:
      out += '&';
      out += textOf(n);
      out += ';';
      break;
    case NodeKind::Element: break;
  }
}

// An element whose start tag has been written and whose children follow.
struct OpenMarkup {
  const Element* element;
  // The position of the child to write next; equal to the element's count when only the end tag is
  // left.
  std::size_t next;
  std::size_t indent;
  bool lineBreaks;
  // Set when a direct child is a text, verbatim text or entity; the end tag then follows the last
  // child with no break or indent.
  bool compact;
};

void newLineAndIndent(std::string& out, std::size_t indent, bool lineBreaks) {
  if (lineBreaks) out += '\n';
  out.append(indent, ' ');
}

// Writes the start of an element (its indent, start tag and attributes) and
// returns whether children follow; a childless element is written whole.
bool openElement(std::string& out, const Element* e, std::size_t indent, bool lineBreaks,
                 bool afterText, bool& compact) {
  // After text no white space is put in, since it would become part of the text. At indent 0
  // nothing precedes the tag either.
  if (indent > 0 && !afterText) newLineAndIndent(out, indent, lineBreaks);
  compact = false;
  Node* const* kids = childrenOf(e);
  for (std::uint32_t i = 0; i < e->count; ++i) {
    const NodeKind k = static_cast<NodeKind>(kids[i]->kind);
    if (k == NodeKind::Text || k == NodeKind::VerbatimText || k == NodeKind::Entity) {
      compact = true;
      break;
    }
  }
  out += '<';
  out += tagOf(e);
  if (e->attrs) {
    for (const AttrTable::Pair p : e->attrs->pairs()) {
      out += ' ';
      out += p.key;
      out += "=\"";
      appendEscaped(out, p.value, false);
      out += '"';
    }
  }
  if (e->count == 0) {
    out += " />";
    // The caller must not push this element, or it would get an end tag as well.
    return false;
  }
  out += '>';
  return true;
}

}  // namespace

std::string markupText(const HtmlNode& node) {
  std::string out;
  appendMarkupText(out, node);
  return out;
}

void appendMarkupText(std::string& out, const HtmlNode& node) {
  const Node* n = Access::nodeOf(node);
  if (!n) return;
  if (n->kind != kElement) {
    writeLeaf(out, n);
    return;
  }
  WalkStack<OpenMarkup> stack;
  bool compact = false;
  if (openElement(out, asElement(n), 0, true, false, compact))
    stack.push({asElement(n), 0, 0, true, compact});
  while (!stack.empty()) {
    OpenMarkup& top = stack.back();
    const Element* e = top.element;
    if (top.next == e->count) {
      // For a div holding a p with the text "hi", the p closes right after "hi" because it is
      // compact, while the end tag of the div goes on a line of its own at indent 0.
      if (!top.compact) newLineAndIndent(out, top.indent, top.lineBreaks);
      out += "</";
      out += tagOf(e);
      out += '>';
      stack.pop();
      continue;
    }
    // Advanced before the child is pushed, so the parent resumes with the following child once it
    // is on top again.
    const std::size_t at = top.next++;
    Node* const* kids = childrenOf(e);
    const Node* c = kids[at];
    if (c->kind != kElement) {
      writeLeaf(out, c);
      continue;
    }
    const bool afterText = at > 0 && isTextLike(kids[at - 1]);
    const std::size_t indent = top.compact ? top.indent : top.indent + 2;
    // Once an ancestor is compact, line breaks stay off for everything below it. The indent can
    // still grow there and is written as spaces alone.
    const bool lineBreaks = top.lineBreaks && !top.compact;
    if (openElement(out, asElement(c), indent, lineBreaks, afterText, compact))
      stack.push({asElement(c), 0, indent, lineBreaks, compact});
  }
}

}  // namespace scrap
