// The pull tokenizer of the page parse: reads the page text once, from start
// to end, and hands out one token at a time when asked for the next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace page {

enum class TokenKind : std::uint8_t {
  Text,         // text: character data, a stray "<", a reference's result
  Whitespace,   // text: a run of blank bytes in content
  Reference,    // name: "&name;" in content, other than the five XML ones
  StartTag,     // name: a start tag without attributes
  OpenTag,      // name: the beginning of a start tag with attributes
  Attribute,    // name and value: one attribute of an open start tag
  TagClose,     // the ">" or "/>" that ends a start tag with attributes
  EndTag,       // name (maybe empty): an end tag, or the one implied by "/>"
  Comment,      // text
  CData,        // text
  Instruction,  // "<?" ... "?>"
  Declaration,  // any other "<!" ... ">"
  ErrorMarker,  // follows a token during whose reading markup was malformed
  EndOfInput,   // a NUL byte or the end of the text; handed out for good
};

struct Token {
  TokenKind kind = TokenKind::EndOfInput;
  // Tag name, end-tag name, attribute key or reference name: page bytes.
  std::string_view name;
  // The collected text of a text, whitespace, comment or CDATA token; also
  // the buffer of an attribute value that had to be rewritten.
  std::string text;
  // An attribute's value: page bytes, or the contents of text.
  std::string_view value;
};

class Tokenizer {
 public:
  // The text ends at its first NUL byte, if it has one.
  explicit Tokenizer(std::string_view page);

  Token& current() { return token_; }
  // Replaces the current token with the next one.
  void advance();

 private:
  using Byte = unsigned char;

  void readContent();
  void readText();
  void readWhitespace();
  void readContentReference();
  void readMarkup();
  void readStartTag();
  void readEndTag();
  void readInstruction();
  void readDelimited(TokenKind kind, std::size_t openLength, const char (&close)[4]);
  void readDeclaration();
  void readInStartTag();
  void readAttribute();
  const Byte* readQuotedValue(const Byte* p);
  const Byte* readUnquotedValue(const Byte* p);
  // Reads the reference at p ("&"). Its result is appended to out, except
  // that a name followed by ";" is stored in *named when named is given.
  const Byte* readReference(const Byte* p, std::string& out, std::string_view* named);
  const Byte* readNumericReference(const Byte* p, std::string& out);

  std::string_view nameAt(const Byte* p) const;
  const Byte* skipBlanks(const Byte* p) const;

  const Byte* pos_;
  const Byte* end_;
  Token token_;
  bool malformed_ = false;      // a syntax error in the token being read
  bool markerPending_ = false;  // an error marker is the next token
  bool endTagPending_ = false;  // "/>" implies an end tag as the next token
  bool inStartTag_ = false;     // reading the attributes of an open tag
  std::string_view openTag_;    // the name of that tag
};

}  // namespace page
