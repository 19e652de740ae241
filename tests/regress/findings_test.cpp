// What each fuzzing finding got wrong, stated on its reproducer (kept under
// fixtures/<target>/) and on the cases around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "main/json/json.hpp"

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool aligned(const void* p, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

// Every node of a document, visited with an explicit stack.
std::vector<json::JsonValue> nodesOf(const json::JsonValue& root) {
  std::vector<json::JsonValue> all, work{root};
  while (!work.empty()) {
    json::JsonValue v = work.back();
    work.pop_back();
    all.push_back(v);
    for (const json::JsonValue& e : json::getElems(v)) work.push_back(e);
    for (const json::Field& f : json::getFields(v)) work.push_back(f.value);
  }
  return all;
}

// The document's arena put its first array right after the copy of the
// text, at whatever offset the text's length left, so that the nodes of
// "[2]" sat 4 bytes off their alignment.
TEST(JsonFinding, NodesAreAlignedWhateverTheTextLength) {
  std::vector<std::string> texts{fixture("json/misaligned-array-after-text")};
  for (std::size_t blanks = 0; blanks < 16; ++blanks) {
    std::string array = "[";
    array.append(blanks, ' ');
    array.append("2]");
    texts.push_back(array);
    texts.push_back(std::string("{\"k\":").append(array).append("}"));
  }
  for (const std::string& text : texts) {
    json::JsonValue root = json::parseJson(text);
    for (const json::JsonValue& v : nodesOf(root))
      EXPECT_TRUE(aligned(&v.node(), alignof(json::detail::Node))) << text;
    std::string compact = text;
    std::erase(compact, ' ');
    EXPECT_EQ(json::compactJson(root), compact) << text;
  }
}

}  // namespace
