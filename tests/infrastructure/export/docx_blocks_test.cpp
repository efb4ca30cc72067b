/*
 * Checks how Markdown text is turned into the list of paragraph and table blocks used for a DOCX
 * document. Most cases pass a string to collect_docx_blocks and compare the result with blocks put
 * together by the small builders below, run by run. The last test instead feeds events and text to
 * a DocxRenderState by hand and then takes the blocks with finish. The PrintTo overloads make
 * GoogleTest show differing blocks in readable form.
 */
#include "infrastructure/export/docx_blocks.h"

#include <gtest/gtest.h>

namespace quendrel {

// Readable failures: each run as its text and the counters that are set.
void PrintTo(const TextRun& r, std::ostream* os) {
  *os << '"' << r.text << '"';
  // An optional: a link that is set but empty is still printed, unlike one that is missing.
  if (r.link) *os << " link=" << *r.link;
  if (r.strong) *os << " strong=" << r.strong;
  if (r.emphasis) *os << " em=" << r.emphasis;
  if (r.strikethrough) *os << " strike=" << r.strikethrough;
  if (r.code) *os << " code";
}
// Stays outside the unnamed namespace because GoogleTest finds PrintTo by argument-dependent
// lookup, which does not look in there.
void PrintTo(const ParagraphBlock& p, std::ostream* os) {
  *os << "{kind " << static_cast<int>(p.style.kind) << " depth " << p.style.depth << " level "
      << p.style.heading_level << ":";
  for (const auto& r : p.runs) {
    *os << ' ';
    PrintTo(r, os);
  }
  *os << '}';
}
// Prints no cells, so a difference inside a table has to be found by comparing cells, as the table
// test does.
void PrintTo(const TableBlock& t, std::ostream* os) {
  *os << "{table of " << t.rows.size() << " rows}";
}

namespace {

// Plain text: the link and all counters keep their defaults.
TextRun run(std::string text) {
  TextRun r;
  r.text = std::move(text);
  return r;
}
// The numbers are nesting counters, not flags. styled("c", 0, 0, 0, 1) is inline code, styled("b",
// 1, 1) is strong and emphasis together.
TextRun styled(std::string text, std::uint16_t strong, std::uint16_t emphasis, std::uint16_t strike = 0,
               std::uint16_t code = 0) {
  TextRun r = run(std::move(text));
  r.strong = strong;
  r.emphasis = emphasis;
  r.strikethrough = strike;
  r.code = code;
  return r;
}
TextRun linked(std::string text, std::string url) {
  TextRun r = run(std::move(text));
  r.link = std::move(url);
  return r;
}

// Depth counts nesting from 0, so an item of a list within a list has depth 1. The level matters
// for headings; other kinds leave it at 1.
BlockStyle style(BlockKind kind, std::uint64_t depth = 0, int level = 1) {
  BlockStyle s;
  s.kind = kind;
  s.depth = depth;
  s.heading_level = level;
  return s;
}

// Without a style the block is an ordinary paragraph, which is also what a thematic break is
// expected to become.
DocxBlock paragraph(std::vector<TextRun> runs, BlockStyle s = {}) {
  return ParagraphBlock{std::move(runs), s};
}

// Appended as a string because U+2500 takes three bytes in UTF-8, so the string constructor that
// repeats one char cannot build it.
const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 32; ++i) r += "\u2500";
  return r;
}();

