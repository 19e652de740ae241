/*
 * Runs getEntryFromHtml over small hand-built pages and compares both things it produces: the
 * trace lines it prints and the texts it appends to each rule's content. run() captures the trace
 * while the rules are changed in place, and descriptor() and joined() build the expected trace. A
 * rule first picks context elements, optionally filtered by an attribute, and then looks inside
 * them by attribute, by inner text, or takes the whole context. Expected descriptors must show a
 * rule as it was before the run, because its content is part of that line.
 */
#include "scrap/extract.hpp"
#include "main/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build.hpp"
#include "capture.hpp"
#include "main/failure.hpp"

namespace {

using scrap::Entry;
using scrap::HtmlNode;
using scrap::RuleList;
using scrap_test::captureOutput;
using scrap_test::el;
using scrap_test::elA;
using scrap_test::txt;

using Lines = std::vector<std::string>;

// Ends each line with a newline, the last one included, to match the printed trace.
std::string joined(const Lines& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// The inverse of joined(): the text must end in a newline, and an empty text gives no lines.
Lines split(const std::string& text) {
  Lines lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

// The main sequence's two built-in rules.
using mainseq::scriptJsonRule;
using mainseq::testRule;

// Runs the rules over root and returns the trace.
std::string run(RuleList& rules, const HtmlNode& root, RuleList* result = nullptr) {
  // The rules are modified in place and a copy is returned as well; the copy is moved out only
  // when the caller asked for it.
  return captureOutput([&] {
    RuleList copy = scrap::getEntryFromHtml(rules, root);
    if (result) *result = std::move(copy);
  });
}

// Takes the rule with the content it has when the trace line is printed, so a rule that has
// already collected texts must not be passed for an earlier line.
std::string descriptor(std::size_t i, const Entry& e) {
  return "descriptor " + std::to_string(i) + " content: " + scrap::entryToString(e);
}

// Four div candidates, of which just the first carries the context key: the matching paragraphs in
// the second and the fourth must not be collected.
TEST(Extraction, BuiltInRulesOverAListingsPage) {
  HtmlNode page = el(
      "body",
      elA("div", {{"class", "css-19re50j list"}},
          elA("p", {{"class", "css-svet6u"}}, txt("3 rooms")),
          elA("p", {{"class", "price"}}, txt("rent on request")), el("p", txt("Balcony"))),
      el("div", elA("p", {{"class", "css-svet6u"}}, txt("Elsewhere"))),
      elA("div", {{"id", "footer"}}),
      elA("div", {{"class", "css-abc"}}, elA("p", {{"class", "css-svet6u"}}, txt("Hidden"))));

  RuleList rules;
  rules.push_back(testRule());
  rules.push_back(scriptJsonRule());
  // Copied before the run, which appends to the content of the originals.
  const Entry before0 = rules[0];
  const Entry before1 = rules[1];

  RuleList result;
  const Lines trace = split(run(rules, page, &result));
  // The 4 counts the candidates. Each candidate then prints its number of children (3, 1, 0, 1)
  // and the filter's verdict. The key matches as part of the value: "css-19re50j" within
  // "css-19re50j list". The paragraph without attributes prints nothing, and the one with class
  // "price" stops after its value. The second rule finds no script, hence its 0.
  const Lines expected = {
      descriptor(0, before0),
      "4",
      "3",
      "c.attrs[key]: css-19re50j list",
      "context_key_ MATCH",
      "1",
      "no attributes on this tag",
      "0",
      "c.attrs does not have the key: class",
      "1",
      "c.attrs[key]: css-abc",
      "key does NOT match",
      "found key [class] in : <p class=\"css-svet6u\">3 rooms</p>",
      "value: css-svet6u",
      "KEY_MATCH",
      "found key [class] in : <p class=\"price\">rent on request</p>",
      "value: price",
      descriptor(1, before1),
      "0",
      "No html_tag specified, return whole context as string",
  };
  EXPECT_EQ(trace, expected);

  EXPECT_EQ(rules[0].content, Lines{"3 rooms"});
  EXPECT_TRUE(rules[1].content.empty());

  // The result is a copy of the rules as they ended, and shares nothing.
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].content, Lines{"3 rooms"});
  result[0].content.push_back("changed");
  EXPECT_EQ(rules[0].content.size(), 1u);
  // Nothing but content changed.
  rules[0].content.clear();
  // before0 has empty content, so after the clear any difference would lie in another field.
  EXPECT_EQ(scrap::entryToString(rules[0]), scrap::entryToString(before0));
}

TEST(Extraction, EmptyRuleListPrintsNothing) {
  RuleList rules;
  // Starts with one entry, so that an empty result proves it was replaced.
  RuleList result{Entry{}};
  EXPECT_EQ(run(rules, el("body"), &result), "");
  EXPECT_TRUE(result.empty());
}

// An empty html_tag collects each context's full text and ends the whole call, so the second rule
// gets no descriptor line.
TEST(Extraction, WholeContextModeEndsTheCall) {
  HtmlNode page = el("html", el("script", txt("{\"a\":1}")), el("div", el("script")),
                     el("script", txt("x"), el("b", txt("y"))));
  // With html_context_attrs empty there is no filter: the key has no effect, and no candidate
  // counts are printed.
  Entry whole;
  whole.html_context_tag = "script";
  whole.html_context_key = "ignored without a filter";
  Entry later = testRule();
  // Content put in beforehand shows that a rule which is not reached is neither cleared nor
  // extended, yet still appears in the result.
  later.content = {"kept"};
  RuleList rules{whole, later};

  RuleList result;
  EXPECT_EQ(
      run(rules, page, &result),
      joined({descriptor(0, whole), "No html_tag specified, return whole context as string"}));
  // A context without text below it gives an empty text.
  EXPECT_EQ(rules[0].content, (Lines{"{\"a\":1}", "", "xy"}));
  EXPECT_EQ(rules[1].content, Lines{"kept"});
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].content, rules[0].content);
}

