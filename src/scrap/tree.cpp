#include "scrap/tree.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "main/failure.hpp"

namespace scrap {

// One node of the page tree. Every kind has the same layout: the text holds
// the tag of an element and the text of every other kind; only elements use
// the children and the attribute table.
struct Node {
  std::uint32_t refs = 1;
  NodeKind kind;
  std::uint8_t parserData = 0;
  std::string text;
  std::vector<HtmlNode> children;
  std::shared_ptr<AttrTable> attrs;

  Node(NodeKind k, std::string t) : kind(k), text(std::move(t)) {}
};

std::string_view kindName(NodeKind k) {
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
    message += (n->kind == NodeKind::Element) ? "an " : "a ";
    message += kindName(n->kind);
  } else {
    message += "no node";
  }
  rt::raise(rt::Kind::AssertionDefect, std::move(message));
}

inline const Node* elementOrRefuse(const char* operation, const Node* n) {
  if (!n || n->kind != NodeKind::Element) [[unlikely]]
    refuseNode(operation, n);
  return n;
}

inline std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

}  // namespace

// ---------------------------------------------------------------------------
// MurmurHash3, x86 32-bit variant.

std::uint32_t murmur3_32(std::string_view key, std::uint32_t seed) {
  const auto* data = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t len = key.size();
  const std::size_t blocks = len / 4;
  constexpr std::uint32_t c1 = 0xcc9e2d51;
  constexpr std::uint32_t c2 = 0x1b873593;
  std::uint32_t h = seed;

  for (std::size_t i = 0; i < blocks; ++i) {
    const unsigned char* p = data + 4 * i;
    std::uint32_t k = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) |
                      (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
    k *= c1;
    k = rotl32(k, 15);
    k *= c2;
    h ^= k;
    h = rotl32(h, 13);
    h = h * 5 + 0xe6546b64;
  }

  const unsigned char* tail = data + 4 * blocks;
  std::uint32_t k = 0;
  switch (len & 3) {
    case 3: k ^= std::uint32_t(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= std::uint32_t(tail[1]) << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl32(k, 15);
      k *= c2;
      h ^= k;
  }

  h ^= static_cast<std::uint32_t>(len);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

// ---------------------------------------------------------------------------
// Attribute table.

AttrTable::AttrTable() = default;

bool AttrTable::used(std::uint32_t slot) const {
  std::uint64_t word = slot < 64 ? usedLow_ : usedHigh_[slot / 64 - 1];
  return (word >> (slot % 64)) & 1;
}

void AttrTable::markUsed(std::uint32_t slot) {
  std::uint64_t& word = slot < 64 ? usedLow_ : usedHigh_[slot / 64 - 1];
  word |= std::uint64_t(1) << (slot % 64);
}

AttrTable::Probe AttrTable::probe(std::string_view key) const {
  const std::uint32_t mask = slots_ - 1;
  std::uint32_t slot = murmur3_32(key) & mask;

  // The index of the slot's pair is the number of used slots below it.
  std::size_t index = std::popcount(usedLow_ & ((std::uint64_t(1) << (slot % 64)) - 1));
  if (slot >= 64) {
    index = std::popcount(usedLow_);
    for (std::uint32_t w = 0; w + 1 < slot / 64; ++w) index += std::popcount(usedHigh_[w]);
    index += std::popcount(usedHigh_[slot / 64 - 1] & ((std::uint64_t(1) << (slot % 64)) - 1));
  }

  while (used(slot)) {
    const Pair& p = pairs_[index];
    if (p.key.size() == key.size() && std::memcmp(p.key.data(), key.data(), key.size()) == 0)
      return {slot, index, true};
    slot = (slot + 1) & mask;
    index = slot == 0 ? 0 : index + 1;
  }
  return {slot, index, false};
}

void AttrTable::grow() {
  const std::uint32_t newSlots = slots_ * 2;
  const std::uint32_t mask = newSlots - 1;
  AttrTable bigger;
  bigger.slots_ = newSlots;
  bigger.usedHigh_.assign(newSlots / 64 - 1, 0);

  // Place the pairs, in old slot order, at their new slots; then put them
  // into the order of the new slots.
  std::vector<std::pair<std::uint32_t, std::size_t>> placed;
  placed.reserve(pairs_.size());
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    std::uint32_t slot = murmur3_32(pairs_[i].key) & mask;
    while (bigger.used(slot)) slot = (slot + 1) & mask;
    bigger.markUsed(slot);
    placed.emplace_back(slot, i);
  }
  std::sort(placed.begin(), placed.end());
  bigger.pairs_.reserve(pairs_.size() + 1);
  for (const auto& [slot, i] : placed) bigger.pairs_.push_back(std::move(pairs_[i]));

  *this = std::move(bigger);
}

void AttrTable::set(std::string_view key, std::string_view value) {
  Probe p = probe(key);
  if (p.found) {
    pairs_[p.index].value.assign(value.data(), value.size());
    return;
  }
  const std::size_t n = pairs_.size();
  if (2 * std::size_t(slots_) < 3 * n || slots_ - n < 4) {
    grow();
    p = probe(key);
  }
  markUsed(p.slot);
  pairs_.insert(pairs_.begin() + static_cast<std::ptrdiff_t>(p.index),
                Pair{std::string(key), std::string(value)});
}

bool AttrTable::hasKey(std::string_view key) const { return probe(key).found; }

namespace {
[[noreturn]] __attribute__((noinline, cold)) void keyNotFound(std::string_view key) {
  ROUTINE("value");
  std::string message("key not found: ");
  message += key;
  rt::raise(rt::Kind::KeyError, std::move(message));
}
}  // namespace

const std::string& AttrTable::value(std::string_view key) const {
  Probe p = probe(key);
  if (!p.found) keyNotFound(key);
  return pairs_[p.index].value;
}

std::size_t AttrTable::size() const { return pairs_.size(); }
std::size_t AttrTable::slotCount() const { return slots_; }
const std::vector<AttrTable::Pair>& AttrTable::pairs() const { return pairs_; }

std::uint32_t AttrTable::slotOf(std::size_t i) const {
  if (i >= pairs_.size()) {
    ROUTINE("slotOf");
    rt::raiseIndexError(static_cast<std::int64_t>(i), pairs_.size());
  }
  std::size_t left = i;
  for (std::uint32_t w = 0; w < slots_ / 64; ++w) {
    std::uint64_t word = w == 0 ? usedLow_ : usedHigh_[w - 1];
    const std::size_t count = std::popcount(word);
    if (left < count) {
      for (std::size_t k = 0; k < left; ++k) word &= word - 1;  // drop the lowest set bits
      return w * 64 + static_cast<std::uint32_t>(std::countr_zero(word));
    }
    left -= count;
  }
  return 0;  // not reached: the bitmap holds one bit per pair
}

std::shared_ptr<AttrTable> newAttrTable() { return std::make_shared<AttrTable>(); }

// ---------------------------------------------------------------------------
// Handles.

HtmlNode::HtmlNode(const HtmlNode& other) noexcept : node_(other.node_) {
  if (node_) ++node_->refs;
}

HtmlNode::HtmlNode(HtmlNode&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}

HtmlNode& HtmlNode::operator=(const HtmlNode& other) noexcept {
  HtmlNode copy(other);
  std::swap(node_, copy.node_);
  return *this;
}

HtmlNode& HtmlNode::operator=(HtmlNode&& other) noexcept {
  if (this != &other) {
    HtmlNode old(std::move(*this));
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}

// Releasing the last handle on an element releases the whole subtree that
// nothing else holds. The children waiting for release sit on one work list,
// so the release never recurses, however deep the tree.
HtmlNode::~HtmlNode() {
  if (!node_ || --node_->refs != 0) return;
  Node* n = node_;
  if (n->children.empty()) {
    delete n;
    return;
  }
  std::vector<HtmlNode> work = std::move(n->children);
  delete n;
  while (!work.empty()) {
    HtmlNode h = std::move(work.back());
    work.pop_back();
    Node* k = h.node_;
    if (k && k->refs == 1 && !k->children.empty()) {
      for (HtmlNode& c : k->children) work.push_back(std::move(c));
      std::vector<HtmlNode>().swap(k->children);
    }
    // h goes here; its node, if this was its last handle, has no children.
  }
}

NodeKind HtmlNode::kind() const {
  if (!node_) [[unlikely]]
    refuseNode("kind", node_);
  return node_->kind;
}

bool HtmlNode::isElement() const { return node_ && node_->kind == NodeKind::Element; }

const std::string& HtmlNode::tag() const { return elementOrRefuse("tag", node_)->text; }

const std::string& HtmlNode::text() const {
  if (!node_ || node_->kind == NodeKind::Element) [[unlikely]] {
    ROUTINE("text");
    rt::raise(rt::Kind::AssertionDefect,
              node_ ? "text needs a node that is not an element, but was given an element"
                    : "text needs a node, but was given no node");
  }
  return node_->text;
}

std::size_t HtmlNode::len() const { return node_ ? node_->children.size() : 0; }

const HtmlNode& HtmlNode::child(std::size_t i) const {
  const Node* n = elementOrRefuse("child", node_);
  if (i >= n->children.size()) [[unlikely]] {
    ROUTINE("child");
    rt::raiseIndexError(static_cast<std::int64_t>(i), n->children.size());
  }
  return n->children[i];
}

const std::vector<HtmlNode>& HtmlNode::children() const {
  static const std::vector<HtmlNode> none;
  return node_ ? node_->children : none;
}

const std::shared_ptr<AttrTable>& HtmlNode::attrs() const {
  return elementOrRefuse("attrs", node_)->attrs;
}

std::uint8_t HtmlNode::parserData() const { return node_ ? node_->parserData : 0; }

void HtmlNode::setParserData(std::uint8_t v) {
  if (!node_) [[unlikely]]
    refuseNode("setParserData", node_);
  node_->parserData = v;
}

// ---------------------------------------------------------------------------
// Construction.

HtmlNode makeNode(NodeKind kind, std::string text) {
  return HtmlNode(new Node(kind, std::move(text)));
}

HtmlNode newElement(std::string tag) { return makeNode(NodeKind::Element, std::move(tag)); }
HtmlNode newText(std::string text) { return makeNode(NodeKind::Text, std::move(text)); }
HtmlNode newComment(std::string text) { return makeNode(NodeKind::Comment, std::move(text)); }
HtmlNode newCData(std::string text) { return makeNode(NodeKind::CData, std::move(text)); }
HtmlNode newVerbatimText(std::string text) {
  return makeNode(NodeKind::VerbatimText, std::move(text));
}
HtmlNode newEntity(std::string name) { return makeNode(NodeKind::Entity, std::move(name)); }

void add(const HtmlNode& parent, HtmlNode child) {
  Node* p = const_cast<Node*>(elementOrRefuse("add", parent.raw()));
  if (!child) [[unlikely]] {
    ROUTINE("add");
    rt::raise(rt::Kind::AssertionDefect, "add needs a child node, but was given no node");
  }
  // Most elements have a few children; start with room for four.
  if (p->children.capacity() == 0) p->children.reserve(4);
  p->children.push_back(std::move(child));
}

void setAttrs(const HtmlNode& element, std::shared_ptr<AttrTable> table) {
  Node* e = const_cast<Node*>(elementOrRefuse("setAttrs", element.raw()));
  e->attrs = std::move(table);
}

// ---------------------------------------------------------------------------
// Queries. Each walk keeps its own stack of open elements, so no depth of the
// tree can exhaust the process stack.

namespace {

// An element being walked and the position of its next child.
struct Open {
  const Node* element;
  std::size_t next;
};

}  // namespace

std::vector<HtmlNode> findAll(const HtmlNode& start, std::string_view tag) {
  ROUTINE("findAll");
  const Node* s = start.raw();
  if (!s || s->kind != NodeKind::Element) {
    std::string message = "findAll needs an element as its start, but was given ";
    message += s ? "a " + std::string(kindName(s->kind)) : std::string("no node");
    rt::raise(rt::Kind::AssertionDefect, std::move(message));
  }
  std::vector<HtmlNode> result;
  std::vector<Open> stack;
  stack.push_back({s, 0});
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.element->children.size()) {
      stack.pop_back();
      continue;
    }
    const HtmlNode& c = top.element->children[top.next++];
    const Node* cn = c.raw();
    if (cn->kind != NodeKind::Element) continue;
    if (cn->text.size() == tag.size() &&
        std::memcmp(cn->text.data(), tag.data(), tag.size()) == 0)
      result.push_back(c);
    if (!cn->children.empty()) stack.push_back({cn, 0});
  }
  return result;
}

