#include "scrap/extract.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/failure.hpp"
#include "main/output.hpp"

namespace scrap {
namespace {

// Byte-wise, case-sensitive substring test; key is never empty here.
bool contains(std::string_view text, std::string_view key) {
  return text.find(key) != std::string_view::npos;
}

// What the context phase finds out about one candidate.
struct Verdict {
  enum Outcome : unsigned char { kNoTable, kNoKey, kAccepted, kMatched, kRefused };
  std::size_t children;
  const AttrTable* attrs;
  std::size_t valueAt;    // where the filter attribute's value begins in the
  std::size_t valueSize;  // copied values, with kAccepted and later
  Outcome outcome;
};

// The working lists of the context phase, kept from one rule to the next.
struct Examination {
  std::vector<HtmlNode> candidates;
  std::vector<Verdict> verdicts;
  std::string values;  // the values of the candidates' filter attribute, back to back
};

// The context searches of a call, which all start at the root. The first
// that a rule asks for walks the page once for the context tags of every
// rule, and each rule takes its own list from that walk.
class RootSearches {
 public:
  RootSearches(const RuleList& rules, const HtmlNode& root) : rules_(rules), root_(root) {}

  std::vector<HtmlNode> take(std::size_t rule) {
    if (found_.empty()) {
      std::vector<std::string_view> tags;
      tags.reserve(rules_.size());
      for (const Entry& e : rules_) tags.push_back(e.html_context_tag);
      found_ = findAll(root_, tags);
    }
    return std::move(found_[rule]);
  }

 private:
  const RuleList& rules_;
  const HtmlNode& root_;
  std::vector<std::vector<HtmlNode>> found_;
};

// How far ahead the examination of the candidates asks for the memory it
// is about to read.
constexpr std::size_t kAhead = 8;

// The context elements of rule `index`: every element below root with its
// context tag, or, with an attribute filter, those whose value of the
// attribute holds the context key.
//
// With the filter, every candidate is examined before any of it is printed,
// and the values to print are copied side by side. The candidates, their
// tables and their values lie at scattered places of the tree: read back to
// back, a few ahead, they cost a fraction of what they cost read one by one
// between two writes.
void findContexts(const Entry& rule, std::size_t index, RootSearches& searches,
                  std::vector<HtmlNode>& contexts, Examination& exam) {
  ROUTINE("findContexts");
  if (rule.html_context_attrs.empty()) {
    contexts = searches.take(index);
    return;
  }
  const std::vector<HtmlNode>& candidates = exam.candidates = searches.take(index);
  report::traceLine(candidates.size());

  const std::size_t n = candidates.size();
  std::vector<Verdict>& verdicts = exam.verdicts;
  std::string& values = exam.values;
  verdicts.clear();
  verdicts.reserve(n);
  values.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) candidates[i + kAhead].prefetch();
    const HtmlNode& c = candidates[i];
    verdicts.push_back({c.len(), c.attrs(), 0, 0, Verdict::kNoTable});
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n && verdicts[i + kAhead].attrs)
      __builtin_prefetch(verdicts[i + kAhead].attrs);
    Verdict& v = verdicts[i];
    if (!v.attrs) continue;
    const std::optional<std::string_view> found = v.attrs->find(rule.html_context_attrs);
    if (!found) {
      v.outcome = Verdict::kNoKey;
      continue;
    }
    v.valueAt = values.size();
    v.valueSize = found->size();
    values += *found;
    if (rule.html_context_key.empty())
      v.outcome = Verdict::kAccepted;
    else
      v.outcome = contains(*found, rule.html_context_key) ? Verdict::kMatched : Verdict::kRefused;
  }

  for (std::size_t i = 0; i < n; ++i) {
    const Verdict& v = verdicts[i];
    const std::string_view value(values.data() + v.valueAt, v.valueSize);
    report::traceLine(v.children);
    switch (v.outcome) {
      case Verdict::kNoTable: report::traceLine("no attributes on this tag"); break;
      case Verdict::kNoKey:
        report::traceLine("c.attrs does not have the key: ", rule.html_context_attrs);
        break;
      case Verdict::kAccepted:
        report::traceLine("c.attrs[key]: ", value);
        contexts.push_back(candidates[i]);
        break;
      case Verdict::kMatched:
        report::traceLine("c.attrs[key]: ", value);
        contexts.push_back(candidates[i]);
        report::traceLine("context_key_ MATCH");
        break;
      case Verdict::kRefused:
        report::traceLine("c.attrs[key]: ", value);
        report::traceLine("key does NOT match");
        break;
    }
  }
}

