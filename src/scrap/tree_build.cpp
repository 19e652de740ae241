// Handles on the nodes of the page tree, and the building of the tree.
#include "scrap/tree.hpp"

#include <algorithm>
#include <new>

#include "main/failure.hpp"
#include "scrap/tree_nodes.hpp"
#include "scrap/tree_storage.hpp"

namespace scrap {

using namespace detail;

// Builds the nodes of the page tree in arenas and answers what a handle can tell about its node.
// Operations that require an element first pass the handle through one check, which raises
// AssertionDefect for another kind or for no node, so the code after it may read the record as an
// Element. A new node's record and bytes are written first and then linked through appendChild,
// which keeps the child pointers in an array that doubles. Functions that start an arena hand its
// first hold to the returned handle; those that append work in the parent's arena.
std::string_view nodeKindName(NodeKind k) {
  switch (k) {
    case NodeKind::Text: return "text node";
    case NodeKind::VerbatimText: return "verbatim-text node";
    case NodeKind::Element: return "element";
    case NodeKind::CData: return "CDATA node";
    case NodeKind::Entity: return "entity node";
    case NodeKind::Comment: return "comment node";
  }
  // Reached only when k holds a value that is none of the enumerators.
  return "node";
}

namespace {

// Raised when an operation meant for elements is given another kind of node,
// or a handle on no node at all.
[[noreturn]] __attribute__((noinline, cold)) void refuseNode(const char* operation, const Node* n) {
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
  report::raise(report::Kind::AssertionDefect, std::move(message));
}

inline const Element* elementOrRefuse(const char* operation, const Node* n) {
  if (!n || n->kind != kElement) [[unlikely]]
    refuseNode(operation, n);
  return asElement(n);
}

// The element of a handle, for the operations that build the tree.
inline Element* elementToChange(const char* operation, const HtmlNode& h) {
  // The const comes only from elementOrRefuse's signature: the nodes are created as non-const
  // objects, so it may be cast away here.
  return const_cast<Element*>(elementOrRefuse(operation, Access::nodeOf(h)));
}

// The tag may begin inside the padding at the end of Element, so the larger size is taken. With
// 8-byte pointers kTagOffset is 36 and sizeof(Element) 40: "div" ends at 39 and still takes 40,
// "section" takes 43.
inline std::size_t elementRoom(std::string_view tag) {
  return std::max(sizeof(Element), kTagOffset + bytesRoom(tag));
}
inline std::size_t leafRoom(std::string_view text) { return sizeof(Leaf) + bytesRoom(text); }

Element* makeElement(Arena* a, std::string_view tag) {
  Element* e = new (a->takeNode(elementRoom(tag))) Element;
  e->node.kind = kElement;
  e->arena = a;
  // Written after the constructor has run, because the first bytes of the tag can share the
  // record's tail padding.
  placeBytes(&e->node, reinterpret_cast<char*>(e) + kTagOffset, tag);
  return e;
}

Node* makeLeaf(Arena* a, NodeKind kind, std::string_view text) {
  Leaf* n = new (a->takeNode(sizeof(Leaf))) Leaf;
  n->node.kind = static_cast<std::uint8_t>(kind);
  // The room includes the length that precedes a long text; placeBytes returns the address after
  // it, so bytes points at the text itself.
  n->bytes = placeBytes(&n->node, a->takeBytes(bytesRoom(text)), text);
  return &n->node;
}

// Children arrays start with room for two and double whenever they are
// full, that is when the count is a power of two.
__attribute__((noinline)) void growChildren(Element* e) {
  // Doubling a count of 2^31 would wrap the 32-bit capacity to 0.
  if (e->count >= (std::uint32_t(1) << 31)) throw std::bad_alloc();
  const std::uint32_t capacity = e->count * 2;
  Arena* a = e->arena;
  Node** kids = static_cast<Node**>(a->takeBlock(detail::kNodeRoom, capacity * sizeof(Node*)));
  if (e->count == 1) {
    kids[0] = e->kids.one;
  } else {
    std::memcpy(kids, e->kids.many, e->count * sizeof(Node*));
    // Growth happens only when the array is full, so count is also the capacity the old array was
    // taken with, and the size given back matches.
    a->giveBack(detail::kNodeRoom, e->kids.many, e->count * sizeof(Node*));
  }
  // Overwrites kids.one, which shares this storage, so it must follow the copying above.
  e->kids.many = kids;
}

// Stores only the pointer: the caller must see to it that e's arena keeps child alive.
inline void appendChild(Element* e, Node* child) {
  if (e->count == 0) {
    e->kids.one = child;
    e->count = 1;
    return;
  }
  // True for counts 1, 2, 4, 8 and so on. A third child finds count 2 and moves the pointers to an
  // array of four; a fourth finds count 3 and goes straight in. If growth throws, the element is
  // unchanged.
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
    report::raise(report::Kind::AssertionDefect,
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
    // A negative position converted to size_t arrives as a huge i, fails the bound test and is
    // reported as negative again.
    report::raiseIndexError(static_cast<std::int64_t>(i), e->count);
  }
  return HtmlNode(arena_, childrenOf(e)[i]);
}

Children HtmlNode::children() const {
  if (!isElement()) return Children(HtmlNode(), nullptr, 0);
  const Element* e = asElement(node_);
  // The range holds the element but takes its child pointers and count as they are now. A later
  // append may move the children to another array, so do not use a range across one.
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
  // A new arena already counts one hold, which adopt passes on without adding another; with share
  // the count would never fall to zero.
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
    report::raise(report::Kind::AssertionDefect, "add needs a child node, but was given no node");
  }
  ArenaHolds* keeper = Access::arenaOf(child);
  // Held before the child is linked, so the parent never points into an arena it does not hold. An
  // arena must not hold itself, or it would never be freed.
  if (keeper != p->arena) p->arena->hold(keeper);
  appendChild(p, const_cast<Node*>(Access::nodeOf(child)));
}

void setAttrs(const HtmlNode& element, std::shared_ptr<AttrTable> table) {
  Element* e = elementToChange("setAttrs", element);
  const AttrTable* t = table.get();
  // The arena takes over the shared table so that the plain pointer in the element stays valid; t
  // was read before the move empties table. A null table just clears the attributes.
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
  // A Leaf marked as an element would later be read with Element's layout, so this is refused
  // before anything is taken from the arena.
  if (kind == NodeKind::Element) [[unlikely]] {
    ROUTINE("appendLeaf");
    report::raise(report::Kind::AssertionDefect, "appendLeaf needs a kind other than element");
  }
  appendChild(p, makeLeaf(p->arena, kind, text));
}

AttrTable& newAttrTable(const HtmlNode& element) {
  Element* e = elementToChange("newAttrTable", element);
  AttrTable* t = Access::newTableIn(e->arena);
  // Replaces any table the element had; its earlier attributes are not carried over.
  e->attrs = t;
  return *t;
}

}  // namespace scrap