namespace {

void appendInnerText(std::string& out, const Node* n) {
  if (n->kind == NodeKind::Text || n->kind == NodeKind::Entity) {
    out += n->text;
    return;
  }
  if (n->kind != NodeKind::Element) return;
  std::vector<Open> stack;
  stack.push_back({n, 0});
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.element->children.size()) {
      stack.pop_back();
      continue;
    }
    const Node* c = top.element->children[top.next++].raw();
    switch (c->kind) {
      case NodeKind::Text:
      case NodeKind::Entity: out += c->text; break;
      case NodeKind::Element:
        if (!c->children.empty()) stack.push_back({c, 0});
        break;
      default: break;
    }
  }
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
  return n->kind == NodeKind::Text || n->kind == NodeKind::VerbatimText;
}

void appendLeaf(std::string& out, const Node* n) {
  switch (n->kind) {
    case NodeKind::Text: appendEscaped(out, n->text, true); break;
    case NodeKind::VerbatimText: out += n->text; break;
    case NodeKind::Comment:
      out += "<!-- ";
      appendEscaped(out, n->text, true);
      out += " -->";
      break;
    case NodeKind::CData:
      out += "<![CDATA[";
      out += n->text;
      out += "]]>";
      break;
    case NodeKind::Entity:
      out += '&';
      out += n->text;
      out += ';';
      break;
    case NodeKind::Element: break;
  }
}

