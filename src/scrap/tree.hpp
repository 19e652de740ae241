// The page tree: nodes behind shared handles, the attribute table of an
// element, and the queries the extraction makes.
//
// The nodes of a tree live in an arena: blocks taken from the heap and handed
// out front to back, so that the nodes of a tree built in document order lie
// in memory in document order, with the bytes of texts and attributes kept
// apart from them. An HtmlNode is a small handle on one node that also holds
// the arena; copying it counts one more holder, and the last holder to go
// frees the arena's blocks in one loop, whatever the depth of the tree.
//
// Every node made with newElement, newText and the like starts an arena of
// its own; appendElement and appendLeaf make the new node in the arena of the
// parent, which is how the page parse builds a whole page in one arena. When
// add puts a node of another arena below an element, the element's arena
// holds that arena, so a handle on any node keeps everything below it alive.
// Arenas that come to hold one another in a loop are never freed; only trees
// that mix the nodes of two arenas in both directions can do that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrap/attr_record.hpp"

namespace scrap {

enum class NodeKind { Text, VerbatimText, Element, CData, Entity, Comment };

std::string_view nodeKindName(NodeKind k);

struct Node;

namespace detail {

struct Arena;
struct PendingPairs;
struct Access;  // the tree's own code, reaching into handles and tables

// The part of an arena that handles touch: the number of handles, tables
// and other arenas that hold it.
struct ArenaHolds {
  std::size_t holds = 1;
};

// Frees an arena that nothing holds any more, and every arena that it alone
// held.
void freeArena(ArenaHolds* arena) noexcept;

inline void retain(ArenaHolds* a) noexcept {
  if (a) ++a->holds;
}
inline void release(ArenaHolds* a) noexcept {
  if (a && --a->holds == 0) freeArena(a);
}

}  // namespace detail

// A table of (key, value) byte-string pairs, at most one pair per key, kept
// in the slot order of an open-addressing table: MurmurHash3_x86_32 (seed 0)
// of the key, home slot hash & (S - 1), linear probing, S = 64 at first and
// doubled when 2*S < 3*n or S - n < 4 before a new key n+1 is set.
//
// At 64 slots, where nearly every table stays, the pairs sit packed in one
// array in slot order with a one-word bitmap of the used slots; a pair's
// index is the number of used slots below its slot. Once the table grows it
// keeps an array of all S slots, each with its key's hash and a short pair
// itself or the record of a longer one, so that a look-up and a new key cost
// one hash and a short probe however large the table is, and growth and a
// walk over the pairs read the slots in order and little else. A large table
// places a new pair a few sets later than it is set, so that the slots it
// needs can come from memory meanwhile; every query places the waiting pairs
// first, in the order they were set, so the slots are the same as if each had
// been placed at once. A table made here keeps its bytes in storage of its
// own; a table that newAttrTable makes for an element keeps them in the
// element's arena, where a pair that occurs again (the same key and value)
// mostly shares the bytes of an earlier one.
class AttrTable {
 public:
  AttrTable();
  ~AttrTable();
  AttrTable(const AttrTable&) = delete;
  AttrTable& operator=(const AttrTable&) = delete;

  // Maps key to value: a present key keeps its slot and takes the new value.
  // The keys and values that the table hands out stay valid until the next
  // set: a grown table keeps short pairs in its slots, which growth moves.
  void set(std::string_view key, std::string_view value);
  bool hasKey(std::string_view key) const;
  // The value of a present key; a missing key raises KeyError
  // "key not found: " + key.
  std::string_view value(std::string_view key) const;
  // The value of key, or none when the table lacks it: the key test and the
  // value look-up in one probe.
  std::optional<std::string_view> find(std::string_view key) const;

  // The number of keys.
  std::size_t size() const {
    settle();
    return count_;
  }
  // S.
  std::size_t slotCount() const {
    settle();
    return slotsNow();
  }

  struct Pair {
    std::string_view key;
    std::string_view value;
  };

  // A packed pair: its record (attr_record.hpp).
  using Slot = detail::PairRecord;
  // A slot of a grown table (attr_record.hpp).
  using GrownSlot = detail::GrownSlot;

  // The pairs in slot order.
  class Pairs {
   public:
    class iterator {
     public:
      explicit iterator(const Slot* at) : packed_(at) {}
      iterator(const GrownSlot* at, const GrownSlot* end) : grown_(at), end_(end) { skipEmpty(); }
      Pair operator*() const {
        if (grown_) return {grown_->key(), grown_->value()};
        return {packed_->key(), packed_->value()};
      }
      iterator& operator++() {
        if (!grown_) {
          ++packed_;
          return *this;
        }
        ++grown_;
        skipEmpty();
        // The records of a large table lie in the order they were set, not
        // in slot order: the one a few slots on is asked for ahead.
        if (end_ - grown_ > kAhead && grown_[kAhead].form() == GrownSlot::kRecord)
          __builtin_prefetch(grown_[kAhead].record().record);
        return *this;
      }
      bool operator==(const iterator& other) const {
        return packed_ == other.packed_ && grown_ == other.grown_;
      }
      bool operator!=(const iterator& other) const { return !(*this == other); }

