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

// The slot array of a grown table of 2^log slots. A probe reads the slots
// themselves: a slot holds the hash of its key, and the next slots mostly
// share its cache line.
inline std::size_t slotArrayBytes(std::uint8_t log) { return sizeof(AttrTable::GrownSlot) << log; }

// A new slot array, every slot empty. Slot arrays are loose blocks of the
// arena: few tables grow, and the growth of one gives its old array back to
// the heap at once.
AttrTable::GrownSlot* newSlotArray(detail::Arena* a, std::uint8_t log) {
  return static_cast<AttrTable::GrownSlot*>(a->takeLoose(slotArrayBytes(log)));
}

void dropSlotArray(detail::Arena* a, AttrTable::GrownSlot* slots, std::uint8_t log) {
  a->giveBackLoose(slots, slotArrayBytes(log));
}

}  // namespace

// The pairs set in a large table that wait to be placed, oldest first from
// `first`, in a ring. The home slot of a key of a large table is seldom in
// the cache; a pair waits here while its slot is fetched. A table
// whose slots fit the cache places each pair at once.
struct detail::PendingPairs {
  static constexpr std::uint8_t kDepth = 8;
  std::uint8_t first = 0;
  GrownSlot slots[kDepth];
};

namespace {

// Asks for a home slot ahead, to be written, and for the line after it,
// which a probe from the home slot often reaches. Always inlined: g++ takes
// a function that only prefetches for one without effects, and drops calls
// to it that it does not inline.
[[gnu::always_inline]] inline void fetchHome(const AttrTable::GrownSlot* slots, std::uint8_t log,
                                             std::uint32_t hash) {
  const std::uint32_t mask = (std::uint32_t(1) << log) - 1;
  constexpr std::uint32_t kSlotsPerLine = 64 / sizeof(AttrTable::GrownSlot);
  __builtin_prefetch(slots + (hash & mask), 1);
  __builtin_prefetch(slots + ((hash + kSlotsPerLine) & mask), 1);
}

// Whether a table of S slots that holds n keys grows before it takes one more.
inline bool growsBeforeAnother(std::size_t size, std::size_t n) {
  return 2 * size < 3 * n || size - n < 4;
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

[[gnu::always_inline]] inline AttrTable::Probe AttrTable::probe(std::string_view key,
                                                                std::uint32_t hash) const {
  const std::uint32_t mask = (std::uint32_t(1) << slotsLog_) - 1;
  std::uint32_t slot = hash & mask;
  if (!packed()) {
    const GrownSlot* s = pairs_.grown;
    while (!s[slot].empty()) {
      if (s[slot].hash() == hash && s[slot].key() == key) return {slot, slot, true};
      slot = (slot + 1) & mask;
    }
    return {slot, slot, false};
  }
  // Packed: the index of the slot's pair is the number of used slots below
  // it, and the pairs of a run of used slots stand side by side.
  const Slot* s = packedPairs();
  std::uint32_t index = bitCount(used_ & ((std::uint64_t(1) << slot) - 1));
  while ((used_ >> slot) & 1) {
    if (s[index].key() == key) return {slot, index, true};
    slot = (slot + 1) & mask;
    index = slot == 0 ? 0 : index + 1;
  }
  return {slot, index, false};
}

[[gnu::always_inline]] inline AttrTable::Probe AttrTable::probe(std::string_view key) const {
  return probe(key, murmur3_32(key));
}

// Doubles S: the pairs, taken in old slot order, go to the first empty slot
// from their home slots at the new size.
void AttrTable::grow() {
  if (slotsLog_ >= 31) throw std::bad_alloc();
  const std::uint8_t newLog = slotsLog_ + 1;
  const std::uint32_t mask = (std::uint32_t(1) << newLog) - 1;
  detail::Arena* a = storage();
  GrownSlot* fresh = newSlotArray(a, newLog);
  const auto put = [&](const GrownSlot& pair) {
    std::uint32_t slot = pair.hash() & mask;
    while (!fresh[slot].empty()) slot = (slot + 1) & mask;
    fresh[slot] = pair;
  };
  if (packed()) {
    Slot* old = packedPairs();
    for (std::uint32_t i = 0; i < count_; ++i) put(GrownSlot::of(old[i], murmur3_32(old[i].key())));
    if (count_ > 1) dropPackedArray(a, old, count_);
    pending_ = nullptr;  // in the place of the bitmap
  } else {
    // The old slots are read in order and the new ones written in two runs
    // of rising slots, one from 0 and one from the old S.
    GrownSlot* old = pairs_.grown;
    const std::size_t size = slotsNow();
    for (std::size_t i = 0; i < size; ++i)
      if (!old[i].empty()) put(old[i]);
    dropSlotArray(a, old, slotsLog_);
  }
  pairs_.grown = fresh;
  slotsLog_ = newLog;
  if (newLog == kWaitLog)
    pending_ = new (a->takeTable(sizeof(detail::PendingPairs))) detail::PendingPairs;
  // The waiting pairs asked for their slots in the old array.
  for (std::uint8_t i = 0; i < waiting_; ++i)
    fetchHome(fresh, newLog,
              pending_->slots[(pending_->first + i) % detail::PendingPairs::kDepth].hash());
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
  if (packed()) return setPacked(key, value, hash);
  if (slotsLog_ >= kWaitLog) return setLater(key, value, hash);
  // The home slot may be far from the cache: it is asked for first, and the
  // new slot is made while it comes.
  fetchHome(pairs_.grown, slotsLog_, hash);
  place(grownSlot(key, value, hash));
}

AttrTable::GrownSlot AttrTable::grownSlot(std::string_view key, std::string_view value,
                                          std::uint32_t hash) {
  if (GrownSlot::fits(key, value)) return GrownSlot::holding(key, value, hash);
  return GrownSlot::referring(Slot{storage()->storePair(key, value, hash)}, hash);
}

void AttrTable::setPacked(std::string_view key, std::string_view value, std::uint32_t hash) {
  const Probe p = probe(key, hash);
  const Slot record{storage()->storePair(key, value, hash)};
  if (p.found) {
    packedPairs()[p.index] = record;
    return;
  }
  if (growsBeforeAnother(slotsNow(), count_)) {
    grow();
    return place(GrownSlot::of(record, hash));
  }
  Slot* pairs = makeRoom();
  used_ |= std::uint64_t(1) << p.slot;
  std::memmove(pairs + p.index + 1, pairs + p.index, (count_ - p.index) * sizeof(Slot));
  pairs[p.index] = record;
  ++count_;
}

void AttrTable::setLater(std::string_view key, std::string_view value, std::uint32_t hash) {
  constexpr std::uint8_t kDepth = detail::PendingPairs::kDepth;
  fetchHome(pairs_.grown, slotsLog_, hash);
  const GrownSlot slot = grownSlot(key, value, hash);
  // A key may wait more than once: its pairs are placed in the order they
  // were set, so the last value wins, as it would have at once.
  if (waiting_ == kDepth) placeFirstWaiting();
  pending_->slots[(pending_->first + waiting_) % kDepth] = slot;
  ++waiting_;
}

void AttrTable::placeFirstWaiting() {
  detail::PendingPairs& q = *pending_;
  const GrownSlot slot = q.slots[q.first];
  q.first = (q.first + 1) % detail::PendingPairs::kDepth;
  --waiting_;
  place(slot);
}

void AttrTable::placeWaiting() {
  while (waiting_) placeFirstWaiting();
}

void AttrTable::place(GrownSlot slot) {
  Probe p = probe(slot.key(), slot.hash());
  if (p.found) {
    pairs_.grown[p.slot] = slot;
    return;
  }
  if (growsBeforeAnother(slotsNow(), count_)) {
    grow();
    p = probe(slot.key(), slot.hash());
  }
  pairs_.grown[p.slot] = slot;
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
  return valueAt(p);
}

std::optional<std::string_view> AttrTable::find(std::string_view key) const {
  settle();
  const Probe p = probe(key);
  if (!p.found) return std::nullopt;
  return valueAt(p);
}

std::string_view AttrTable::valueAt(Probe p) const {
  return packed() ? packedPairs()[p.index].value() : pairs_.grown[p.slot].value();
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
  const GrownSlot* s = pairs_.grown;
  for (std::uint32_t slot = 0;; ++slot) {
    if (!s[slot].empty() && i-- == 0) return slot;
  }
}

std::shared_ptr<AttrTable> newAttrTable() { return std::make_shared<AttrTable>(); }

}  // namespace scrap
