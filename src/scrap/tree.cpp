#include "scrap/tree.hpp"

#include <algorithm>
#include <bit>
#include <new>

#include "main/failure.hpp"
#include "scrap/tree_nodes.hpp"
#include "scrap/tree_storage.hpp"

namespace scrap {

using namespace detail;

std::string_view nodeKindName(NodeKind k) {
  switch (k) {
    case NodeKind::Text: return "text node";
    case NodeKind::VerbatimText: return "verbatim-text node";
    case NodeKind::Element: return "element";
    case NodeKind::CData: return "CDATA node";
    case NodeKind::Entity: return "entity node";
    case NodeKind::Comment: return "comment node";
  }
  return "node";
}

namespace {

// Raised when an operation meant for elements is given another kind of node,
// or a handle on no node at all.
[[noreturn]] __attribute__((noinline, cold)) void refuseNode(const char* operation,
                                                              const Node* n) {
  ROUTINE(operation);
  std::string message(operation);
  message += " needs an element, but was given ";
  if (n) {
    const NodeKind kind = static_cast<NodeKind>(n->kind);
    message += (kind == NodeKind::Element) ? "an " : "a ";
    message += nodeKindName(kind);
  } else {
    message += "no node";
  }
  rt::raise(rt::Kind::AssertionDefect, std::move(message));
}

inline const Element* elementOrRefuse(const char* operation, const Node* n) {
  if (!n || n->kind != kElement) [[unlikely]]
    refuseNode(operation, n);
  return asElement(n);
}

// The element of a handle, for the operations that build the tree.
inline Element* elementToChange(const char* operation, const HtmlNode& h) {
  return const_cast<Element*>(elementOrRefuse(operation, h.raw()));
}

inline std::size_t elementRoom(std::string_view tag) {
  return std::max(sizeof(Element), kTagOffset + bytesRoom(tag));
}
inline std::size_t leafRoom(std::string_view text) { return sizeof(Leaf) + bytesRoom(text); }

Element* makeElement(Arena* a, std::string_view tag) {
  Element* e = new (a->takeNode(elementRoom(tag))) Element;
  e->node.kind = kElement;
  e->arena = a;
  placeBytes(&e->node, reinterpret_cast<char*>(e) + kTagOffset, tag);
  return e;
}

Node* makeLeaf(Arena* a, NodeKind kind, std::string_view text) {
  Leaf* n = new (a->takeNode(sizeof(Leaf))) Leaf;
  n->node.kind = static_cast<std::uint8_t>(kind);
  n->bytes = placeBytes(&n->node, a->takeBytes(bytesRoom(text)), text);
  return &n->node;
}

// Children arrays start with room for two and double whenever they are
// full, that is when the count is a power of two.
__attribute__((noinline)) void growChildren(Element* e) {
  if (e->count >= (std::uint32_t(1) << 31)) throw std::bad_alloc();
  const std::uint32_t capacity = e->count * 2;
  Arena* a = e->arena;
  Node** kids = static_cast<Node**>(a->takeBlock(detail::kNodeRoom, capacity * sizeof(Node*)));
  if (e->count == 1) {
    kids[0] = e->kids.one;
  } else {
    std::memcpy(kids, e->kids.many, e->count * sizeof(Node*));
    a->giveBack(detail::kNodeRoom, e->kids.many, e->count * sizeof(Node*));
  }
  e->kids.many = kids;
}

inline void appendChild(Element* e, Node* child) {
  if (e->count == 0) {
    e->kids.one = child;
    e->count = 1;
    return;
  }
  if ((e->count & (e->count - 1)) == 0) [[unlikely]]
    growChildren(e);
  e->kids.many[e->count++] = child;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles.

NodeKind HtmlNode::kind() const {
  if (!node_) [[unlikely]]
    refuseNode("kind", node_);
  return static_cast<NodeKind>(node_->kind);
}

bool HtmlNode::isElement() const { return node_ && node_->kind == kElement; }

std::string_view HtmlNode::tag() const { return tagOf(elementOrRefuse("tag", node_)); }

std::string_view HtmlNode::text() const {
  if (!node_ || node_->kind == kElement) [[unlikely]] {
    ROUTINE("text");
    rt::raise(rt::Kind::AssertionDefect,
              node_ ? "text needs a node that is not an element, but was given an element"
                    : "text needs a node, but was given no node");
  }
  return textOf(node_);
}

std::size_t HtmlNode::len() const { return isElement() ? asElement(node_)->count : 0; }

HtmlNode HtmlNode::child(std::size_t i) const {
  const Element* e = elementOrRefuse("child", node_);
  if (i >= e->count) [[unlikely]] {
    ROUTINE("child");
    rt::raiseIndexError(static_cast<std::int64_t>(i), e->count);
  }
  return HtmlNode(arena_, childrenOf(e)[i]);
}

Children HtmlNode::children() const {
  if (!isElement()) return Children(HtmlNode(), nullptr, 0);
  const Element* e = asElement(node_);
  return Children(*this, childrenOf(e), e->count);
}

const AttrTable* HtmlNode::attrs() const { return elementOrRefuse("attrs", node_)->attrs; }

// ---------------------------------------------------------------------------
// Construction.

namespace {

// Children of a hand-made element fit in its arena's first room up to four.
constexpr std::size_t kRoomForChildren = 64;

HtmlNode newLeaf(NodeKind kind, std::string_view text) {
  Arena* a = detail::newArena(leafRoom(text));
  return Access::adopt(a, makeLeaf(a, kind, text));
}

}  // namespace

HtmlNode newElement(std::string_view tag) {
  Arena* a = detail::newArena(elementRoom(tag) + kRoomForChildren);
  return Access::adopt(a, &makeElement(a, tag)->node);
}

HtmlNode newText(std::string_view text) { return newLeaf(NodeKind::Text, text); }
HtmlNode newComment(std::string_view text) { return newLeaf(NodeKind::Comment, text); }
HtmlNode newCData(std::string_view text) { return newLeaf(NodeKind::CData, text); }
HtmlNode newVerbatimText(std::string_view text) { return newLeaf(NodeKind::VerbatimText, text); }
HtmlNode newEntity(std::string_view name) { return newLeaf(NodeKind::Entity, name); }

void add(const HtmlNode& parent, const HtmlNode& child) {
  Element* p = elementToChange("add", parent);
  if (!child) [[unlikely]] {
    ROUTINE("add");
    rt::raise(rt::Kind::AssertionDefect, "add needs a child node, but was given no node");
  }
  ArenaHolds* keeper = Access::arenaOf(child);
  if (keeper != p->arena) p->arena->hold(keeper);
  appendChild(p, const_cast<Node*>(child.raw()));
}

void setAttrs(const HtmlNode& element, std::shared_ptr<AttrTable> table) {
  Element* e = elementToChange("setAttrs", element);
  const AttrTable* t = table.get();
  if (t) e->arena->keep(std::move(table));
  e->attrs = t;
}

HtmlNode appendElement(const HtmlNode& parent, std::string_view tag) {
  Element* p = elementToChange("appendElement", parent);
  Element* e = makeElement(p->arena, tag);
  appendChild(p, &e->node);
  return Access::share(p->arena, &e->node);
}

void appendLeaf(const HtmlNode& parent, NodeKind kind, std::string_view text) {
  Element* p = elementToChange("appendLeaf", parent);
  if (kind == NodeKind::Element) [[unlikely]] {
    ROUTINE("appendLeaf");
    rt::raise(rt::Kind::AssertionDefect, "appendLeaf needs a kind other than element");
  }
  appendChild(p, makeLeaf(p->arena, kind, text));
}

AttrTable& newAttrTable(const HtmlNode& element) {
  Element* e = elementToChange("newAttrTable", element);
  AttrTable* t = Access::newTableIn(e->arena);
  e->attrs = t;
  return *t;
}

// ---------------------------------------------------------------------------
// Queries. Each walk keeps its own stack of open elements, so no depth of the
// tree can exhaust the process stack. A walk that enters the last child of
// an element has nothing left to come back to there, and keeps no entry.

namespace {

// The children of an element still to be walked.
struct Open {
  Node* const* next;
  Node* const* end;
};

// Visits every node strictly below element e in document order (pre-order)
// with an explicit stack, so any depth is safe.
template <class Visit>
void forEachBelow(const Element* e, Visit visit) {
  std::vector<Open> stack;
  Node* const* at = childrenOf(e);
  Node* const* end = at + e->count;
  for (;;) {
    if (at == end) {
      if (stack.empty()) return;
      at = stack.back().next;
      end = stack.back().end;
      stack.pop_back();
      continue;
    }
    Node* c = *at++;
    visit(c);
    if (c->kind == kElement && asElement(c)->count) {
      if (at != end) stack.push_back({at, end});
      at = childrenOf(asElement(c));
      end = at + asElement(c)->count;
    }
  }
}

}  // namespace

std::vector<HtmlNode> findAll(const HtmlNode& start, std::string_view tag) {
  ROUTINE("findAll");
  const Node* s = start.raw();
  if (!s || s->kind != kElement) {
    std::string message = "findAll needs an element as its start, but was given ";
    message += s ? "a " + std::string(nodeKindName(static_cast<NodeKind>(s->kind)))
                 : std::string("no node");
    rt::raise(rt::Kind::AssertionDefect, std::move(message));
  }
  ArenaHolds* keeper = Access::arenaOf(start);
  std::vector<HtmlNode> result;
  forEachBelow(asElement(s), [&](Node* c) {
    if (c->kind == kElement && tagIs(asElement(c), tag)) result.push_back(Access::share(keeper, c));
  });
  return result;
}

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
  if (node) appendInnerText(out, node.raw());
  return out;
}

// ---------------------------------------------------------------------------
// Markup text.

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
  const Node* n = node.raw();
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
