#include "scrap/tree.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "build.hpp"
#include "main/failure.hpp"
#include "main/limits.hpp"
#include "support/child.hpp"

namespace {

using scrap::AttrTable;
using scrap::HtmlNode;
using scrap::NodeKind;
using scrap_test::Attrs;
using scrap_test::el;
using scrap_test::elA;
using scrap_test::txt;

// Copies the keys out in the order pairs() lists them, which the tests below compare with the
// expected slot order.
std::vector<std::string> keysInOrder(const AttrTable& t) {
  std::vector<std::string> keys;
  for (const auto& p : t.pairs()) keys.emplace_back(p.key);
  return keys;
}

// ---------------------------------------------------------------------------
// Hash and slot order

TEST(AttrTableHash, HomeSlotsOfCommonNames) {
  const std::vector<std::pair<unsigned, std::vector<std::string>>> homes = {
      {0, {"src"}},
      {1, {"charset"}},
      {4, {"style"}},
      {6, {"aria-label"}},
      {7, {"lang"}},
      {12, {"property"}},
      {17, {"width"}},
      {19, {"type"}},
      {20, {"content"}},
      {21, {"loading"}},
      {22, {"role", "data-testid"}},
      {30, {"class"}},
      {31, {"rel"}},
      {32, {"data-nimg"}},
      {33, {"id"}},
      {36, {"alt"}},
      {46, {"href"}},
      {48, {"name"}},
      {55, {"title", "height"}},
  };
  for (const auto& [slot, keys] : homes)
    for (const std::string& k : keys) EXPECT_EQ(scrap::murmur3_32(k) & 63u, slot) << k;
  EXPECT_EQ(scrap::murmur3_32(""), 0u);
}

TEST(AttrTableHash, KnownValues) {
  // Published MurmurHash3_x86_32 values, covering every tail length.
  struct Case {
    // Keys with NUL bytes are given an explicit length, since a view made from a bare literal
    // would stop at the first NUL.
    std::string_view key;
    std::uint32_t seed;
    std::uint32_t hash;
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"", 1, 0x514E28B7u},
      {"", 0xffffffffu, 0x81F16F39u},
      {std::string_view("\xff\xff\xff\xff", 4), 0, 0x76293B50u},
      {std::string_view("\x21\x43\x65\x87", 4), 0, 0xF55B516Bu},
      {std::string_view("\x21\x43\x65\x87", 4), 0x5082EDEEu, 0x2362F9DEu},
      {std::string_view("\x21\x43\x65", 3), 0, 0x7E4A8634u},
      {std::string_view("\x21\x43", 2), 0, 0xA0F7B07Au},
      {std::string_view("\x21", 1), 0, 0x72661CF4u},
      {std::string_view("\0\0\0\0", 4), 0, 0x2362F9DEu},
      {std::string_view("\0\0\0", 3), 0, 0x85F0B427u},
      {std::string_view("\0\0", 2), 0, 0x30F4C306u},
      {std::string_view("\0", 1), 0, 0x514E28B7u},
      {"aaaa", 0x9747b28cu, 0x5A97808Au},
      {"aaa", 0x9747b28cu, 0x283E0130u},
      {"aa", 0x9747b28cu, 0x5D211726u},
      {"a", 0x9747b28cu, 0x7FA09EA6u},
      {"abcd", 0x9747b28cu, 0xF0478627u},
      {"abc", 0x9747b28cu, 0xC84A62DDu},
      {"ab", 0x9747b28cu, 0x74875592u},
      {"Hello, world!", 0x9747b28cu, 0x24884CBAu},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28cu, 0x2FA826CDu},
  };
  for (const Case& c : cases) EXPECT_EQ(scrap::murmur3_32(c.key, c.seed), c.hash) << c.key;
}

// Pairs in the order they are set, and the keys in the order the table must then list them.
struct OrderCase {
  Attrs given;
  std::vector<std::string> order;
};

TEST(AttrTableOrder, SlotOrderNotSettingOrder) {
  // With different home slots the setting order has no effect: class is at 30 and id at 33, so
  // class comes first in both cases. With equal home slots it decides: role and data-testid both
  // start at 22, so the one set first keeps 22 and the other moves on to 23.
  const std::vector<OrderCase> cases = {
      {{{"id", "x"}, {"class", "y"}}, {"class", "id"}},
      {{{"class", "y"}, {"id", "x"}}, {"class", "id"}},
      {{{"role", "r"}, {"data-testid", "t"}}, {"role", "data-testid"}},
      {{{"data-testid", "t"}, {"role", "r"}}, {"data-testid", "role"}},
      {{{"height", "1"}, {"title", "2"}}, {"height", "title"}},
      {{{"href", "h"}, {"src", "s"}, {"alt", "a"}}, {"src", "alt", "href"}},
      {{{"ID", "upper"}, {"id", "lower"}}, {"id", "ID"}},
  };
  for (const OrderCase& c : cases) {
    AttrTable t;
    for (const auto& [k, v] : c.given) t.set(k, v);
    EXPECT_EQ(keysInOrder(t), c.order) << c.given.front().first;
  }
}

