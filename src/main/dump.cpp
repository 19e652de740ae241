#include "main/dump.hpp"

#include <vector>

#include "main/failure.hpp"
#include "main/limits.hpp"
#include "main/output.hpp"

namespace scrapmain {

namespace {

std::string childPrefix(std::string_view pathPrefix, std::string_view memberKey) {
  std::string prefix;
  prefix.reserve(pathPrefix.size() + 1 + memberKey.size());
  prefix.append(pathPrefix);
  prefix += '-';
  prefix.append(memberKey);
  return prefix;
}

}  // namespace

std::string jsonListText(const json::Elems& elements, std::vector<Span>* spans) {
  std::string text = "@[";
  bool first = true;
  for (const json::JsonValue& e : elements) {
    if (!first) text += ", ";
    first = false;
    std::size_t start = text.size();
    json::toUgly(text, e);
    if (spans) spans->push_back({start, text.size() - start});
  }
  text += ']';
  return text;
}

void do_another_loop(const json::JsonValue& value, std::string_view pathPrefix) {
  ROUTINE("do_another_loop");
  rt::Nesting nesting;
  if (json::len(value) == 0) return;
  if (value.kind() == json::JsonKind::JObject) {
    for (const json::Field& member : json::getFields(value)) {
      json::JsonKind kind = member.value.kind();
      if (kind == json::JsonKind::JObject)
        do_loop(member.value, pathPrefix, member.key);
      else if (kind == json::JsonKind::JArray)
        do_array_loop(member.value, pathPrefix, member.key);
    }
    return;
  }
  do_array_loop(value, pathPrefix, "");
}

void do_loop(const json::JsonValue& value, std::string_view pathPrefix,
             std::string_view memberKey) {
  ROUTINE("do_loop");
  std::string prefix = childPrefix(pathPrefix, memberKey);
  out::rawWrite("|", prefix);
  out::rawWrite("\n");
  out::traceLine("childs: ");
  for (const json::Field& member : json::getFields(value))
    out::rawWrite(member.key, " [", json::kindName(member.value), "] \n");
  do_another_loop(value, prefix);
}

void do_array_loop(const json::JsonValue& value, std::string_view pathPrefix,
                   std::string_view memberKey) {
  ROUTINE("do_array_loop");
  json::Elems elements = json::getElems(value);
  // Each element is rendered once, into the list text; its element line
  // takes its compact JSON from there.
  std::vector<Span> spans;
  spans.reserve(elements.size());
  const std::string list = jsonListText(elements, &spans);
  out::traceLine("Key: ", memberKey);
  out::traceLine("Array Elements: ", list);
  out::traceLine("Array Length", elements.size());
  out::traceLine("WWWWWWWWWWWWWWW");
  std::string prefix = childPrefix(pathPrefix, memberKey);
  std::string_view mainKind = json::kindName(value);
  std::size_t i = 0;
  for (const json::JsonValue& e : elements) {
    std::string_view compact(list.data() + spans[i].start, spans[i].size);
    ++i;
    out::traceLine("node , b: ", compact, "array_node_len: ", json::len(e), " ,subkind: ",
                   json::kindName(e), "mainkind: ", mainKind);
    do_another_loop(e, prefix);
  }
}

}  // namespace scrapmain
