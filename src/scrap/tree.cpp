#include "scrap/tree.hpp"

#include <algorithm>
#include <bit>
#include <new>

#include "main/failure.hpp"

namespace scrap {

using detail::Arena;
using detail::ArenaHolds;
using detail::kLongSize;

// One node of the page tree. Its bytes (the text, or the tag of an element)
// follow its fields in the arena; a length of kLongSize means that the real
// length comes first, in 8 bytes, and the bytes after it.
struct Node {
  std::uint8_t kind;
  std::uint8_t parserData = 0;
  std::uint32_t size = 0;
};

namespace {

constexpr std::uint8_t kElement = static_cast<std::uint8_t>(NodeKind::Element);

// An element: its children as an array of node pointers in the arena, its
// attribute table if it has one, and the arena in which both are made.
struct Element : Node {
  Arena* arena;
  Node** kids = nullptr;
  std::uint32_t count = 0;
  std::uint32_t capacity = 0;
  const AttrTable* attrs = nullptr;
};

inline const Element* asElement(const Node* n) { return static_cast<const Element*>(n); }
inline Element* asElement(Node* n) { return static_cast<Element*>(n); }

inline std::string_view bytesAt(const Node* n, const char* at) {
  if (n->size != kLongSize) [[likely]]
    return {at, n->size};
  std::uint64_t size;
  std::memcpy(&size, at, sizeof size);
  return {at + sizeof size, static_cast<std::size_t>(size)};
}

inline std::string_view textOf(const Node* n) {
  return bytesAt(n, reinterpret_cast<const char*>(n + 1));
}

inline std::string_view tagOf(const Element* e) {
  return bytesAt(e, reinterpret_cast<const char*>(e + 1));
}

inline bool tagIs(const Element* e, std::string_view tag) {
  if (e->size == kLongSize) [[unlikely]]
    return tagOf(e) == tag;
  return e->size == tag.size() &&
         std::memcmp(reinterpret_cast<const char*>(e + 1), tag.data(), tag.size()) == 0;
}

// The room that bytes take behind a node.
inline std::size_t bytesRoom(std::string_view bytes) {
  return bytes.size() + (bytes.size() >= kLongSize ? sizeof(std::uint64_t) : 0);
}

// Writes bytes at `at`, behind the fields of n, and sets n's length.
void placeBytes(Node* n, char* at, std::string_view bytes) {
  if (bytes.size() < kLongSize) [[likely]] {
    n->size = static_cast<std::uint32_t>(bytes.size());
  } else {
    n->size = kLongSize;
    const std::uint64_t size = bytes.size();
    std::memcpy(at, &size, sizeof size);
    at += sizeof size;
  }
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// Arenas.

namespace detail {
namespace {

// A block taken from the heap; its room follows.
struct Block {
  Block* next;
};

// One arena that another holds.
struct ArenaHold {
  ArenaHold* next;
  ArenaHolds* arena;
};

// One attribute table made apart from the arena that an element uses.
struct TableHold {
  TableHold* next;
  std::shared_ptr<AttrTable> table;
};

// Blocks of the room of a growing arena: 256 bytes at first, twice as many
// each time up to 1 MiB; anything larger than a quarter of the next block
// gets a block of its own.
constexpr std::size_t kFirstBlock = 256;
constexpr std::size_t kLargestBlock = std::size_t(1) << 20;

// Child arrays and pair arrays that an arena replaces with larger ones are
// kept for reuse, in one list per power-of-two size from 8 bytes up to
// 2^(kRecycledClasses + 2) bytes, once the arena has grown past its first room.
constexpr int kRecycledClasses = 18;

}  // namespace

struct Arena : ArenaHolds {
  char* cur;  // the free room of the current block
  char* end;
  Block* blocks = nullptr;       // the blocks besides the arena's own room, newest first
  std::size_t nextBlock = kFirstBlock;
  ArenaHold* arenas = nullptr;   // the arenas it holds
  TableHold* tables = nullptr;   // the tables it holds
  void** recycled = nullptr;     // the free lists, by size class; none while small
  Arena* nextFree = nullptr;     // the work list of a release

  // bytes at the given alignment (a power of two, at most 8).
  void* take(std::size_t bytes, std::size_t align = 8) {
    char* at = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(cur) + (align - 1)) &
                                       ~std::uintptr_t(align - 1));
    if (static_cast<std::size_t>(end - at) < bytes) [[unlikely]]
      return takeFromNewBlock(bytes);
    cur = at + bytes;
    return at;
  }

  // A block of a power-of-two size of at least 8 bytes, reused if one is spare.
  void* takeBlock(std::size_t bytes) {
    const int cls = std::countr_zero(bytes) - 3;
    if (recycled && cls < kRecycledClasses && recycled[cls]) {
      void* block = recycled[cls];
      recycled[cls] = *static_cast<void**>(block);
      return block;
    }
    return take(bytes);
  }

  // A block from takeBlock that is no longer used.
  void giveBack(void* block, std::size_t bytes) {
    const int cls = std::countr_zero(bytes) - 3;
    if (!recycled || cls >= kRecycledClasses) return;
    *static_cast<void**>(block) = recycled[cls];
    recycled[cls] = block;
  }

  void* takeFromNewBlock(std::size_t bytes);
  void hold(ArenaHolds* other);
  void keep(std::shared_ptr<AttrTable> table);
};

namespace {

Block* newBlock(std::size_t room) {
  return static_cast<Block*>(::operator new(sizeof(Block) + room));
}

// A new arena with `room` bytes of its own, held once.
Arena* newArena(std::size_t room) {
  void* raw = ::operator new(sizeof(Arena) + room);
  Arena* a = new (raw) Arena;
  a->cur = reinterpret_cast<char*>(a + 1);
  a->end = a->cur + room;
  return a;
}

}  // namespace

void* Arena::takeFromNewBlock(std::size_t bytes) {
  if (bytes > nextBlock / 4) {
    // A block of its own; the current block keeps its room.
    Block* b = newBlock(bytes);
    b->next = blocks;
    blocks = b;
    return b + 1;
  }
  const std::size_t room = nextBlock;
  Block* b = newBlock(room);
  b->next = blocks;
  blocks = b;
  nextBlock = std::min(nextBlock * 2, kLargestBlock);
  cur = reinterpret_cast<char*>(b + 1);
  end = cur + room;
  void* at = cur;
  cur += bytes;
  if (!recycled) {
    // The arena grows: from now on replaced arrays are kept for reuse.
    void** lists = static_cast<void**>(take(kRecycledClasses * sizeof(void*)));
    std::fill(lists, lists + kRecycledClasses, nullptr);
    recycled = lists;
  }
  return at;
}

void Arena::hold(ArenaHolds* other) {
  if (arenas && arenas->arena == other) return;  // held already
  arenas = new (take(sizeof(ArenaHold))) ArenaHold{arenas, other};
  ++other->holds;
}

void Arena::keep(std::shared_ptr<AttrTable> table) {
  TableHold* t = new (take(sizeof(TableHold))) TableHold{tables, std::move(table)};
  tables = t;
}

// The arenas to free wait on a work list, so that a chain of arenas, each
// holding the next, is freed without recursion however long it is.
void freeArena(ArenaHolds* first) noexcept {
  Arena* pending = static_cast<Arena*>(first);
  pending->nextFree = nullptr;
  while (pending) {
    Arena* a = pending;
    pending = a->nextFree;
    for (TableHold* t = a->tables; t;) {
      TableHold* next = t->next;
      t->~TableHold();
      t = next;
    }
    for (ArenaHold* h = a->arenas; h; h = h->next) {
      Arena* held = static_cast<Arena*>(h->arena);
      if (--held->holds == 0) {
        held->nextFree = pending;
        pending = held;
      }
    }
    for (Block* b = a->blocks; b;) {
      Block* next = b->next;
      ::operator delete(b);
      b = next;
    }
    a->~Arena();
    ::operator delete(a);
  }
}

// The tree's own code: it makes handles and tables from arenas and nodes.
struct Access {
  // A handle that takes over the arena's first hold.
  static HtmlNode adopt(Arena* arena, Node* node) noexcept {
    HtmlNode h;
    h.arena_ = arena;
    h.node_ = node;
    return h;
  }
  static HtmlNode share(ArenaHolds* arena, Node* node) noexcept { return HtmlNode(arena, node); }
  static ArenaHolds* arenaOf(const HtmlNode& h) { return h.arena_; }
  static AttrTable* newTableIn(Arena* arena) {
    return new (arena->take(sizeof(AttrTable), alignof(AttrTable))) AttrTable(arena);
  }
};

}  // namespace detail

using detail::Access;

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
    const NodeKind kind = static_cast<NodeKind>(n->kind);
    message += (kind == NodeKind::Element) ? "an " : "a ";
    message += kindName(kind);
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

inline std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline std::size_t elementRoom(std::string_view tag) { return sizeof(Element) + bytesRoom(tag); }
inline std::size_t leafRoom(std::string_view text) { return sizeof(Node) + bytesRoom(text); }

Element* makeElement(Arena* a, std::string_view tag) {
  Element* e = new (a->take(elementRoom(tag))) Element;
  e->kind = kElement;
  e->arena = a;
  placeBytes(e, reinterpret_cast<char*>(e + 1), tag);
  return e;
}

Node* makeLeaf(Arena* a, NodeKind kind, std::string_view text) {
  Node* n = new (a->take(leafRoom(text))) Node;
  n->kind = static_cast<std::uint8_t>(kind);
  placeBytes(n, reinterpret_cast<char*>(n + 1), text);
  return n;
}

// Children arrays start with room for one and double.
__attribute__((noinline)) void growChildren(Element* e) {
  if (e->capacity >= (std::uint32_t(1) << 31)) throw std::bad_alloc();
  const std::uint32_t capacity = e->capacity ? e->capacity * 2 : 1;
  Node** kids = static_cast<Node**>(e->arena->takeBlock(capacity * sizeof(Node*)));
  if (e->count) std::memcpy(kids, e->kids, e->count * sizeof(Node*));
  if (e->capacity) e->arena->giveBack(e->kids, e->capacity * sizeof(Node*));
  e->kids = kids;
  e->capacity = capacity;
}

inline void appendChild(Element* e, Node* child) {
  if (e->count == e->capacity) [[unlikely]]
    growChildren(e);
  e->kids[e->count++] = child;
}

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

namespace {

// Room of the storage of a table made on its own.
constexpr std::size_t kTableRoom = 192;

inline bool usedIn(std::uint64_t low, const std::uint64_t* high, std::uint32_t slot) {
  const std::uint64_t word = slot < 64 ? low : high[slot / 64 - 1];
  return (word >> (slot % 64)) & 1;
}

inline void markIn(std::uint64_t& low, std::uint64_t* high, std::uint32_t slot) {
  std::uint64_t& word = slot < 64 ? low : high[slot / 64 - 1];
  word |= std::uint64_t(1) << (slot % 64);
}

}  // namespace

AttrTable::AttrTable() : arena_(nullptr), ownsArena_(true) {}

AttrTable::AttrTable(detail::Arena* arena) : arena_(arena), ownsArena_(false) {}

AttrTable::~AttrTable() {
  if (ownsArena_) detail::release(arena_);
}

detail::Arena* AttrTable::storage() {
  if (!arena_) arena_ = detail::newArena(kTableRoom);
  return arena_;
}

bool AttrTable::used(std::uint32_t slot) const { return usedIn(usedLow_, usedHigh_, slot); }

void AttrTable::markUsed(std::uint32_t slot) { markIn(usedLow_, usedHigh_, slot); }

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
    const std::string_view k = pairs_[index].key();
    if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0)
      return {slot, index, true};
    slot = (slot + 1) & mask;
    index = slot == 0 ? 0 : index + 1;
  }
  return {slot, index, false};
}