TEST(AttrTableOrder, CollidingKeysTakeTheNextFreeSlot) {
  AttrTable t;
  t.set("data-testid", "t");
  t.set("role", "r");
  // Stops the test on a wrong size, since slotOf(1) below needs a second entry.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.slotOf(0), 22u);
  EXPECT_EQ(t.slotOf(1), 23u);
}

TEST(AttrTableOrder, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  // The second class finds the first one's entry and replaces its value there, so a becomes c and
  // the size stays 2. The markup shows both effects, with class (slot 30) ahead of id (slot 33).
  HtmlNode div = elA("div", {{"class", "a"}, {"id", "b"}, {"class", "c"}});
  EXPECT_EQ(div.attrs()->size(), 2u);
  EXPECT_EQ(scrap::markupText(div), "<div class=\"c\" id=\"b\" />");
}

TEST(AttrTableLookup, KeysAreCompared) {
  AttrTable t;
  t.set("ID", "upper");
  t.set("id", "lower");
  t.set("", "empty key");
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.value("ID"), "upper");
  EXPECT_EQ(t.value("id"), "lower");
  EXPECT_EQ(t.value(""), "empty key");
  // Index 0 is the first entry in slot order, not the first one set: the empty key was set last.
  EXPECT_EQ(t.slotOf(0), 0u);  // the empty key's home slot
  EXPECT_FALSE(t.hasKey("Id"));
  EXPECT_FALSE(t.hasKey("i"));
  // The length of 3 makes the NUL part of the key. A comparison that stopped at the NUL would
  // wrongly take this for id.
  EXPECT_FALSE(t.hasKey(std::string_view("id\0", 3)));
  EXPECT_TRUE(t.hasKey(std::string_view("id", 2)));
}

TEST(AttrTableLookup, MissingKeyIsKeyError) {
  AttrTable t;
  t.set("class", "a");
  try {
    (void)t.value("href");
    FAIL() << "no failure";
  } catch (const report::Failure& f) {
    EXPECT_EQ(f.kind, report::Kind::KeyError);
    EXPECT_EQ(f.message, "key not found: href");
  }
}

// find gives what the key test and the value look-up give, in a table of
// 64 slots and in one that has grown.
TEST(AttrTableLookup, FindAgreesWithKeyTestAndValue) {
  AttrTable small;
  AttrTable grown;
  for (AttrTable* t : {&small, &grown}) {
    t->set("ID", "upper");
    t->set("id", "lower");
    t->set("", "empty key");
    t->set("alt", "");
    t->set(std::string_view("n\0ul", 4), std::string_view("v\0\n", 3));
  }
  for (int i = 0; i < 200; ++i) grown.set("data-k" + std::to_string(i), std::to_string(i));
  ASSERT_EQ(small.slotCount(), 64u);
  ASSERT_GT(grown.slotCount(), 256u);

  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ID", "upper"},
      {"id", "lower"},
      {"", "empty key"},
      {"alt", ""},
      {std::string("n\0ul", 4), std::string("v\0\n", 3)},
      {"Id", std::nullopt},
      {"i", std::nullopt},
      {std::string("id\0", 3), std::nullopt},
      {"n", std::nullopt},
      {"href", std::nullopt},
  };
  for (const AttrTable* t : {&small, &grown}) {
    for (const auto& [key, expected] : cases) {
      const std::optional<std::string_view> found = t->find(key);
      EXPECT_EQ(found.has_value(), expected.has_value()) << key;
      EXPECT_EQ(t->hasKey(key), expected.has_value()) << key;
      if (found && expected) {
        EXPECT_EQ(*found, *expected) << key;
        EXPECT_EQ(*found, t->value(key)) << key;
      }
    }
  }
  for (int i = 0; i < 200; ++i) {
    const std::optional<std::string_view> found = grown.find("data-k" + std::to_string(i));
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(*found, std::to_string(i));
  }
  EXPECT_FALSE(grown.find("data-k200"));
}

// A table kept as a plain array of slots, grown as the attribute table is,
// against which the packed table's slot order is checked.
struct SlotModel {
  std::vector<std::optional<std::string>> slots = std::vector<std::optional<std::string>>(64);
  std::size_t n = 0;
  std::set<std::string> present;

  std::size_t firstFree(const std::string& k) const {
    std::size_t s = scrap::murmur3_32(k) & (slots.size() - 1);
    while (slots[s]) s = (s + 1) & (slots.size() - 1);
    return s;
  }
  void set(const std::string& k) {
    if (!present.insert(k).second) return;
    const std::size_t size = slots.size();
    if (2 * size < 3 * n || size - n < 4) {
      std::vector<std::optional<std::string>> old = std::move(slots);
      slots.assign(2 * size, std::nullopt);
      for (auto& s : old)
        if (s) slots[firstFree(*s)] = std::move(s);
    }
    slots[firstFree(k)] = k;
    ++n;
  }
  std::vector<std::string> order() const {
    std::vector<std::string> keys;
    for (const auto& s : slots)
      if (s) keys.push_back(*s);
    return keys;
  }
};

