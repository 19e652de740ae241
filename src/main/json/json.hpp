// JSON text and values: the lenient reader, the value handles and the
// compact writer.
//
// A parsed document lives in one block of storage: the text (a copy, or the
// caller's own string taken over), in which strings are decoded in place,
// and an arena of nodes. A JsonValue is a
// small handle on one node of a document; every handle shares the document
// and the last one to go releases it in one walk over the arena's chunks,
// whatever the depth of the tree. Nothing changes a document after parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

enum class JsonKind : std::uint8_t { JNull, JBool, JInt, JFloat, JString, JObject, JArray };

std::string_view kindName(JsonKind k);

// Containers that the reader accepts within one another; one more fails.
inline constexpr std::size_t kMaxDepth = 1001;

class JsonValue;

// Reads the whole text as one JSON value. Malformed text raises
// JsonParsingError "input(<line>, <column>) Error: <what> expected".
JsonValue parseJson(std::string_view text);
// The same parse, but the document takes the text's storage over instead of
// copying it: text is left empty, also when the parse fails.
JsonValue parseJsonTaking(std::string&& text);

namespace detail {

struct Member;
struct Document;

// One value of a document. The payload is chosen by the kind; size is the
// byte length of a string, the element count of an array and the member
// count of an object.
struct Node {
  union {
    std::int64_t integer;
    double number;
    const char* bytes;      // JString
    const Node* elements;   // JArray
    const Member* members;  // JObject, in member order
  };
  std::uint64_t meta = 0;  // kind (bits 0-2), unquoted (bit 3), boolean (bit 4), size (bits 8-63)

  static constexpr std::uint64_t kUnquoted = 1u << 3;
  static constexpr std::uint64_t kTrue = 1u << 4;
  static constexpr int kSizeShift = 8;

  JsonKind kind() const { return static_cast<JsonKind>(meta & 7u); }
  std::size_t size() const { return static_cast<std::size_t>(meta >> kSizeShift); }
};

// One member of an object. Objects with more than kLinearMembers members
// carry a hash index right after their member array, laid out as document.hpp
// describes.
struct Member {
  const char* key;
  std::size_t keySize;
  Node value;

  std::string_view keyView() const { return {key, keySize}; }
};

inline constexpr std::size_t kLinearMembers = 8;

void retain(Document* d) noexcept;
void release(Document* d) noexcept;
const Node* findMember(const Node& object, std::string_view key) noexcept;

}  // namespace detail

// A shared handle on one node. A default handle is null and belongs to no
// document.
class JsonValue {
 public:
  JsonValue() noexcept;
  JsonValue(const JsonValue& other) noexcept : doc_(other.doc_), node_(other.node_) {
    if (doc_) detail::retain(doc_);
  }
  JsonValue(JsonValue&& other) noexcept : doc_(other.doc_), node_(other.node_) {
    other.doc_ = nullptr;
  }
  JsonValue& operator=(const JsonValue& other) noexcept {
    JsonValue copy(other);
    swap(copy);
    return *this;
  }
  JsonValue& operator=(JsonValue&& other) noexcept {
    JsonValue taken(static_cast<JsonValue&&>(other));
    swap(taken);
    return *this;
  }
  ~JsonValue() {
    if (doc_) detail::release(doc_);
  }

  JsonKind kind() const { return node_->kind(); }
  // The payload of a value of the matching kind; any other kind gives
  // false, 0, 0.0 or the empty string.
  bool getBool() const { return kind() == JsonKind::JBool && (node_->meta & detail::Node::kTrue); }
  std::int64_t getInt() const { return kind() == JsonKind::JInt ? node_->integer : 0; }
  double getFloat() const { return kind() == JsonKind::JFloat ? node_->number : 0.0; }
  std::string_view getStr() const {
    return kind() == JsonKind::JString ? std::string_view(node_->bytes, node_->size())
                                       : std::string_view();
  }
  // True only on a raw number: a number token whose text does not convert.
  bool isUnquoted() const { return node_->meta & detail::Node::kUnquoted; }

  // The value of the member whose key equals key byte for byte; a key that
  // the value lacks (every key, for a value that is no object) raises
  // KeyError "key not found: " + key.
  JsonValue operator[](std::string_view key) const;
  bool hasKey(std::string_view key) const { return detail::findMember(*node_, key) != nullptr; }

  const detail::Node& node() const { return *node_; }
  // True when both handles refer to the same node.
  bool sameNode(const JsonValue& other) const { return node_ == other.node_; }

