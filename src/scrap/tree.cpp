#include "scrap/tree.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <new>

#include "main/failure.hpp"

namespace scrap {

using detail::Arena;
using detail::ArenaHolds;
using detail::kLongSize;

// One node of the page tree: the fields that every kind has. An element
// keeps its tag right behind its own fields; the text of any other node is in
// the arena's byte room. A length of kLongSize means that the real length
// stands in the 8 bytes before the bytes.
struct Node {
  std::uint8_t kind;
  std::uint8_t parserData = 0;
  std::uint32_t size = 0;
};

namespace {

constexpr std::uint8_t kElement = static_cast<std::uint8_t>(NodeKind::Element);

// A text, verbatim-text, CDATA, entity or comment node.
struct Leaf {
  Node node;
  const char* bytes;
};

// An element: its children, its attribute table if it has one, and the
// arena in which both are made. A single child is held in the element
// itself; more are an array of node pointers in the arena, with room for the
// next power of two of count. The tag starts right after count, so that a
// tag of up to four bytes takes no room of its own.
struct Element {
  union Kids {
    Node* one;
    Node** many;
  };
  Node node;
  Arena* arena;
  Kids kids = {nullptr};
  const AttrTable* attrs = nullptr;
  std::uint32_t count = 0;
};

constexpr std::size_t kTagOffset = offsetof(Element, count) + sizeof(std::uint32_t);

// Both records begin with their node, so a pointer to the one is a pointer
// to the other.
inline const Element* asElement(const Node* n) { return reinterpret_cast<const Element*>(n); }
inline Element* asElement(Node* n) { return reinterpret_cast<Element*>(n); }
inline const Leaf* asLeaf(const Node* n) { return reinterpret_cast<const Leaf*>(n); }

inline Node* const* childrenOf(const Element* e) {
  return e->count <= 1 ? &e->kids.one : e->kids.many;
}

inline std::string_view bytesOf(const Node* n, const char* bytes) {
  if (n->size != kLongSize) [[likely]]
    return {bytes, n->size};
  std::uint64_t size;
  std::memcpy(&size, bytes - sizeof size, sizeof size);
  return {bytes, static_cast<std::size_t>(size)};
}

inline std::string_view textOf(const Node* n) { return bytesOf(n, asLeaf(n)->bytes); }

inline const char* tagBytes(const Element* e) {
  const char* after = reinterpret_cast<const char*>(e) + kTagOffset;
  return e->node.size != kLongSize ? after : after + sizeof(std::uint64_t);
}

inline std::string_view tagOf(const Element* e) { return bytesOf(&e->node, tagBytes(e)); }

// Most tags of a page that have the searched tag's length differ from it in
// the first byte, which is compared before the library compares the rest.
inline bool tagIs(const Element* e, std::string_view tag) {
  if (e->node.size == kLongSize) [[unlikely]]
    return tagOf(e) == tag;
  if (e->node.size != tag.size()) return false;
  const char* bytes = reinterpret_cast<const char*>(e) + kTagOffset;
  return tag.empty() ||
         (bytes[0] == tag[0] && std::memcmp(bytes + 1, tag.data() + 1, tag.size() - 1) == 0);
}

// The room that bytes take with the length that comes before long ones.
inline std::size_t bytesRoom(std::string_view bytes) {
  return bytes.size() + (bytes.size() >= kLongSize ? sizeof(std::uint64_t) : 0);
}

// Writes bytes at `at` (with the length first if it is long), sets n's
// length and returns where the bytes went.
const char* placeBytes(Node* n, char* at, std::string_view bytes) {
  if (bytes.size() < kLongSize) [[likely]] {
    n->size = static_cast<std::uint32_t>(bytes.size());
  } else {
    n->size = kLongSize;
    const std::uint64_t size = bytes.size();
    std::memcpy(at, &size, sizeof size);
    at += sizeof size;
  }
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return at;
}

}  // namespace

// ---------------------------------------------------------------------------
// Arenas.
//
// An arena starts with one room of its own, sized for what it is made for
// (one hand-made node, or one table), from which everything is taken. Once
// that room is full the arena grows: it takes blocks from the heap for three
// rooms apart, one for the nodes and their child arrays, one for attribute
// tables and their pair arrays, one for the bytes of texts and attributes.
// Keeping the nodes together keeps a walk over them short; the bytes are
// read only where a query needs them.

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

// A block of the heap that can be given back before its arena goes: the
// slot array of a large attribute table, which its growth replaces.
struct Loose {
  Loose* prev;
  Loose* next;
};

// One attribute table made apart from the arena that an element uses.
struct TableHold {
  TableHold* next;
  std::shared_ptr<AttrTable> table;
};

// The blocks of a room: 512 bytes at first, twice as many each time up to
// 64 KiB; anything larger than a quarter of the next block gets a block of
// its own. What a tree leaves unused is thus at most the rest of one block
// in each room.
constexpr std::size_t kFirstBlock = 512;
constexpr std::size_t kLargestBlock = std::size_t(64) << 10;

// Child arrays and pair arrays that a growing arena replaces with larger
// ones are kept for reuse, in one list per power-of-two size from 8 bytes up.
constexpr int kRecycledClasses = 18;

enum Room { kNodeRoom, kTableRoom, kByteRoom, kRooms };

struct Span {
  char* cur = nullptr;
  char* end = nullptr;
};

inline char* alignUp(char* p, std::size_t align) {
  return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(p) + (align - 1)) &
                                 ~std::uintptr_t(align - 1));
}