TEST(AttrTableGrowth, DoublesAtTheFortyFourthKeyAndAtTheEightySeventh) {
  AttrTable t;
  SlotModel model;
  for (int i = 0; i < 200; ++i) {
    const std::string key = "data-k" + std::to_string(i);
    t.set(key, std::to_string(i));
    model.set(key);
    const std::size_t keys = static_cast<std::size_t>(i) + 1;
    // Written as fixed numbers, so that a growth limit wrong in both the table and the model still
    // shows.
    const std::size_t expectedSlots = keys <= 43 ? 64 : keys <= 86 ? 128 : keys <= 171 ? 256 : 512;
    ASSERT_EQ(t.slotCount(), expectedSlots) << keys << " keys";
    ASSERT_EQ(t.slotCount(), model.slots.size());
    // Comparing after each key covers the order just before and just after every doubling, not
    // merely the final one.
    ASSERT_EQ(keysInOrder(t), model.order()) << keys << " keys";
  }
  // Every key is still there, with its value, at the slot it was put in.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(t.value("data-k" + std::to_string(i)), std::to_string(i));
  // slotOf takes an index into pairs(), so this ties each packed entry to a slot of the model. A
  // free model slot holds nullopt, which equals no key.
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(model.slots[t.slotOf(i)], t.pairs()[i].key);
  }
  // Setting present keys never grows the table.
  t.set("data-k7", "again");
  EXPECT_EQ(t.size(), 200u);
  EXPECT_EQ(t.value("data-k7"), "again");
}

// A grown table keeps a short pair in its slot and a longer one apart. Pairs
// of every size around that limit, with bytes of every kind, keep each byte
// through growth, in a table of its own and in a tree's storage, and a key
// set again may change between the two forms.
TEST(AttrTableGrowth, ShortAndLongPairsKeepEveryByte) {
  const std::string bytes("\0\xff\x01=\"<\n a\x80\x7f bcd", 15);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t k = 0; k <= 12; ++k)
    for (std::size_t v = 0; v <= 12; ++v)
      pairs.emplace_back(bytes.substr(0, k) + std::to_string(k * 13 + v), bytes.substr(3, v));
  HtmlNode div = scrap::newElement("div");
  AttrTable apart;
  for (AttrTable* t : {&apart, &scrap::newAttrTable(div)}) {
    std::map<std::string, std::string> expected;
    for (const auto& [key, value] : pairs) {
      t->set(key, value);
      expected[key] = value;
    }
    // Long to short, short to long, and the same size again.
    for (std::size_t i = 0; i < pairs.size(); i += 3) {
      const std::string& key = pairs[i].first;
      const std::string again = i % 2 ? std::string(12, '\xee') : bytes.substr(0, i % 5);
      t->set(key, again);
      expected[key] = again;
    }
    ASSERT_GT(t->slotCount(), 64u);
    ASSERT_EQ(t->size(), expected.size());
    for (const auto& [key, value] : expected) ASSERT_EQ(t->value(key), value) << key;
    std::map<std::string, std::string> walked;
    for (const AttrTable::Pair p : t->pairs()) walked.emplace(p.key, p.value);
    EXPECT_EQ(walked, expected);
  }
}

// Large tables, in a table of its own and in the storage of a tree where two
// tables grow by turns; keys are set again now and then, and the empty key
// (hash 0) is among them. Slot order, slot count and values must follow the
// model at every size, the markup text must list the pairs in slot order, and
// absent keys must be refused.
TEST(AttrTableGrowth, LargeTablesFollowTheModel) {
  constexpr int kKeys = 3000;
  const auto keyOf = [](int i) { return i == 0 ? std::string() : "k" + std::to_string(i); };
  AttrTable apart;
  HtmlNode body = scrap::newElement("body");
  const HtmlNode div = scrap::appendElement(body, "div");
  AttrTable& first = scrap::newAttrTable(div);
  AttrTable& second = scrap::newAttrTable(scrap::appendElement(body, "p"));
  struct Table {
    const char* name;
    AttrTable* table;
    SlotModel model;
    std::map<std::string, std::string> values;
  };
  std::vector<Table> tables = {{"apart", &apart, {}, {}},
                               {"in a tree", &first, {}, {}},
                               {"in a tree, second", &second, {}, {}}};
  const std::set<int> checkpoints = {42, 43, 86, 87, 171, 1000, kKeys - 1};
  for (int i = 0; i < kKeys; ++i) {
    for (Table& t : tables) {
      const std::string key = keyOf(i);
      const std::string value = std::string(t.name) + " " + std::to_string(i);
      t.table->set(key, value);
      t.model.set(key);
      t.values[key] = value;
      if (i % 7 == 3) {
        const std::string again = keyOf(i / 2);
        t.table->set(again, "again " + std::to_string(i));
        t.values[again] = "again " + std::to_string(i);
      }
      if (checkpoints.count(i)) {
        ASSERT_EQ(t.table->size(), t.values.size()) << t.name << " at " << i;
        ASSERT_EQ(t.table->slotCount(), t.model.slots.size()) << t.name << " at " << i;
        ASSERT_EQ(keysInOrder(*t.table), t.model.order()) << t.name << " at " << i;
      }
    }
  }
  for (const Table& t : tables) {
    for (const auto& [key, value] : t.values) {
      ASSERT_TRUE(t.table->hasKey(key)) << t.name << " " << key;
      EXPECT_EQ(t.table->value(key), value) << t.name << " " << key;
    }
    for (std::size_t i = 0; i < t.table->size(); i += 97)
      EXPECT_EQ(t.model.slots[t.table->slotOf(i)], t.table->pairs()[i].key) << t.name << " " << i;
    int refused = 0;
    for (int i = 0; i < 20000; ++i) refused += !t.table->hasKey("absent" + std::to_string(i));
    EXPECT_EQ(refused, 20000) << t.name;
    EXPECT_FALSE(t.table->hasKey("k" + std::to_string(kKeys))) << t.name;
  }

  std::string expected = "<div";
  for (const std::string& key : tables[1].model.order())
    expected += " " + key + "=\"" + tables[1].values[key] + "\"";
  expected += " />";
  EXPECT_EQ(scrap::markupText(div), expected);
}

