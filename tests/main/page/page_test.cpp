// The page parse: trees for inputs, written in a compact notation.
//
//   element   tag{key=value ...}[child,child,...]   (pairs in slot order;
//             no braces when the element has no attribute table)
//   text      "bytes"      comment  comment"bytes"      CDATA  cdata"bytes"
//
// Bytes other than printable ASCII are written \n, \r, \t or \xHH; a value or
// key that is empty or holds other than [A-Za-z0-9_./:-] is quoted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main/failure.hpp"
#include "main/limits.hpp"
#include "main/page/entities.hpp"
#include "main/page/page.hpp"
#include "support/child.hpp"

namespace {

using namespace std::string_literals;
using scrap::HtmlNode;
using scrap::NodeKind;

// Puts the bytes in quotes with escapes, so that a failing comparison shows control bytes and
// broken UTF-8 as plain ASCII. The loop variable is unsigned on purpose: where char is signed,
// 0xC2 would be negative and print as more than two hex digits. With it, a no-break space comes
// out as \xC2\xA0, which is how the raw-string expectations below spell it.
void writeBytes(std::string& out, std::string_view bytes) {
  out += '"';
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          // Backslash, x, two digits and the terminator make exactly five bytes; an unsigned char
          // cannot need more than two hex digits.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        }
    }
  }
  out += '"';
}

// Keeps simple words unquoted so that trees stay readable: application/json is bare because / is
// in the permitted set, while "x y" is quoted for its blank. An empty word starts out as not bare
// and comes out as "", which is how an empty key or value shows up in a tree, as in a{""="" b=x}.
void writeWord(std::string& out, std::string_view word) {
  bool bare = !word.empty();
  for (unsigned char c : word)
    if (!std::isalnum(c) &&
        std::string_view("_./:-").find(static_cast<char>(c)) == std::string_view::npos)
      bare = false;
  if (bare)
    out += word;
  else
    writeBytes(out, word);
}

// Walks the tree depth first and appends to one shared string. The tag goes out as it is, without
// escapes, so a tag of high bytes appears in the expected tree as the character itself. Children
// recurse here, so the depth of the node tree is also the depth of this call.
void writeTree(std::string& out, const HtmlNode& node) {
  switch (node.kind()) {
    case NodeKind::Element: {
      out += node.tag();
      // The braces depend on the table being there, not on its having pairs: an element whose
      // table exists but is empty would print {}, and one without a table prints none. That lets a
      // test tell the two states apart.
      if (const auto& table = node.attrs()) {
        out += '{';
        bool first = true;
        for (const auto& pair : table->pairs()) {
          if (!first) out += ' ';
          first = false;
          writeWord(out, pair.key);
          out += '=';
          writeWord(out, pair.value);
        }
        out += '}';
      }
      out += '[';
      for (std::size_t i = 0; i < node.len(); ++i) {
        if (i > 0) out += ',';
        writeTree(out, node.child(i));
      }
      out += ']';
      break;
    }
    case NodeKind::Text: writeBytes(out, node.text()); break;
    case NodeKind::Comment:
      out += "comment";
      writeBytes(out, node.text());
      break;
    case NodeKind::CData:
      out += "cdata";
      writeBytes(out, node.text());
      break;
    // A node kind without a notation of its own gets a question mark in front of its quoted bytes.
    // No expected tree has one outside quotes, so such a node makes the comparison fail instead of
    // passing for text.
    default:
      out += "?";
      writeBytes(out, node.text());
      break;
  }
}

std::string treeOf(std::string_view page) {
  std::string out;
  writeTree(out, page::parseHtml(page));
  return out;
}

// The input is a std::string so that it can hold a NUL byte. The expected tree can stay a C
// string, because writeBytes turns a NUL into the four characters \x00.
struct Case {
  const char* what;
  std::string input;
  const char* tree;
};

// Uses EXPECT, so one wrong tree does not hide the cases after it; the label tells which case
// failed.
void expectTrees(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(treeOf(c.input), c.tree) << c.what;
}

