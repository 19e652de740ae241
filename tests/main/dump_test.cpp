// The JSON structure dump: its lines, and which of them are trace lines
// (flushed at once) and which raw writes (left pending in the stream).
#include "main/dump.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "main/failure.hpp"
#include "main/json/json.hpp"
#include "main/output.hpp"

namespace {

using json::parseJson;

// A stream whose bytes reach `chunks` only when the stream is flushed, so
// that every chunk is what raw writes left pending plus the trace line that
// flushed them. A refusal rule can make single writes fail.
struct Recorder {
  std::vector<std::string> chunks;
  std::function<bool(std::string_view)> refuse;  // fail this write with ENOSPC
  FILE* file = nullptr;

  explicit Recorder(bool buffered) {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* data, std::size_t size) -> ssize_t {
      auto* r = static_cast<Recorder*>(self);
      std::string_view bytes(data, size);
      if (r->refuse && r->refuse(bytes)) {
        errno = ENOSPC;
        return 0;  // nothing taken: the stream sets its error state
      }
      r->chunks.emplace_back(bytes);
      return static_cast<ssize_t>(size);
    };
    file = fopencookie(this, "w", io);
    if (buffered)
      setvbuf(file, nullptr, _IOFBF, 1 << 22);
    else
      setvbuf(file, nullptr, _IONBF, 0);
    report::setStream(file);
  }
  ~Recorder() {
    report::setStream(nullptr);
    std::fclose(file);
  }

  std::string all() const {
    std::string s;
    for (const std::string& c : chunks) s += c;
    return s;
  }
};

