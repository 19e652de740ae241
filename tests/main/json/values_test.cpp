// Value handles: kinds, lengths, members in order, look-up, lifetime.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/failure.hpp"
#include "main/json/json.hpp"

namespace {

using json::JsonKind;
using json::JsonValue;
using json::parseJson;

std::vector<std::string> keysOf(const JsonValue& v) {
  std::vector<std::string> keys;
  for (const json::Field& f : json::getFields(v)) keys.emplace_back(f.key);
  return keys;
}

TEST(JsonValues, KindsInDeclaredOrderWithTheirNames) {
  const char* names[] = {"JNull", "JBool", "JInt", "JFloat", "JString", "JObject", "JArray"};
  for (int k = 0; k < 7; ++k) EXPECT_EQ(json::kindName(static_cast<JsonKind>(k)), names[k]);
  JsonValue v = parseJson(R"([null,true,1,1.5,"s",{},[]])");
  int k = 0;
  // The element order mirrors the enum, so k is both the index and the expected kind. The check of
  // k below catches a loop that ends early.
  for (const JsonValue& e : json::getElems(v)) EXPECT_EQ(e.kind(), static_cast<JsonKind>(k++));
  EXPECT_EQ(k, 7);
}

// Scalars have length 0 too, and the big number counts as one although it is kept as text, so
// len() alone does not tell an empty array from a string.
TEST(JsonValues, LengthCountsOnlyMembersAndElements) {
  struct Case {
    const char* text;
    std::size_t len;
  } cases[] = {{R"("long string")", 0},
               {"12345678901234567890", 0},
               {"1.5", 0},
               {"true", 0},
               {"null", 0},
               {"{}", 0},
               {"[]", 0},
               {R"({"a":1,"b":[]})", 2},
               {"[[],[],[]]", 3}};
  for (const Case& c : cases) EXPECT_EQ(json::len(parseJson(c.text)), c.len) << c.text;
}

// A wrong accessor gives a neutral value instead of a failure: an empty string, 0, false or an
// empty range. A number too big for 64 bits is the case to watch, since its digits come from
// getStr().
TEST(JsonValues, PayloadAccessorsIgnoreOtherKinds) {
  JsonValue v = parseJson(R"([true,7,2.5,"x",123456789012345678901])");
  json::Elems e = json::getElems(v);
  EXPECT_TRUE(e[0].getBool());
  EXPECT_EQ(e[1].getInt(), 7);
  EXPECT_EQ(e[2].getFloat(), 2.5);
  EXPECT_EQ(e[3].getStr(), "x");
  EXPECT_EQ(e[4].getStr(), "123456789012345678901");
  EXPECT_EQ(e[1].getStr(), "");
  EXPECT_EQ(e[3].getInt(), 0);
  EXPECT_FALSE(e[1].getBool());
  EXPECT_TRUE(json::getFields(e[4]).empty());
  EXPECT_TRUE(json::getElems(parseJson("{\"a\":1}")).empty());
}

TEST(JsonValues, DefaultHandleIsNull) {
  JsonValue v;
  EXPECT_EQ(v.kind(), JsonKind::JNull);
  EXPECT_EQ(json::len(v), 0u);
  EXPECT_EQ(json::compactJson(v), "null");
  EXPECT_FALSE(v.hasKey("a"));
}

// Keys with a 0 byte are looked up through a std::string of explicit length, as a plain literal
// would stop at that byte. The two bytes a\0 are just the start of the key a\0b and must not match
// it.
TEST(JsonMembers, LookUpComparesWholeKeysByteForByte) {
  JsonValue v = parseJson(R"({"a":1,"A":2,"":3,"a\u0000b":4,"ab":5})");
  EXPECT_EQ(v["a"].getInt(), 1);
  EXPECT_EQ(v["A"].getInt(), 2);
  EXPECT_EQ(v[""].getInt(), 3);
  EXPECT_EQ(v[std::string("a\0b", 3)].getInt(), 4);
  EXPECT_EQ(v["ab"].getInt(), 5);
  EXPECT_FALSE(v.hasKey("b"));
  EXPECT_FALSE(v.hasKey(std::string("a\0", 2)));
}

TEST(JsonMembers, MissingKeyRaisesKeyError) {
  JsonValue v = parseJson(R"({"a":1})");
  // Look-up on an array or a string raises the same KeyError as on an object without the key.
  for (const JsonValue& target : {v, parseJson("[1]"), parseJson("\"a\"")}) {
    try {
      target["zz"];
      ADD_FAILURE() << "no failure";
    } catch (const report::Failure& f) {
      EXPECT_EQ(f.kind, report::Kind::KeyError);
      EXPECT_EQ(f.message, "key not found: zz");
    }
  }
}

// Objects past the size where the member table gets its hash index, with
// repeated keys that shrink it by various amounts.
TEST(JsonMembers, LargeObjectsKeepFirstPlaceAndLastValue) {
  for (int members : {8, 9, 12, 17, 100, 1000}) {
    for (int repeats : {0, 1, 5, 50}) {
      SCOPED_TRACE(std::to_string(members) + " members, " + std::to_string(repeats) + " repeats");
      std::string text = "{";
      for (int i = 0; i < members; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
      // The step of 7 has no common factor with the sizes used, so the repeats go round the keys
      // without favouring some: with 8 members, five repeats hit 0, 7, 6, 5 and 4. The value -i -
      // 1 is negative and so differs from the first value, also for key 0.
      for (int r = 0; r < repeats; ++r) {
        int i = (r * 7) % members;
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(-i - 1) + ",";
      }
      // The last member leaves a trailing comma, which the reader accepts.
      text += "}";
      JsonValue v = parseJson(text);
      ASSERT_EQ(json::len(v), static_cast<std::size_t>(members));
      std::vector<int> last(members);
      for (int i = 0; i < members; ++i) last[i] = i;
      for (int r = 0; r < repeats; ++r) last[(r * 7) % members] = -((r * 7) % members) - 1;
      int i = 0;
      for (const json::Field& f : json::getFields(v)) {
        EXPECT_EQ(f.key, "k" + std::to_string(i));
        EXPECT_EQ(f.value.getInt(), last[i]);
        EXPECT_EQ(v["k" + std::to_string(i)].getInt(), last[i]);
        ++i;
      }
      // One key just past the last, and one that is a mere prefix of the others.
      EXPECT_FALSE(v.hasKey("k" + std::to_string(members)));
      EXPECT_FALSE(v.hasKey("k"));
    }
  }
}

TEST(JsonMembers, RepeatedKeysShrinkingBelowTheIndexedSize) {
  // Twelve members, five of them repeats: seven distinct keys.
  JsonValue v = parseJson(
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"a":8,"c":9,"a":10,"g":{},"b":[]})");
  // The key a comes with 1, 8 and 10: it keeps its first place and ends with 10.
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(json::compactJson(v), R"({"a":10,"b":[],"c":9,"d":4,"e":5,"f":6,"g":{}})");
  EXPECT_EQ(v["g"].kind(), JsonKind::JObject);
}

TEST(JsonHandles, MembersAndElementsOutliveTheRoot) {
  JsonValue inner;
  // An empty range from a null value, assigned again inside the block.
  json::Fields fields = json::getFields(JsonValue());
  {
    JsonValue root = parseJson(R"({"list":[{"deep":"text"}],"o":{"x":1}})");
    inner = json::getElems(root["list"])[0];
    fields = json::getFields(root["o"]);
  }
  // The root is gone here; the handle and the range each keep what they refer to alive.
  EXPECT_EQ(inner["deep"].getStr(), "text");
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ((*fields.begin()).key, "x");
  EXPECT_EQ(json::compactJson(inner), R"({"deep":"text"})");
}

TEST(JsonHandles, CopiesShareTheNode) {
  JsonValue root = parseJson(R"({"a":[1,2]})");
  JsonValue a1 = root["a"];
  JsonValue a2 = a1;
  JsonValue a3 = std::move(a2);
  EXPECT_TRUE(a1.sameNode(root["a"]));
  EXPECT_TRUE(a3.sameNode(a1));
  EXPECT_TRUE(json::getElems(a1)[1].sameNode(json::getElems(a3)[1]));
  // A moved-from handle can be assigned again and then works like a new one.
  a2 = a3;
  EXPECT_EQ(json::len(a2), 2u);
}

}  // namespace
