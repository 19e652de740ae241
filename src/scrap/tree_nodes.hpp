// Internal to the page tree: the records of its nodes, as they lie in an
// arena, and the reach of the tree's own code into handles.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "scrap/tree.hpp"
#include "scrap/tree_storage.hpp"

namespace scrap {

// One node of the page tree: the fields that every kind has. An element
// keeps its tag right behind its own fields; the text of any other node is in
// the arena's byte room. A length of kLongSize means that the real length
// stands in the 8 bytes before the bytes.
struct Node {
  std::uint8_t kind;
  std::uint32_t size = 0;
};

namespace detail {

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
inline const char* placeBytes(Node* n, char* at, std::string_view bytes) {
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
  static Node* nodeOf(const HtmlNode& h) { return h.node_; }
  static AttrTable* newTableIn(Arena* arena) {
    return new (arena->takeTable(sizeof(AttrTable))) AttrTable(arena);
  }
};

}  // namespace detail
}  // namespace scrap