// The dump of text, one line per printed line: "T " before a trace line,
// "R " before a line made by raw writes; each line without its newline.
std::string annotatedDump(const std::string& text) {
  Recorder rec(true);
  dump::do_another_loop(parseJson(text), "H");
  std::size_t flushed = rec.chunks.size();
  std::fflush(rec.file);  // what the process exit would write out
  std::string result;
  for (std::size_t i = 0; i < rec.chunks.size(); ++i) {
    const std::string& chunk = rec.chunks[i];
    std::size_t start = 0;
    while (start < chunk.size()) {
      std::size_t end = chunk.find('\n', start);
      if (end == std::string::npos) end = chunk.size();
      bool last = end + 1 >= chunk.size();
      result += i < flushed && last ? "T " : "R ";
      result.append(chunk, start, end - start);
      result += '\n';
      start = end + 1;
    }
  }
  return result;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

TEST(Dump, WorkedExamples) {
  struct Case {
    const char* json;
    const char* lines;
  } cases[] = {
      {R"({"a":1,"b":[true,"x"],"c":{"d":null}})",
       "T Key: b\n"
       "T Array Elements: @[true, \"x\"]\n"
       "T Array Length2\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: truearray_node_len: 0 ,subkind: JBoolmainkind: JArray\n"
       "T node , b: \"x\"array_node_len: 0 ,subkind: JStringmainkind: JArray\n"
       "R |H-c\n"
       "T childs: \n"
       "R d [JNull] \n"},
      {R"([[{"a":{}}]])",
       "T Key: \n"
       "T Array Elements: @[[{\"a\":{}}]]\n"
       "T Array Length1\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: [{\"a\":{}}]array_node_len: 1 ,subkind: JArraymainkind: JArray\n"
       "T Key: \n"
       "T Array Elements: @[{\"a\":{}}]\n"
       "T Array Length1\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: {\"a\":{}}array_node_len: 1 ,subkind: JObjectmainkind: JArray\n"
       "R |H---a\n"
       "T childs: \n"},
      {R"({"o":{"p":{"q":[]},"r":2}})",
       "R |H-o\n"
       "T childs: \n"
       "R p [JObject] \n"
       "R r [JInt] \n"
       "R |H-o-p\n"
       "T childs: \n"
       "R q [JArray] \n"
       "T Key: q\n"
       "T Array Elements: @[]\n"
       "T Array Length0\n"
       "T WWWWWWWWWWWWWWW\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(annotatedDump(c.json), c.lines) << c.json;
}

TEST(Dump, EdgeCases) {
  struct Case {
    const char* json;
    const char* lines;
  } cases[] = {
      // Nothing for scalars, empty containers and scalar members of the root.
      {"42", ""},
      {R"("x")", ""},
      {"null", ""},
      {"{}", ""},
      {"[]", ""},
      {R"({"a":1,"b":"x","c":null})", ""},
      {R"([1,"a"])",
       "T Key: \n"
       "T Array Elements: @[1, \"a\"]\n"
       "T Array Length2\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: 1array_node_len: 0 ,subkind: JIntmainkind: JArray\n"
       "T node , b: \"a\"array_node_len: 0 ,subkind: JStringmainkind: JArray\n"},
      {R"({"e":{}})", "R |H-e\nT childs: \n"},
      // An empty array as an element gets only its element line.
      {"[[]]",
       "T Key: \n"
       "T Array Elements: @[[]]\n"
       "T Array Length1\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: []array_node_len: 0 ,subkind: JArraymainkind: JArray\n"},
      // An object element: its member count as length, its member objects
      // under the array's prefix.
      {R"({"b":[{"x":{}}]})",
       "T Key: b\n"
       "T Array Elements: @[{\"x\":{}}]\n"
       "T Array Length1\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: {\"x\":{}}array_node_len: 1 ,subkind: JObjectmainkind: JArray\n"
       "R |H-b-x\n"
       "T childs: \n"},
      {R"(["a long string"])",
       "T Key: \n"
       "T Array Elements: @[\"a long string\"]\n"
       "T Array Length1\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: \"a long string\"array_node_len: 0 ,subkind: JStringmainkind: JArray\n"},
      // The empty key.
      {R"({"":{}})", "R |H-\nT childs: \n"},
      {R"({"o":{"":1}})", "R |H-o\nT childs: \nR  [JInt] \n"},
      // A repeated key: listed once, at its first place, with its last kind.
      {R"({"o":{"a":{},"b":2,"a":[3]}})",
       "R |H-o\n"
       "T childs: \n"
       "R a [JArray] \n"
       "R b [JInt] \n"
       "T Key: a\n"
       "T Array Elements: @[3]\n"
       "T Array Length1\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: 3array_node_len: 0 ,subkind: JIntmainkind: JArray\n"},
      // A raw number is a JString written without quotes.
      {R"({"o":{"n":12345678901234567890},"l":[1e]})",
       "R |H-o\n"
       "T childs: \n"
       "R n [JString] \n"
       "T Key: l\n"
       "T Array Elements: @[1e]\n"
       "T Array Length1\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: 1earray_node_len: 0 ,subkind: JStringmainkind: JArray\n"},
      // Objects in arrays in arrays: one "-" for each array level.
      {R"([[{"o":{"p":{}}}]])",
       "T Key: \n"
       "T Array Elements: @[[{\"o\":{\"p\":{}}}]]\n"
       "T Array Length1\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: [{\"o\":{\"p\":{}}}]array_node_len: 1 ,subkind: JArraymainkind: JArray\n"
       "T Key: \n"
       "T Array Elements: @[{\"o\":{\"p\":{}}}]\n"
       "T Array Length1\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: {\"o\":{\"p\":{}}}array_node_len: 1 ,subkind: JObjectmainkind: JArray\n"
       "R |H---o\n"
       "T childs: \n"
       "R p [JObject] \n"
       "R |H---o-p\n"
       "T childs: \n"},
      // Siblings after a longer one: the path goes back to the parent's, and
      // a shorter summary at the same array nesting keeps nothing of the
      // longer one before it.
      {R"({"long key":{"x":{}},"b":{"y":{}},"l":[[10,20,30],[4]]})",
       "R |H-long key\n"
       "T childs: \n"
       "R x [JObject] \n"
       "R |H-long key-x\n"
       "T childs: \n"
       "R |H-b\n"
       "T childs: \n"
       "R y [JObject] \n"
       "R |H-b-y\n"
       "T childs: \n"
       "T Key: l\n"
       "T Array Elements: @[[10,20,30], [4]]\n"
       "T Array Length2\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: [10,20,30]array_node_len: 3 ,subkind: JArraymainkind: JArray\n"
       "T Key: \n"
       "T Array Elements: @[10, 20, 30]\n"
       "T Array Length3\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: 10array_node_len: 0 ,subkind: JIntmainkind: JArray\n"
       "T node , b: 20array_node_len: 0 ,subkind: JIntmainkind: JArray\n"
       "T node , b: 30array_node_len: 0 ,subkind: JIntmainkind: JArray\n"
       "T node , b: [4]array_node_len: 1 ,subkind: JArraymainkind: JArray\n"
       "T Key: \n"
       "T Array Elements: @[4]\n"
       "T Array Length1\n"
       "T WWWWWWWWWWWWWWW\n"
       "T node , b: 4array_node_len: 0 ,subkind: JIntmainkind: JArray\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(annotatedDump(c.json), c.lines) << c.json;
}

// Keys go into path lines, listings and "Key: " lines byte for byte, and
// quoted and escaped into compact JSON.
TEST(Dump, KeysAsDecodedBytes) {
  Recorder rec(true);
  dump::do_another_loop(parseJson(R"({"a-b c":{"k\n":[{"\"q":1}]}})"), "H");
  std::fflush(rec.file);
  EXPECT_EQ(rec.all(),
            "|H-a-b c\n"
            "childs: \n"
            "k\n [JArray] \n"
            "Key: k\n\n"
            "Array Elements: @[{\"\\\"q\":1}]\n"
            "Array Length1\n"
            "WWWWWWWWWWWWWWW\n"
            "node , b: {\"\\\"q\":1}array_node_len: 1 ,subkind: JObjectmainkind: JArray\n");
}

TEST(Dump, ListText) {
  EXPECT_EQ(dump::jsonListText(json::getElems(parseJson(R"([[1,2],"a"])"))), R"(@[[1,2], "a"])");
  EXPECT_EQ(dump::jsonListText(json::getElems(parseJson("[]"))), "@[]");
  EXPECT_EQ(dump::jsonListText(json::getElems(parseJson("{}"))), "@[]");
}

TEST(Dump, DeepestValuesThatParse) {
  {
    Recorder rec(true);
    dump::do_another_loop(parseJson(repeat("[", 1001) + repeat("]", 1001)), "H");
    std::fflush(rec.file);
    std::string all = rec.all();
    // Four summary lines and an element line for each array but the
    // innermost, which is only an element.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 5000);
    EXPECT_NE(all.find("node , b: []array_node_len: 0"), std::string::npos);
  }
  {
    Recorder rec(true);
    dump::do_another_loop(parseJson(repeat("{\"a\":", 1001) + "1" + repeat("}", 1001)), "H");
    std::fflush(rec.file);
    std::string all = rec.all();
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3000);
    std::string last = "|H" + repeat("-a", 1000) + "\nchilds: \na [JInt] \n";
    ASSERT_GE(all.size(), last.size());
    EXPECT_EQ(all.substr(all.size() - last.size()), last);
  }
}

// The dump as plain recursion over handles, rendering every compact JSON
// afresh: what the dump must print, raw writes and trace lines alike.
void referenceWalk(const json::JsonValue& v, const std::string& prefix, std::string& out);

void referenceArray(const json::JsonValue& v, const std::string& prefix, std::string_view key,
                    std::string& out) {
  out += "Key: " + std::string(key) + "\n";
  out += "Array Elements: " + dump::jsonListText(json::getElems(v)) + "\n";
  out += "Array Length" + std::to_string(json::len(v)) + "\nWWWWWWWWWWWWWWW\n";
  const std::string child = prefix + "-" + std::string(key);
  for (const json::JsonValue& e : json::getElems(v)) {
    out += "node , b: " + json::compactJson(e) + "array_node_len: " + std::to_string(json::len(e)) +
           " ,subkind: " + std::string(json::kindName(e)) + "mainkind: JArray\n";
    referenceWalk(e, child, out);
  }
}

void referenceWalk(const json::JsonValue& v, const std::string& prefix, std::string& out) {
  if (json::len(v) == 0) return;
  if (v.kind() != json::JsonKind::JObject) return referenceArray(v, prefix, "", out);
  for (const json::Field& m : json::getFields(v)) {
    if (m.value.kind() == json::JsonKind::JArray) {
      referenceArray(m.value, prefix, m.key, out);
    } else if (m.value.kind() == json::JsonKind::JObject) {
      const std::string child = prefix + "-" + std::string(m.key);
      out += "|" + child + "\nchilds: \n";
      for (const json::Field& f : json::getFields(m.value))
        out += std::string(f.key) + " [" + std::string(json::kindName(f.value)) + "] \n";
      referenceWalk(m.value, child, out);
    }
  }
}

std::string plainDump(const std::string& text) {
  Recorder rec(true);
  dump::do_another_loop(parseJson(text), "H");
  std::fflush(rec.file);
  return rec.all();
}

// Arrays inside arrays take their list texts from the rendering of the
// outer one: through object members of every kind before and after them,
// empty containers, repeated keys and escaped keys, at any depth.
TEST(Dump, NestedArraysAsIfRenderedAfresh) {
  std::string generated = "[";
  for (int i = 0; i < 300; ++i) {
    if (i) generated += ",";
    generated += "{\"id\":" + std::to_string(i) + ",\"geo\":[" + std::to_string(i) + ".5,-1e-7]," +
                 "\"tags\":[\"t\\n" + std::to_string(i) + "\",[],{}],\"deep\":{\"x\":" +
                 (i % 3 ? "[[" + std::to_string(i) + "],{\"y\":[null,true]}]" : "{}") +
                 "},\"n\":null}";
  }
  generated += "]";
  const std::string cases[] = {
      R"([{"a":1,"s":"x","b":[true,{"c":[2.5]}],"d":{"e":[null]},"f":[]}])",
      R"({"l":[[1,[2,[3,[4]]]],[[[]]],[{"k":[{"k":[5]}]}]]})",
      R"([{"a":[1],"a":[2,3],"b":{}},{"":[{"\"":[7]}]}])",
      R"([[1e400,-0.0,12345678901234567890,"\u0001"],{"o":{"p":[{}]}}])",
      R"({"a":{"b":[{"c":{"d":[[{"e":[1]}]]}}]},"z":[0]})",
      generated,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    std::string expected;
    referenceWalk(parseJson(text), "H", expected);
    EXPECT_EQ(plainDump(text), expected);
  }
}

