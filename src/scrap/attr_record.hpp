// Internal to the page tree: the record in which an attribute table stores
// one pair. The table's inline pair walk in tree.hpp reads it; nothing
// outside the tree does.
#pragma once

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
// An empty slot of a grown table has no record.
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

}  // namespace scrap::detail
