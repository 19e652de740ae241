#include "main/dump.hpp"

#include <deque>
#include <vector>

#include "main/failure.hpp"
#include "main/limits.hpp"
#include "main/output.hpp"

namespace scrapmain {

namespace {

using json::JsonKind;
using json::detail::Member;
using json::detail::Node;

std::size_t lengthOf(const Node& n) {
  JsonKind k = n.kind();
  return k == JsonKind::JObject || k == JsonKind::JArray ? n.size() : 0;
}

// Appends the list text of n elements, noting where each element's compact
// JSON stands.
void addListText(std::string& text, const Node* elements, std::size_t n,
                 std::vector<Span>* spans) {
  json::CompactWriter out(text);
  out.append("@[", 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.append(", ", 2);
    std::size_t start = out.size();
    out.value(elements[i]);
    if (spans) spans->push_back({start, out.size() - start});
  }
  out.put(']');
}

// One dump: the path of the level being walked, which each object and
// array extends by "-" and its key for the walk below it, and the texts of
// the array summaries, kept per array nesting so that their room is reused.
class Dump {
 public:
  explicit Dump(std::string_view pathPrefix) : path_(pathPrefix) {}

  void value(const Node& v);
  void object(const Node& v, std::string_view memberKey);
  void array(const Node& v, std::string_view memberKey);

 private:
  // The "Array Elements: " line of an array, and where each element's
  // compact JSON stands in it.
  struct Summary {
    std::string line;
    std::vector<Span> spans;
  };

  std::string path_;
  std::deque<Summary> summaries_;  // by array nesting; an element stays where it is
  std::size_t arrays_ = 0;         // arrays being dumped within one another
};

void Dump::value(const Node& v) {
  ROUTINE("do_another_loop");
  rt::Nesting nesting;
  if (lengthOf(v) == 0) return;
  if (v.kind() == JsonKind::JObject) {
    const Member* members = v.members;
    for (std::size_t i = 0, n = v.size(); i < n; ++i) {
      const Member& m = members[i];
      JsonKind kind = m.value.kind();
      if (kind == JsonKind::JObject)
        object(m.value, m.keyView());
      else if (kind == JsonKind::JArray)
        array(m.value, m.keyView());
    }
    return;
  }
  array(v, {});
}

void Dump::object(const Node& v, std::string_view memberKey) {
  ROUTINE("do_loop");
  const std::size_t outer = path_.size();
  path_ += '-';
  path_.append(memberKey);
  out::rawWrite("|", path_);
  out::rawWrite("\n");
  out::traceLine("childs: ");
  const Member* members = v.members;
  for (std::size_t i = 0, n = v.size(); i < n; ++i)
    out::rawWrite(members[i].keyView(), " [", json::kindName(members[i].value.kind()), "] \n");
  value(v);
  path_.resize(outer);
}

void Dump::array(const Node& v, std::string_view memberKey) {
  ROUTINE("do_array_loop");
  if (arrays_ == summaries_.size()) summaries_.emplace_back();
  Summary& summary = summaries_[arrays_++];
  // Each element is rendered once, into the summary; its element line takes
  // its compact JSON from there.
  const Node* elements = v.size() ? v.elements : nullptr;
  const std::size_t n = v.size();
  summary.line.assign("Array Elements: ");
  summary.spans.clear();
  addListText(summary.line, elements, n, &summary.spans);
  out::traceLine("Key: ", memberKey);
  out::traceLine(summary.line);
  out::traceLine("Array Length", n);
  out::traceLine("WWWWWWWWWWWWWWW");
  const std::size_t outer = path_.size();
  path_ += '-';
  path_.append(memberKey);
  const std::string_view mainKind = json::kindName(v.kind());
  for (std::size_t i = 0; i < n; ++i) {
    const Node& e = elements[i];
    const Span span = summary.spans[i];
    out::traceLine("node , b: ", std::string_view(summary.line.data() + span.start, span.size),
                   "array_node_len: ", lengthOf(e), " ,subkind: ", json::kindName(e.kind()),
                   "mainkind: ", mainKind);
    value(e);
  }
  path_.resize(outer);
  --arrays_;
}

}  // namespace

std::string listText(const json::Elems& elements, std::vector<Span>* spans) {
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
  Dump(pathPrefix).value(value.node());
}

void do_loop(const json::JsonValue& value, std::string_view pathPrefix,
             std::string_view memberKey) {
  Dump(pathPrefix).object(value.node(), memberKey);
}

void do_array_loop(const json::JsonValue& value, std::string_view pathPrefix,
                   std::string_view memberKey) {
  Dump(pathPrefix).array(value.node(), memberKey);
}

}  // namespace scrapmain