// Runs the dump of text and returns the message of the failure that ends
// it, if any.
std::string dumpFailure(const std::string& text) {
  try {
    dump::do_another_loop(parseJson(text), "H");
  } catch (const report::Failure& f) {
    EXPECT_EQ(f.kind, report::Kind::IOError);
    return f.message;
  }
  return "";
}

TEST(DumpFailure, FailedRawWriteEndsTheDump) {
  Recorder rec(false);
  rec.refuse = [](std::string_view bytes) { return bytes == "|"; };
  std::string message = dumpFailure(R"({"b":[1],"c":{"d":null},"e":[2]})");
  EXPECT_EQ(message, "errno: 28 `No space left on device`");
  EXPECT_EQ(rec.all(),
            "Key: b\n"
            "Array Elements: @[1]\n"
            "Array Length1\n"
            "WWWWWWWWWWWWWWW\n"
            "node , b: 1array_node_len: 0 ,subkind: JIntmainkind: JArray\n");
}

TEST(DumpFailure, FailedListingWriteKeepsEarlierParts) {
  Recorder rec(false);
  rec.refuse = [](std::string_view bytes) { return bytes == " ["; };
  EXPECT_EQ(dumpFailure(R"({"c":{"d":null,"x":{}}})"), "errno: 28 `No space left on device`");
  EXPECT_EQ(rec.all(), "|H-c\nchilds: \nd");
}