// The text of the first case splits in two ways. A reference makes a node of its own, and a blank
// run at the start of a text is cut off from what follows, so "bread &amp; butter" gives "bread ",
// "&", " " and "butter". A trailing blank stays with its word. In the second case class is printed
// before id although id is written first: pairs follow the slots of the table, not the source.
TEST(PageParse, WorkedExamples) {
  expectTrees({
      {"whitespace and a reference make text nodes of their own",
       "<ul>\n  <li>bread &amp; butter</li>\n</ul>",
       R"(ul["\n  ",li["bread ","&"," ","butter"],"\n"])"},
      {"attributes, implicit close, a void element, a mismatch at the end",
       R"(<div id=a class="x  y "><p>one<p>two<br>three</div>)",
       R"(div{class="x y" id=a}[p["one"],p["two",br[],"three"]])"},
      {"a mismatch skips whitespace and drops the next text", "<div><span>a</div> b <p>x</p>",
       R"(div[span["a"],p["x"]])"},
      {"a mismatch drops a start tag; its attributes make nothing",
       R"(<ul><li>a</ul><p class="k">b</p>)", R"(ul[li["a"],"b"])"},
      {"embedded JSON", R"(<script type="application/json">{"k":[1,2]}</script>)",
       R"(script{type=application/json}["{\"k\":[1,2]}"])"},
      {"a start tag inside embedded JSON",
       R"(<script type="application/json">{"a":"x<y","b":"&amp;&nbsp;"}</script>)",
       R"(script{type=application/json}["{\"a\":\"x",y["\",\"b\":\"","&","\xC2\xA0","\"}"]])"},
      {"a top element followed by a line feed", "<!DOCTYPE html>\n<html><body></body></html>\n",
       R"(document["\n",html[body[]],"\n"])"},
      {"a single top element is the root", "<!DOCTYPE html><html><body></body></html>",
       "html[body[]]"},
      {"comments, CDATA and instructions", "<p><!-- c --><![CDATA[x<y]]><?php echo 1 ?>z</p>",
       R"(p[comment" c ",cdata"x<y","z"])"},
      {"a slash after a key makes the rest of the tag text", "<input disabled/>ok",
       R"(input{disabled=""}["/>ok"])"},
      {"a bare & in a value ends the attributes", R"(<a title="bread & butter" href="x">t</a>)",
       R"(a{title="bread & butter"}["href=\"x\">t"])"},
      {"a lone <", "a < b", R"(document["a ","<"," ","b"])"},
  });
}

// The root rule: exactly one top node is returned as the root itself, whatever its kind, while
// none or several are put under a document element. The s suffix on the NUL inputs matters:
// without it the literal would be cut at its first NUL before the parser saw it, and the cases
// would no longer test that a NUL ends the parse.
TEST(PageParse, InputAndRoot) {
  expectTrees({
      {"empty text", "", "document[]"},
      {"text alone is the root", "hello", R"("hello")"},
      {"blanks alone are the root", "   ", R"("   ")"},
      {"a comment alone is the root", "<!--c-->", R"(comment"c")"},
      {"a leading byte order mark is skipped", "\xEF\xBB\xBF<p>x</p>", R"(p["x"])"},
      {"only a byte order mark", "\xEF\xBB\xBF", "document[]"},
      {"a later byte order mark is text", "x\xEF\xBB\xBF", R"("x\xEF\xBB\xBF")"},
      {"NUL ends the input", "<p>x\0<b>y</b></p>"s, R"(p["x"])"},
      {"NUL inside a tag", "<a b=\"x\0y"s, "a{b=x}[]"},
      {"bytes are kept as they are", "<p>\xFF\xFE\x01</p>", R"(p["\xFF\xFE\x01"])"},
      {"end tags at the top level make nothing", "</x>a</y>", R"("a")"},
      {"the input ending inside a tag stores an empty key", "<a b=x", R"(a{""="" b=x}[])"},
  });
}