// An element whose start tag has been written and whose children follow.
struct OpenMarkup {
  const Node* element;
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
bool openElement(std::string& out, const Node* e, std::size_t indent, bool lineBreaks,
                 bool afterText, bool& compact) {
  if (indent > 0 && !afterText) newLineAndIndent(out, indent, lineBreaks);
  compact = false;
  for (const HtmlNode& c : e->children) {
    NodeKind k = c.raw()->kind;
    if (k == NodeKind::Text || k == NodeKind::VerbatimText || k == NodeKind::Entity) {
      compact = true;
      break;
    }
  }
  out += '<';
  out += e->text;
  if (e->attrs) {
    for (const AttrTable::Pair& p : e->attrs->pairs()) {
      out += ' ';
      out += p.key;
      out += "=\"";
      appendEscaped(out, p.value, false);
      out += '"';
    }
  }
  if (e->children.empty()) {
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
  if (n->kind != NodeKind::Element) {
    appendLeaf(out, n);
    return out;
  }
  std::vector<OpenMarkup> stack;
  bool compact = false;
  if (openElement(out, n, 0, true, false, compact)) stack.push_back({n, 0, 0, true, compact});
  while (!stack.empty()) {
    OpenMarkup& top = stack.back();
    const std::vector<HtmlNode>& kids = top.element->children;
    if (top.next == kids.size()) {
      if (!top.compact) newLineAndIndent(out, top.indent, top.lineBreaks);
      out += "</";
      out += top.element->text;
      out += '>';
      stack.pop_back();
      continue;
    }
    const std::size_t at = top.next++;
    const Node* c = kids[at].raw();
    if (c->kind != NodeKind::Element) {
      appendLeaf(out, c);
      continue;
    }
    const bool afterText = at > 0 && isTextLike(kids[at - 1].raw());
    const std::size_t indent = top.compact ? top.indent : top.indent + 2;
    const bool lineBreaks = top.lineBreaks && !top.compact;
    if (openElement(out, c, indent, lineBreaks, afterText, compact))
      stack.push_back({c, 0, indent, lineBreaks, compact});
  }
  return out;
}

}  // namespace scrap