AttrTable::Slot AttrTable::makeSlot(std::string_view key, std::string_view value) {
  detail::Arena* a = storage();
  const bool isLong = key.size() >= kLongSize || value.size() >= kLongSize;
  char* at = static_cast<char*>(
      a->take((isLong ? 2 * sizeof(std::uint64_t) : 0) + key.size() + value.size(), 1));
  if (isLong) {
    const std::uint64_t sizes[2] = {key.size(), value.size()};
    std::memcpy(at, sizes, sizeof sizes);
    at += sizeof sizes;
  }
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  if (!value.empty()) std::memcpy(at + key.size(), value.data(), value.size());
  if (isLong) return {at, kLongSize, 0};
  return {at, static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(value.size())};
}

void AttrTable::grow() {
  if (slots_ >= (std::uint32_t(1) << 31)) throw std::bad_alloc();
  const std::uint32_t newSlots = slots_ * 2;
  const std::uint32_t mask = newSlots - 1;
  detail::Arena* a = storage();
  const std::size_t words = newSlots / 64 - 1;
  auto* high = static_cast<std::uint64_t*>(a->take(words * sizeof(std::uint64_t)));
  std::fill(high, high + words, 0);
  std::uint64_t low = 0;

  // Place the pairs, in old slot order, at their new slots; then put them
  // into the order of the new slots.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> placed;
  placed.reserve(count_);
  for (std::uint32_t i = 0; i < count_; ++i) {
    std::uint32_t slot = murmur3_32(pairs_[i].key()) & mask;
    while (usedIn(low, high, slot)) slot = (slot + 1) & mask;
    markIn(low, high, slot);
    placed.emplace_back(slot, i);
  }
  std::sort(placed.begin(), placed.end());
  auto* pairs = static_cast<Slot*>(a->takeBlock(capacity_ * sizeof(Slot)));
  for (std::uint32_t k = 0; k < count_; ++k) pairs[k] = pairs_[placed[k].second];
  a->giveBack(pairs_, capacity_ * sizeof(Slot));

  pairs_ = pairs;
  usedLow_ = low;
  usedHigh_ = high;
  slots_ = newSlots;
}