     private:
      static constexpr std::ptrdiff_t kAhead = 64;
      void skipEmpty() {
        while (grown_ != end_ && grown_->empty()) ++grown_;
      }
      const Slot* packed_ = nullptr;      // packed: the pair
      const GrownSlot* grown_ = nullptr;  // grown: the slot, and the end of the slots
      const GrownSlot* end_ = nullptr;
    };

    // The size packed pairs from first.
    Pairs(const Slot* first, std::size_t size) : packed_(first), size_(size) {}
    // The S slots from first, of which size hold a pair.
    Pairs(const GrownSlot* first, std::size_t span, std::size_t size)
        : grown_(first), span_(span), size_(size) {}
    iterator begin() const { return grown_ ? iterator(grown_, grown_ + span_) : iterator(packed_); }
    iterator end() const {
      return grown_ ? iterator(grown_ + span_, grown_ + span_) : iterator(packed_ + size_);
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Pair i in slot order (i below size()). Direct while the pairs are
    // packed; in a grown table it walks the slots up to the pair.
    Pair operator[](std::size_t i) const {
      if (!grown_) return *iterator(packed_ + i);
      iterator it = begin();
      for (; i > 0; --i) ++it;
      return *it;
    }

   private:
    const Slot* packed_ = nullptr;
    const GrownSlot* grown_ = nullptr;
    std::size_t span_ = 0;
    std::size_t size_;
  };

  Pairs pairs() const {
    settle();
    if (packed()) return Pairs(packedPairs(), count_);
    return Pairs(pairs_.grown, slotsNow(), count_);
  }
  // The slot that holds pair i of pairs(); in a grown table it walks the
  // slots up to the pair.
  std::uint32_t slotOf(std::size_t i) const;

 private:
  friend struct detail::Access;
  explicit AttrTable(detail::Arena* arena);

  // Where a probe for a key ended: the slot, the index of its pair (or of
  // where the pair would go) in packedPairs() or pairs_.grown, and whether
  // the key is there.
  struct Probe {
    std::uint32_t slot;
    std::uint32_t index;
    bool found;
  };
  // Defined where the table's code is, and inlined there: a probe is the
  // table's inner step, and its result goes back in registers.
  inline Probe probe(std::string_view key) const;
  inline Probe probe(std::string_view key, std::uint32_t hash) const;
  // The value of the pair a probe found.
  std::string_view valueAt(Probe p) const;
  // S, with the waiting pairs left waiting.
  std::size_t slotsNow() const { return std::size_t(1) << slotsLog_; }
  // Whether the pairs are packed in slot order (a table of 64 slots).
  bool packed() const { return slotsLog_ == kPackedLog; }
  // Packed: the pairs, in slot order.
  const Slot* packedPairs() const { return count_ <= 1 ? &pairs_.one : pairs_.many; }
  Slot* packedPairs() { return count_ <= 1 ? &pairs_.one : pairs_.many; }
  // The slot of a pair for a grown table.
  GrownSlot grownSlot(std::string_view key, std::string_view value, std::uint32_t hash);
  // Sets a pair in a packed table, which may grow for it.
  void setPacked(std::string_view key, std::string_view value, std::uint32_t hash);
  // Puts a pair whose key is not waiting into a grown table.
  void place(GrownSlot slot);
  // Large: sets a pair that waits to be placed.
  void setLater(std::string_view key, std::string_view value, std::uint32_t hash);
  void placeFirstWaiting();
  // Places the waiting pairs. A query may call it on a const table: only a
  // table that has been set has waiting pairs, and that table is not const.
  void settle() const {
    if (waiting_) [[unlikely]]
      const_cast<AttrTable*>(this)->placeWaiting();
  }
  void placeWaiting();
  void grow();
  Slot* makeRoom();
  detail::Arena* storage();

  static constexpr std::uint8_t kPackedLog = 6;
  // From 2^kWaitLog slots on, new pairs wait to be placed (setLater).
  static constexpr std::uint8_t kWaitLog = 16;

  // Packed: a single pair here, more in an array with room for the next
  // power of two of count_. Grown: the array of S slots.
  union PairStore {
    Slot one;
    Slot* many;
    GrownSlot* grown;
  };