// Growth takes the pairs in old slot order. A cluster that runs past the
// last slot round to slot 0 puts pairs at the start of the old array whose
// homes are at its end; these keys all have their homes in the top eighth of
// every table up to 64 slots, and in the top eighth of one half of every
// larger one, so that such clusters come at every size. Many families of
// ordinary keys follow, each checked just after every growth.
TEST(AttrTableGrowth, ClustersThatRunRoundFollowTheModel) {
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < 3000; ++i) {
    std::string key = "w" + std::to_string(i);
    if ((scrap::murmur3_32(key) & 63) >= 56) keys.push_back(std::move(key));
  }
  std::vector<std::vector<std::string>> families = {keys};
  for (int f = 0; f < 60; ++f) {
    families.emplace_back();
    for (int i = 0; i < 1400; ++i)
      families.back().push_back(std::to_string(f) + "-" + std::to_string(i));
  }
  for (const std::vector<std::string>& family : families) {
    AttrTable t;
    SlotModel model;
    for (const std::string& key : family) {
      const std::size_t before = t.slotCount();
      t.set(key, key);
      model.set(key);
      if (t.slotCount() != before) {
        ASSERT_EQ(keysInOrder(t), model.order()) << key;
      }
    }
    ASSERT_EQ(keysInOrder(t), model.order()) << family.front();
    for (const std::string& key : family) ASSERT_EQ(t.value(key), key);
  }
}

// The slot array of a large table is a mapping of its own; when the system
// refuses one, the growth fails as a failed new does: here the run ends with
// the out-of-memory stop, and nothing else is written.
TEST(AttrTableGrowth, RefusedSlotArrayTakesTheOutOfMemoryStop) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime reserves more address space than any limit here";
#endif
  auto r = testing_support::runChild([] {
    report::installOutOfMemoryStop();
    AttrTable t;
    int i = 0;
    // 200,000 keys take a slot array of 8 MB, grown from one of 4 MB.
    for (; i < 200000; ++i) t.set("k" + std::to_string(i), "v");
    // Room for little more than the table holds now: its growth to 16 MB
    // cannot be mapped.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (!statm || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(3);
    std::fclose(statm);
    const rlim_t room = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t(6) << 20);
    rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
    for (; i < 1000000; ++i) t.set("k" + std::to_string(i), "v");
    std::fputs("not reached", stdout);
  });
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "out of memory\n");
  EXPECT_EQ(r.out, "");
}

// Tables large enough to place a new pair only some sets later. Runs of sets
// with no query between them cross several growths; within a run a key is
// set again while it still waits (the last value must win, in the place of
// the first) and a key placed long ago is set again. Every kind of query in
// between must see all pairs set so far, in the model's slot order.
TEST(AttrTableGrowth, PairsSetInLongRunsFollowTheModel) {
  constexpr int kKeys = 200000;
  const auto keyOf = [](int i) { return "a" + std::to_string(i); };
  AttrTable apart;
  HtmlNode div = scrap::newElement("div");
  AttrTable& inTree = scrap::newAttrTable(div);
  for (AttrTable* table : {&apart, &inTree}) {
    SlotModel model;
    std::map<std::string, std::string> values;
    const auto set = [&](const std::string& key, const std::string& value) {
      table->set(key, value);
      model.set(key);
      values[key] = value;
    };
    // Queries of each kind, in turn, end a run.
    const std::vector<std::function<void(int)>> queries = {
        [&](int i) { ASSERT_EQ(table->size(), values.size()) << i; },
        [&](int i) { ASSERT_EQ(table->slotCount(), model.slots.size()) << i; },
        [&](int i) { ASSERT_EQ(table->value(keyOf(i)), values[keyOf(i)]) << i; },
        [&](int i) { ASSERT_TRUE(table->hasKey(keyOf(i - 1))) << i; },
        [&](int i) {
          ASSERT_EQ(table->find(keyOf(i)), std::optional<std::string_view>(values[keyOf(i)])) << i;
        },
        [&](int i) { ASSERT_EQ(keysInOrder(*table), model.order()) << i; },
        [&](int i) {
          const std::size_t last = table->size() - 1;
          ASSERT_EQ(model.slots[table->slotOf(last)], table->pairs()[last].key) << i;
        },
    };
    int run = 0;
    for (int i = 0, next = 1; i < kKeys; ++i) {
      set(keyOf(i), "v" + std::to_string(i));
      if (i % 5 == 2) set(keyOf(i - 1), "again " + std::to_string(i));
      if (i % 11 == 4) set(keyOf(i / 3), "old " + std::to_string(i));
      if (i == next) {
        // Runs grow longer: short ones early, some of many thousand sets.
        queries[static_cast<std::size_t>(run) % queries.size()](i);
        ++run;
        next = i + 1 + (run * run) % 40000;
      }
    }
    ASSERT_EQ(keysInOrder(*table), model.order());
    ASSERT_EQ(table->size(), values.size());
    for (const auto& [key, value] : values) ASSERT_EQ(table->value(key), value) << key;
    EXPECT_FALSE(table->hasKey(keyOf(kKeys)));
  }
}

