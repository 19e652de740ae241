// The storage of a parsed document, shared by the reader and the value
// handles: the decoded text and an arena of nodes, member arrays and element
// arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "main/json/json.hpp"

namespace json::detail {

// One block of the arena; its bytes follow the header.
struct Chunk {
  Chunk* next;
  std::size_t size;
};

struct Document {
  std::size_t refs = 1;
  // The text, NUL-terminated; strings are decoded in place. A copy in the
  // first chunk, or the bytes of taken, the caller's string taken over.
  char* text = nullptr;
  std::string taken;
  Chunk* chunks = nullptr;
  char* free = nullptr;   // next free byte of the newest chunk
  char* limit = nullptr;  // end of the newest chunk
  std::size_t nextChunkSize = 0;
  Node root;

  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // size bytes, 8-aligned, alive until the document goes.
  void* allocate(std::size_t size) {
    size = (size + 7) & ~std::size_t(7);
    if (static_cast<std::size_t>(limit - free) < size) return allocateChunk(size);
    void* at = free;
    free += size;
    return at;
  }
  void* allocateChunk(std::size_t size);
  // Starts the arena with one chunk that holds size bytes, returned, and at
  // least room bytes more for what follows.
  char* reserveFirst(std::size_t size, std::size_t room);
  // Makes the first chunk, when it is needed, hold at least room bytes.
  void reserveNodes(std::size_t room) { nextChunkSize = room; }
};

// The hash index after the member array of an object with more than
// kLinearMembers members: a power-of-two number of slots, each 0 (empty) or
// 1 + the position of a member; linear probing from the key's hash.
inline constexpr std::size_t kIndexedMembersMax = std::size_t(1) << 30;

inline bool hasIndex(std::size_t members) {
  return members > kLinearMembers && members <= kIndexedMembersMax;
}

inline std::size_t indexSlots(std::size_t members) {
  std::size_t want = members + members / 2 + 1;
  std::size_t slots = 16;
  while (slots < want) slots <<= 1;
  return slots;
}

inline std::uint32_t* indexOf(const Member* members, std::size_t count) {
  return reinterpret_cast<std::uint32_t*>(const_cast<Member*>(members + count));
}

std::uint64_t hashKey(const char* key, std::size_t size) noexcept;

inline bool sameKey(const Member& m, const char* key, std::size_t size) {
  return m.keySize == size && (size == 0 || std::memcmp(m.key, key, size) == 0);
}

}  // namespace json::detail
