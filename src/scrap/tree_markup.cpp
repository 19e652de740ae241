// The inner text and the markup text of a node.
#include "scrap/tree.hpp"

#include <string>
#include <vector>

#include "scrap/tree_nodes.hpp"
#include "scrap/tree_walk.hpp"

namespace scrap {

using namespace detail;

namespace {

void appendInnerText(std::string& out, const Node* n) {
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

}  // namespace

std::string innerText(const HtmlNode& node) {
  std::string out;
  if (node) appendInnerText(out, Access::nodeOf(node));
  return out;
}

namespace {

// Writes text with &, <, > and the double quote escaped, and the apostrophe
// too unless in an attribute value.
void appendEscaped(std::string& out, std::string_view text, bool apostrophe) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'':
        if (!apostrophe) continue;
        entity = "&apos;";
        break;
      default: continue;
    }
    out.append(text.data() + from, i - from);
    out += entity;
    from = i + 1;
  }
  out.append(text.data() + from, text.size() - from);
}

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
  std::size_t next;
  std::size_t indent;
  bool lineBreaks;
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
    return false;
  }
  out += '>';
  return true;
}

}  // namespace

std::string markupText(const HtmlNode& node) {
  std::string out;
  const Node* n = Access::nodeOf(node);
  if (!n) return out;
  if (n->kind != kElement) {
    writeLeaf(out, n);
    return out;
  }
  std::vector<OpenMarkup> stack;
  bool compact = false;
  if (openElement(out, asElement(n), 0, true, false, compact))
    stack.push_back({asElement(n), 0, 0, true, compact});
  while (!stack.empty()) {
    OpenMarkup& top = stack.back();
    const Element* e = top.element;
    if (top.next == e->count) {
      if (!top.compact) newLineAndIndent(out, top.indent, top.lineBreaks);
      out += "</";
      out += tagOf(e);
      out += '>';
      stack.pop_back();
      continue;
    }
    const std::size_t at = top.next++;
    Node* const* kids = childrenOf(e);
    const Node* c = kids[at];
    if (c->kind != kElement) {
      writeLeaf(out, c);
      continue;
    }
    const bool afterText = at > 0 && isTextLike(kids[at - 1]);
    const std::size_t indent = top.compact ? top.indent : top.indent + 2;
    const bool lineBreaks = top.lineBreaks && !top.compact;
    if (openElement(out, asElement(c), indent, lineBreaks, afterText, compact))
      stack.push_back({asElement(c), 0, indent, lineBreaks, compact});
  }
  return out;
}

}  // namespace scrap