// ---------------------------------------------------------------------------
// Nodes

TEST(Nodes, KindsLenAndChildren) {
  HtmlNode div = el("div", txt(" "), scrap::newComment("c"), el("p"), txt(" "));
  EXPECT_EQ(div.kind(), NodeKind::Element);
  EXPECT_EQ(div.tag(), "div");
  // Text and comment children count as well, which is why p is child 2.
  EXPECT_EQ(div.len(), 4u);
  EXPECT_EQ(div.child(1).kind(), NodeKind::Comment);
  EXPECT_EQ(div.child(1).text(), "c");
  EXPECT_EQ(div.child(2).tag(), "p");
  EXPECT_FALSE(div.attrs());
  EXPECT_FALSE(div.child(2).attrs());

  for (const HtmlNode& leaf : {txt("t"), scrap::newComment("c"), scrap::newCData("d")})
    EXPECT_EQ(leaf.len(), 0u);

  // A table set without keys is present, unlike no table at all.
  HtmlNode bare = el("a");
  scrap::setAttrs(bare, scrap::newAttrTable());
  ASSERT_TRUE(bare.attrs());
  EXPECT_FALSE(bare.attrs()->hasKey("href"));
}

TEST(Nodes, TextKeepsEveryByte) {
  const std::string bytes("\0 a\r\n\xFF", 6);
  HtmlNode t = txt(bytes);
  EXPECT_EQ(t.text(), bytes);
  HtmlNode e = scrap::newElement(std::string("x\0y", 3));
  EXPECT_EQ(e.tag(), std::string_view("x\0y", 3));
}

TEST(Nodes, ChildOutsideTheListIsIndexError) {
  HtmlNode div = el("div", txt("a"));
  try {
    (void)div.child(1);
    FAIL() << "no failure";
  } catch (const report::Failure& f) {
    EXPECT_EQ(f.kind, report::Kind::IndexError);
    EXPECT_EQ(f.message, "index 1 not in 0 .. 0");
  }
}

TEST(Nodes, ElementOperationsRefuseOtherKinds) {
  HtmlNode text = txt("a");
  auto refused = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const report::Failure& f) {
      return f.kind == report::Kind::AssertionDefect;
    }
    return false;
  };
  EXPECT_TRUE(refused([&] { (void)text.tag(); }));
  EXPECT_TRUE(refused([&] { (void)text.attrs(); }));
  EXPECT_TRUE(refused([&] { (void)text.child(0); }));
  EXPECT_TRUE(refused([&] { scrap::add(text, txt("b")); }));
  EXPECT_TRUE(refused([&] { scrap::setAttrs(text, scrap::newAttrTable()); }));
  EXPECT_TRUE(refused([&] { scrap::add(el("p"), HtmlNode()); }));
  EXPECT_TRUE(refused([&] { (void)scrap::appendElement(text, "p"); }));
  EXPECT_TRUE(refused([&] { scrap::appendLeaf(text, NodeKind::Text, "b"); }));
  EXPECT_TRUE(refused([&] { (void)scrap::newAttrTable(text); }));
  EXPECT_TRUE(refused([&] { scrap::appendLeaf(el("p"), NodeKind::Element, "b"); }));
}

TEST(Nodes, SharedChildOutlivesItsTree) {
  HtmlNode kept;
  {
    HtmlNode tree = el("body", el("div", el("p", txt("inside"))), el("div"));
    // kept still refers to the inner div when tree goes out of scope, so the div, its p and the
    // text must survive the release of body.
    kept = tree.child(0);
  }
  EXPECT_EQ(kept.tag(), "div");
  EXPECT_EQ(scrap::innerText(kept), "inside");
  EXPECT_EQ(scrap::findAll(kept, "p").size(), 1u);

  // The same node may be shared by two parents.
  HtmlNode shared = txt("s");
  HtmlNode a = el("a", shared);
  HtmlNode b = el("b", shared, shared);
  // Drops the first parent. The other one lists the same text node twice, so its text is read
  // twice.
  a = HtmlNode();
  EXPECT_EQ(scrap::innerText(b), "ss");
}

