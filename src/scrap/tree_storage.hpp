// Internal to the page tree: the arenas in which a tree keeps its nodes,
// tables and bytes, and the cache that lets a repeated pair share the bytes
// of an earlier one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "scrap/tree.hpp"

namespace scrap::detail {

// An arena starts with one room of its own, sized for what it is made for
// (one hand-made node, or one table), from which everything is taken. Once
// that room is full the arena grows: it takes blocks from the heap for three
// rooms apart, one for the nodes and their child arrays, one for attribute
// tables and their pair arrays, one for the bytes of texts and attributes.
// Keeping the nodes together keeps a walk over them short; the bytes are
// read only where a query needs them.

// A block taken from the heap; its room follows.
struct Block {
  Block* next;
};

// One arena that another holds.
struct ArenaHold {
  ArenaHold* next;
  ArenaHolds* arena;
};

// A block that can be given back before its arena goes: the slot array of a
// grown attribute table, which its next growth replaces. A small one is a
// heap block that follows its Loose; one of kMapFrom bytes or more is a
// mapping of its own, in huge pages where the system has them, with its
// Loose in a page after it. Either comes zeroed, a mapping untouched.
struct Loose {
  Loose* prev;
  Loose* next;
  void* base;            // what to free: this Loose, or the mapping
  std::size_t mapBytes;  // the mapping's size; 0 for a heap block
};
constexpr std::size_t kMapFrom = std::size_t(4) << 20;
inline bool mappedApart(std::size_t bytes) { return bytes >= kMapFrom; }

// A new loose block of `bytes` bytes, 16-byte aligned, and the release of
// one. A failed allocation is handled as by operator new.
Loose* newLoose(std::size_t bytes);
void* looseBlock(Loose* l, std::size_t bytes);
Loose* looseOf(void* block, std::size_t bytes);
void freeLoose(Loose* l) noexcept;

// The bytes that loose mappings hold now, in all arenas; the heap's own
// figures leave them out.
std::size_t looseBytesMapped() noexcept;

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

struct Arena : ArenaHolds {
  Span nodes;                   // the first room, then the node room
  Block* blocks = nullptr;      // the blocks of the heap besides the first room, newest first
  ArenaHold* arenas = nullptr;  // the arenas it holds
  TableHold* tables = nullptr;  // the tables it holds
  Loose* loose = nullptr;       // its loose blocks, newest first
  Growth* growth = nullptr;     // none while the first room lasts
  Arena* nextFree = nullptr;    // the work list of a release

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

  // A loose block of `bytes` bytes, zeroed and 16-byte aligned, and its
  // return, which names its size again.
  void* takeLoose(std::size_t bytes) {
    Loose* l = newLoose(bytes);
    l->prev = nullptr;
    l->next = loose;
    if (loose) loose->prev = l;
    loose = l;
    return looseBlock(l, bytes);
  }
  void giveBackLoose(void* block, std::size_t bytes) noexcept {
    Loose* l = looseOf(block, bytes);
    (l->prev ? l->prev->next : loose) = l->next;
    if (l->next) l->next->prev = l->prev;
    freeLoose(l);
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

// A new arena with a first room of `room` bytes, held once.
Arena* newArena(std::size_t room);

}  // namespace scrap::detail