// A trace line that fails goes unnoticed; the next raw write finds the
// stream's error state and fails, though its own bytes were taken.
TEST(DumpFailure, FailedTraceLineFailsTheNextRawWrite) {
  Recorder rec(false);
  rec.refuse = [](std::string_view bytes) { return bytes == "WWWWWWWWWWWWWWW\n"; };
  EXPECT_EQ(dumpFailure(R"({"b":[1,2],"c":{}})"), "errno: 28 `No space left on device`");
  EXPECT_EQ(rec.all(),
            "Key: b\n"
            "Array Elements: @[1, 2]\n"
            "Array Length2\n"
            "node , b: 1array_node_len: 0 ,subkind: JIntmainkind: JArray\n"
            "node , b: 2array_node_len: 0 ,subkind: JIntmainkind: JArray\n"
            "|");
}

TEST(DumpFailure, FullDevice) {
  FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  setvbuf(full, nullptr, _IONBF, 0);
  report::setStream(full);
  // Only trace lines: their failures go unnoticed.
  EXPECT_NO_THROW(dump::do_another_loop(parseJson("[1,[2]]"), "H"));
  // The first raw write fails.
  std::string message;
  try {
    dump::do_another_loop(parseJson(R"({"e":{}})"), "H");
  } catch (const report::Failure& f) {
    EXPECT_EQ(f.kind, report::Kind::IOError);
    message = f.message;
  }
  report::setStream(nullptr);
  std::fclose(full);
  EXPECT_EQ(message.rfind("errno: ", 0), 0u) << message;
}

}  // namespace