// The pairs a growing arena stored last, so that a pair that occurs again
// takes no bytes: a cache of records by hash, one record a place, the newer
// record taking the place of the older. Pages repeat their pairs close
// together: the 8 MB page has 99k pairs, 11.5k of them distinct, and this
// cache stores 12k records where a set of all pairs would store 11.5k at
// four times the cost of the cache.
constexpr std::uint32_t kPairCachePlaces = 4096;

struct PairCache {
  const char* records[kPairCachePlaces] = {};
  std::uint32_t hashes[kPairCachePlaces] = {};
};

// What an arena needs once it grows.
struct Growth {
  Span rooms[kRooms];  // kNodeRoom unused: the arena's own span serves
  std::size_t nextBlock[kRooms] = {kFirstBlock, kFirstBlock, kFirstBlock};
  void* recycled[2][kRecycledClasses] = {};  // for the node room and the table room
  std::unique_ptr<PairCache> pairs;          // made with the first pair stored
};

}  // namespace

struct Arena : ArenaHolds {
  Span nodes;                    // the first room, then the node room
  Block* blocks = nullptr;       // the blocks of the heap besides the first room, newest first
  ArenaHold* arenas = nullptr;   // the arenas it holds
  TableHold* tables = nullptr;   // the tables it holds
  Loose* loose = nullptr;        // its loose blocks, newest first
  Growth* growth = nullptr;      // none while the first room lasts
  Arena* nextFree = nullptr;     // the work list of a release

  void* takeNode(std::size_t bytes) { return take(nodes, kNodeRoom, bytes, 8); }
  void* takeTable(std::size_t bytes) {
    return growth ? take(growth->rooms[kTableRoom], kTableRoom, bytes, 8) : takeNode(bytes);
  }
  char* takeBytes(std::size_t bytes) {
    return static_cast<char*>(growth ? take(growth->rooms[kByteRoom], kByteRoom, bytes, 1)
                                     : take(nodes, kNodeRoom, bytes, 1));
  }

  // A block of a power-of-two size of at least 8 bytes from the node or the
  // table room, reused if one is spare.
  void* takeBlock(Room room, std::size_t bytes) {
    const int cls = std::countr_zero(bytes) - 3;
    if (growth && cls < kRecycledClasses) {
      void*& spare = growth->recycled[room][cls];
      if (spare) {
        void* block = spare;
        spare = *static_cast<void**>(block);
        return block;
      }
    }
    return room == kNodeRoom ? takeNode(bytes) : takeTable(bytes);
  }