 private:
  friend JsonValue parseJson(std::string_view text);
  friend JsonValue parseJsonTaking(std::string&& text);
  JsonValue(detail::Document* doc, const detail::Node* node) noexcept : doc_(doc), node_(node) {
    if (doc_) detail::retain(doc_);
  }
  void swap(JsonValue& other) noexcept {
    std::swap(doc_, other.doc_);
    std::swap(node_, other.node_);
  }

  detail::Document* doc_;
  const detail::Node* node_;

  friend class Fields;
  friend class Elems;
};

std::string_view kindName(const JsonValue& v);

// The number of members of an object, of elements of an array, 0 for every
// other kind (strings and raw numbers included).
std::size_t len(const JsonValue& v);

// The members of an object in member order, as (key, value) pairs; empty for
// any other kind. It shares the document.
struct Field {
  std::string_view key;
  JsonValue value;
};

class Fields {
 public:
  class iterator {
   public:
    iterator(const JsonValue* owner, const detail::Member* at) : owner_(owner), at_(at) {}
    Field operator*() const { return {at_->keyView(), JsonValue(owner_->doc_, &at_->value)}; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const JsonValue* owner_;
    const detail::Member* at_;
  };

  explicit Fields(const JsonValue& object);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() const { return {&owner_, members_}; }
  iterator end() const { return {&owner_, members_ + size_}; }

 private:
  JsonValue owner_;
  const detail::Member* members_ = nullptr;
  std::size_t size_ = 0;
};

Fields getFields(const JsonValue& v);

// The elements of an array in order; empty for any other kind. It shares
// the document.
class Elems {
 public:
  class iterator {
   public:
    iterator(const JsonValue* owner, const detail::Node* at) : owner_(owner), at_(at) {}
    JsonValue operator*() const { return JsonValue(owner_->doc_, at_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const JsonValue* owner_;
    const detail::Node* at_;
  };

  explicit Elems(const JsonValue& array);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Element i, for i below size().
  JsonValue operator[](std::size_t i) const { return JsonValue(owner_.doc_, elements_ + i); }
  iterator begin() const { return {&owner_, elements_}; }
  iterator end() const { return {&owner_, elements_ + size_}; }

 private:
  JsonValue owner_;
  const detail::Node* elements_ = nullptr;
  std::size_t size_ = 0;
};

Elems getElems(const JsonValue& v);

// Appends compact JSON and other bytes to the end of a text through a cursor
// into room made ahead, so that each byte costs a store and not a capacity
// check of its own. The text has its final size again when the writer goes;
// until then it must not be touched otherwise.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& text) : text_(text) {
    std::size_t used = text.size();
    text_.resize(used + 256);
    at_ = text_.data() + used;
    end_ = text_.data() + text_.size();
  }
  ~CompactWriter() { text_.resize(size()); }
  CompactWriter(const CompactWriter&) = delete;
  CompactWriter& operator=(const CompactWriter&) = delete;

  // The compact JSON of a value.
  void value(const detail::Node& n);
  void value(const JsonValue& v) { value(v.node()); }
  // The same, noting for the value and each value inside it, in pre-order,
  // where its compact JSON stands in the text. The notes are 32 bits wide:
  // they hold only while the text stays below 4 GiB.
  struct Span {
    std::uint32_t start;
    std::uint32_t size;
    std::uint32_t next;  // the index of the note after those of the value's descendants
  };
  void value(const detail::Node& n, std::vector<Span>& notes);
  // The bytes of the text so far.
  std::size_t size() const { return static_cast<std::size_t>(at_ - text_.data()); }

  // Room for n more bytes.
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
  }
  void put(char c) {
    room(1);
    *at_++ = c;
  }
  void append(const char* s, std::size_t n) {
    room(n);
    std::memcpy(at_, s, n);
    at_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  // Only after room().
  void putUnchecked(char c) { *at_++ = c; }
  void appendUnchecked(const char* s, std::size_t n) {
    std::memcpy(at_, s, n);
    at_ += n;
  }

 private:
  void grow(std::size_t n);

  std::string& text_;
  char* at_;
  char* end_;
};

// Appends the compact JSON of a value; compactJson below returns it instead.
void toUgly(std::string& result, const JsonValue& v);
// Appends a string in its quoted, escaped form.
void escapeJson(std::string_view s, std::string& result);
// Appends the text of a float: "%.16g" with "." as the decimal point, ".0"
// added to a result that would read as an integer, "inf" and "-inf".
void writeFloat(std::string& result, double d);
// The compact JSON of a value.
std::string compactJson(const JsonValue& v);

}  // namespace json
