// The page tree: nodes behind shared, reference-counted handles, the
// attribute table of an element, and the queries the extraction makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace scrap {

enum class NodeKind { Text, VerbatimText, Element, CData, Entity, Comment };

std::string_view kindName(NodeKind k);

// A table of (key, value) byte-string pairs, at most one pair per key, kept
// in the slot order of an open-addressing table: MurmurHash3_x86_32 (seed 0)
// of the key, home slot hash & (S - 1), linear probing, S = 64 at first and
// doubled when 2*S < 3*n or S - n < 4 before a new key n+1 is set.
class AttrTable {
 public:
  AttrTable();

  // Maps key to value: a present key keeps its slot and takes the new value.
  void set(std::string_view key, std::string_view value);
  bool hasKey(std::string_view key) const;
  // The value of a present key; a missing key raises KeyError
  // "key not found: " + key.
  const std::string& value(std::string_view key) const;

  std::size_t size() const;        // number of keys
  std::size_t slotCount() const;   // S
  // The pairs in slot order.
  struct Pair {
    std::string key;
    std::string value;
  };
  const std::vector<Pair>& pairs() const;
  // The slot that holds pair i of pairs().
  std::uint32_t slotOf(std::size_t i) const;

 private:
  // Where a probe for a key ended: the slot, the index its pair has (or
  // would have) in pairs_, and whether the key is there.
  struct Probe {
    std::uint32_t slot;
    std::size_t index;
    bool found;
  };
  Probe probe(std::string_view key) const;
  bool used(std::uint32_t slot) const;
  void markUsed(std::uint32_t slot);
  void grow();

  std::uint32_t slots_ = 64;         // S, a power of two
  std::uint64_t usedLow_ = 0;        // occupancy of slots 0 .. 63
  std::vector<std::uint64_t> usedHigh_;  // occupancy of slots 64 .. S-1, 64 a word
  std::vector<Pair> pairs_;          // the pairs, in slot order
};

std::uint32_t murmur3_32(std::string_view key, std::uint32_t seed = 0);

struct Node;

// A shared handle on one node; copying shares the node. The last handle on an
// element releases its children without recursion, so trees of any depth
// are released safely.
class HtmlNode {
 public:
  HtmlNode() = default;
  HtmlNode(const HtmlNode& other) noexcept;
  HtmlNode(HtmlNode&& other) noexcept;
  HtmlNode& operator=(const HtmlNode& other) noexcept;
  HtmlNode& operator=(HtmlNode&& other) noexcept;
  ~HtmlNode();

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const HtmlNode& other) const { return node_ == other.node_; }

  NodeKind kind() const;
  bool isElement() const;
  // The tag of an element (AssertionDefect for any other kind).
  const std::string& tag() const;
  // The text of a text, verbatim-text, CDATA, entity or comment node.
  const std::string& text() const;
  // The number of children, all kinds counted; 0 for non-elements.
  std::size_t len() const;
  // The child at position i of an element (IndexError outside 0 .. len-1).
  const HtmlNode& child(std::size_t i) const;
  const std::vector<HtmlNode>& children() const;
  // The attribute table of an element, or null when absent.
  const std::shared_ptr<AttrTable>& attrs() const;

  // A number of the page parse's own on an element (its tag class); no
  // query reads it.
  std::uint8_t parserData() const;
  void setParserData(std::uint8_t v);

  Node* raw() const { return node_; }

 private:
  friend HtmlNode makeNode(NodeKind, std::string);
  explicit HtmlNode(Node* n) : node_(n) {}
  Node* node_ = nullptr;
};

// Construction, used by the page parse.
HtmlNode newElement(std::string tag);
HtmlNode newText(std::string text);
HtmlNode newComment(std::string text);
HtmlNode newCData(std::string text);
HtmlNode newVerbatimText(std::string text);
HtmlNode newEntity(std::string name);
// Appends child after parent's last child (shared, not copied).
void add(const HtmlNode& parent, HtmlNode child);
void setAttrs(const HtmlNode& element, std::shared_ptr<AttrTable> table);
std::shared_ptr<AttrTable> newAttrTable();

// Queries.
// Every element strictly below start whose tag equals tag byte for byte, in
// document order (pre-order). start must be an element (AssertionDefect).
std::vector<HtmlNode> findAll(const HtmlNode& start, std::string_view tag);
// All text below a node in document order (text and entity nodes).
std::string innerText(const HtmlNode& node);
// The markup text of a node: indent 0, line breaks on, after-text off.
std::string markupText(const HtmlNode& node);

}  // namespace scrap