// A tree built the way the page parse builds one: every node made in the
// root's storage, enough of them that it grows well past its first room, with
// pairs that repeat, pairs that differ only in the last byte of the value, a
// value under two keys and a key set twice. Each element must read back as
// the same element made apart does.
TEST(Nodes, BuiltInOneStorage) {
  auto attrsOf = [](int i) {
    return Attrs{{"class", "css-1bnv76v e16504tl0"},
                 {"data-a", i % 3 ? "css-1bnv76v e16504tl0" : "css-1bnv76v e16504tl1"},
                 {"id", "n" + std::to_string(i)},
                 {"title", "same"},
                 {"alt", "same"},
                 {"class", i % 5 ? "css-1bnv76v e16504tl0" : "last"}};
  };
  HtmlNode body = scrap::newElement("body");
  std::string expectedText;
  for (int i = 0; i < 2000; ++i) {
    HtmlNode div = scrap::appendElement(body, i % 2 ? "div" : "section-with-a-long-tag");
    AttrTable& table = scrap::newAttrTable(div);
    for (const auto& [k, v] : attrsOf(i)) table.set(k, v);
    const std::string text = "t" + std::to_string(i);
    scrap::appendLeaf(div, NodeKind::Text, text);
    scrap::appendLeaf(div, NodeKind::Comment, "c");
    if (i % 7 == 0) scrap::appendElement(div, "br");
    expectedText += text;
  }
  ASSERT_EQ(body.len(), 2000u);
  EXPECT_EQ(scrap::findAll(body, "div").size(), 1000u);
  EXPECT_EQ(scrap::findAll(body, "br").size(), 286u);
  EXPECT_EQ(scrap::innerText(body), expectedText);
  for (int i : {0, 1, 2, 3, 5, 7, 1998, 1999}) {
    const HtmlNode div = body.child(static_cast<std::size_t>(i));
    HtmlNode apart = elA(std::string(div.tag()), attrsOf(i), txt("t" + std::to_string(i)),
                         scrap::newComment("c"));
    if (i % 7 == 0) scrap::add(apart, el("br"));
    EXPECT_EQ(scrap::markupText(div), scrap::markupText(apart)) << i;
    EXPECT_EQ(div.attrs()->value("data-a"),
              i % 3 ? "css-1bnv76v e16504tl0" : "css-1bnv76v e16504tl1");
    EXPECT_EQ(div.attrs()->size(), 5u);
  }

  // Nodes made apart join the tree, and nodes of the tree join others.
  HtmlNode own = el("p");
  scrap::add(body, own);
  scrap::appendLeaf(own, NodeKind::Text, "late");
  EXPECT_EQ(scrap::innerText(body.child(2000)), "late");
  HtmlNode other = el("other", body.child(1));
  HtmlNode kept = body.child(2);
  body = HtmlNode();
  EXPECT_EQ(scrap::innerText(other), "t1");
  EXPECT_EQ(kept.attrs()->value("id"), "n2");
  EXPECT_EQ(scrap::innerText(own), "late");
}

// ---------------------------------------------------------------------------
// findAll and innerText

TEST(FindAll, PreOrderBelowTheStart) {
  HtmlNode d1 = elA("div", {{"id", "1"}}, el("div", el("p")), el("p"));
  HtmlNode d3 = elA("div", {{"id", "3"}});
  HtmlNode body = el("body", d1, txt(" "), d3);
  const std::vector<HtmlNode> divs = scrap::findAll(body, "div");
  // An element comes before what is inside it, and siblings go from first to last: d1, the div
  // inside d1, then d3. The ASSERT protects the indexing that follows.
  ASSERT_EQ(divs.size(), 3u);
  EXPECT_TRUE(divs[0] == d1);
  EXPECT_TRUE(divs[1] == d1.child(0));
  EXPECT_TRUE(divs[2] == d3);

  // The start is never its own match.
  EXPECT_EQ(scrap::findAll(d1, "div").size(), 1u);
  const std::vector<HtmlNode> ps = scrap::findAll(body, "p");
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_TRUE(ps[0] == d1.child(0).child(0));
  EXPECT_TRUE(ps[1] == d1.child(1));

  // Tags are matched with their case, and an empty name matches nothing rather than everything.
  EXPECT_TRUE(scrap::findAll(body, "DIV").empty());
  EXPECT_TRUE(scrap::findAll(body, "").empty());
  EXPECT_TRUE(scrap::findAll(d3, "div").empty());
}

// One walk for several tags gives, tag by tag, what findAll gives.
TEST(FindAll, SeveralTagsInOneWalk) {
  HtmlNode body = el("body", elA("div", {{"id", "1"}}, el("div", el("p")), el("p")),
                     el("script", el("p")), txt(" "), scrap::newComment("div"), el("DIV"));
  const std::vector<std::vector<std::string_view>> cases = {
      {"div", "p"}, {"p", "div", "p"}, {"script"}, {"", "DIV", "nothing"}, {"div", "div"}, {}};
  for (const auto& tags : cases) {
    const std::vector<std::vector<HtmlNode>> found = scrap::findAll(body, tags);
    ASSERT_EQ(found.size(), tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      const std::vector<HtmlNode> alone = scrap::findAll(body, tags[i]);
      ASSERT_EQ(found[i].size(), alone.size()) << tags[i];
      for (std::size_t k = 0; k < alone.size(); ++k)
        EXPECT_TRUE(found[i][k] == alone[k]) << tags[i];
    }
  }
  try {
    (void)scrap::findAll(txt("x"), std::vector<std::string_view>{"div"});
    FAIL() << "no failure";
  } catch (const report::Failure& f) {
    EXPECT_EQ(f.kind, report::Kind::AssertionDefect);
    EXPECT_EQ(f.message, "findAll needs an element as its start, but was given a text node");
  }
}

