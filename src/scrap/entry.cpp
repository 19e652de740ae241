#include "scrap/entry.hpp"

#include "chars/chars.hpp"

namespace scrap {

void addEscapedChar(std::string& text, char byte) {
  const auto b = static_cast<unsigned char>(byte);
  switch (b) {
    case 0x07: text += "\\a"; return;
    case 0x08: text += "\\b"; return;
    case 0x09: text += "\\t"; return;
    case 0x0A: text += "\\n"; return;
    case 0x0B: text += "\\v"; return;
    case 0x0C: text += "\\f"; return;
    case 0x0D: text += "\\r"; return;
    case 0x1B: text += "\\e"; return;
    case '\\': text += "\\\\"; return;
    case '\'': text += "\\'"; return;
    case '"': text += "\\\""; return;
    default: break;
  }
  if (b < 0x20 || b == 0x7F) {
    text += "\\x";
    text += chars::kHexDigits[b >> 4];
    text += chars::kHexDigits[b & 0x0F];
    return;
  }
  text += byte;  // printable ASCII, and every byte from 0x80 on, unchanged
}

void addQuoted(std::string& text, std::string_view value) {
  text += '"';
  for (char c : value) addEscapedChar(text, c);
  text += '"';
}

// Without this overload a string literal would pick the bool one, because pointer to bool is a
// built-in conversion and beats the one to string_view.
void addQuoted(std::string& text, const char* value) { addQuoted(text, std::string_view(value)); }

void addQuoted(std::string& text, const std::vector<std::string>& values) {
  // An empty list gives @[].
  text += "@[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    addQuoted(text, std::string_view(values[i]));
  }
  text += ']';
}

void addQuoted(std::string& text, bool value) { text += value ? "true" : "false"; }

std::string quoted(std::string_view value) {
  std::string text;
  addQuoted(text, value);
  return text;
}

std::string stringListText(const std::vector<std::string>& values) {
  std::string text;
  addQuoted(text, values);
  return text;
}

namespace {
template <class V>
void addField(std::string& text, const char* name, const V& value, bool first = false) {
  if (!first) text += ", ";
  text += name;
  text += ": ";
  addQuoted(text, value);
}
}  // namespace

std::string entryToString(const Entry& e) {
  std::string text = "(";
  addField(text, "name", std::string_view(e.name), true);
  addField(text, "html_tag", std::string_view(e.html_tag));
  addField(text, "html_context_tag", std::string_view(e.html_context_tag));
  addField(text, "html_context_attrs", std::string_view(e.html_context_attrs));
  addField(text, "html_context_key", std::string_view(e.html_context_key));
  addField(text, "contains_string", std::string_view(e.contains_string));
  addField(text, "aattrs", std::string_view(e.aattrs));
  addField(text, "attrs_key", std::string_view(e.attrs_key));
  addField(text, "content", e.content);
  addField(text, "getInline", e.getInline);
  text += ')';
  return text;
}

}  // namespace scrap