  // A block from takeBlock that is no longer used.
  void giveBack(Room room, void* block, std::size_t bytes) {
    const int cls = std::countr_zero(bytes) - 3;
    if (!growth || cls >= kRecycledClasses) return;
    void*& spare = growth->recycled[room][cls];
    *static_cast<void**>(block) = spare;
    spare = block;
  }

  // A loose block of `bytes` bytes, 16-byte aligned, and its return.
  void* takeLoose(std::size_t bytes) {
    Loose* l = static_cast<Loose*>(::operator new(sizeof(Loose) + bytes));
    l->prev = nullptr;
    l->next = loose;
    if (loose) loose->prev = l;
    loose = l;
    return l + 1;
  }
  void giveBackLoose(void* block) noexcept {
    Loose* l = static_cast<Loose*>(block) - 1;
    (l->prev ? l->prev->next : loose) = l->next;
    if (l->next) l->next->prev = l->prev;
    ::operator delete(l);
  }

  // The stored record of a pair; once the arena grows, the record of an
  // equal pair that the pair cache still holds.
  const char* storePair(std::string_view key, std::string_view value, std::uint32_t keyHash);

  void hold(ArenaHolds* other);
  void keep(std::shared_ptr<AttrTable> table);

 private:
  void* take(Span& span, Room room, std::size_t bytes, std::size_t align) {
    char* at = alignUp(span.cur, align);
    if (span.end - at < static_cast<std::ptrdiff_t>(bytes)) [[unlikely]]
      return takeFromNewBlock(span, room, bytes, align);
    span.cur = at + bytes;
    return at;
  }
  void* takeFromNewBlock(Span& span, Room room, std::size_t bytes, std::size_t align);
  const char* writeRecord(std::string_view key, std::string_view value);
};

namespace {

Block* newBlock(std::size_t room) {
  return static_cast<Block*>(::operator new(sizeof(Block) + room));
}

// A new arena with a first room of `room` bytes, held once.
Arena* newArena(std::size_t room) {
  void* raw = ::operator new(sizeof(Arena) + room);
  Arena* a = new (raw) Arena;
  a->nodes.cur = reinterpret_cast<char*>(a + 1);
  a->nodes.end = a->nodes.cur + room;
  return a;
}

inline std::size_t recordSize(std::string_view key, std::string_view value) {
  const bool isLong = key.size() >= kLongSize || value.size() >= kLongSize;
  return (isLong ? AttrTable::Slot::kLongBytes : 2 * sizeof(std::uint32_t)) + key.size() +
         value.size();
}

inline bool recordHolds(const char* record, std::string_view key, std::string_view value) {
  const AttrTable::Slot s{record};
  const std::string_view k = s.key();
  const std::string_view v = s.value();
  return k == key && v == value;
}

// The hash of a pair in the pair cache, from the key's hash and the value's
// bytes, eight at a time.
inline std::uint32_t pairHash(std::uint32_t keyHash, std::string_view value) {
  constexpr std::uint64_t kMultiplier = 0xFF51AFD7ED558CCDu;
  const char* p = value.data();
  std::size_t n = value.size();
  std::uint64_t h = ((std::uint64_t(keyHash) << 32) | (n & 0xFFFFFFFFu)) * 0x9E3779B97F4A7C15u;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    h = (h ^ w) * kMultiplier;
    h ^= h >> 29;
  }
  if (n) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMultiplier;
    h ^= h >> 29;
  }
  h *= 0xC4CEB9FE1A85EC53u;
  h ^= h >> 32;
  return static_cast<std::uint32_t>(h);
}

}  // namespace

void* Arena::takeFromNewBlock(Span& span, Room room, std::size_t bytes, std::size_t align) {
  // While growth is absent every request comes from the first room; once
  // that is full, the arena keeps its rooms apart.
  if (!growth) growth = new Growth;
  std::size_t& next = growth->nextBlock[room];
  if (bytes + align > next / 4) {
    // A block of its own; the room keeps what is left of its block.
    Block* b = newBlock(bytes);
    b->next = blocks;
    blocks = b;
    return b + 1;
  }
  const std::size_t size = next;
  Block* b = newBlock(size);
  b->next = blocks;
  blocks = b;
  next = std::min(next * 2, kLargestBlock);
  char* at = alignUp(reinterpret_cast<char*>(b + 1), align);
  span.cur = at + bytes;
  span.end = reinterpret_cast<char*>(b + 1) + size;
  return at;
}

