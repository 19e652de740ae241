// The extraction rule, the rule list, and the one-line text form of a rule
// with its quoted strings and list text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scrap {

// One extraction rule with the texts it has collected. A new rule has every
// string empty, no content and getInline false; whoever builds it sets only
// the fields it needs.
struct Entry {
  std::string name;                  // label, shown only in the text form
  std::string html_tag;              // inner elements; empty: whole-context mode
  std::string html_context_tag;      // elements among which the contexts are chosen
  std::string html_context_attrs;    // attribute a context element must carry
  std::string html_context_key;      // text that must occur in that attribute's value
  std::string contains_string;       // text that must occur in an inner element's text
  std::string aattrs;                // attribute an inner element must carry
  std::string attrs_key;             // text that must occur in that attribute's value
  std::vector<std::string> content;  // the collected texts, in collection order
  bool getInline = false;            // carried and shown, never read by the extraction
};

// The ordered rules of a run. Appending moves a rule in; copies are deep.
using RuleList = std::vector<Entry>;

// "(name: ..., ..., getInline: false)": every field in record order, one line.
std::string entryToString(const Entry& entry);

// Appends a value's text: a string as its quoted string, a list of strings as
// its list text, a boolean as true or false.
void addQuoted(std::string& text, std::string_view value);
void addQuoted(std::string& text, const char* value);
void addQuoted(std::string& text, const std::vector<std::string>& values);
void addQuoted(std::string& text, bool value);

// Appends the escaped form of one byte, as it stands inside a quoted string.
void addEscapedChar(std::string& text, char byte);

// The quoted string of a byte string, and the list text of a list of strings.
std::string quoted(std::string_view value);
std::string stringListText(const std::vector<std::string>& values);

}  // namespace scrap
