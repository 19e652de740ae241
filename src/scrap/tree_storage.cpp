#include "scrap/tree_storage.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace scrap::detail {

namespace {

std::atomic<std::size_t> mappedBytes{0};

constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kPage = 4096;

// Retries a failed allocation as operator new does: the new-handler runs
// (and may end the program), or std::bad_alloc is thrown.
template <class Allocate>
void* allocateOrHandle(Allocate allocate) {
  void* p;
  while (!(p = allocate())) {
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
  return p;
}

// A mapping of `bytes` bytes that starts on a huge-page boundary, or none.
void* mapAligned(std::size_t bytes) {
  void* p = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (at + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
  if (from > at) munmap(p, from - at);
  const std::uintptr_t end = at + bytes + kHugePage;
  if (end > from + bytes) munmap(reinterpret_cast<void*>(from + bytes), end - (from + bytes));
  return reinterpret_cast<void*>(from);
}

}  // namespace

// A large slot array is written in random places; in huge pages those
// writes fault far less often, and miss the TLB less. Its Loose takes a
// small page of its own after it, so that the array fills whole huge pages.
Loose* newLoose(std::size_t bytes) {
  if (!mappedApart(bytes)) {
    auto* l = static_cast<Loose*>(
        allocateOrHandle([&] { return std::calloc(1, sizeof(Loose) + bytes); }));
    l->base = l;
    l->mapBytes = 0;
    return l;
  }
  const std::size_t mapBytes = (bytes + sizeof(Loose) + kPage - 1) / kPage * kPage;
  void* base = allocateOrHandle([&] { return mapAligned(mapBytes); });
  madvise(base, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
  auto* l = reinterpret_cast<Loose*>(static_cast<char*>(base) + bytes);
  l->base = base;
  l->mapBytes = mapBytes;
  mappedBytes.fetch_add(mapBytes, std::memory_order_relaxed);
  return l;
}

void* looseBlock(Loose* l, std::size_t bytes) {
  return mappedApart(bytes) ? l->base : static_cast<void*>(l + 1);
}

Loose* looseOf(void* block, std::size_t bytes) {
  return mappedApart(bytes) ? reinterpret_cast<Loose*>(static_cast<char*>(block) + bytes)
                            : static_cast<Loose*>(block) - 1;
}

void freeLoose(Loose* l) noexcept {
  if (!l->mapBytes) {
    std::free(l);
    return;
  }
  const std::size_t mapBytes = l->mapBytes;
  munmap(l->base, mapBytes);
  mappedBytes.fetch_sub(mapBytes, std::memory_order_relaxed);
}

std::size_t looseBytesMapped() noexcept { return mappedBytes.load(std::memory_order_relaxed); }

namespace {

Block* newBlock(std::size_t room) {
  return static_cast<Block*>(::operator new(sizeof(Block) + room));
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
    // The last 1 to 7 bytes, little-endian, read with loads of the value
    // itself: copying them into a word on the stack would make the load of
    // that word wait for every store before it, among them the misses of
    // a large table's slots.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    std::uint64_t w;
    if (n >= 4) {
      std::uint32_t low, high;
      std::memcpy(&low, b, sizeof low);
      std::memcpy(&high, b + n - 4, sizeof high);
      w = low | ((std::uint64_t(high) >> (8 * (8 - n))) << 32);
    } else {
      w = std::uint64_t(b[0]) | (std::uint64_t(b[n >> 1]) << (8 * (n >> 1))) |
          (std::uint64_t(b[n - 1]) << (8 * (n - 1)));
    }
    h = (h ^ w) * kMultiplier;
    h ^= h >> 29;
  }
  h *= 0xC4CEB9FE1A85EC53u;
  h ^= h >> 32;
  return static_cast<std::uint32_t>(h);
}

}  // namespace

Arena* newArena(std::size_t room) {
  void* raw = ::operator new(sizeof(Arena) + room);
  Arena* a = new (raw) Arena;
  a->nodes.cur = reinterpret_cast<char*>(a + 1);
  a->nodes.end = a->nodes.cur + room;
  return a;
}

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

const char* Arena::storePair(std::string_view key, std::string_view value, std::uint32_t keyHash) {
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
      freeLoose(l);
      l = next;
    }
    delete a->growth;
    a->~Arena();
    ::operator delete(a);
  }
}

}  // namespace scrap::detail
