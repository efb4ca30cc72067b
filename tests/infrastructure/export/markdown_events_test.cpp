#include "infrastructure/export/markdown_events.h"

#include <gtest/gtest.h>

#include <string>

namespace quendrel {
namespace {

std::string tag_name(MarkdownTag tag) {
  switch (tag) {
    case MarkdownTag::Paragraph:
      return "p";
    case MarkdownTag::Heading:
      return "h";
    case MarkdownTag::BlockQuote:
      return "quote";
    case MarkdownTag::CodeBlock:
      return "code";
    case MarkdownTag::HtmlBlock:
      return "html";
    case MarkdownTag::List:
      return "list";
    case MarkdownTag::Item:
      return "item";
    case MarkdownTag::FootnoteDefinition:
      return "fn";
    case MarkdownTag::Table:
      return "table";
    case MarkdownTag::TableHead:
      return "thead";
    case MarkdownTag::TableRow:
      return "tr";
    case MarkdownTag::TableCell:
      return "td";
    case MarkdownTag::Emphasis:
      return "em";
    case MarkdownTag::Strong:
      return "strong";
    case MarkdownTag::Strikethrough:
      return "del";
    case MarkdownTag::Link:
      return "link";
    case MarkdownTag::Image:
      return "img";
  }
  return "?";
}

// Each event written as one word: <tag attrs> </tag> t(text) c(code)
// h(html) ref(label) soft hard rule [x] [ ].
MarkdownEventSink describing(std::string& out) {
  return [&out](const MarkdownEvent& e) {
    if (!out.empty()) out += ' ';
    switch (e.type) {
      case MarkdownEventType::Start:
        out += '<' + tag_name(e.tag);
        if (e.tag == MarkdownTag::Heading) out += std::to_string(e.heading_level);
        if (e.list_start) out += ' ' + std::to_string(*e.list_start);
        if (!e.text.empty()) out += ' ' + std::string(e.text);
        out += '>';
        break;
      case MarkdownEventType::End:
        out += "</" + tag_name(e.tag) + '>';
        break;
      case MarkdownEventType::Text:
        out += "t(" + std::string(e.text) + ')';
        break;
      case MarkdownEventType::Code:
        out += "c(" + std::string(e.text) + ')';
        break;
      case MarkdownEventType::Html:
        out += "h(" + std::string(e.text) + ')';
        break;
      case MarkdownEventType::FootnoteReference:
        out += "ref(" + std::string(e.text) + ')';
        break;
      case MarkdownEventType::SoftBreak:
        out += "soft";
        break;
      case MarkdownEventType::HardBreak:
        out += "hard";
        break;
      case MarkdownEventType::Rule:
        out += "rule";
        break;
      case MarkdownEventType::TaskListMarker:
        out += e.checked ? "[x]" : "[ ]";
        break;
    }
  };
}

std::string describe(std::string_view markdown) {
  std::string out;
  parse_markdown_events(markdown, describing(out));
  return out;
}

// The events of the text read in the smallest pieces it allows, or
// "read whole" when it must be read at once.
std::string describe_in_pieces(std::string_view markdown) {
  std::string out;
  if (!parse_markdown_events_in_pieces(markdown, describing(out), 1)) return "read whole";
  return out;
}

struct Case {
  const char* markdown;
  const char* events;
};

void check(const Case& c) {
  SCOPED_TRACE(c.markdown);
  EXPECT_EQ(describe(c.markdown), c.events);
}

TEST(MarkdownEvents, ListsAndTaskItems) {
  const Case cases[] = {
      // Tight items carry their text without paragraph events; loose ones do not.
      {"- a\n- b\n", "<list> <item> t(a) </item> <item> t(b) </item> </list>"},
      {"- a\n\n- b\n", "<list> <item> <p> t(a) </p> </item> <item> <p> t(b) </p> </item> </list>"},
      {"3. a\n4. b\n", "<list 3> <item> t(a) </item> <item> t(b) </item> </list>"},
      {"0. a\n", "<list 0> <item> t(a) </item> </list>"},
      // The box becomes a marker event; its text is gone from the item.
      {"- [x] done\n- [ ] todo\n", "<list> <item> [x] t(done) </item> <item> [ ] t(todo) </item> </list>"},
      {"- [X] a\n\n- [ ] b\n",
       "<list> <item> <p> [x] t(a) </p> </item> <item> <p> [ ] t(b) </p> </item> </list>"},
      {"1. x\n   - y\n2. z\n",
       "<list 1> <item> t(x) <list> <item> t(y) </item> </list> </item> <item> t(z) </item> </list>"},
  };
  for (const auto& c : cases) check(c);
}

TEST(MarkdownEvents, BlocksCarryTheirTextAsOneLeaf) {
  const Case cases[] = {
      {"```rust\nx\ny\n```\n", "<code> t(x\ny\n) </code>"},
      {"```\n```\n", "<code> </code>"},
      {"    indented\n", "<code> t(indented\n) </code>"},
      {"<div>\n\ntext\n", "<html> h(<div>\n) </html> <p> t(text) </p>"},
      {"## h `c`\n", "<h2> t(h ) c(c) </h>"},
      {"> a\n>> b\n", "<quote> <p> t(a) </p> <quote> <p> t(b) </p> </quote> </quote>"},
      {"a\n\n---\n", "<p> t(a) </p> rule"},
      {"|a|b|\n|-|-|\n|1|~~x~~|\n",
       "<table> <thead> <td> t(a) </td> <td> t(b) </td> </thead> "
       "<tr> <td> t(1) </td> <td> <del> t(x) </del> </td> </tr> </table>"},
  };
  for (const auto& c : cases) check(c);
}

TEST(MarkdownEvents, InlinesAndWhatStaysLiteral) {
  const Case cases[] = {
      {"**s *e***\n", "<p> <strong> t(s ) <em> t(e) </em> </strong> </p>"},
      {"~one~ ~~two~~\n", "<p> <del> t(one) </del> t( ) <del> t(two) </del> </p>"},
      {"[t](rel/x \"title\")\n", "<p> <link rel/x> t(t) </link> </p>"},
      {"![d](i.png) ![](e.png)\n", "<p> <img i.png> t(d) </img> t( ) <img e.png> </img> </p>"},
      {"a  \nb\nc\n", "<p> t(a) hard t(b) soft t(c) </p>"},
      {"a <b>c</b>\n", "<p> t(a ) h(<b>) t(c) h(</b>) </p>"},
      {"<script>x</script>\n", "<html> h(<script>x</script>\n) </html>"},
      {"<http://x.y>\n", "<p> <link http://x.y> t(http://x.y) </link> </p>"},
      // No autolinks, smart punctuation, math or heading attributes.
      {"www.example.com \"q\" -- $x$\n", "<p> t(www.example.com \"q\" -- $x$) </p>"},
      {"# T {#id}\n", "<h1> t(T {#id}) </h>"},
  };
  for (const auto& c : cases) check(c);
  EXPECT_EQ(describe(std::string_view("a\0b\xFF", 4)), "<p> t(a\uFFFDb\uFFFD) </p>");
}

TEST(MarkdownEvents, FootnotesStandWhereWrittenWithTheirLabels) {
  const Case cases[] = {
      {"a[^n]\n\n[^n]: def\n\nafter\n",
       "<p> t(a) ref(n) </p> <fn n> <p> t(def) </p> </fn> <p> t(after) </p>"},
      // Numbered by first reference, still labelled and placed as written.
      {"x[^b] y[^a]\n\n[^a]: A\n\n[^b]: B\n",
       "<p> t(x) ref(b) t( y) ref(a) </p> <fn a> <p> t(A) </p> </fn> <fn b> <p> t(B) </p> </fn>"},
      {"x[^Note]\n\n[^note]: d\n", "<p> t(x) ref(Note) </p> <fn note> <p> t(d) </p> </fn>"},
      // A definition nothing refers to is kept.
      {"[^u]: lone\n\ntext\n", "<fn u> <p> t(lone) </p> </fn> <p> t(text) </p>"},
      {"> [^q]: in quote\n\nref[^q]\n",
       "<quote> <fn q> <p> t(in quote) </p> </fn> </quote> <p> t(ref) ref(q) </p>"},
      {"- a\n\n  [^i]: in item\n\n  b[^i]\n",
       "<list> <item> <p> t(a) </p> <fn i> <p> t(in item) </p> </fn> <p> t(b) ref(i) </p> </item> </list>"},
      // A reference the parser places in the wrong columns keeps its label.
      {"a\n\tb[^y]\n\n[^y]: Y\n", "<p> t(a) soft t(b) ref(y) </p> <fn y> <p> t(Y) </p> </fn>"},
      {"no [^missing] here\n", "<p> t(no [^missing] here) </p>"},
      // Line ends of every kind count alike.
      {"[^u]: lone\r\n\r\na[^n]\r\n\r\n[^n]: d\r\n",
       "<fn u> <p> t(lone) </p> </fn> <p> t(a) ref(n) </p> <fn n> <p> t(d) </p> </fn>"},
      {"[^u]: lone\r\ra[^n]\r\r[^n]: d",
       "<fn u> <p> t(lone) </p> </fn> <p> t(a) ref(n) </p> <fn n> <p> t(d) </p> </fn>"},
      // Text after an unclosed fence that only looks like a definition.
      {"```\n[^x]: y\n", "<code> t([^x]: y\n) </code>"},
      {"[^a]: [^b]: nested\n\nr[^a]\n", "<fn a> <fn b> <p> t(nested) </p> </fn> </fn> <p> t(r) ref(a) </p>"},
  };
  for (const auto& c : cases) check(c);
}

TEST(MarkdownEvents, EmptyTextGivesNoEvents) {
  EXPECT_EQ(describe(""), "");
  EXPECT_EQ(describe_in_pieces(""), "");
}

TEST(MarkdownEvents, PiecesReadAsTheWholeText) {
  // Each text has headings after empty lines where a piece may end; read in
  // pieces it gives the events of the whole, heading lines included.
  const char* texts[] = {
      "# T\n\n## a\n\ntext\n\n## b\n\nmore *x*\n",
      "## a\n\n- x\n- y\n\n## b\n\n1. z\n\n   w\n\n## c\n",
      "> q\n>\n> more\n\n## h\n\n> > deep\n\n###### six\n\n####### seven\n",
      "|a|b|\n|-|-|\n|1|2|\n\n## after table\n\n|c|\n|-|\n|3|\n",
      // A heading that an open block runs over stays inside it.
      "text\n\n```\nunclosed\n\n## inside the fence\n\n## still\n",
      "a\n\n<!-- open\n\n## in the comment\n\n-->\n\n## out\n\nb\n",
      "<pre>\n\n## in pre\n</pre>\n\n## after\n",
      "- item\n\n  ## in the item\n\n## out of it\n",
      "    indented\n\n    ## code\n\n## heading\n",
      // Only real headings end a piece.
      "#tag\n\n#\n\n##\tx\n\n## \n\nlast\n",
      "a\r\n\r\n## crlf\r\n\r\nb\r\n\n## lf\n",
      "no line end at all\n\n## end",
      // "]:" inside code and HTML blocks defines nothing.
      "## a\n\n```\nx[0]: 1\n```\n\n## b\n\n    y[1]: 2\n\n## c\n\n<!-- [r]: /u -->\n",
      // Nor where no paragraph can begin with a definition.
      "## a\n\nx[0]: `y[1]: z`\n\n## b\n\ntext\n[r]: /u\n\n## c\n\n| [r]: /u |\n|-|\n\n## d\n\n\\[r]: /u\n\n## e\n",
      // Footnotes are read over the whole text.
      "## a\n\nx[^n]\n\n## b\n\n[^n]: note\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(describe_in_pieces(text), describe(text));
  }
  // A link reference definition serves the whole text.
  const Case whole[] = {
      {"## a\n\nsee [r]\n\n## b\n\n[r]: /u\n", "read whole"},
      {"## a\n\n[r]: /u\n\n## b\n\nsee [r]\n", "read whole"},
      {"## a\n\n> [r]: /u\n\n## b\n\nsee [r]\n", "read whole"},
      {"## a\n\n- [r]: /u\n\n## b\n\nsee [r]\n", "read whole"},
      {"## a\n\n   [r]: /u\n\n## b\n\nsee [r]\n", "read whole"},
      {"## a\n\n[r]: /u\nHead\n===\n\n## b\n\nsee [r]\n", "read whole"},
      {"## a\n\n[r]: /u\n| h |\n|---|\n\n## b\n\nsee [r]\n", "read whole"},
      // Read from its start, one piece is the whole text.
      {"[r]: /u\n\nsee [r]\n", "<p> t(see ) <link /u> t(r) </link> </p>"},
  };
  for (const auto& c : whole) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(describe_in_pieces(c.markdown), c.events);
  }
}

}  // namespace
}  // namespace quendrel