const char* Arena::writeRecord(std::string_view key, std::string_view value) {
  char* record = takeBytes(recordSize(key, value));
  char* at = record;
  if (key.size() < kLongSize && value.size() < kLongSize) [[likely]] {
    const std::uint32_t sizes[2] = {static_cast<std::uint32_t>(key.size()),
                                    static_cast<std::uint32_t>(value.size())};
    std::memcpy(at, sizes, sizeof sizes);
    at += sizeof sizes;
  } else {
    const std::uint32_t marks[2] = {kLongSize, 0};
    const std::uint64_t sizes[2] = {key.size(), value.size()};
    std::memcpy(at, marks, sizeof marks);
    std::memcpy(at + sizeof marks, sizes, sizeof sizes);
    at += AttrTable::Slot::kLongBytes;
  }
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  if (!value.empty()) std::memcpy(at + key.size(), value.data(), value.size());
  return record;
}

const char* Arena::storePair(std::string_view key, std::string_view value,
                             std::uint32_t keyHash) {
  if (!growth || key.size() >= kLongSize || value.size() >= kLongSize)
    return writeRecord(key, value);
  if (!growth->pairs) growth->pairs = std::make_unique<PairCache>();
  PairCache& cache = *growth->pairs;
  const std::uint32_t hash = pairHash(keyHash, value);
  const std::uint32_t at = hash % kPairCachePlaces;
  const char* r = cache.records[at];
  if (r && cache.hashes[at] == hash && recordHolds(r, key, value)) return r;
  r = writeRecord(key, value);
  cache.records[at] = r;
  cache.hashes[at] = hash;
  return r;
}

void Arena::hold(ArenaHolds* other) {
  if (arenas && arenas->arena == other) return;  // held already
  arenas = new (takeNode(sizeof(ArenaHold))) ArenaHold{arenas, other};
  ++other->holds;
}

void Arena::keep(std::shared_ptr<AttrTable> table) {
  TableHold* t = new (takeNode(sizeof(TableHold))) TableHold{tables, std::move(table)};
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
    for (Loose* l = a->loose; l;) {
      Loose* next = l->next;
      ::operator delete(l);
      l = next;
    }
    delete a->growth;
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
    return new (arena->takeTable(sizeof(AttrTable))) AttrTable(arena);
  }
};

}  // namespace detail

using detail::Access;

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
// Attribute table: its hash, its two forms (packed at 64 slots, an array of
// all slots once grown) and their growth.

namespace {

inline std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// The set bits of a word. Without the popcnt instruction std::popcount is a
// library call; this is a few instructions inline.
inline unsigned bitCount(std::uint64_t x) {
#if defined(__POPCNT__)
  return static_cast<unsigned>(std::popcount(x));
#else
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
#endif
}

}  // namespace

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

