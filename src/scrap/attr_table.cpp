// The attribute table: its hash, its two forms (packed at 64 slots, an array
// of all slots once grown) and their growth.
#include "scrap/tree.hpp"

#include <algorithm>
#include <bit>
#include <new>

#include "main/failure.hpp"
#include "scrap/tree_storage.hpp"

namespace scrap {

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
inline std::size_t slotArrayBytes(std::uint8_t log) { return (sizeof(AttrTable::Slot) + 1) << log; }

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

// The pairs set in a large table that wait to be placed, oldest first from
// `first`, in a ring. The home slot of a key of a large table is seldom in
// the cache; a pair waits here while its slot and tag are fetched. A table
// whose slots fit the cache places each pair at once.
struct detail::PendingPairs {
  static constexpr std::uint8_t kDepth = 8;
  std::uint8_t first = 0;
  std::uint32_t hashes[kDepth];
  const char* records[kDepth];
};

namespace {

// Asks for the slot and the tag of a home slot ahead, to be written.
inline void fetchHome(AttrTable::Slot* slots, std::uint8_t log, std::uint32_t hash) {
  const std::uint32_t home = hash & ((std::uint32_t(1) << log) - 1);
  __builtin_prefetch(slots + home, 1);
  __builtin_prefetch(tagsOf(slots, log) + home, 1);
}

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
      if (tags[slot] == tag && s[slot].key() == key) return {slot, slot, true};
      slot = (slot + 1) & mask;
    }
    return {slot, slot, false};
  }
  // Packed: the index of the slot's pair is the number of used slots below
  // it, and the pairs of a run of used slots stand side by side.
  std::uint32_t index = bitCount(used_ & ((std::uint64_t(1) << slot) - 1));
  while ((used_ >> slot) & 1) {
    if (s[index].key() == key) return {slot, index, true};
    slot = (slot + 1) & mask;
    index = slot == 0 ? 0 : index + 1;
  }
  return {slot, index, false};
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
  const std::size_t span = packed() ? count_ : slotsNow();
  // The records are read in slot order, which is not the order in which
  // they lie in memory: each is asked for a few slots ahead.
  constexpr std::size_t kAhead = 32;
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
  const bool wasPacked = packed();
  pairs_.many = fresh;
  slotsLog_ = newLog;
  if (wasPacked) pending_ = nullptr;
  if (newLog == kWaitLog)
    pending_ = new (a->takeTable(sizeof(detail::PendingPairs))) detail::PendingPairs;
  // The waiting pairs asked for their slots in the old array.
  for (std::uint8_t i = 0; i < waiting_; ++i)
    fetchHome(fresh, newLog,
              pending_->hashes[(pending_->first + i) % detail::PendingPairs::kDepth]);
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
  if (slotsLog_ >= kWaitLog) return setLater(key, value, hash);
  // In a grown table the tag of the home slot may be far from the cache: it
  // is asked for first, and the pair is stored while it comes.
  if (!packed()) __builtin_prefetch(tagsOf(pairs_.many, slotsLog_) + (hash & (slotsNow() - 1)));
  place(key, hash, Slot{storage()->storePair(key, value, hash)});
}

void AttrTable::setLater(std::string_view key, std::string_view value, std::uint32_t hash) {
  constexpr std::uint8_t kDepth = detail::PendingPairs::kDepth;
  fetchHome(pairs_.many, slotsLog_, hash);
  const Slot slot{storage()->storePair(key, value, hash)};
  detail::PendingPairs& q = *pending_;
  // A key that waits already takes the new value in its place in the queue.
  for (std::uint8_t i = 0; i < waiting_; ++i) {
    const std::uint8_t at = (q.first + i) % kDepth;
    if (q.hashes[at] == hash && Slot{q.records[at]}.key() == key) {
      q.records[at] = slot.record;
      return;
    }
  }
  if (waiting_ == kDepth) placeFirstWaiting();
  const std::uint8_t at = (q.first + waiting_) % kDepth;
  q.hashes[at] = hash;
  q.records[at] = slot.record;
  ++waiting_;
}

void AttrTable::placeFirstWaiting() {
  detail::PendingPairs& q = *pending_;
  const Slot slot{q.records[q.first]};
  const std::uint32_t hash = q.hashes[q.first];
  q.first = (q.first + 1) % detail::PendingPairs::kDepth;
  --waiting_;
  place(slot.key(), hash, slot);
}

void AttrTable::placeWaiting() {
  while (waiting_) placeFirstWaiting();
}

void AttrTable::place(std::string_view key, std::uint32_t hash, Slot slot) {
  Probe p = probe(key, hash);
  if (p.found) {
    slots()[p.index] = slot;
    return;
  }
  const std::size_t n = count_;
  const std::size_t size = slotsNow();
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
    tagsOf(pairs_.many, slotsLog_)[p.slot] = tagOf(hash);
  }
  ++count_;
}

bool AttrTable::hasKey(std::string_view key) const {
  settle();
  return probe(key).found;
}

std::string_view AttrTable::value(std::string_view key) const {
  settle();
  Probe p = probe(key);
  if (!p.found) [[unlikely]] {
    ROUTINE("value");
    report::raiseKeyError(key);
  }
  return slots()[p.index].value();
}

std::optional<std::string_view> AttrTable::find(std::string_view key) const {
  settle();
  const Probe p = probe(key);
  if (!p.found) return std::nullopt;
  return slots()[p.index].value();
}

std::uint32_t AttrTable::slotOf(std::size_t i) const {
  settle();
  if (i >= count_) {
    ROUTINE("slotOf");
    report::raiseIndexError(static_cast<std::int64_t>(i), count_);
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

}  // namespace scrap