// Ending the call depends on the empty html_tag and not on finding a context: the page has a div
// for testRule, but its descriptor is missing from the trace.
TEST(Extraction, WholeContextModeWithoutContextsStillEnds) {
  RuleList rules{scriptJsonRule(), testRule()};
  const std::string trace = run(rules, el("body", el("div")));
  EXPECT_EQ(trace, joined({descriptor(0, scriptJsonRule()), "0",
                           "No html_tag specified, return whole context as string"}));
  EXPECT_TRUE(rules[0].content.empty());
}

// The outer div contains the inner one and both are contexts. The outer search yields a, b, c in
// document order, then the inner one yields b again; duplicates are kept. With attrs_key and
// contains_string empty, the attribute's value is what gets collected.
TEST(Extraction, NestedContextsCollectTwice) {
  HtmlNode d2 = el("div", elA("p", {{"class", "b"}}));
  HtmlNode d1 = el("div", elA("p", {{"class", "a"}}), d2, elA("p", {{"class", "c"}}));
  Entry rule;
  rule.html_tag = "p";
  rule.html_context_tag = "div";
  rule.aattrs = "class";
  RuleList rules{rule};
  const std::string trace = run(rules, el("body", d1));
  EXPECT_EQ(rules[0].content, (Lines{"a", "b", "c", "b"}));
  EXPECT_EQ(trace, joined({descriptor(0, rule), "found key [class] in : <p class=\"a\" />",
                           "value: a", "found key [class] in : <p class=\"b\" />", "value: b",
                           "found key [class] in : <p class=\"c\" />", "value: c",
                           "found key [class] in : <p class=\"b\" />", "value: b"}));
}

TEST(Extraction, CandidateFilterLines) {
  HtmlNode page = el("body", el("section", txt(" "), el("p"), txt(" ")),        // no table
                     elA("section", {{"Class", "x"}}),                          // not the key
                     elA("section", {{"class", "CSS-19RE50J"}}),                // case differs
                     elA("section", {{"class", ""}}),                           // empty value
                     elA("section", {{"class", "a css-19re50j b"}}, el("p")));  // match
  Entry rule;
  // Matches no element in the page, so that the trace ends with the filter's lines. It must not be
  // empty, which would add the whole-context line.
  rule.html_tag = "nothing";
  rule.html_context_tag = "section";
  rule.html_context_attrs = "class";
  rule.html_context_key = "css-19re50j";
  RuleList rules{rule};
  // After the count of 5, each candidate gives its number of children and a verdict. Text nodes
  // count as children, even blank ones, so the first section prints 3. Attribute names and values
  // are compared with case: "Class" is not "class", and the upper-case value does not match.
  EXPECT_EQ(run(rules, page),
            joined({descriptor(0, rule), "5", "3", "no attributes on this tag", "0",
                    "c.attrs does not have the key: class", "0", "c.attrs[key]: CSS-19RE50J",
                    "key does NOT match", "0", "c.attrs[key]: ", "key does NOT match", "1",
                    "c.attrs[key]: a css-19re50j b", "context_key_ MATCH"}));
}

