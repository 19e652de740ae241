// Fuzz target: the JSON reader, the value queries, the compact writer and the
// structure dump.
//
// Expected outcomes: a value, or JsonParsingError in its one message form.
// The value, its compact JSON and its dump, or the error message, must be
// those of the plain reference in json_reference.hpp. For every text the
// reader accepts, the compact JSON of the value must read back to a value
// with the same compact JSON; the one exception is a float beyond the finite
// range, whose text "inf" is no JSON. Anything else aborts.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_reference.hpp"
#include "main/dump.hpp"
#include "main/failure.hpp"
#include "main/json/json.hpp"
#include "main/output.hpp"

#include "check.hpp"
namespace {

using json::JsonKind;
using json::JsonValue;

using fuzzcheck::broken;
using fuzzcheck::discardedStream;
using fuzzcheck::require;

// "input(<line>, <column>) Error: <what> expected".
bool wellFormedMessage(std::string_view m) {
  auto digits = [&m] {
    std::size_t n = 0;
    while (n < m.size() && m[n] >= '0' && m[n] <= '9') ++n;
    if (n == 0) return false;
    m.remove_prefix(n);
    return true;
  };
  auto literal = [&m](std::string_view s) {
    if (!m.starts_with(s)) return false;
    m.remove_prefix(s.size());
    return true;
  };
  if (!literal("input(") || !digits() || !literal(", ") || !digits() || !literal(") Error: "))
    return false;
  for (std::string_view what : {"{", "string literal as key", ":", "}", "]", "EOF"})
    if (m == std::string(what) + " expected") return true;
  return false;
}

// The byte offset of a (line, column) position of the text, counted as the
// reader counts: lines from 1, a LF, a CR or a CR LF pair one break, line 1
// starting after a leading byte order mark; npos for no such position.
std::size_t offsetOf(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (std::size_t at = start, current = 1; current < line; ++current) {
    while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
    if (at == text.size()) return std::string_view::npos;
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
    start = ++at;
  }
  std::size_t end = start;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
  return start + column <= end ? start + column : std::string_view::npos;
}

// An error is reported right after the token found wrong (or at the end of
// the input): the text cut at that position fails with the same message.
void checkErrorPosition(std::string_view text, const std::string& message) {
  std::size_t open = message.find('('), comma = message.find(", "), close = message.find(')');
  std::size_t line = std::stoul(message.substr(open + 1, comma - open - 1));
  std::size_t column = std::stoul(message.substr(comma + 2, close - comma - 2));
  std::string_view read = text.substr(0, std::min(text.find('\0'), text.size()));
  std::size_t at = offsetOf(read, line, column);
  require(at != std::string_view::npos, "an error position outside the text");
  try {
    json::parseJson(read.substr(0, at));
  } catch (const report::Failure& f) {
    require(f.message == message, "the text cut at the error position fails otherwise");
    return;
  }
  broken("the text cut at the error position is accepted");
}

// Walks the whole value with an explicit stack: lengths agree with members
// and elements, every member is found again by its key, keys are unique and
// scalars have length 0. Returns whether a float is infinite.
bool checkValue(const JsonValue& root) {
  bool infinite = false;
  std::vector<JsonValue> work{root};
  while (!work.empty()) {
    JsonValue v = std::move(work.back());
    work.pop_back();
    require(json::kindName(v) == json::kindName(v.kind()), "two kind names for one value");
    switch (v.kind()) {
      case JsonKind::JObject: {
        json::Fields fields = json::getFields(v);
        require(fields.size() == json::len(v), "an object's length is not its member count");
        require(json::getElems(v).empty(), "an object with elements");
        for (const json::Field& f : fields) {
          require(v.hasKey(f.key), "a member that the key test does not find");
          require(v[f.key].sameNode(f.value), "a key that finds another member");
          work.push_back(f.value);
        }
        std::string missing = "\x01";
        for (const json::Field& f : fields) missing.append(f.key);
        if (!v.hasKey(missing)) {
          try {
            v[missing];
            broken("the look-up of a missing key succeeded");
          } catch (const report::Failure& f) {
            require(f.kind == report::Kind::KeyError && f.message == "key not found: " + missing,
                    "a missing key failed in another way");
          }
        }
        break;
      }
      case JsonKind::JArray: {
        json::Elems elems = json::getElems(v);
        require(elems.size() == json::len(v), "an array's length is not its element count");
        require(json::getFields(v).empty(), "an array with members");
        for (const JsonValue& e : elems) work.push_back(e);
        break;
      }
      case JsonKind::JFloat:
        require(!std::isnan(v.getFloat()), "a float that is not a number");
        if (std::isinf(v.getFloat())) infinite = true;
        [[fallthrough]];
      default:
        require(json::len(v) == 0, "a scalar of non-zero length");
        require(json::getFields(v).empty() && json::getElems(v).empty(),
                "a scalar with members or elements");
        break;
    }
  }
  return infinite;
}

// The kinds of the value and of the reference's, node by node (compact JSON
// does not tell a raw number from a number of the same text).
void requireSameKinds(const JsonValue& root, const reference::Value& expectedRoot) {
  std::vector<std::pair<JsonValue, const reference::Value*>> work{{root, &expectedRoot}};
  while (!work.empty()) {
    auto [v, e] = std::move(work.back());
    work.pop_back();
    require(json::kindName(v) == reference::kindName(e->kind), "a kind differs from the reference");
    require(v.isUnquoted() == e->unquoted, "a raw number differs from the reference");
    require(json::len(v) == e->length(), "a length differs from the reference");
    std::size_t i = 0;
    for (const json::Field& f : json::getFields(v)) {
      require(f.key == e->keys[i], "a key differs from the reference");
      work.push_back({f.value, &e->values[i++]});
    }
    i = 0;
    for (const JsonValue& x : json::getElems(v)) work.push_back({x, &e->elements[i++]});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FILE* sink = discardedStream();
  report::setStream(sink);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Nothing after a NUL byte is read: the text with more bytes after a NUL
  // must give the same value or the same error.
  std::string cut(text);
  cut += '\0';
  cut += text;
  const reference::Reading expected = reference::Reader(text).read();
  JsonValue value;
  try {
    value = json::parseJson(text);
  } catch (const report::Failure& f) {
    require(f.kind == report::Kind::JsonParsingError, "the reader failed with another kind");
    require(wellFormedMessage(f.message), "a parse error message of another form");
    if (expected.ok) {
      std::fprintf(stderr, "fuzz_json: the reference reads %s, the reader fails: %s\n",
                   reference::compact(expected.value).c_str(), f.message.c_str());
      std::abort();
    }
    if (f.message != expected.error) {
      std::fprintf(stderr, "fuzz_json: the reader fails with %s, the reference with %s\n",
                   f.message.c_str(), expected.error.c_str());
      std::abort();
    }
    checkErrorPosition(text, f.message);
    try {
      json::parseJson(cut);
      broken("bytes after a NUL made a malformed text readable");
    } catch (const report::Failure& g) {
      require(g.message == f.message, "bytes after a NUL changed the error");
    }
    return 0;
  }
  if (!expected.ok) {
    std::fprintf(stderr, "fuzz_json: the reader accepts what the reference refuses: %s\n",
                 expected.error.c_str());
    std::abort();
  }
  const bool infinite = checkValue(value);
  const std::string compact = json::compactJson(value);
  if (compact != reference::compact(expected.value)) {
    std::fprintf(stderr, "fuzz_json: compact JSON %s, the reference's %s\n", compact.c_str(),
                 reference::compact(expected.value).c_str());
    std::abort();
  }
  requireSameKinds(value, expected.value);
  try {
    require(json::compactJson(json::parseJson(cut)) == compact,
            "bytes after a NUL changed the value");
  } catch (const report::Failure&) {
    broken("bytes after a NUL made a readable text malformed");
  }
  // The dump, captured, against the reference's.
  char* dumped = nullptr;
  std::size_t dumpedSize = 0;
  FILE* capture = open_memstream(&dumped, &dumpedSize);
  require(capture != nullptr, "open_memstream failed");
  report::setStream(capture);
  dump::do_another_loop(value, "H");
  std::fflush(capture);
  std::string expectedDump;
  reference::dumpValue(expectedDump, expected.value, "H");
  const bool sameDump = std::string_view(dumped, dumpedSize) == expectedDump;
  report::setStream(sink);
  std::fclose(capture);
  std::free(dumped);
  require(sameDump, "the dump differs from the reference's");

  if (infinite) return 0;
  JsonValue again;
  try {
    again = json::parseJson(compact);
  } catch (const report::Failure& f) {
    std::fprintf(stderr, "fuzz_json: compact JSON does not read back: %s\n", f.message.c_str());
    std::abort();
  }
  require(json::compactJson(again) == compact, "compact JSON does not survive a round trip");
  return 0;
}