// CR LF counts as one line end and a lone CR as another, and both become a line feed. So a, CR,
// CR, LF, b, CR gives "a\n\nb\n": the first CR stands alone and the second pairs with the LF. In a
// quoted value the line end is a blank like others, so x, CR, LF, y shrinks to "x y".
TEST(PageParse, LineEnds) {
  expectTrees({
      {"CR LF and a lone CR in text", "<p>\r\na\rb</p>", R"(p["\n","a\nb"])"},
      {"CR CR LF", "<p>a\r\r\nb\r</p>", R"(p["a\n\nb\n"])"},
      {"line ends in whitespace", "<p> \r\n\r\t</p>", R"(p[" \n\n\t"])"},
      {"line ends in a comment and CDATA", "<p><!--a\r\nb\rc--><![CDATA[\r\nd\r]]></p>",
       R"(p[comment"a\nb\nc",cdata"\nd\n"])"},
      {"an unquoted value ends at CR", "<a b=x\r\nc=y>", "a{b=x c=y}[]"},
      {"line ends in a quoted value are blanks", "<a b=\"x\r\ny\r\">", "a{b=\"x y\"}[]"},
      {"form feed is not blank", "<p> \fx</p>", R"(p[" ","\x0Cx"])"},
  });
}

// Lower-casing touches ASCII letters alone: the tag bytes C3 89 stay as they are, where the small
// letter would be C3 A9. What follows a broken end of a tag is read as text: in <br/ > the slash
// already closes the element, which leaves " " and ">" as two text nodes.
TEST(PageParse, TagsAndEndTags) {
  expectTrees({
      {"tags are lower-cased, keys keep their case", "<DIV CLASS=a Class=b CLASS=c>t</div>",
       R"(div{Class=b CLASS=c}["t"])"},
      {"blanks before > of an end tag", "<P>a</p >b", R"(document[p["a"],"b"])"},
      {"/> closes every element", "<div/>x", R"(document[div[],"x"])"},
      {"a void element takes its own end tag", "<br></br>", "br[]"},
      {"a void element leaves another end tag", "<div><br></div>", "div[br[]]"},
      {"a void end tag after whitespace is a mismatch", "<div><br> </br>x</div>y",
       R"(document[div[br[]," "],"y"])"},
      {"names with digits, hyphens, colons and high bytes", "<h1><my-el><svg:rect/></my-el></h1>",
       "h1[my-el[svg:rect[]]]"},
      {"high bytes are not lower-cased", "<\xC3\x89>x</\xC3\x89>", R"(É["x"])"},
      {"an end tag with more after its name", "<div>a</div foo>b", R"(document[div["a"],"foo>b"])"},
      {"an end tag without a name", "<p>a</>b</p>", R"(document[p["a"],"b"])"},
      {"a stray slash in a start tag", "<br/ >", R"(document[br[]," ",">"])"},
      {"a start tag ending in a form feed", "<a\f>", R"(a["\x0C>"])"},
      {"< before a digit", "<1>", R"(document["<","1>"])"},
      {"< at the end of the input", "a<", R"(document["a","<"])"},
  });
}

// A start tag looks at the innermost open element and may end it, then looks at the one that is
// innermost after that. In the second case the second tr ends the td and then the row, so two rows
// stand side by side. In the last case b is innermost and p does not end it, so the outer p stays
// open and the new one nests inside b.
TEST(PageParse, ImplicitClose) {
  expectTrees({
      {"no tbody is implied", "<table><tr><td>1</td></tr></table>", R"(table[tr[td["1"]]])"},
      {"cells and rows", "<tr><td>1<td>2<tr><td>3</table>",
       R"(document[tr[td["1"],td["2"]],tr[td["3"]]])"},
      {"definition lists", "<dl><dt>a<dd>b<dt>c</dl>", R"(dl[dt["a"],dd["b"],dt["c"]])"},
      {"a div does not end a p", "<div>a<p>b<div>c</div>d</p>e</div>",
       R"(div["a",p["b",div["c"],"d"],"e"])"},
      {"li ends p", "<p>a<li>b", R"(document[p["a"],li["b"]])"},
      {"p does not end li", "<li>a<p>b</li>", R"(li["a",p["b"]])"},
      {"input ends dd and p", "<dd>a<input>b<p>c", R"(document[dd["a"],input["b"],p["c"]])"},
      {"option ends optgroup, optgroup does not end option", "<optgroup><option>a<optgroup>b",
       R"(document[optgroup[],option["a",optgroup["b"]]])"},
      {"tfoot ends a cell", "<td>1<tfoot>2", R"(document[td["1"],tfoot["2"]])"},
      {"only the innermost element is consulted", "<p><b><p>x", R"(p[b[p["x"]]])"},
  });
}