// Without a context key every candidate that carries the attribute is a
// context, with its own value printed, however the values around it look;
// the contexts keep the order of the search.
TEST(Extraction, AcceptedCandidatesPrintTheirOwnValues) {
  // The explicit length keeps the NUL and the b behind it.
  const std::string withNul("a\0b", 3);
  HtmlNode page = el(
      "body", elA("li", {{"k", "first"}}, txt("1")), elA("li", {{"k", ""}}, txt("2")),
      el("li", txt("no table")), elA("li", {{"k", "two\nlines"}}, txt("3")),
      elA("li", {{"other", "x"}}, txt("no key")),
      elA("li", {{"k", withNul}}, elA("li", {{"k", std::string(300, 'v')}}, txt("5")), txt("4")));
  // Without html_tag the accepted contexts are collected whole, so content shows which candidates
  // passed.
  Entry rule;
  rule.html_context_tag = "li";
  rule.html_context_attrs = "k";
  RuleList rules{rule};
  // The 7 includes the nested item, which comes right after its parent. Values are printed raw and
  // in full: the newline splits one value over two trace lines, the NUL stays, and 300 characters
  // are not cut.
  EXPECT_EQ(run(rules, page),
            joined({descriptor(0, rule), "7", "1", "c.attrs[key]: first", "1",
                    "c.attrs[key]: ", "1", "no attributes on this tag", "1",
                    "c.attrs[key]: two\nlines", "1", "c.attrs does not have the key: k", "2",
                    "c.attrs[key]: " + withNul, "1", "c.attrs[key]: " + std::string(300, 'v'),
                    "No html_tag specified, return whole context as string"}));
  // The items without a table or without the key are left out. The sixth item gives "54" because
  // its nested item stands before its own text; the nested one then adds "5" as a context itself.
  EXPECT_EQ(rules[0].content, (Lines{"1", "2", "3", "54", "5"}));
}

// One rule over a page: the trace after the rule's descriptor line, and the
// texts the rule collects.
struct OneRuleCase {
  // Shown with a failed comparison, to tell the cases of a table apart.
  const char* what;
  HtmlNode page;
  Entry rule;
  Lines after;
  Lines content;
};

// Works on a copy of the rule, so c.rule still has its initial content when the descriptor is
// built.
void expectOneRule(const OneRuleCase& c) {
  RuleList rules{c.rule};
  Lines expected{descriptor(0, c.rule)};
  expected.insert(expected.end(), c.after.begin(), c.after.end());
  EXPECT_EQ(run(rules, c.page), joined(expected)) << c.what;
  EXPECT_EQ(rules[0].content, c.content) << c.what;
}

// Two of the four links carry href; the other two leave no trace at all. Fields not named in a
// rule's initializer keep their defaults.
TEST(Extraction, AttributeModeVariants) {
  HtmlNode page = el("body", el("div", elA("a", {{"href", ""}}, txt("empty")),
                                elA("a", {{"href", "/flat/1"}}, txt("Flat one")),
                                elA("a", {{"rel", "x"}}, txt("no href")), el("a", txt("bare"))));
  // The three cases differ in what decides. With neither key nor contained string, each value is
  // collected, the empty one too. With attrs_key "flat", the value "/flat/1" matches and the
  // link's text is collected instead. With contains_string set, the inner text is tested, and
  // "Flat one" is collected although attrs_key matches nothing.
  const std::vector<OneRuleCase> cases = {
      {"value collected",
       page,
       {.html_tag = "a", .html_context_tag = "div", .aattrs = "href"},
       {
           "found key [href] in : <a href=\"\">empty</a>",
           "value: ",
           "found key [href] in : <a href=\"/flat/1\">Flat one</a>",
           "value: /flat/1",
       },
       {"", "/flat/1"}},
      {"key match collects the inner text",
       page,
       {.html_tag = "a", .html_context_tag = "div", .aattrs = "href", .attrs_key = "flat"},
       {"found key [href] in : <a href=\"\">empty</a>", "value: ",
        "found key [href] in : <a href=\"/flat/1\">Flat one</a>", "value: /flat/1", "KEY_MATCH"},
       {"Flat one"}},
      {"contains_string decides before attrs_key",
       page,
       {.html_tag = "a",
        .html_context_tag = "div",
        .contains_string = "one",
        .aattrs = "href",
        .attrs_key = "no such key"},
       {"found key [href] in : <a href=\"\">empty</a>", "value: ", " and string(innerText): empty",
        "found key [href] in : <a href=\"/flat/1\">Flat one</a>", "value: /flat/1",
        " and string(innerText): Flat one", "ATTRS MATCH"},
       {"Flat one"}},
  };
  for (const OneRuleCase& c : cases) expectOneRule(c);
}

