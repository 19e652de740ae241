#include "scrap/extract.hpp"

#include "main/failure.hpp"
#include "main/output.hpp"

namespace scrap {
namespace {

// Byte-wise, case-sensitive substring test; key is never empty here.
bool contains(std::string_view text, std::string_view key) {
  return text.find(key) != std::string_view::npos;
}

// The context elements of a rule: every element below root with the rule's
// context tag, or, with an attribute filter, those whose value of the
// attribute holds the context key.
void findContexts(const Entry& rule, const HtmlNode& root, std::vector<HtmlNode>& contexts,
                  std::vector<HtmlNode>& candidates) {
  ROUTINE("findContexts");
  if (rule.html_context_attrs.empty()) {
    contexts = findAll(root, rule.html_context_tag);
    return;
  }
  candidates = findAll(root, rule.html_context_tag);
  out::traceLine(candidates.size());
  for (const HtmlNode& c : candidates) {
    out::traceLine(c.len());
    const AttrTable* attrs = c.attrs();
    if (!attrs) {
      out::traceLine("no attributes on this tag");
      continue;
    }
    if (!attrs->hasKey(rule.html_context_attrs)) {
      out::traceLine("c.attrs does not have the key: ", rule.html_context_attrs);
      continue;
    }
    const std::string_view value = attrs->value(rule.html_context_attrs);
    out::traceLine("c.attrs[key]: ", value);
    if (rule.html_context_key.empty()) {
      contexts.push_back(c);
    } else if (contains(value, rule.html_context_key)) {
      contexts.push_back(c);
      out::traceLine("context_key_ MATCH");
    } else {
      out::traceLine("key does NOT match");
    }
  }
}

// Attribute mode: the inner element must carry the attribute aattrs.
void collectByAttribute(Entry& rule, const HtmlNode& d) {
  ROUTINE("collectByAttribute");
  const AttrTable* attrs = d.attrs();
  if (!attrs || !attrs->hasKey(rule.aattrs)) return;
  out::traceLine("found key [", rule.aattrs, "] in : ", markupText(d));
  const std::string_view value = attrs->value(rule.aattrs);
  out::traceLine("value: ", value);
  if (!rule.contains_string.empty()) {
    std::string text = innerText(d);
    out::traceLine(" and string(innerText): ", text);
    if (contains(text, rule.contains_string)) {
      out::traceLine("ATTRS MATCH");
      rule.content.push_back(std::move(text));
    }
  } else if (!rule.attrs_key.empty()) {
    if (contains(value, rule.attrs_key)) {
      out::traceLine("KEY_MATCH");
      rule.content.push_back(innerText(d));
    }
  } else {
    rule.content.emplace_back(value);
  }
}

// Plain mode: the inner element's text must hold contains_string. Without a
// contains_string there is nothing to test, and nothing is printed or
// collected.
void collectByText(Entry& rule, const HtmlNode& d) {
  ROUTINE("collectByText");
  if (rule.contains_string.empty()) return;
  std::string text = innerText(d);
  out::traceLine(" string(innerText): ", text);
  if (contains(text, rule.contains_string)) {
    out::traceLine("PATTERN MATCH");
    rule.content.push_back(std::move(text));
  }
}

}  // namespace

RuleList getEntryFromHtml(RuleList& entries, const HtmlNode& root) {
  ROUTINE("getEntryFromHtml");
  std::vector<HtmlNode> contexts;
  std::vector<HtmlNode> candidates;
  const std::size_t n = entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    Entry& rule = entries[i];
    contexts.clear();
    candidates.clear();
    out::traceLine("descriptor ", i, " content: ", entryToString(rule));

    findContexts(rule, root, contexts, candidates);

    if (rule.html_tag.empty()) {
      out::traceLine("No html_tag specified, return whole context as string");
      for (const HtmlNode& c : contexts) rule.content.push_back(innerText(c));
      return entries;
    }

    for (const HtmlNode& c : contexts) {
      const std::vector<HtmlNode> inner = findAll(c, rule.html_tag);
      for (const HtmlNode& d : inner) {
        if (!rule.aattrs.empty())
          collectByAttribute(rule, d);
        else
          collectByText(rule, d);
      }
    }
  }
  return entries;
}

}  // namespace scrap