namespace {

// The first room of a table made on its own.
constexpr std::size_t kTableFirstRoom = 192;

// The packed pairs: an array with room for the next power of two of n.
AttrTable::Slot* newPackedArray(detail::Arena* a, std::uint32_t n) {
  return static_cast<AttrTable::Slot*>(
      a->takeBlock(detail::kTableRoom, std::bit_ceil(n) * sizeof(AttrTable::Slot)));
}

void dropPackedArray(detail::Arena* a, AttrTable::Slot* pairs, std::uint32_t n) {
  a->giveBack(detail::kTableRoom, pairs, std::bit_ceil(n) * sizeof(AttrTable::Slot));
}

// The slot array of a grown table of 2^log slots: the records, then one
// tag byte per slot, 0 for an empty slot and otherwise taken from the high
// bits of the key's hash, so that a probe passes over the slots of other
// keys without reading their records.
inline std::size_t slotArrayBytes(std::uint8_t log) {
  return (sizeof(AttrTable::Slot) + 1) << log;
}

inline std::uint8_t* tagsOf(AttrTable::Slot* slots, std::uint8_t log) {
  return reinterpret_cast<std::uint8_t*>(slots + (std::size_t(1) << log));
}
inline const std::uint8_t* tagsOf(const AttrTable::Slot* slots, std::uint8_t log) {
  return reinterpret_cast<const std::uint8_t*>(slots + (std::size_t(1) << log));
}

inline std::uint8_t tagOf(std::uint32_t hash) {
  const auto tag = static_cast<std::uint8_t>(hash >> 24);
  return tag ? tag : 1;
}

// A new slot array, every slot empty. Slot arrays are loose blocks of the
// arena: few tables grow, and the growth of one gives its old array back to
// the heap at once.
AttrTable::Slot* newSlotArray(detail::Arena* a, std::uint8_t log) {
  auto* slots = static_cast<AttrTable::Slot*>(a->takeLoose(slotArrayBytes(log)));
  const std::size_t n = std::size_t(1) << log;
  std::fill(slots, slots + n, AttrTable::Slot{nullptr});
  std::memset(tagsOf(slots, log), 0, n);
  return slots;
}

void dropSlotArray(detail::Arena* a, AttrTable::Slot* slots) { a->giveBackLoose(slots); }

}  // namespace

AttrTable::AttrTable() : arena_(nullptr), ownsArena_(true) {}

AttrTable::AttrTable(detail::Arena* arena) : arena_(arena), ownsArena_(false) {}

AttrTable::~AttrTable() {
  if (ownsArena_) detail::release(arena_);
}

detail::Arena* AttrTable::storage() {
  if (!arena_) arena_ = detail::newArena(kTableFirstRoom);
  return arena_;
}

AttrTable::Probe AttrTable::probe(std::string_view key) const {
  return probe(key, murmur3_32(key));
}

AttrTable::Probe AttrTable::probe(std::string_view key, std::uint32_t hash) const {
  const std::uint32_t mask = (std::uint32_t(1) << slotsLog_) - 1;
  std::uint32_t slot = hash & mask;
  const Slot* s = slots();
  if (!packed()) {
    const std::uint8_t* tags = tagsOf(s, slotsLog_);
    const std::uint8_t tag = tagOf(hash);
    while (tags[slot]) {
      if (tags[slot] == tag && s[slot].key() == key) return {slot, slot, true, hash};
      slot = (slot + 1) & mask;
    }
    return {slot, slot, false, hash};
  }
  // Packed: the index of the slot's pair is the number of used slots below
  // it, and the pairs of a run of used slots stand side by side.
  std::uint32_t index = bitCount(used_ & ((std::uint64_t(1) << slot) - 1));
  while ((used_ >> slot) & 1) {
    if (s[index].key() == key) return {slot, index, true, hash};
    slot = (slot + 1) & mask;
    index = slot == 0 ? 0 : index + 1;
  }
  return {slot, index, false, hash};
}

// Doubles S: the pairs, taken in old slot order, go to the first empty slot
// from their home slots at the new size.
void AttrTable::grow() {
  if (slotsLog_ >= 31) throw std::bad_alloc();
  const std::uint8_t newLog = slotsLog_ + 1;
  const std::uint32_t mask = (std::uint32_t(1) << newLog) - 1;
  detail::Arena* a = storage();
  Slot* fresh = newSlotArray(a, newLog);
  std::uint8_t* tags = tagsOf(fresh, newLog);
  Slot* old = slots();
  const std::size_t span = packed() ? count_ : slotCount();
  // The records are read in slot order, which is not the order in which
  // they lie in memory: each is asked for a few slots ahead.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < span; ++i) {
    if (i + kAhead < span && old[i + kAhead].record) __builtin_prefetch(old[i + kAhead].record);
    if (!old[i].record) continue;
    const std::uint32_t hash = murmur3_32(old[i].key());
    std::uint32_t slot = hash & mask;
    while (tags[slot]) slot = (slot + 1) & mask;
    fresh[slot] = old[i];
    tags[slot] = tagOf(hash);
  }
  if (!packed())
    dropSlotArray(a, old);
  else if (count_ > 1)
    dropPackedArray(a, old, count_);
  pairs_.many = fresh;
  used_ = 0;
  slotsLog_ = newLog;
}

