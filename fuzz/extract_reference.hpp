// Plain second versions of the page tree's queries (descendant search, inner
// text, markup text) and of the rule extraction with its trace, written from
// their rules with recursive walks, for the fuzz target to compare with the
// real ones. Slow and simple on purpose.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scrap/scrap.hpp"

namespace reference {

using scrap::HtmlNode;
using scrap::NodeKind;

// Lists matches in document order, a parent before its children. The element e itself is never
// tested, and a match is still searched below, so for a div holding a div that holds a div, a
// search for "div" from the outermost gives the middle one, then the innermost.
inline void findAllBelow(const HtmlNode& e, std::string_view tag, std::vector<HtmlNode>& out) {
  for (const HtmlNode& c : e.children()) {
    if (!c.isElement()) continue;
    if (c.tag() == tag) out.push_back(c);
    reference::findAllBelow(c, tag, out);
  }
}

inline std::vector<HtmlNode> findAll(const HtmlNode& start, std::string_view tag) {
  std::vector<HtmlNode> out;
  reference::findAllBelow(start, tag, out);
  return out;
}

// Only Text and Entity nodes add their text; comments, CDATA and VerbatimText fall to the default
// and add nothing. An Entity adds its bare text, without the "&" and ";" that render puts around
// it.
inline void innerTextOf(const HtmlNode& n, std::string& out) {
  switch (n.kind()) {
    case NodeKind::Text:
    case NodeKind::Entity: out += n.text(); break;
    case NodeKind::Element:
      for (const HtmlNode& c : n.children()) reference::innerTextOf(c, out);
      break;
    default: break;
  }
}

inline std::string innerText(const HtmlNode& n) {
  std::string out;
  innerTextOf(n, out);
  return out;
}

// Works byte by byte with no look at what follows, so an "&" that already begins a reference is
// escaped again: "&lt;" becomes "&amp;lt;". Attribute values pass apostrophe as false and keep
// their ' as it is.
inline void escaped(std::string& out, std::string_view s, bool apostrophe) {
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '\'' && apostrophe)
      out += "&apos;";
    else
      out += c;
  }
}

// Entity is left out on purpose of the after-text flag: an element right after an entity still
// gets its indent, though an entity does make its parent compact.
inline bool textLike(const HtmlNode& n) {
  return n.kind() == NodeKind::Text || n.kind() == NodeKind::VerbatimText;
}

// Rendering at indent i, with line breaks b and the after-text flag a.
inline void render(std::string& out, const HtmlNode& n, std::size_t i, bool b, bool a) {
  switch (n.kind()) {
    case NodeKind::Text: escaped(out, n.text(), true); return;
    case NodeKind::VerbatimText: out += n.text(); return;
    case NodeKind::Comment:
      out += "<!-- ";
      escaped(out, n.text(), true);
      out += " -->";
      return;
    case NodeKind::CData: out += "<![CDATA[" + std::string(n.text()) + "]]>"; return;
    case NodeKind::Entity: out += "&" + std::string(n.text()) + ";"; return;
    case NodeKind::Element: break;
  }
  // The outermost element has indent 0 and so starts without a line break. With b false the spaces
  // are still written, only the line break is dropped.
  if (i > 0 && !a) {
    if (b) out += '\n';
    out.append(i, ' ');
  }
  // One direct text or entity child is enough to put all children on the parent's line, at the
  // parent's own indent. A div holding only <p>x</p> is not compact: p goes on a new line after
  // two spaces, its x stays inline, and </div> gets its own line.
  bool compact = false;
  for (const HtmlNode& c : n.children())
    if (textLike(c) || c.kind() == NodeKind::Entity) compact = true;
  out += "<" + std::string(n.tag());
  if (n.attrs())
    for (const auto& pair : n.attrs()->pairs()) {
      out += " " + std::string(pair.key) + "=\"";
      escaped(out, pair.value, false);
      out += '"';
    }
  if (n.len() == 0) {
    out += " />";
    return;
  }
  out += '>';
  for (std::size_t k = 0; k < n.len(); ++k)
    render(out, n.child(k), compact ? i : i + 2, b && !compact, k > 0 && textLike(n.child(k - 1)));
  if (!compact) {
    if (b) out += '\n';
    out.append(i, ' ');
  }
  out += "</" + std::string(n.tag()) + ">";
}