TEST(DocxBlocks, CollectedAsTheWalkRulesSay) {
  using K = BlockKind;
  struct Case {
    const char* name;
    std::string markdown;
    std::vector<DocxBlock> blocks;
  };
  // Runs are compared without merging: a list marker, a task box and each piece of an image label
  // are separate runs. An ordered list takes its start from the first item and counts on, so "3.
  // a" and "3. b" give 3 and 4, and the list after the break starts again at 1. A soft break
  // becomes a space, a hard break a newline. Of an escape sequence only the control character
  // goes, which leaves "[31m" in the text.
  const Case cases[] = {
      {"empty text", "", {}},
      {"blocks without runs are dropped; an item keeps its marker",
       "```\n```\n\n#\n\n- \n",
       {paragraph({run("\u2022 ")}, style(K::ListItem))}},
      {"only the first number counts",
       "3. a\n3. b\n\n---\n\n1. x\n1. y\n1. z\n",
       {paragraph({run("3. "), run("a")}, style(K::ListItem)),
        paragraph({run("4. "), run("b")}, style(K::ListItem)), paragraph({run(kRule)}),
        paragraph({run("1. "), run("x")}, style(K::ListItem)),
        paragraph({run("2. "), run("y")}, style(K::ListItem)),
        paragraph({run("3. "), run("z")}, style(K::ListItem))}},
      {"numbering from 0",
       "0. a\n1. b\n",
       {paragraph({run("0. "), run("a")}, style(K::ListItem)),
        paragraph({run("1. "), run("b")}, style(K::ListItem))}},
      {"a nested bullet list inside an ordered one; the outer numbering goes on",
       "1. a\n   - b\n2. c\n",
       {paragraph({run("1. "), run("a")}, style(K::ListItem)),
        paragraph({run("\u2022 "), run("b")}, style(K::ListItem, 1)),
        paragraph({run("2. "), run("c")}, style(K::ListItem))}},
      {"task boxes between the marker and the text",
       "- [x] done\n- [ ] open\n",
       {paragraph({run("\u2022 "), run("\u2612 "), run("done")}, style(K::ListItem)),
        paragraph({run("\u2022 "), run("\u2610 "), run("open")}, style(K::ListItem))}},
      {"loose item: later paragraphs lose the marker",
       "- a\n\n  more\n\n- b\n",
       {paragraph({run("\u2022 "), run("a")}, style(K::ListItem)), paragraph({run("more")}),
        paragraph({run("\u2022 "), run("b")}, style(K::ListItem))}},
      {"images with and without a description",
       "![cat](c.png) ![](d.png)\n",
       {paragraph({run("[Image: "), run("cat"), run("]"), run(" (c.png)"), run(" "), run("[Image: "),
                   run("]"), run(" (d.png)")})}},
      {"a link adds no text and keeps its destination as written",
       "[see](../rel/x)\n",
       {paragraph({linked("see", "../rel/x")})}},
      {"strong ending in emphasis, counters back to zero",
       "**a *b*** c\n",
       {paragraph({styled("a ", 1, 0), styled("b", 1, 1), run(" c")})}},
      {"strikethrough and inline code",
       "~~s~~ `c`\n",
       {paragraph({styled("s", 0, 0, 1), run(" "), styled("c", 0, 0, 0, 1)})}},
      {"inline code in a heading",
       "## a `b`\n",
       {paragraph({run("a "), styled("b", 0, 0, 0, 1)}, style(K::Heading, 0, 2))}},
      {"hard and soft breaks",
       "a  \nb\nc\n",
       {paragraph({run("a"), run("\n"), run("b"), run(" "), run("c")})}},
      {"code block runs carry the code counter",
       "```\nx\n```\n",
       {paragraph({styled("x\n", 0, 0, 0, 1)}, style(K::CodeBlock))}},
      {"thematic break", "a\n\n***\n", {paragraph({run("a")}), paragraph({run(kRule)})}},
      {"quotes by depth",
       "> a\n>\n> > b\n",
       {paragraph({run("a")}, style(K::Quote)), paragraph({run("b")}, style(K::Quote, 1))}},
      {"a list item inside a quote keeps its own kind",
       "> - a\n",
       {paragraph({run("\u2022 "), run("a")}, style(K::ListItem))}},
      {"footnote reference and definition",
       "t[^1]\n\n[^1]: note\n",
       {paragraph({run("t"), run("[^1]")}), paragraph({run("[^1] "), run("note")})}},
      {"an HTML block runs into the next paragraph",
       "<div>\n\ntext\n",
       {paragraph({run("<div>\n"), run("text")})}},
      {"inline math stays literal", "$a+b$\n", {paragraph({run("$a+b$")})}},
      {"control characters are left out of the text", "a\x1b[31mb\x07\n", {paragraph({run("a[31mb")})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_docx_blocks(c.markdown), c.blocks);
  }
}

// The header is row 0 and the line of dashes is no row, so four lines of Markdown give three rows.
// The blank header cell stays as an empty cell and keeps "h" in the second column.
TEST(DocxBlocks, TablesKeepEveryRowAndEmptyCells) {
  const auto blocks = collect_docx_blocks("| | h |\n|---|---|\n| 1 | 2 |\n| *3* | 4 |\n");
  // Must hold before blocks[0] is read; std::get then throws if that block is not a table.
  ASSERT_EQ(blocks.size(), 1U);
  const auto& table = std::get<TableBlock>(blocks[0]);
  ASSERT_EQ(table.rows.size(), 3U);
  EXPECT_TRUE(table.rows[0][0].empty());
  EXPECT_EQ(table.rows[0][1], (TableCell{run("h")}));
  EXPECT_EQ(table.rows[2][0], (TableCell{styled("3", 0, 1)}));
  for (const auto& row : table.rows) EXPECT_EQ(row.size(), 2U);
}

// The counters are 16 bits wide and must stop at both ends. If they wrapped, 70000 opens would
// leave 70000 - 65536 = 4464 instead of 65535, and closing 70001 times from 65535 would end at
// 61070 instead of 0.
TEST(DocxBlocks, SpanCountersSaturate) {
  DocxRenderState state;
  MarkdownEvent open;
  open.type = MarkdownEventType::Start;
  open.tag = MarkdownTag::Strong;
  for (int i = 0; i < 70000; ++i) state.handle(open);
  state.push_text_run("deep", false);
  // Copies the opening event so that the tag stays Strong; only the type changes.
  MarkdownEvent close = open;
  close.type = MarkdownEventType::End;
  for (int i = 0; i < 70001; ++i) state.handle(close);
  state.push_text_run("flat", false);
  // finish is called on an rvalue, so state is not used again. No paragraph events were sent, and
  // both texts are expected in one block.
  const auto blocks = std::move(state).finish();
  ASSERT_EQ(blocks.size(), 1U);
  const auto& runs = std::get<ParagraphBlock>(blocks[0]).runs;
  EXPECT_EQ(runs[0].strong, 65535);
  EXPECT_EQ(runs[1].strong, 0);
}

}  // namespace
}  // namespace quendrel