TEST(Extraction, OneRuleOverAPage) {
  const HtmlNode rooms = el("body", el("ul", el("li", txt("2 rooms")), el("li", txt("Garden")),
                                       el("li", txt("3 Rooms"))));
  // In the second case the div with an empty class passes the filter, since no key is set, while
  // the div with just an id is dropped. The inner-text test minds case: "2 rooms" contains "rooms"
  // but "3 Rooms" does not. In the last case the element's children are printed on indented lines
  // of their own, so a single match takes up four trace lines before its value.
  const std::vector<OneRuleCase> cases = {
      {"no candidates prints zero", el("body", el("span")), testRule(), {"0"}, {}},
      {"a filter without a key accepts silently",
       el("body", elA("div", {{"class", ""}}, el("i", txt("t"))),
          elA("div", {{"id", "x"}}, el("i"))),
       {.html_tag = "i",
        .html_context_tag = "div",
        .html_context_attrs = "class",
        .contains_string = "t"},
       {"2", "1", "c.attrs[key]: ", "1", "c.attrs does not have the key: class",
        " string(innerText): t", "PATTERN MATCH"},
       {"t"}},
      {"plain mode tests the inner text",
       rooms,
       {.html_tag = "li", .html_context_tag = "ul", .contains_string = "rooms"},
       {" string(innerText): 2 rooms", "PATTERN MATCH", " string(innerText): Garden",
        " string(innerText): 3 Rooms"},
       {"2 rooms"}},
      // Without contains_string there is nothing to test: nothing printed or collected.
      {"plain mode without contains_string",
       rooms,
       {.html_tag = "li", .html_context_tag = "ul"},
       {},
       {}},
      // The outer div finds the inner one; the inner one finds nothing.
      {"a context is not its own inner element",
       el("body", el("div", txt("outer"), el("div", txt("inner")))),
       {.html_tag = "div", .html_context_tag = "div", .contains_string = "er"},
       {" string(innerText): inner", "PATTERN MATCH"},
       {"inner"}},
      {"multi-line markup spans trace lines",
       el("body", el("div", elA("p", {{"id", "x"}}, el("b", txt("1")), el("b")))),
       {.html_tag = "p", .html_context_tag = "div", .aattrs = "id"},
       {"found key [id] in : <p id=\"x\">", "  <b>1</b>", "  <b />", "</p>", "value: x"},
       {"x"}},
  };
  for (const OneRuleCase& c : cases) expectOneRule(c);
}

// Content is not reset between calls, so running the same rules twice collects the one match
// twice.
TEST(Extraction, SecondCallAppendsAgain) {
  HtmlNode page = el("body", elA("div", {{"class", "css-19re50j"}},
                                 elA("p", {{"class", "css-svet6u"}}, txt("3 rooms"))));
  RuleList rules{testRule()};
  run(rules, page);
  const std::string second = run(rules, page);
  EXPECT_EQ(rules[0].content, (Lines{"3 rooms", "3 rooms"}));
  // The descriptor is printed before the search, so in the second run it shows the text from the
  // first and not yet the second copy.
  EXPECT_NE(split(second)[0].find("content: @[\"3 rooms\"]"), std::string::npos);
}

TEST(Extraction, RootThatIsNotAnElementIsRefused) {
  RuleList rules{testRule()};
  std::string trace;
  bool failed = false;
  trace = captureOutput([&] {
    // Caught inside the captured body, because captureOutput discards its text when an exception
    // passes through it.
    try {
      scrap::getEntryFromHtml(rules, txt("not a page"));
    } catch (const report::Failure& f) {
      failed = true;
      EXPECT_EQ(f.kind, report::Kind::AssertionDefect);
      EXPECT_NE(f.chain.find("getEntryFromHtml"), std::string::npos);
    }
  });
  // Without this flag the test would also pass the checks in the handler if nothing were thrown.
  EXPECT_TRUE(failed);
  // The descriptor line comes out before the root is refused, and nothing follows it.
  EXPECT_EQ(trace, joined({descriptor(0, testRule())}));
}

}  // namespace