inline std::string markupText(const HtmlNode& n) {
  std::string out;
  render(out, n, 0, true, false);
  return out;
}

inline bool contains(std::string_view s, std::string_view k) {
  return s.find(k) != std::string_view::npos;
}

// The extraction: appends what each rule collects to its content and the
// trace lines to trace. root must be an element.
inline void extract(scrap::RuleList& rules, const HtmlNode& root, std::string& trace) {
  auto line = [&trace](std::string_view text) {
    trace += text;
    trace += '\n';
  };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    scrap::Entry& r = rules[i];
    // Shows the rule before this run adds anything to its content.
    line("descriptor " + std::to_string(i) + " content: " + scrap::entryToString(r));
    std::vector<HtmlNode> contexts;
    if (r.html_context_attrs.empty()) {
      contexts = reference::findAll(root, r.html_context_tag);
    } else {
      std::vector<HtmlNode> candidates = reference::findAll(root, r.html_context_tag);
      line(std::to_string(candidates.size()));
      for (const HtmlNode& c : candidates) {
        line(std::to_string(c.len()));
        if (!c.attrs()) {
          line("no attributes on this tag");
        } else if (!c.attrs()->hasKey(r.html_context_attrs)) {
          line("c.attrs does not have the key: " + r.html_context_attrs);
        } else {
          const std::string v(c.attrs()->value(r.html_context_attrs));
          line("c.attrs[key]: " + v);
          // Without a key the mere presence of the attribute selects the element, and no match
          // line is traced.
          if (r.html_context_key.empty()) {
            contexts.push_back(c);
          } else if (contains(v, r.html_context_key)) {
            contexts.push_back(c);
            line("context_key_ MATCH");
          } else {
            line("key does NOT match");
          }
        }
      }
    }
    if (r.html_tag.empty()) {
      line("No html_tag specified, return whole context as string");
      for (const HtmlNode& c : contexts) r.content.push_back(reference::innerText(c));
      // Ends the whole extraction, not just this rule: later rules are neither run nor traced,
      // even when contexts is empty.
      return;
    }
    for (const HtmlNode& c : contexts) {
      // When one context lies inside another, the descendants they share are visited, traced and
      // collected once for each.
      for (const HtmlNode& d : reference::findAll(c, r.html_tag)) {
        if (!r.aattrs.empty()) {
          if (!d.attrs() || !d.attrs()->hasKey(r.aattrs)) continue;
          line("found key [" + r.aattrs + "] in : " + reference::markupText(d));
          const std::string v(d.attrs()->value(r.aattrs));
          line("value: " + v);
          // contains_string takes precedence: when it is set, attrs_key is not looked at.
          if (!r.contains_string.empty()) {
            std::string t = reference::innerText(d);
            line(" and string(innerText): " + t);
            if (contains(t, r.contains_string)) {
              line("ATTRS MATCH");
              r.content.push_back(t);
            }
          } else if (!r.attrs_key.empty()) {
            if (contains(v, r.attrs_key)) {
              line("KEY_MATCH");
              r.content.push_back(reference::innerText(d));
            }
          } else {
            // With neither filter set, the attribute's value is collected instead of the inner
            // text.
            r.content.push_back(v);
          }
        } else if (!r.contains_string.empty()) {
          std::string t = reference::innerText(d);
          line(" string(innerText): " + t);
          if (contains(t, r.contains_string)) {
            line("PATTERN MATCH");
            r.content.push_back(t);
          }
        }
      }
    }
  }
}

}  // namespace reference
