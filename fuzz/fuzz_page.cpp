// Fuzz target: the page parse, the tree queries over what it builds, and the
// rule extraction with the program's two built-in rules.
//
// Expected outcomes: a tree, or one of the two failures of a numeric
// character reference (out of 32-bit range, decimal overflow), each the one
// that the plain reference parse of page_reference.hpp gives. A root that
// is no element must be refused by the descendant search and so by the
// extraction. Anything else (a crash, a sanitizer report, another failure,
// a broken property of the tree) aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract_reference.hpp"
#include "main/failure.hpp"
#include "main/output.hpp"
#include "main/page/page.hpp"
#include "main/rules.hpp"
#include "page_reference.hpp"
#include "scrap/scrap.hpp"

#include "check.hpp"
namespace {

using scrap::HtmlNode;
using scrap::NodeKind;

using fuzzcheck::broken;
using fuzzcheck::discardedStream;
using fuzzcheck::require;

scrap::RuleList builtInRules() {
  scrap::RuleList rules;
  rules.push_back(mainseq::testRule());
  rules.push_back(mainseq::scriptJsonRule());
  return rules;
}

bool isNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-' ||
         c == '.' || c >= 0x80;
}

bool isVoidTag(std::string_view tag) {
  for (std::string_view v : {"area", "base", "basefont", "br", "col", "frame", "hr", "img",
                             "isindex", "link", "meta", "param", "source", "wbr"})
    if (tag == v) return true;
  return false;
}

// What every tree of the parse must satisfy, checked node by node with an
// explicit stack: tags are names in lower case, void elements are empty,
// a present attribute table is not empty, and collected texts hold no CR
// (a CR or a NUL only comes alone, as the result of a numeric reference).
void checkTree(const HtmlNode& root, bool rootIsDocument) {
  std::vector<HtmlNode> work{root};
  while (!work.empty()) {
    HtmlNode n = std::move(work.back());
    work.pop_back();
    switch (n.kind()) {
      case NodeKind::Element: {
        const std::string_view tag = n.tag();
        if (!(rootIsDocument && n == root)) {
          require(!tag.empty(), "an element with an empty tag");
          for (unsigned char c : tag) require(isNameByte(c), "a tag that is no lower-case name");
          require(!(tag[0] >= '0' && tag[0] <= '9') && tag[0] != '-' && tag[0] != '.',
                  "a tag that does not begin with a name-start byte");
          if (isVoidTag(tag)) require(n.len() == 0, "a void element with children");
        }
        if (const auto& table = n.attrs()) require(table->size() > 0, "an empty attribute table");
        for (const HtmlNode& c : n.children()) work.push_back(c);
        break;
      }
      case NodeKind::Text: {
        const std::string_view t = n.text();
        if (t.find('\r') != std::string::npos || t.find('\0') != std::string::npos)
          require(t.size() == 1, "a CR or NUL inside a longer text node");
        break;
      }
      case NodeKind::Comment:
      case NodeKind::CData:
        require(n.text().find('\r') == std::string::npos, "a CR in a comment or CDATA node");
        break;
      default: broken("a node kind that the parse never makes");
    }
  }
}

// The whole tree as one text, for comparing two parses: kinds, tags, the
// attribute pairs in slot order and every text, each with its length.
std::string treeText(const HtmlNode& root) {
  std::string out;
  auto bytes = [&out](std::string_view b) {
    out += std::to_string(b.size());
    out += ':';
    out += b;
  };
  std::vector<std::pair<HtmlNode, bool>> work{{root, false}};  // node, closing
  while (!work.empty()) {
    auto [n, closing] = std::move(work.back());
    work.pop_back();
    if (closing) {
      out += ')';
      continue;
    }
    out += static_cast<char>('0' + static_cast<int>(n.kind()));
    if (!n.isElement()) {
      bytes(n.text());
      continue;
    }
    bytes(n.tag());
    if (const auto& table = n.attrs())
      for (const auto& pair : table->pairs()) {
        out += '@';
        bytes(pair.key);
        bytes(pair.value);
      }
    out += '(';
    work.push_back({n, true});
    for (std::size_t i = n.len(); i-- > 0;) work.push_back({n.child(i), false});
  }
  return out;
}

// The tree of text when the parse does not fail; "" when it does.
std::string parsedTree(std::string_view text) {
  try {
    return treeText(page::parseHtml(text));
  } catch (const report::Failure&) {
    return {};
  }
}

// The queries over every element that a search for tag finds below root.
void exerciseTag(const HtmlNode& root, const std::string& rootText, std::string_view tag) {
  std::vector<HtmlNode> found = scrap::findAll(root, tag);
  require(found == reference::findAll(root, tag), "findAll differs from the reference");
  std::size_t marked = 0;
  for (const HtmlNode& e : found) {
    require(e.isElement() && e.tag() == tag, "findAll returned an element of another tag");
    require(!(e == root), "findAll returned its start");
    std::string inner = scrap::innerText(e);
    require(inner == reference::innerText(e), "innerText differs from the reference");
    require(rootText.find(inner) != std::string::npos,
            "the inner text of an element is not part of the root's inner text");
    // Markup text grows with the square of the depth: a few per tag suffice.
    if (marked++ < 8)
      require(scrap::markupText(e) == reference::markupText(e),
              "markup text differs from the reference");
  }
}