// The packed pairs with room for one more, in a larger array when they are
// full.
AttrTable::Slot* AttrTable::makeRoom() {
  if (count_ == 0) return &pairs_.one;
  if (!std::has_single_bit(count_)) return pairs_.many;
  detail::Arena* a = storage();
  Slot* pairs = newPackedArray(a, count_ + 1);
  if (count_ == 1) {
    pairs[0] = pairs_.one;
  } else {
    std::memcpy(pairs, pairs_.many, count_ * sizeof(Slot));
    dropPackedArray(a, pairs_.many, count_);
  }
  pairs_.many = pairs;
  return pairs;
}

void AttrTable::set(std::string_view key, std::string_view value) {
  const std::uint32_t hash = murmur3_32(key);
  // In a large table the tag of the home slot is far from the cache: it is
  // asked for first, and the pair is stored while it comes.
  if (!packed()) __builtin_prefetch(tagsOf(pairs_.many, slotsLog_) + (hash & (slotCount() - 1)));
  const Slot slot{storage()->storePair(key, value, hash)};
  Probe p = probe(key, hash);
  if (p.found) {
    slots()[p.index] = slot;
    return;
  }
  const std::size_t n = count_;
  const std::size_t size = slotCount();
  if (2 * size < 3 * n || size - n < 4) {
    grow();
    p = probe(key, hash);
  }
  if (packed()) {
    Slot* pairs = makeRoom();
    used_ |= std::uint64_t(1) << p.slot;
    std::memmove(pairs + p.index + 1, pairs + p.index, (count_ - p.index) * sizeof(Slot));
    pairs[p.index] = slot;
  } else {
    pairs_.many[p.slot] = slot;
    tagsOf(pairs_.many, slotsLog_)[p.slot] = tagOf(p.hash);
  }
  ++count_;
}

bool AttrTable::hasKey(std::string_view key) const { return probe(key).found; }

std::string_view AttrTable::value(std::string_view key) const {
  Probe p = probe(key);
  if (!p.found) [[unlikely]] {
    ROUTINE("value");
    rt::raiseKeyError(key);
  }
  return slots()[p.index].value();
}

std::optional<std::string_view> AttrTable::find(std::string_view key) const {
  const Probe p = probe(key);
  if (!p.found) return std::nullopt;
  return slots()[p.index].value();
}

std::uint32_t AttrTable::slotOf(std::size_t i) const {
  if (i >= count_) {
    ROUTINE("slotOf");
    rt::raiseIndexError(static_cast<std::int64_t>(i), count_);
  }
  if (packed()) {
    std::uint64_t word = used_;
    for (std::size_t k = 0; k < i; ++k) word &= word - 1;  // drop the lowest set bits
    return static_cast<std::uint32_t>(std::countr_zero(word));
  }
  const Slot* s = slots();
  for (std::uint32_t slot = 0;; ++slot) {
    if (s[slot].record && i-- == 0) return slot;
  }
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
  return HtmlNode(arena_, childrenOf(e)[i]);
}