TEST(FindAll, RefusesAStartThatIsNotAnElement) {
  try {
    (void)scrap::findAll(txt("x"), "div");
    FAIL() << "no failure";
  } catch (const report::Failure& f) {
    EXPECT_EQ(f.kind, report::Kind::AssertionDefect);
    EXPECT_NE(f.message.find("element"), std::string::npos) << f.message;
    EXPECT_NE(f.message.find("text node"), std::string::npos) << f.message;
    EXPECT_NE(f.chain.find("findAll"), std::string::npos) << f.chain;
  }

  // Unhandled, it ends the run with the failure report and status 1.
  auto r = testing_support::runChild([] {
    try {
      (void)scrap::findAll(scrap::newComment("x"), "div");
    } catch (report::Failure& f) {
      report::reportAndExit(f);
    }
  });
  EXPECT_TRUE(r.exited());
  EXPECT_EQ(r.exitCode(), 1);
  const std::string last = testing_support::lastLine(r.err);
  EXPECT_EQ(last.rfind("Error: unhandled exception: ", 0), 0u) << last;
  EXPECT_NE(last.find("comment node"), std::string::npos) << last;
  EXPECT_NE(last.find("[AssertionDefect]"), std::string::npos) << last;
}

TEST(InnerText, TextAndEntitiesOnly) {
  HtmlNode div = el("div", txt("a"), scrap::newComment("b"), scrap::newCData("c"),
                    el("p", txt("d")), scrap::newVerbatimText("v"), scrap::newEntity("e"));
  EXPECT_EQ(scrap::innerText(div), "ade");
  EXPECT_EQ(scrap::innerText(el("div", txt("\n  "), el("p", txt(" x ")), txt("\n"))), "\n   x \n");
  EXPECT_EQ(scrap::innerText(txt("t")), "t");
  EXPECT_EQ(scrap::innerText(scrap::newEntity("amp")), "amp");
  EXPECT_EQ(scrap::innerText(scrap::newComment("c")), "");
  EXPECT_EQ(scrap::innerText(el("div")), "");
}