// Rules for the modes that the built-in ones leave out: plain mode with a
// text to find, attribute mode collecting the value or testing the inner
// text, a context filter without key, and whole-context mode at the end.
scrap::RuleList moreRules() {
  auto rule = [](const char* name, const char* tag, const char* contextTag,
                 const char* contextAttrs, const char* contextKey, const char* containsString,
                 const char* aattrs) {
    return scrap::Entry{.name = name,
                        .html_tag = tag,
                        .html_context_tag = contextTag,
                        .html_context_attrs = contextAttrs,
                        .html_context_key = contextKey,
                        .contains_string = containsString,
                        .aattrs = aattrs,
                        .attrs_key = {},
                        .content = {},
                        .getInline = false};
  };
  scrap::RuleList rules;
  rules.push_back(rule("plain", "li", "ul", "", "", "a", ""));
  rules.push_back(rule("attr-value", "a", "div", "id", "", "", "href"));
  rules.push_back(rule("attr-text", "span", "p", "class", "x", "b", "class"));
  rules.push_back(rule("whole", "", "td", "", "", "", ""));
  return rules;
}

// The extraction's trace and collected texts against the reference's.
void compareExtraction(const HtmlNode& root, const scrap::RuleList& initial) {
  scrap::RuleList rules = initial;
  char* traced = nullptr;
  std::size_t tracedSize = 0;
  FILE* capture = open_memstream(&traced, &tracedSize);
  require(capture != nullptr, "open_memstream failed");
  report::setStream(capture);
  scrap::RuleList copy = scrap::getEntryFromHtml(rules, root);
  std::fflush(capture);
  const std::string trace(traced, tracedSize);
  report::setStream(discardedStream());
  std::fclose(capture);
  std::free(traced);

  scrap::RuleList expected = initial;
  std::string expectedTrace;
  reference::extract(expected, root, expectedTrace);
  require(trace == expectedTrace, "the extraction trace differs from the reference's");
  require(rules.size() == initial.size() && copy.size() == initial.size(),
          "the extraction changed the number of rules");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    require(rules[i].content == expected[i].content, "collected texts differ from the reference");
    require(copy[i].content == rules[i].content, "the returned copy differs from the rules");
  }
}

void exercise(const HtmlNode& root, std::size_t inputSize) {
  std::string rootText = scrap::innerText(root);
  require(rootText.size() <= inputSize, "inner text longer than the page");
  require(scrap::markupText(root) == reference::markupText(root),
          "markup text differs from the reference");
  if (!root.isElement()) {
    checkTree(root, false);
    // The descendant search, and with it the extraction, refuse such a root.
    try {
      scrap::findAll(root, "div");
      broken("findAll accepted a root that is no element");
    } catch (const report::Failure& f) {
      require(f.kind == report::Kind::AssertionDefect, "findAll refused with an unexpected kind");
    }
    scrap::RuleList rules = builtInRules();
    try {
      scrap::getEntryFromHtml(rules, root);
      broken("the extraction accepted a root that is no element");
    } catch (const report::Failure& f) {
      require(f.kind == report::Kind::AssertionDefect,
              "the extraction refused with an unexpected kind");
    }
    return;
  }
  checkTree(root, root.tag() == "document");
  for (std::string_view tag : {"div", "p", "script"}) exerciseTag(root, rootText, tag);

  require(rootText == reference::innerText(root), "innerText differs from the reference");
  compareExtraction(root, builtInRules());
  compareExtraction(root, moreRules());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FILE* sink = discardedStream();
  report::setStream(sink);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const reference::Tokens expected = reference::PageTokenizer(text).run();
  HtmlNode root;
  try {
    root = page::parseHtml(text);
  } catch (const report::Failure& f) {
    if (!expected.failed || f.message != expected.message) {
      std::fprintf(stderr, "fuzz_page: the parse fails with %s, the reference %s%s\n",
                   f.message.c_str(), expected.failed ? "with " : "not", expected.message.c_str());
      std::abort();
    }
    // Only a numeric character reference may fail the parse.
    require(text.find("&#") != std::string_view::npos,
            "a parse failure without a numeric reference");
    if (f.kind == report::Kind::RangeDefect) {
      require(f.message.starts_with("value out of range: ") &&
                  f.message.ends_with(" notin -2147483648 .. 2147483647"),
              "an unexpected range failure message");
    } else {
      require(f.kind == report::Kind::OverflowDefect && f.message == "over- or underflow",
              "an unexpected parse failure");
    }
    return 0;
  }
  require(static_cast<bool>(root), "the parse returned no root");
  if (expected.failed) {
    std::fprintf(stderr, "fuzz_page: the parse succeeds, the reference fails with %s\n",
                 expected.message.c_str());
    std::abort();
  }
  const std::string tree = treeText(root);
  const std::string expectedTree = treeText(reference::PageBuilder(expected.list).build());
  if (tree != expectedTree) {
    std::fprintf(stderr, "fuzz_page: the tree differs from the reference's:\n  %s\n  %s\n",
                 tree.c_str(), expectedTree.c_str());
    std::abort();
  }
  exercise(root, size);

  // Nothing after a NUL byte is read, and a leading byte order mark is
  // skipped: both give the same tree.
  std::string cut(text);
  cut += '\0';
  cut += text;
  require(parsedTree(cut) == tree, "bytes after a NUL changed the tree");
  if (!text.starts_with("\xEF\xBB\xBF")) {
    std::string marked = "\xEF\xBB\xBF";
    marked += text;
    require(parsedTree(marked) == tree, "a byte order mark changed the tree");
  }
  return 0;
}