// The texts of one inner element, kept from one element to the next so that
// they are put together in storage that has grown already.
struct Texts {
  std::string markup;
  std::string inner;
};

// Attribute mode: the inner element must carry the attribute aattrs. What
// the element prints is put together before its first line, while its part
// of the tree is at hand.
void collectByAttribute(Entry& rule, const HtmlNode& d, Texts& texts) {
  ROUTINE("collectByAttribute");
  const AttrTable* attrs = d.attrs();
  if (!attrs) return;
  const std::optional<std::string_view> found = attrs->find(rule.aattrs);
  if (!found) return;
  const std::string_view value = *found;
  texts.markup.clear();
  appendMarkupText(texts.markup, d);
  const bool byText = !rule.contains_string.empty();
  const bool keyMatch = !byText && !rule.attrs_key.empty() && contains(value, rule.attrs_key);
  texts.inner.clear();
  if (byText || keyMatch) appendInnerText(texts.inner, d);

  report::traceLine("found key [", rule.aattrs, "] in : ", texts.markup);
  report::traceLine("value: ", value);
  if (byText) {
    report::traceLine(" and string(innerText): ", texts.inner);
    if (contains(texts.inner, rule.contains_string)) {
      report::traceLine("ATTRS MATCH");
      rule.content.push_back(texts.inner);
    }
  } else if (keyMatch) {
    report::traceLine("KEY_MATCH");
    rule.content.push_back(texts.inner);
  } else if (rule.attrs_key.empty()) {
    rule.content.emplace_back(value);
  }
}

// Plain mode: the inner element's text must hold contains_string. Without a
// contains_string there is nothing to test, and nothing is printed or
// collected.
void collectByText(Entry& rule, const HtmlNode& d, Texts& texts) {
  ROUTINE("collectByText");
  if (rule.contains_string.empty()) return;
  texts.inner.clear();
  appendInnerText(texts.inner, d);
  report::traceLine(" string(innerText): ", texts.inner);
  if (contains(texts.inner, rule.contains_string)) {
    report::traceLine("PATTERN MATCH");
    rule.content.push_back(texts.inner);
  }
}

}  // namespace

RuleList getEntryFromHtml(RuleList& entries, const HtmlNode& root) {
  ROUTINE("getEntryFromHtml");
  std::vector<HtmlNode> contexts;
  Examination exam;
  Texts texts;
  RootSearches searches(entries, root);
  const std::size_t n = entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    Entry& rule = entries[i];
    contexts.clear();
    report::traceLine("descriptor ", i, " content: ", entryToString(rule));

    findContexts(rule, i, searches, contexts, exam);

    if (rule.html_tag.empty()) {
      report::traceLine("No html_tag specified, return whole context as string");
      for (const HtmlNode& c : contexts) rule.content.push_back(innerText(c));
      return entries;
    }

    for (const HtmlNode& c : contexts) {
      const std::vector<HtmlNode> inner = findAll(c, rule.html_tag);
      for (std::size_t k = 0; k < inner.size(); ++k) {
        // The writes of one element leave time to fetch the next ones.
        if (k + 2 < inner.size()) inner[k + 2].prefetch();
        if (k + 1 < inner.size()) __builtin_prefetch(inner[k + 1].attrs());
        if (!rule.aattrs.empty())
          collectByAttribute(rule, inner[k], texts);
        else
          collectByText(rule, inner[k], texts);
      }
    }
  }
  return entries;
}

}  // namespace scrap