Children HtmlNode::children() const {
  if (!isElement()) return Children(HtmlNode(), nullptr, 0);
  const Element* e = asElement(node_);
  return Children(*this, childrenOf(e), e->count);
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

// The stack of a walk. The array of the last walk that ended is kept for
// the next, so that the many walks of small subtrees that the extraction
// makes take nothing from the heap; an array that deep nesting made large
// goes back to the heap when its walk ends. A walk that starts while
// another is under way makes an array of its own.
template <class T>
class WalkStack {
 public:
  WalkStack() : items_(std::move(spare())) { items_.clear(); }
  ~WalkStack() {
    if (items_.capacity() <= kKept) spare() = std::move(items_);
  }
  WalkStack(const WalkStack&) = delete;
  WalkStack& operator=(const WalkStack&) = delete;

  bool empty() const { return items_.empty(); }
  T& back() { return items_.back(); }
  void push(const T& item) { items_.push_back(item); }
  void pop() { items_.pop_back(); }

 private:
  static constexpr std::size_t kKept = 1024;
  static std::vector<T>& spare() {
    static thread_local std::vector<T> kept;
    return kept;
  }
  std::vector<T> items_;
};

// The children of an element still to be walked.
struct Open {
  Node* const* next;
  Node* const* end;
};

// Visits every node strictly below element e in document order (pre-order)
// with an explicit stack, so any depth is safe.
template <class Visit>
void forEachBelow(const Element* e, Visit visit) {
  WalkStack<Open> stack;
  Node* const* at = childrenOf(e);
  Node* const* end = at + e->count;
  for (;;) {
    if (at == end) {
      if (stack.empty()) return;
      at = stack.back().next;
      end = stack.back().end;
      stack.pop();
      continue;
    }
    Node* c = *at++;
    visit(c);
    if (c->kind == kElement && asElement(c)->count) {
      if (at != end) stack.push({at, end});
      at = childrenOf(asElement(c));
      end = at + asElement(c)->count;
    }
  }
}

}  // namespace

namespace {

// The start of a descendant search, which must be an element.
const Element* searchStart(const HtmlNode& start) {
  const Node* s = start.raw();
  if (!s || s->kind != kElement) {
    std::string message = "findAll needs an element as its start, but was given ";
    message += s ? "a " + std::string(nodeKindName(static_cast<NodeKind>(s->kind)))
                 : std::string("no node");
    rt::raise(rt::Kind::AssertionDefect, std::move(message));
  }
  return asElement(s);
}

}  // namespace

std::vector<HtmlNode> findAll(const HtmlNode& start, std::string_view tag) {
  ROUTINE("findAll");
  const Element* s = searchStart(start);
  ArenaHolds* keeper = Access::arenaOf(start);
  std::vector<HtmlNode> result;
  forEachBelow(s, [&](Node* c) {
    if (c->kind == kElement && tagIs(asElement(c), tag)) result.push_back(Access::share(keeper, c));
  });
  return result;
}

std::vector<std::vector<HtmlNode>> findAllOf(const HtmlNode& start,
                                             const std::vector<std::string_view>& tags) {
  ROUTINE("findAll");
  const Element* s = searchStart(start);
  ArenaHolds* keeper = Access::arenaOf(start);
  std::vector<std::vector<HtmlNode>> results(tags.size());
  forEachBelow(s, [&](Node* c) {
    if (c->kind != kElement) return;
    for (std::size_t i = 0; i < tags.size(); ++i)
      if (tagIs(asElement(c), tags[i])) results[i].push_back(Access::share(keeper, c));
  });
  return results;
}

void appendInnerText(std::string& out, const HtmlNode& node) {
  const Node* n = node.raw();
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

// ---------------------------------------------------------------------------
// Markup text.

namespace {

// The bytes that the markup text escapes: kAlways for "&", "<", ">" and the
// double quote, kInText for the apostrophe, escaped in texts but not in
// attribute values.
constexpr std::uint8_t kAlways = 1;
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
    out.append(from, static_cast<std::size_t>(p - from));
    switch (*p) {
      case '&': out.append("&amp;", 5); break;
      case '<': out.append("&lt;", 4); break;
      case '>': out.append("&gt;", 4); break;
      case '"': out.append("&quot;", 6); break;
      default: out.append("&apos;", 6); break;
    }
    from = p + 1;
  }
  out.append(from, static_cast<std::size_t>(end - from));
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
  appendMarkupText(out, node);
  return out;
}

void appendMarkupText(std::string& out, const HtmlNode& node) {
  const Node* n = node.raw();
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
      if (!top.compact) newLineAndIndent(out, top.indent, top.lineBreaks);
      out += "</";
      out += tagOf(e);
      out += '>';
      stack.pop();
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
      stack.push({asElement(c), 0, indent, lineBreaks, compact});
  }
}

}  // namespace scrap
