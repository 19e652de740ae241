// Internal to the page tree: the record in which an attribute table stores
// one pair, and the slot of a grown table. The table's inline pair walk in
// tree.hpp reads them; nothing outside the tree does.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace scrap::detail {

// A length that does not fit 32 bits is kept apart; this marks it.
inline constexpr std::uint32_t kLongSize = 0xFFFFFFFFu;

// One stored pair: the sizes of key and value as two 32-bit numbers, then
// the key's bytes and the value's. A size of kLongSize in the first number
// means that both sizes follow as 64-bit numbers, and the bytes after them.
struct PairRecord {
  const char* record;

  std::string_view key() const {
    std::uint32_t sizes[2];
    std::memcpy(sizes, record, sizeof sizes);
    if (sizes[0] != kLongSize) [[likely]]
      return {record + sizeof sizes, sizes[0]};
    return {record + kLongBytes, longSize(0)};
  }
  std::string_view value() const {
    std::uint32_t sizes[2];
    std::memcpy(sizes, record, sizeof sizes);
    if (sizes[0] != kLongSize) [[likely]]
      return {record + sizeof sizes + sizes[0], sizes[1]};
    return {record + kLongBytes + longSize(0), longSize(1)};
  }

  // Where the bytes of a record with long sizes begin.
  static constexpr std::size_t kLongBytes = 24;

 private:
  std::size_t longSize(int which) const {
    std::uint64_t n;
    std::memcpy(&n, record + 8 + 8 * which, sizeof n);
    return static_cast<std::size_t>(n);
  }
};

// One slot of a grown table, 16 bytes: a pair whose key and value take at
// most kInlineBytes together lies in the slot itself, a longer one in its
// record; and the key's hash. Growth and the pair walk read the slots in
// order, and for most pairs of a large table nothing else.
//
// The slot is two words, so that it is copied, stored and handed on as two
// registers; put together field by field it would be stored in parts and
// read back whole, which stalls. In memory order its bytes are: 0-9 the
// key's bytes and then the value's, or the record (0-7); 10 the form; 11 the
// value's size; 12-15 the hash.
struct GrownSlot {
  static constexpr std::size_t kInlineBytes = 10;
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kRecord = 1;
  static constexpr std::uint8_t kInline = 2;  // plus the key's size

  std::uint64_t low;
  std::uint64_t high;

  std::uint8_t form() const { return static_cast<std::uint8_t>(high >> 16); }
  std::uint32_t hash() const { return static_cast<std::uint32_t>(high >> 32); }
  bool empty() const { return form() == kEmpty; }
  bool inlined() const { return form() >= kInline; }

  // A pair short enough to lie in a slot.
  static bool fits(std::string_view key, std::string_view value) {
    return key.size() + value.size() <= kInlineBytes;
  }
  // The slot of a pair that fits.
  static GrownSlot holding(std::string_view key, std::string_view value, std::uint32_t hash) {
    GrownSlot s{0, std::uint64_t(kInline + key.size()) << 16 | std::uint64_t(value.size()) << 24 |
                       std::uint64_t(hash) << 32};
    unsigned at = 0;
    const auto put = [&](std::string_view bytes) {
      for (const char c : bytes) {
        const std::uint64_t b = static_cast<unsigned char>(c);
        if (at < 8)
          s.low |= b << (8 * at);
        else
          s.high |= b << (8 * (at - 8));
        ++at;
      }
    };
    put(key);
    put(value);
    return s;
  }
  // The slot that refers to a stored pair.
  static GrownSlot referring(PairRecord r, std::uint32_t hash) {
    return {reinterpret_cast<std::uintptr_t>(r.record),
            std::uint64_t(kRecord) << 16 | std::uint64_t(hash) << 32};
  }
  // The slot of a stored pair: the pair itself when it fits.
  static GrownSlot of(PairRecord r, std::uint32_t hash) {
    const std::string_view key = r.key();
    const std::string_view value = r.value();
    return fits(key, value) ? holding(key, value, hash) : referring(r, hash);
  }

  PairRecord record() const { return PairRecord{reinterpret_cast<const char*>(low)}; }
  std::string_view key() const {
    if (inlined()) return {bytes(), static_cast<std::size_t>(form() - kInline)};
    return record().key();
  }
  std::string_view value() const {
    if (inlined())
      return {bytes() + (form() - kInline), static_cast<std::size_t>((high >> 24) & 0xff)};
    return record().value();
  }

 private:
  const char* bytes() const { return reinterpret_cast<const char*>(this); }
};
static_assert(sizeof(GrownSlot) == 16);
static_assert(std::endian::native == std::endian::little, "a slot's bytes lie so in its words");
static_assert(sizeof(std::uintptr_t) == sizeof(std::uint64_t));

}  // namespace scrap::detail
