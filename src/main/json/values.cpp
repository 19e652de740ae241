// Value handles, documents and member look-up.
#include <sys/auxv.h>

#include <new>
#include <string>
#include <utility>

#include "main/failure.hpp"
#include "main/json/document.hpp"
#include "main/json/json.hpp"

namespace json {

std::string_view kindName(JsonKind k) {
  switch (k) {
    case JsonKind::JNull: return "JNull";
    case JsonKind::JBool: return "JBool";
    case JsonKind::JInt: return "JInt";
    case JsonKind::JFloat: return "JFloat";
    case JsonKind::JString: return "JString";
    case JsonKind::JObject: return "JObject";
    case JsonKind::JArray: return "JArray";
  }
  // Reached only by a value that is none of the enumerators.
  return "JNull";
}

namespace detail {

namespace {
const Node nullNode{};

// A seed drawn once per process, so that colliding keys cannot be prepared
// in advance.
std::uint64_t processSeed() noexcept {
  // The constant stands alone when getauxval finds no AT_RANDOM entry and returns 0.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  if (const void* random = reinterpret_cast<const void*>(getauxval(AT_RANDOM))) {
    std::uint64_t bytes;
    std::memcpy(&bytes, random, sizeof bytes);
    seed ^= bytes;
  }
  return seed | 1;
}
// Must not change once an object is indexed: the reader places keys with hashKey, and findMember
// probes from the same hash.
const std::uint64_t seed = processSeed();

Chunk* newChunk(std::size_t bytes) {
  auto* c = static_cast<Chunk*>(::operator new(sizeof(Chunk) + bytes));
  c->size = bytes;
  return c;
}

}  // namespace

Document::~Document() {
  for (Chunk* c = chunks; c;) {
    // Read before the delete, since the link lives inside the chunk.
    Chunk* next = c->next;
    ::operator delete(c);
    c = next;
  }
}

// Starts a new chunk and hands out its first size bytes; free and limit then describe the rest, so
// any space left in the previous chunk is given up. With nextChunkSize 10000, a request for 20000
// gets a chunk of 20000 and the next size becomes 40000.
void* Document::allocateChunk(std::size_t size) {
  // What follows in the chunk must stay 8-aligned, whatever size was asked.
  size = (size + 7) & ~std::size_t(7);
  std::size_t bytes = nextChunkSize < 4096 ? 4096 : nextChunkSize;
  if (bytes < size) bytes = size;
  // Doubling stops once the next size has reached 64 MiB.
  if (nextChunkSize < (std::size_t(1) << 26)) nextChunkSize = bytes * 2;
  Chunk* c = newChunk(bytes);
  c->next = chunks;
  chunks = c;
  char* start = reinterpret_cast<char*>(c + 1);
  free = start + size;
  limit = start + c->size;
  return start;
}

// For a text of 10000 bytes the reader passes 10001 and 20000: the chunk has 30001 bytes, the copy
// takes 10008 after rounding, and 19993 remain for nodes.
char* Document::reserveFirst(std::size_t size, std::size_t room) {
  nextChunkSize = size + room;
  return static_cast<char*>(allocateChunk(size));
}

void retain(Document* d) noexcept { ++d->refs; }

void release(Document* d) noexcept {
  if (--d->refs == 0) delete d;
}

std::uint64_t hashKey(const char* key, std::size_t size) noexcept {
  // Mixing in the size separates keys that differ only in trailing 0 bytes, which the zero-padded
  // last word would otherwise make equal.
  std::uint64_t h = seed ^ (size * 0xff51afd7ed558ccdull);
  while (size >= 8) {
    std::uint64_t w;
    std::memcpy(&w, key, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
    key += 8;
    size -= 8;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, key, size);
  h = (h ^ w) * 0x94d049bb133111ebull;
  h ^= h >> 29;
  return h;
}

const Node* findMember(const Node& object, std::string_view key) noexcept {
  if (object.kind() != JsonKind::JObject) return nullptr;
  std::size_t count = object.size();
  const Member* members = object.members;
  if (!hasIndex(count)) {
    for (std::size_t i = 0; i < count; ++i)
      if (sameKey(members[i], key.data(), key.size())) return &members[i].value;
    return nullptr;
  }
  const std::uint32_t* index = indexOf(members, count);
  std::size_t mask = indexSlots(count) - 1;
  // An entry is a member's position plus one, so 0 marks a free slot and ends the search. This
  // needs a slot count that is a power of two, for the mask, and at least one free slot, or a
  // missing key would loop forever.
  for (std::size_t slot = hashKey(key.data(), key.size()) & mask;; slot = (slot + 1) & mask) {
    std::uint32_t at = index[slot];
    if (at == 0) return nullptr;
    if (sameKey(members[at - 1], key.data(), key.size())) return &members[at - 1].value;
  }
}

}  // namespace detail

JsonValue::JsonValue() noexcept : doc_(nullptr), node_(&detail::nullNode) {}

JsonValue JsonValue::operator[](std::string_view key) const {
  ROUTINE("[]");
  const detail::Node* found = detail::findMember(*node_, key);
  // A value that is not an object ends here too, as findMember returns null for it.
  if (!found) report::raiseKeyError(key);
  return JsonValue(doc_, found);
}

std::string_view kindName(const JsonValue& v) { return kindName(v.kind()); }

std::size_t len(const JsonValue& v) {
  JsonKind k = v.kind();
  // A string gives 0, although its node stores a byte count.
  return k == JsonKind::JObject || k == JsonKind::JArray ? v.node().size() : 0;
}

Fields::Fields(const JsonValue& object) : owner_(object) {
  if (object.kind() == JsonKind::JObject) {
    members_ = object.node().members;
    size_ = object.node().size();
  }
}

Elems::Elems(const JsonValue& array) : owner_(array) {
  if (array.kind() == JsonKind::JArray) {
    elements_ = array.node().elements;
    size_ = array.node().size();
  }
}

Fields getFields(const JsonValue& v) { return Fields(v); }
Elems getElems(const JsonValue& v) { return Elems(v); }

}  // namespace json