  detail::Arena* arena_;  // where the pairs and their bytes live
  PairStore pairs_ = {{nullptr}};
  union {
    std::uint64_t used_ = 0;         // packed: occupancy of slots 0 .. 63
    detail::PendingPairs* pending_;  // large: the pairs set but not yet placed
  };
  std::uint32_t count_ = 0;             // keys placed
  std::uint8_t slotsLog_ = kPackedLog;  // S = 2^slotsLog_
  std::uint8_t waiting_ = 0;            // large: pairs set but not yet placed
  bool ownsArena_;                      // made for this table alone (and released with it)
};

std::uint32_t murmur3_32(std::string_view key, std::uint32_t seed = 0);

class Children;

// A shared handle on one node; copying shares the node (and its arena).
class HtmlNode {
 public:
  HtmlNode() noexcept = default;
  HtmlNode(const HtmlNode& other) noexcept : arena_(other.arena_), node_(other.node_) {
    detail::retain(arena_);
  }
  HtmlNode(HtmlNode&& other) noexcept
      : arena_(std::exchange(other.arena_, nullptr)), node_(std::exchange(other.node_, nullptr)) {}
  HtmlNode& operator=(const HtmlNode& other) noexcept {
    HtmlNode copy(other);
    swap(copy);
    return *this;
  }
  HtmlNode& operator=(HtmlNode&& other) noexcept {
    HtmlNode taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~HtmlNode() { detail::release(arena_); }

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const HtmlNode& other) const { return node_ == other.node_; }

  NodeKind kind() const;
  bool isElement() const;
  // The tag of an element (AssertionDefect for any other kind).
  std::string_view tag() const;
  // The text of a text, verbatim-text, CDATA, entity or comment node.
  std::string_view text() const;
  // The number of children, all kinds counted; 0 for non-elements.
  std::size_t len() const;
  // The child at position i of an element (IndexError outside 0 .. len-1).
  HtmlNode child(std::size_t i) const;
  // The children in order; none for a node that is not an element.
  Children children() const;
  // The attribute table of an element, or null when absent. It lives as long
  // as the element does.
  const AttrTable* attrs() const;
  // Asks for the node's record to be fetched ahead of its use: a hint for
  // walks over many nodes, with no effect on any result.
  void prefetch() const { __builtin_prefetch(node_); }

 private:
  friend class Children;
  friend struct detail::Access;

  // A new holder of arena, on node.
  HtmlNode(detail::ArenaHolds* arena, Node* node) noexcept : arena_(arena), node_(node) {
    detail::retain(arena_);
  }
  void swap(HtmlNode& other) noexcept {
    std::swap(arena_, other.arena_);
    std::swap(node_, other.node_);
  }

  detail::ArenaHolds* arena_ = nullptr;  // keeps node_ alive
  Node* node_ = nullptr;
};

// The children of an element as handles, in order. It holds the element.
class Children {
 public:
  class iterator {
   public:
    iterator(detail::ArenaHolds* arena, Node* const* at) : arena_(arena), at_(at) {}
    HtmlNode operator*() const { return HtmlNode(arena_, *at_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    detail::ArenaHolds* arena_;
    Node* const* at_;
  };

  Children(HtmlNode owner, Node* const* first, std::size_t size)
      : owner_(std::move(owner)), first_(first), size_(size) {}
  iterator begin() const { return {owner_.arena_, first_}; }
  iterator end() const { return {owner_.arena_, first_ + size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  HtmlNode operator[](std::size_t i) const { return HtmlNode(owner_.arena_, first_[i]); }

 private:
  HtmlNode owner_;
  Node* const* first_;
  std::size_t size_;
};

// Construction. Each of these makes a node in an arena of its own.
HtmlNode newElement(std::string_view tag);
HtmlNode newText(std::string_view text);
HtmlNode newComment(std::string_view text);
HtmlNode newCData(std::string_view text);
HtmlNode newVerbatimText(std::string_view text);
HtmlNode newEntity(std::string_view name);
// Appends child after parent's last child (shared, not copied).
void add(const HtmlNode& parent, const HtmlNode& child);
void setAttrs(const HtmlNode& element, std::shared_ptr<AttrTable> table);
std::shared_ptr<AttrTable> newAttrTable();

// Construction in the parent's own arena, for building a whole tree: a new
// element, or a new node of another kind holding text, appended after the
// parent's last child.
HtmlNode appendElement(const HtmlNode& parent, std::string_view tag);
void appendLeaf(const HtmlNode& parent, NodeKind kind, std::string_view text);
// Gives an element a new empty table, kept in the element's arena, and
// returns it for setting the attributes.
AttrTable& newAttrTable(const HtmlNode& element);

// Queries.
// Every element strictly below start whose tag equals tag byte for byte, in
// document order (pre-order). start must be an element (AssertionDefect).
std::vector<HtmlNode> findAll(const HtmlNode& start, std::string_view tag);
// The searches for several tags in one walk: entry i is what findAll(start,
// tags[i]) gives.
std::vector<std::vector<HtmlNode>> findAll(const HtmlNode& start,
                                           const std::vector<std::string_view>& tags);
// All text below a node in document order (text and entity nodes).
std::string innerText(const HtmlNode& node);
// The markup text of a node: indent 0, line breaks on, after-text off.
std::string markupText(const HtmlNode& node);
// The same two texts appended to out, for a caller that reuses one string.
void appendInnerText(std::string& out, const HtmlNode& node);
void appendMarkupText(std::string& out, const HtmlNode& node);

}  // namespace scrap