// The appending forms add to what the string holds, and the walks give the
// same results before and after a deep walk (a walk reuses the stack array
// of the walk before it, unless that one grew large).
TEST(QueryTexts, AppendedToTheStringAndRepeatable) {
  const HtmlNode small = el("p", txt("a&b"), el("i", txt("c")), scrap::newComment("d"));
  const std::string markup = "<p>a&amp;b<i>c</i><!-- d --></p>";
  std::string out = "kept|";
  scrap::appendMarkupText(out, small);
  out += '|';
  scrap::appendInnerText(out, small);
  EXPECT_EQ(out, "kept|" + markup + "|a&bc");

  HtmlNode deep = el("d");
  HtmlNode cur = deep;
  for (int i = 0; i < 5000; ++i) {
    HtmlNode next = el("d", txt("x"));
    scrap::add(cur, next);
    cur = std::move(next);
  }
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(scrap::markupText(small), markup);
    EXPECT_EQ(scrap::innerText(deep), std::string(5000, 'x'));
    EXPECT_EQ(scrap::findAll(deep, "d").size(), 5000u);
    EXPECT_EQ(scrap::markupText(deep).substr(0, 12), "<d>\n  <d>x<d");
    EXPECT_EQ(scrap::innerText(small), "a&bc");
    EXPECT_EQ(scrap::findAll(small, "i").size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Markup text

TEST(MarkupText, ElementChildrenOnLinesOfTheirOwn) {
  HtmlNode div = elA("div", {{"id", "main"}, {"class", "box"}}, el("p", txt("Hi")),
                     scrap::newComment("c"), elA("img", {{"src", "a.png"}, {"alt", ""}}),
                     el("section", el("span", txt("x"))));
  EXPECT_EQ(scrap::markupText(div),
            "<div class=\"box\" id=\"main\">\n"
            "  <p>Hi</p><!-- c -->\n"
            "  <img src=\"a.png\" alt=\"\" />\n"
            "  <section>\n"
            "    <span>x</span>\n"
            "  </section>\n"
            "</div>");
}

TEST(MarkupText, TextChildMakesElementCompact) {
  // ul has text children and so is compact: the line breaks and indents in the result are those of
  // the text nodes, and none are added.
  HtmlNode ul = el("ul", txt("\n  "), elA("li", {{"class", "a"}}, txt("one")), txt("\n  "),
                   el("li", txt("two & three")), txt("\n"));
  EXPECT_EQ(scrap::markupText(ul),
            "<ul>\n"
            "  <li class=\"a\">one</li>\n"
            "  <li>two &amp; three</li>\n"
            "</ul>");
}

TEST(MarkupText, IndentWithoutLineBreaksBelowCompact) {
  // p has a text child, so no line breaks are written below it, but indents still are. p adds no
  // level for its children: span closes with two spaces, the same as p, and i gets four.
  HtmlNode div = el("div", el("p", txt("hi"), el("span", el("i", txt("z")))));
  EXPECT_EQ(scrap::markupText(div),
            "<div>\n"
            "  <p>hi<span>    <i>z</i>  </span></p>\n"
            "</div>");
}

struct MarkupCase {
  const char* what;
  HtmlNode node;
  std::string markup;
};

TEST(MarkupText, Cases) {
  const std::vector<MarkupCase> cases = {
      {"childless", el("div"), "<div />"},
      {"childless with table", elA("br", {}), "<br />"},
      {"one blank", el("div", txt(" ")), "<div> </div>"},
      {"comment and CDATA", el("div", scrap::newComment("c"), scrap::newCData("x")),
       "<div><!-- c --><![CDATA[x]]>\n</div>"},
      {"attribute escapes", elA("a", {{"t", "\"&'<>"}}), "<a t=\"&quot;&amp;'&lt;&gt;\" />"},
      {"text escapes", el("p", txt("\"&'<>")), "<p>&quot;&amp;&apos;&lt;&gt;</p>"},
      {"empty key", elA("p", {{"", ""}}), "<p =\"\" />"},
      {"verbatim text", el("p", scrap::newVerbatimText("<&>")), "<p><&></p>"},
      {"entity", el("p", scrap::newEntity("nbsp"), el("b")), "<p>&nbsp;<b /></p>"},
      {"comment text escaped", scrap::newComment("a<b"), "<!-- a&lt;b -->"},
      {"CDATA unchanged", scrap::newCData("a<b"), "<![CDATA[a<b]]>"},
      {"text alone", txt("x & y"), "x &amp; y"},
      {"after text no indent, after element indent", el("p", txt("t"), el("b"), el("i")),
       "<p>t<b /><i /></p>"},
      {"deeper non-compact", el("a", el("b", el("c", scrap::newComment("k")))),
       "<a>\n  <b>\n    <c><!-- k -->\n    </c>\n  </b>\n</a>"},
  };
  for (const MarkupCase& c : cases) EXPECT_EQ(scrap::markupText(c.node), c.markup) << c.what;
}

// ---------------------------------------------------------------------------
// Depth

// A d root with a chain of a million d elements below it, built in three
// ways: each is walked, and released level by level without deep recursion.
TEST(Depth, MillionDeepChainsAreWalkedAndReleased) {
  constexpr std::size_t kDepth = 1000000;
  const HtmlNode shared = txt("x");
  struct Case {
    const char* what;
    std::function<HtmlNode()> build;
    std::string text;        // the root's inner text
    std::size_t markupSize;  // 0: not made, as it grows with the square of the depth
    std::string markupStart;
  };
  const std::vector<Case> cases = {
      // A text child makes every level compact: "<d>x" and "</d>" a level,
      // "<d />" at the bottom.
      {"made apart, one shared text before each child",
       [&] {
         HtmlNode root = el("d");
         HtmlNode cur = root;
         for (std::size_t i = 0; i < kDepth; ++i) {
           HtmlNode next = el("d");
           scrap::add(cur, shared);
           scrap::add(cur, next);
           cur = std::move(next);
         }
         return root;
       },
       std::string(kDepth, 'x'), kDepth * 8 + 5, "<d>x<d>x"},
      // The root holds no text, so its child goes on a line of its own.
      {"made in the root's storage, a text first in each child",
       [] {
         HtmlNode root = scrap::newElement("d");
         HtmlNode cur = root;
         for (std::size_t i = 0; i < kDepth; ++i) {
           HtmlNode next = scrap::appendElement(cur, "d");
           scrap::appendLeaf(next, NodeKind::Text, "x");
           cur = std::move(next);
         }
         return root;
       },
       std::string(kDepth, 'x'), kDepth * 8 + 11, "<d>\n  <d>x<d>x"},
      {"made apart, without text",
       [] {
         HtmlNode root = el("d");
         HtmlNode cur = root;
         for (std::size_t i = 0; i < kDepth; ++i) {
           HtmlNode next = el("d");
           scrap::add(cur, next);
           cur = std::move(next);
         }
         return root;
       },
       "", 0, ""},
  };
  for (const Case& c : cases) {
    HtmlNode root = c.build();
    EXPECT_EQ(scrap::findAll(root, "d").size(), kDepth) << c.what;
    EXPECT_TRUE(scrap::findAll(root, "nothing").empty()) << c.what;
    EXPECT_EQ(scrap::innerText(root), c.text) << c.what;
    if (c.markupSize > 0) {
      const std::string markup = scrap::markupText(root);
      EXPECT_EQ(markup.size(), c.markupSize) << c.what;
      EXPECT_EQ(markup.substr(0, c.markupStart.size()), c.markupStart) << c.what;
    }
    root = HtmlNode();  // releases a million levels
  }
  EXPECT_EQ(shared.text(), "x");
}

}  // namespace
