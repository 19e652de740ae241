#include "main/dump.hpp"

#include <cstdint>
#include <deque>
#include <vector>

#include "main/failure.hpp"
#include "main/limits.hpp"
#include "main/output.hpp"

namespace dump {

namespace {

using json::JsonKind;
using json::detail::Member;
using json::detail::Node;

std::size_t lengthOf(const Node& n) {
  JsonKind k = n.kind();
  return k == JsonKind::JObject || k == JsonKind::JArray ? n.size() : 0;
}

// Marks a value without a note.
constexpr std::uint32_t kNoNote = UINT32_MAX;

// One dump: the path of the level being walked, which each object and
// array extends by "-" and its key for the walk below it, and the texts of
// the array summaries, kept per array nesting so that their room is reused.
//
// The compact JSON of every value inside an array is a piece of the array's
// list text. So when an array's elements are rendered, where each value
// inside them stands is noted, and the arrays below it copy their list
// texts together from those pieces instead of rendering them again.
class Dump {
 public:
  explicit Dump(std::string_view pathPrefix) : path_(pathPrefix) {}

  // note: the index of the value's note, or kNoNote.
  void do_another_loop(const Node& v, std::uint32_t note);
  void do_loop(const Node& v, std::string_view memberKey, std::uint32_t note);
  void do_array_loop(const Node& v, std::string_view memberKey, std::uint32_t note);

 private:
  // The "Array Elements: " line of an array, and where each element's
  // compact JSON stands in it.
  struct Summary {
    std::string line;
    std::vector<Span> spans;
  };
  using Note = json::CompactWriter::Span;

  std::uint32_t firstChild(std::uint32_t note) const {
    return note == kNoNote ? kNoNote : note + 1;
  }
  std::uint32_t nextSibling(std::uint32_t note) const {
    return note == kNoNote ? kNoNote : notes_[note].next;
  }

  std::string path_;
  std::deque<Summary> summaries_;    // by array nesting; an element stays where it is
  std::size_t arrays_ = 0;           // arrays being dumped within one another
  std::vector<Note> notes_;          // the values inside the noted array, in pre-order
  const char* notedText_ = nullptr;  // the summary line the notes point into; null: none
};

void Dump::do_another_loop(const Node& v, std::uint32_t note) {
  ROUTINE("do_another_loop");
  report::Nesting nesting;
  if (lengthOf(v) == 0) return;
  if (v.kind() == JsonKind::JObject) {
    const Member* members = v.members;
    std::uint32_t child = firstChild(note);
    for (std::size_t i = 0, n = v.size(); i < n; ++i) {
      const Member& m = members[i];
      JsonKind kind = m.value.kind();
      if (kind == JsonKind::JObject)
        do_loop(m.value, m.keyView(), child);
      else if (kind == JsonKind::JArray)
        do_array_loop(m.value, m.keyView(), child);
      child = nextSibling(child);
    }
    return;
  }
  do_array_loop(v, {}, note);
}

void Dump::do_loop(const Node& v, std::string_view memberKey, std::uint32_t note) {
  ROUTINE("do_loop");
  const std::size_t outer = path_.size();
  path_ += '-';
  path_.append(memberKey);
  report::rawWrite("|", path_);
  report::rawWrite("\n");
  report::traceLine("childs: ");
  const Member* members = v.members;
  for (std::size_t i = 0, n = v.size(); i < n; ++i)
    report::rawWrite(members[i].keyView(), " [", json::kindName(members[i].value.kind()), "] \n");
  do_another_loop(v, note);
  path_.resize(outer);
}

void Dump::do_array_loop(const Node& v, std::string_view memberKey, std::uint32_t note) {
  ROUTINE("do_array_loop");
  if (arrays_ == summaries_.size()) summaries_.emplace_back();
  Summary& summary = summaries_[arrays_++];
  const Node* elements = v.size() ? v.elements : nullptr;
  const std::size_t n = v.size();
  summary.line.assign("Array Elements: ");
  summary.spans.clear();
  // Each element is rendered once, into the summary, or copied there from
  // the noted text; its element line takes its compact JSON from there.
  bool noting = false;
  std::uint32_t child = firstChild(note);
  if (note != kNoNote) {
    json::CompactWriter out(summary.line);
    out.append("@[", 2);
    for (std::uint32_t i = 0, c = child; i < n; ++i, c = notes_[c].next) {
      if (i) out.append(", ", 2);
      summary.spans.push_back({out.size(), notes_[c].size});
      out.append(notedText_ + notes_[c].start, notes_[c].size);
    }
    out.put(']');
  } else {
    // Outside every noted array: below one, each value has its note.
    noting = true;
    notes_.clear();
    {
      json::CompactWriter out(summary.line);
      out.append("@[", 2);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out.append(", ", 2);
        std::size_t start = out.size();
        out.value(elements[i], notes_);
        summary.spans.push_back({start, out.size() - start});
      }
      out.put(']');
    }
    if (summary.line.size() < kNoNote && notes_.size() < kNoNote) {
      notedText_ = summary.line.data();
      child = 0;
    } else {
      notes_.clear();
    }
  }
  report::traceLine("Key: ", memberKey);
  report::traceLine(summary.line);
  report::traceLine("Array Length", n);
  report::traceLine("WWWWWWWWWWWWWWW");
  const std::size_t outer = path_.size();
  path_ += '-';
  path_.append(memberKey);
  const std::string_view mainKind = json::kindName(v.kind());
  for (std::size_t i = 0; i < n; ++i) {
    const Node& e = elements[i];
    const Span span = summary.spans[i];
    report::traceLine("node , b: ", std::string_view(summary.line.data() + span.start, span.size),
                      "array_node_len: ", lengthOf(e), " ,subkind: ", json::kindName(e.kind()),
                      "mainkind: ", mainKind);
    do_another_loop(e, child);
    child = nextSibling(child);
  }
  path_.resize(outer);
  if (noting) {
    notedText_ = nullptr;
    notes_.clear();
  }
  --arrays_;
}

}  // namespace

std::string jsonListText(const json::Elems& elements, std::vector<Span>* spans) {
  std::string text;
  json::CompactWriter out(text);
  out.append("@[", 2);
  bool first = true;
  for (const json::JsonValue& e : elements) {
    if (!first) out.append(", ", 2);
    first = false;
    std::size_t start = out.size();
    out.value(e);
    if (spans) spans->push_back({start, out.size() - start});
  }
  out.put(']');
  return text;
}

void do_another_loop(const json::JsonValue& value, std::string_view pathPrefix) {
  Dump(pathPrefix).do_another_loop(value.node(), kNoNote);
}

void do_loop(const json::JsonValue& value, std::string_view pathPrefix,
             std::string_view memberKey) {
  Dump(pathPrefix).do_loop(value.node(), memberKey, kNoNote);
}

void do_array_loop(const json::JsonValue& value, std::string_view pathPrefix,
                   std::string_view memberKey) {
  Dump(pathPrefix).do_array_loop(value.node(), memberKey, kNoNote);
}

}  // namespace dump