// An end tag that does not match closes just the innermost element, and the piece of input after
// it is lost. In the script case <b opens an element, </script> does not match it and closes b,
// and the <p> start tag is dropped; "z" therefore lands in the script, which is still open.
TEST(PageParse, MismatchedEndTags) {
  expectTrees({
      {"the skip drops an inner element's text", "<li>a<ul><li>b</ul>c", R"(li["a",ul[li["b"]]])"},
      {"markup inside a script", "<script>if (a<b) x();</script><p>z</p>",
       R"(script["if (a",b[") x();"],"z"])"},
      {"the skip reaches the element's own end tag", "<div><span>a</b> </i> </span>c</div>",
       R"(div[span["a"],"c"])"},
      {"the skip drops a comment", "<div><span>a</b><!--x-->c</div>", R"(div[span["a"],"c"])"},
      {"a dropped self-closing tag still ends in an end tag",
       R"(<div><span>a</b><i x="1"/>c</div>)", R"(div[span["a"]])"},
  });
}

// When the attribute syntax breaks, the attributes read so far are kept and the rest of the tag
// becomes text, as in a["=x>"]. References in values follow other rules than in text: the five XML
// names and numbers are decoded, but &nbsp; leaves its bare name, so "a&nbsp;b" becomes anbspb,
// and a name without a semicolon stays as written. A repeated key overwrites the value in its
// first slot, hence class=c before id=b.
TEST(PageParse, Attributes) {
  expectTrees({
      {"attributes without values", "<a b c=d e>", R"(a{b="" c=d e=""}[])"},
      {"no blank needed between attributes", R"(<a b="x"c="y">)", "a{b=x c=y}[]"},
      {"an attribute cannot start with =", "<a =x>", R"(a["=x>"])"},
      {"= with an empty unquoted value", "<a b=>x</a>", R"(a{b=""}[">x"])"},
      {"a stray slash between attributes", R"(<a b="1" / c="2">x</a>)",
       R"(a{b=1}[" ","c=\"2\">x"])"},
      {"an attribute that starts with a quote has the empty key", R"(<a b="x" "c">t</a>)",
       R"(a{""="" b=x}["\"c\">t"])"},
      {"blank runs in quoted values", "<a b=\"  x \t\n y  \" c=''>", R"(a{b=" x y" c=""}[])"},
      {"the other quote is an ordinary byte", R"(<a b='say "hi"'>)", R"(a{b="say \"hi\""}[])"},
      {"a slash belongs to an unquoted value", "<img src=x/>", "img{src=x/}[]"},
      {"references in values skip the table", R"(<a title="a&nbsp;b" href="?a=1&amp;b=2">)",
       R"(a{href="?a=1&b=2" title=anbspb}[])"},
      {"a name without ; in a value", R"(<a href="?a=1&b=2">)", R"(a{href="?a=1&b=2"}[])"},
      {"references in unquoted values", "<a b=x&amp;y&#65;&lt;>", R"(a{b="x&yA<"}[])"},
      {"a blank before a reference in a value", R"(<a b="x  &amp; ">)", R"(a{b="x &"}[])"},
      {"a repeated key keeps its slot and takes the last value", R"(<div class=a id=b class=c>)",
       "div{class=c id=b}[]"},
  });
}