void AttrTable::set(std::string_view key, std::string_view value) {
  Probe p = probe(key);
  if (p.found) {
    pairs_[p.index] = makeSlot(key, value);
    return;
  }
  const std::size_t n = count_;
  if (2 * std::size_t(slots_) < 3 * n || slots_ - n < 4) {
    grow();
    p = probe(key);
  }
  const Slot slot = makeSlot(key, value);
  if (count_ == capacity_) {
    const std::uint32_t capacity = capacity_ ? capacity_ * 2 : 4;
    detail::Arena* a = storage();
    auto* pairs = static_cast<Slot*>(a->takeBlock(capacity * sizeof(Slot)));
    if (count_) std::memcpy(pairs, pairs_, count_ * sizeof(Slot));
    if (capacity_) a->giveBack(pairs_, capacity_ * sizeof(Slot));
    pairs_ = pairs;
    capacity_ = capacity;
  }
  markUsed(p.slot);
  std::memmove(pairs_ + p.index + 1, pairs_ + p.index, (count_ - p.index) * sizeof(Slot));
  pairs_[p.index] = slot;
  ++count_;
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

std::string_view AttrTable::value(std::string_view key) const {
  Probe p = probe(key);
  if (!p.found) keyNotFound(key);
  return pairs_[p.index].value();
}

std::uint32_t AttrTable::slotOf(std::size_t i) const {
  if (i >= count_) {
    ROUTINE("slotOf");
    rt::raiseIndexError(static_cast<std::int64_t>(i), count_);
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
  return HtmlNode(arena_, e->kids[i]);
}

Children HtmlNode::children() const {
  if (!isElement()) return Children(HtmlNode(), nullptr, 0);
  const Element* e = asElement(node_);
  return Children(*this, e->kids, e->count);
}

const AttrTable* HtmlNode::attrs() const { return elementOrRefuse("attrs", node_)->attrs; }

std::uint8_t HtmlNode::parserData() const { return node_ ? node_->parserData : 0; }

void HtmlNode::setParserData(std::uint8_t v) {
  if (!node_) [[unlikely]]
    refuseNode("setParserData", node_);
  node_->parserData = v;
}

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
  return Access::adopt(a, makeElement(a, tag));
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
  appendChild(p, e);
  return Access::share(p->arena, e);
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

}  // namespace

std::vector<HtmlNode> findAll(const HtmlNode& start, std::string_view tag) {
  ROUTINE("findAll");
  const Node* s = start.raw();
  if (!s || s->kind != kElement) {
    std::string message = "findAll needs an element as its start, but was given ";
    message += s ? "a " + std::string(kindName(static_cast<NodeKind>(s->kind)))
                 : std::string("no node");
    rt::raise(rt::Kind::AssertionDefect, std::move(message));
  }
  ArenaHolds* keeper = Access::arenaOf(start);
  std::vector<HtmlNode> result;
  std::vector<Open> stack;
  Node* const* at = asElement(s)->kids;
  Node* const* end = at + asElement(s)->count;
  for (;;) {
    if (at == end) {
      if (stack.empty()) break;
      at = stack.back().next;
      end = stack.back().end;
      stack.pop_back();
      continue;
    }
    Node* c = *at++;
    if (c->kind != kElement) continue;
    const Element* e = asElement(c);
    if (tagIs(e, tag)) result.push_back(Access::share(keeper, c));
    if (e->count) {
      if (at != end) stack.push_back({at, end});
      at = e->kids;
      end = at + e->count;
    }
  }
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
  std::vector<Open> stack;
  Node* const* at = asElement(n)->kids;
  Node* const* end = at + asElement(n)->count;
  for (;;) {
    if (at == end) {
      if (stack.empty()) break;
      at = stack.back().next;
      end = stack.back().end;
      stack.pop_back();
      continue;
    }
    const Node* c = *at++;
    switch (static_cast<NodeKind>(c->kind)) {
      case NodeKind::Text:
      case NodeKind::Entity: out += textOf(c); break;
      case NodeKind::Element:
        if (asElement(c)->count) {
          if (at != end) stack.push_back({at, end});
          at = asElement(c)->kids;
          end = at + asElement(c)->count;
        }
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
  for (std::uint32_t i = 0; i < e->count; ++i) {
    const NodeKind k = static_cast<NodeKind>(e->kids[i]->kind);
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
    const Node* c = e->kids[at];
    if (c->kind != kElement) {
      writeLeaf(out, c);
      continue;
    }
    const bool afterText = at > 0 && isTextLike(e->kids[at - 1]);
    const std::size_t indent = top.compact ? top.indent : top.indent + 2;
    const bool lineBreaks = top.lineBreaks && !top.compact;
    if (openElement(out, asElement(c), indent, lineBreaks, afterText, compact))
      stack.push_back({asElement(c), 0, indent, lineBreaks, compact});
  }
  return out;
}

}  // namespace scrap
