// Fuzz target: the JSON reader, the value queries, the compact writer and the
// structure dump.
//
// Expected outcomes: a value, or JsonParsingError in its one message form.
// For every text the reader accepts, the compact JSON of the value must read
// back to a value with the same compact JSON. The one exception is a float
// beyond the finite range, whose text "inf" is no JSON. Anything else aborts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "main/dump.hpp"
#include "main/failure.hpp"
#include "main/json/json.hpp"
#include "main/output.hpp"

namespace {

using json::JsonKind;
using json::JsonValue;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz_json: %s\n", what);
  std::abort();
}

void require(bool holds, const char* what) {
  if (!holds) broken(what);
}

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
          } catch (const rt::Failure& f) {
            require(f.kind == rt::Kind::KeyError && f.message == "key not found: " + missing,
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

FILE* discardedStream() {
  static FILE* f = std::fopen("/dev/null", "w");
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FILE* sink = discardedStream();
  require(sink != nullptr, "cannot open /dev/null");
  out::setStream(sink);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Nothing after a NUL byte is read: the text with more bytes after a NUL
  // must give the same value or the same error.
  std::string cut(text);
  cut += '\0';
  cut += text;
  JsonValue value;
  try {
    value = json::parseJson(text);
  } catch (const rt::Failure& f) {
    require(f.kind == rt::Kind::JsonParsingError, "the reader failed with another kind");
    require(wellFormedMessage(f.message), "a parse error message of another form");
    try {
      json::parseJson(cut);
      broken("bytes after a NUL made a malformed text readable");
    } catch (const rt::Failure& g) {
      require(g.message == f.message, "bytes after a NUL changed the error");
    }
    return 0;
  }
  const bool infinite = checkValue(value);
  const std::string compact = json::compactJson(value);
  try {
    require(json::compactJson(json::parseJson(cut)) == compact,
            "bytes after a NUL changed the value");
  } catch (const rt::Failure&) {
    broken("bytes after a NUL made a readable text malformed");
  }
  scrapmain::do_another_loop(value, "H");

  if (infinite) return 0;
  JsonValue again;
  try {
    again = json::parseJson(compact);
  } catch (const rt::Failure& f) {
    std::fprintf(stderr, "fuzz_json: compact JSON does not read back: %s\n", f.message.c_str());
    std::abort();
  }
  require(json::compactJson(again) == compact, "compact JSON does not survive a round trip");
  return 0;
}