// Hex digits are shifted into 64 bits, so the leading 1 of the 17-digit value falls out and 0x41
// remains, which is A. Sixteen F digits read as -1, and a negative value within 32 bits gives an
// empty text node; that differs from an unknown name such as &foo;, which leaves no node. When no
// digit follows &#, the value is 0 and a NUL byte is written.
TEST(PageParse, References) {
  expectTrees({
      {"names not in the table make nothing; names are case-sensitive",
       "<p>&foo;&Copy;&copy;&AMP;&Amp;</p>", R"(p["\xC2\xA9","&"])"},
      {"&#; and a bare &", "<p>x&#;y&;z</p>", R"(p["x","\x00","y","&","z"])"},
      {"no semicolon", "<p>&copy &#65</p>", R"(p["&copy"," ","A"])"},
      {"the five XML references", "<p>&lt;&gt;&apos;&quot;&lt</p>", R"(p["<",">","'","\"","&lt"])"},
      {"capital X starts no hex reference", "&#X41;", R"(document["\x00","X41;"])"},
      {"hex bits above 64 are lost", "&#x10000000000000041;", R"("A")"},
      {"a hex value of -1 gives nothing", "&#xFFFFFFFFFFFFFFFF;", R"("")"},
      {"the lowest value in range gives nothing", "&#xFFFFFFFF80000000;", R"("")"},
      {"no sign is read", "&#-1;", R"(document["\x00","-1;"])"},
      {"only one ; is taken", "&#x41;;", R"(document["A",";"])"},
      {"digits of a name", "<p>&frac12;&there4;</p>", R"(p["\xC2\xBD","\xE2\x88\xB4"])"},
      {"a code point beyond the basic plane", "<p>&zopf;</p>", R"(p["\xF0\x9D\x95\xAB"])"},
  });
}

// The values stand on both sides of the points where the encoding grows by a byte: 0x7F and 0x80,
// 0x7FF and 0x800, and so on up to six bytes. For 0x80 the lead byte carries the bits 00010 and
// the next 000000, which gives C2 80. Surrogates and values above 0x10FFFF are encoded by the same
// scheme, so a strict UTF-8 decoder would reject some of these results.
TEST(PageParse, NumericReferencesInUtf8) {
  struct Value {
    const char* reference;
    std::string bytes;
  };
  const Value values[] = {
      {"&#x7F;", "\x7F"},
      {"&#x80;", "\xC2\x80"},
      {"&#x7FF;", "\xDF\xBF"},
      {"&#x800;", "\xE0\xA0\x80"},
      {"&#xD800;", "\xED\xA0\x80"},
      {"&#xFFFF;", "\xEF\xBF\xBF"},
      {"&#x10000;", "\xF0\x90\x80\x80"},
      {"&#x1FFFFF;", "\xF7\xBF\xBF\xBF"},
      {"&#x200000;", "\xF8\x88\x80\x80\x80"},
      {"&#x3FFFFFF;", "\xFB\xBF\xBF\xBF\xBF"},
      {"&#x4000000;", "\xFC\x84\x80\x80\x80\x80"},
      {"&#2147483647;", "\xFD\xBF\xBF\xBF\xBF\xBF"},
  };
  for (const Value& v : values) {
    const HtmlNode root = page::parseHtml(v.reference);
    ASSERT_EQ(root.kind(), NodeKind::Text) << v.reference;
    EXPECT_EQ(root.text(), v.bytes) << v.reference;
  }
}

// A reference can fail at two stages. A decimal number that does not fit a signed 64-bit integer
// is an OverflowDefect; one that fits but lies outside the signed 32-bit range is a RangeDefect
// that quotes the value. Hex input wraps instead of overflowing, so 0x8000000000000000 is reported
// as -9223372036854775808, and 0xFFFFFFFF7FFFFFFF as -2147483649, one below the lower bound.
TEST(PageParse, NumericReferenceFailures) {
  struct Failing {
    std::string input;
    report::Kind kind;
    std::string message;
  };
  const std::string range = "value out of range: ";
  const std::string bounds = " notin -2147483648 .. 2147483647";
  const Failing cases[] = {
      {"&#2147483648;", report::Kind::RangeDefect, range + "2147483648" + bounds},
      {"<p>&#x80000000;</p>", report::Kind::RangeDefect, range + "2147483648" + bounds},
      {"&#xFFFFFFFF7FFFFFFF;", report::Kind::RangeDefect, range + "-2147483649" + bounds},
      {"&#9223372036854775807;", report::Kind::RangeDefect, range + "9223372036854775807" + bounds},
      {"&#x8000000000000000;", report::Kind::RangeDefect, range + "-9223372036854775808" + bounds},
      {R"(<a b="&#x80000000;">)", report::Kind::RangeDefect, range + "2147483648" + bounds},
      {"&#9223372036854775808;", report::Kind::OverflowDefect, "over- or underflow"},
      {"<a b=&#99999999999999999999;>", report::Kind::OverflowDefect, "over- or underflow"},
  };
  for (const Failing& c : cases) {
    try {
      page::parseHtml(c.input);
      // Reached when the parse returns normally. It records the miss without leaving the loop, so
      // the remaining inputs are still tried.
      ADD_FAILURE() << c.input << ": no failure";
    } catch (const report::Failure& failure) {
      EXPECT_EQ(failure.kind, c.kind) << c.input;
      EXPECT_EQ(failure.message, c.message) << c.input;
    }
  }
}

TEST(PageParse, UnterminatedMarkup) {
  expectTrees({
      {"an instruction swallows the rest", "<p>a<?x", R"(p["a"])"},
      {"an instruction without a target", "<?\?>x", R"("x")"},
      {"an instruction ends at the first ?>", "<?x ? >?>y", R"("y")"},
      {"a comment holds the rest", "<p>a<!--rest\r\n", R"(p["a",comment"rest\n"])"},
      {"a CDATA section holds the rest", "<p>a<![CDATA[rest", R"(p["a",cdata"rest"])"},
      {"a declaration ends where it balances", "<p>a<!x <y> z>b</p>", R"(p["a","b"])"},
      {"an unterminated declaration", "<p>a<!x", R"(p["a"])"},
      {"an empty comment", "<!---->", R"(comment"")"},
      {"<!--> does not end at its >", "<!-->x-->", R"(comment">x")"},
      {"CDATA needs capitals", "<![cdata[x]]>y", R"("y")"},
  });
}

// Every construct cut off at every byte: each prefix sits in a buffer of
// exactly its size, so that a look-ahead past the end shows under the
// address sanitizer.
TEST(PageParse, EveryPrefixOfMarkupParses) {
  const std::string markup =
      "\xEF\xBB\xBF<!DOCTYPE html><?xml v?><html lang=de><!-- c\r\n --><![CDATA[x]]>"
      "<p class=\"a  b\" id='c' d e=f&amp;g h=&#x41; i=\"&#65;&lt;&nbsp; &;\">"
      "t&amp;u&#x42;&#67&copy;&foo;&;&apos</p><br/><a b=\"1\" / c><input disabled/>"
      "<td>1<tr></x></p > text\r more</ br><![CDATA[<!x<y>></html>";
  // Runs from the empty prefix up to and including the whole text, hence <= in the condition.
  for (std::size_t n = 0; n <= markup.size(); ++n) {
    // A fresh heap block for each length, with no terminator after the last byte; a prefix taken
    // from markup itself would have readable bytes behind it and hide a read past the end. For n =
    // 0 the array form still gives a pointer that is not null, so the copy of zero bytes is valid.
    std::unique_ptr<char[]> prefix(new char[n]);
    std::memcpy(prefix.get(), markup.data(), n);
    const HtmlNode root = page::parseHtml(std::string_view(prefix.get(), n));
    // The shape of the tree is not checked here, just that a node came back; the point is that the
    // parse ends without a failure or a stray read.
    EXPECT_TRUE(root) << n;
  }
}

TEST(PageParse, InnerTextOfParsedElements) {
  const HtmlNode list = page::parseHtml("<ul>\n  <li>bread &amp; butter</li>\n</ul>");
  // Child 0 is the whitespace node after <ul>, so the li is child 1. Its four text nodes joined
  // give back the sentence in one piece.
  EXPECT_EQ(scrap::innerText(list.child(1)), "bread & butter");
  const HtmlNode script = page::parseHtml(
      R"(<script type="application/json">{"a":"x<y","b":"&amp;&nbsp;"}</script>)");
  // The text x<y inside the JSON opened an element y, so the characters <y are missing from the
  // joined text although what followed them is kept.
  EXPECT_EQ(scrap::innerText(script), "{\"a\":\"x\",\"b\":\"&\xC2\xA0\"}");
}

// The tags are left open, so the end of the input closes them. Every div but the innermost has one
// child, so the walk counts one less than the limit.
TEST(PageParse, NestingAtTheLimitIsParsed) {
  std::string text;
  for (std::size_t i = 0; i < report::kNestingLimit; ++i) text += "<div>";
  HtmlNode node = page::parseHtml(text);
  std::size_t depth = 0;
  while (node.isElement() && node.len() == 1) {
    ++depth;
    // The child is held in a variable of its own before node is overwritten, so the assignment
    // does not read from inside the node it replaces.
    HtmlNode inner = node.child(0);
    node = std::move(inner);
  }
  EXPECT_EQ(node.len(), 0u);
  EXPECT_EQ(depth + 1, report::kNestingLimit);
}

// The stop ends the process with status 1 instead of throwing, so the parse runs in a child
// process and the test reads its exit code and streams.
TEST(PageParse, DeeperNestingEndsInTheNestingStop) {
  auto result = testing_support::runChild([] {
    std::string text;
    for (int i = 0; i < 1000000; ++i) text += "<div>";
    page::parseHtml(text);
  });
  EXPECT_TRUE(result.exited());
  EXPECT_EQ(result.exitCode(), 1);
  EXPECT_EQ(result.err, "nesting limit reached: the input is nested too deeply\n");
  EXPECT_EQ(result.out, "");
}

// How often a start tag <tag ...> stands in the text, counted apart from the
// parse.
std::size_t startTags(std::string_view text, std::string_view tag) {
  // Searching for "<p" also hits "<path" and "<pre", so a hit counts just when a blank, a slash or
  // > follows the name. A name cut off by the end of the text is not counted.
  const std::string open = "<" + std::string(tag);
  std::size_t count = 0;
  for (std::size_t at = text.find(open); at != std::string_view::npos;
       at = text.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    if (after < text.size() && std::strchr(" \t\n/>", text[after]) != nullptr) ++count;
  }
  return count;
}

// The bytes between the end of the start tag that begins with open and the
// next end tag close.
std::string_view rawContent(std::string_view text, std::string_view open, std::string_view close) {
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  // Looking for > from the start of the match lets the caller pass either a whole tag such as
  // <title> or the beginning of one whose remaining attributes do not matter.
  const std::size_t from = text.find('>', start) + 1;
  return text.substr(from, text.find(close, from) - from);
}

// The sample pages of the shared data folder beside the repository: the
// listings page at two sizes. Without them a run elsewhere skips; CI has them.
TEST(PageParse, LargePages) {
  for (const char* name : {"page-1mb.html", "page-8mb.html"}) {
    const std::string path = std::string(SAMPLE_PAGES_DIR) + "/" + name;
    // Binary mode keeps the bytes as stored, since the contents are compared byte for byte further
    // down.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      // On CI a missing page is an error, so the test cannot drop out there unnoticed. Elsewhere
      // the skip leaves the whole test, so if the first page is missing the second is not tried.
      if (std::getenv("CI") != nullptr) FAIL() << "the sample page is missing: " << path;
      GTEST_SKIP() << "no sample page at " << path;
    }
    // The extra parentheses around the first iterator make this a variable; without them the line
    // would declare a function.
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const HtmlNode root = page::parseHtml(text);
    ASSERT_TRUE(root.isElement()) << name;

    // Every element of these kinds in the text is in the tree, once.
    for (const char* tag : {"html", "head", "body", "title", "meta", "div", "span", "p", "a", "li",
                            "ul", "img", "svg", "path", "button", "option"}) {
      // The count on the right looks at raw bytes, so a tag written inside a comment would be
      // counted there but not be found in the tree. A new sample page has to be free of such
      // comments for these tags.
      EXPECT_EQ(scrap::findAll(root, tag).size(), startTags(text, tag)) << name << ": " << tag;
    }

    // The title and the embedded JSON text come out byte for byte.
    const std::vector<HtmlNode> titles = scrap::findAll(root, "title");
    ASSERT_EQ(titles.size(), 1u) << name;
    EXPECT_EQ(scrap::innerText(titles[0]), rawContent(text, "<title>", "</title>")) << name;
    std::vector<HtmlNode> json;
    for (const HtmlNode& script : scrap::findAll(root, "script"))
      if (script.attrs() && script.attrs()->hasKey("type") &&
          script.attrs()->value("type") == "application/json")
        json.push_back(script);
    ASSERT_EQ(json.size(), 1u) << name;
    const std::string_view jsonText = rawContent(
        text, "<script id=\"__DATA__\" type=\"application/json\"", "</script>");
    // Guards the next check, which would also hold if both texts were empty.
    EXPECT_GT(jsonText.size(), 100000u) << name;
    // Compared inside EXPECT_TRUE, so a mismatch prints the page name and not two texts of over
    // 100000 bytes.
    EXPECT_TRUE(scrap::innerText(json[0]) == jsonText) << name;
  }
}

// Checks the table as a whole and then single entries whose values are easy to confuse. Code point
// 0 is what the lookup returns for an unknown name, so no entry may carry it.
TEST(NamedReferences, Table) {
  EXPECT_EQ(page::kNamedReferenceCount, 2031u);
  for (std::size_t i = 0; i < page::kNamedReferenceCount; ++i) {
    const page::NamedReference& entry = page::kNamedReferences[i];
    const std::string_view name(entry.name, entry.length);
    EXPECT_GT(entry.codePoint, 0u) << name;
    EXPECT_LE(entry.codePoint, 0x1D56Bu) << name;
    if (i > 0) {
      const page::NamedReference& before = page::kNamedReferences[i - 1];
      // Strictly less rules out duplicates as well as disorder. The order is by byte value, so
      // capitals come before small letters and AMP stands ahead of amp. A new entry has to go into
      // its sorted place.
      EXPECT_LT(std::string_view(before.name, before.length), name);
    }
    EXPECT_EQ(page::lookupNamedReference(name), entry.codePoint) << name;
  }
  struct Value {
    const char* name;
    std::uint32_t codePoint;
  };
  // Names that look alike may differ in value, such as epsi and epsiv, and others share one, such
  // as epsiv and varepsilon. "amp;" is unknown to the lookup, so a caller must pass the name
  // without its semicolon.
  const Value values[] = {
      {"amp", 0x26},
      {"AMP", 0x26},
      {"nbsp", 0xA0},
      {"copy", 0xA9},
      {"zopf", 0x1D56B},
      {"OverBar", 0xAF},
      {"UnderBar", 0x332},
      {"angst", 0x212B},
      {"epsi", 0x3F5},
      {"epsiv", 0x3B5},
      {"varepsilon", 0x3B5},
      {"ohm", 0x2126},
      {"phiv", 0x3C6},
      {"varphi", 0x3C6},
      {"race", 0x29DA},
      // Not in the table: a wrong case, left-out names, two code points,
      // the final ';', and no name at all.
      {"Amp", 0},
      {"bsolhsub", 0},
      {"suphsol", 0},
      {"NotNestedGreaterGreater", 0},
      {"amp;", 0},
      {"", 0},
  };
  for (const Value& v : values)
    EXPECT_EQ(page::lookupNamedReference(v.name), v.codePoint) << v.name;
}

}  // namespace
