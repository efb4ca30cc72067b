/*
 * Renders Markdown to .docx packages and checks the XML inside them with XPath. Rendered covers
 * the usual path: it renders, unzips and parses the document and relationships parts, and the
 * tests then query those parts for element names, attributes and link targets. The line break
 * rules are tested one level lower, by filling a ParagraphBlock by hand and passing it to
 * build_docx_paragraph. One test instead hashes the packages of two generated long sessions, so a
 * change of a single byte shows. Node pointers taken from a parsed part stay valid only while its
 * XmlDocument lives.
 */
#include "infrastructure/export/docx_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "domain/identifiers.h"
#include "infrastructure/export/docx_reader.h"

namespace quendrel {
namespace {

using test::child_names;
using test::XmlDocument;

// Looks an attribute up by its name as written in the part, prefix included, such as "w:val". The
// two marker strings keep a missing node, a missing attribute and an attribute with an empty value
// apart, so a failed comparison tells which one it met.
std::string attr(xmlNodePtr node, const char* name) {
  if (!node) return "<no node>";
  for (xmlAttrPtr a = node->properties; a; a = a->next) {
    std::string qualified =
        a->ns && a->ns->prefix ? std::string(reinterpret_cast<const char*>(a->ns->prefix)) + ":" : "";
    qualified += reinterpret_cast<const char*>(a->name);
    if (qualified == name) {
      // libxml2 hands back an allocated copy that the caller must release with xmlFree. It is null
      // for an attribute with no content, which becomes an empty string here.
      std::unique_ptr<xmlChar, decltype(xmlFree)> v(xmlNodeListGetString(node->doc, a->children, 1), xmlFree);
      return v ? reinterpret_cast<const char*>(v.get()) : "";
    }
  }
  return "<absent>";
}

// Gives null when nothing matches. attr() and child_names() both accept null, so calls can be
// nested without a check, and a missing node ends in a failed comparison instead of a crash.
xmlNodePtr first(const XmlDocument& doc, const std::string& xpath, xmlNodePtr at = nullptr) {
  const auto found = doc.nodes(xpath, at);
  return found.empty() ? nullptr : found.front();
}

// The rendered package of a Markdown text, with its document and relationships parsed.
struct Rendered {
  // The checks here are EXPECT, because the ASSERT macros return from the function and cannot be
  // used in a constructor. A failed render therefore goes on with empty bytes, no parts and two
  // documents that are not ok, and their queries give empty results.
  explicit Rendered(const std::string& markdown) {
    auto result = render_markdown_to_docx(markdown);
    EXPECT_TRUE(result.has_value());
    bytes = result.value_or(std::string());
    parts = test::zip_parts(bytes);
    // The index operator adds an empty text for a part that is missing. Parsing that text fails,
    // so a missing part is reported by the ok() checks below.
    document = std::make_unique<XmlDocument>(parts["word/document.xml"]);
    relationships = std::make_unique<XmlDocument>(parts["word/_rels/document.xml.rels"]);
    EXPECT_TRUE(document->ok());
    EXPECT_TRUE(relationships->ok());
  }
  // Takes the direct children of the body, so paragraphs inside table cells are not counted in the
  // index.
  std::vector<xmlNodePtr> paragraphs() const { return document->nodes("/w:document/w:body/w:p"); }
  // Follows the r:id of a hyperlink element to its entry in the relationships part. A hyperlink
  // without an id, or with one that has no entry, gives an empty string.
  std::string target_of(xmlNodePtr hyperlink) const {
    return relationships->value("string(/rel:Relationships/rel:Relationship[@Id='" + attr(hyperlink, "r:id") +
                                "']/@Target)");
  }

  std::string bytes;
  std::map<std::string, std::string> parts;
  std::unique_ptr<XmlDocument> document;
  std::unique_ptr<XmlDocument> relationships;
};

// The link in the text makes the renderer write an address with an ampersand, so the parse of each
// part also covers escaping in the relationships.
TEST(DocxPackage, HoldsTheFivePartsDeflatedAndWellFormed) {
  const Rendered doc("# Title\n\nText with a [link](https://example.com/?a=1&b=2).\n");
  const auto entries = test::read_zip(doc.bytes);
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries) {
    names.push_back(name);
    EXPECT_EQ(entry.compression, ZIP_CM_DEFLATE) << name;
    EXPECT_TRUE(XmlDocument(entry.data).ok()) << name;
  }
  // read_zip keeps archive order, so this comparison fixes the order of the entries as well as
  // their names, and an additional part would fail it.
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/document.xml",
                                             "word/_rels/document.xml.rels", "word/styles.xml"}));
  // Parts read back whole (their checksums hold) and unchanged.
  EXPECT_EQ(doc.parts.at("[Content_Types].xml"), docx_content_types_xml());
  EXPECT_EQ(doc.parts.at("word/styles.xml"), docx_styles_xml());

  const XmlDocument types(doc.parts.at("[Content_Types].xml"));
  EXPECT_EQ(types.value("string(/ct:Types/ct:Override[@PartName='/word/document.xml']/@ContentType)"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml");
  EXPECT_EQ(types.value("string(/ct:Types/ct:Override[@PartName='/word/styles.xml']/@ContentType)"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml");
  EXPECT_EQ(types.value("string(/ct:Types/ct:Default[@Extension='rels']/@ContentType)"),
            "application/vnd.openxmlformats-package.relationships+xml");

  const XmlDocument package(doc.parts.at("_rels/.rels"));
  // string() of several nodes takes the first in document order, so these two lines look at the
  // first package relationship.
  EXPECT_EQ(package.value("string(/rel:Relationships/rel:Relationship/@Target)"), "word/document.xml");
  EXPECT_EQ(package.value("string(/rel:Relationships/rel:Relationship/@Type)"),
            "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument");
  // The entry is picked by its target, as its id and its position among the relationships are not
  // fixed by this test.
  EXPECT_EQ(
      doc.relationships->value("string(/rel:Relationships/rel:Relationship[@Target='styles.xml']/@Type)"),
      "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles");
}

TEST(DocxPackage, DocumentDefaultsLiveInTheStylesPart) {
  const Rendered doc("x\n");
  const XmlDocument styles(doc.parts.at("word/styles.xml"));
  ASSERT_TRUE(styles.ok());
  // The exact child list also shows that the part defines no named styles: the paragraphs have to
  // carry their own formatting.
  EXPECT_EQ(child_names(first(styles, "/w:styles")), (std::vector<std::string>{"docDefaults"}));
  const xmlNodePtr fonts = first(styles, "/w:styles/w:docDefaults/w:rPrDefault/w:rPr/w:rFonts");
  EXPECT_EQ(attr(fonts, "w:ascii"), "Aptos");
  EXPECT_EQ(attr(fonts, "w:hAnsi"), "Aptos");
  EXPECT_EQ(attr(fonts, "w:eastAsia"), "Microsoft YaHei");
  EXPECT_EQ(attr(fonts, "w:cs"), "Aptos");
  EXPECT_EQ(child_names(first(styles, "/w:styles/w:docDefaults/w:rPrDefault/w:rPr")),
            (std::vector<std::string>{"rFonts", "sz", "szCs"}));
  // Font sizes in WordprocessingML are half-points, so 22 means 11 pt. The szCs value is the same
  // size for complex scripts.
  EXPECT_EQ(styles.value("string(//w:rPrDefault/w:rPr/w:sz/@w:val)"), "22");
  EXPECT_EQ(styles.value("string(//w:rPrDefault/w:rPr/w:szCs/@w:val)"), "22");
  const xmlNodePtr spacing = first(styles, "/w:styles/w:docDefaults/w:pPrDefault/w:pPr/w:spacing");
  // Spacing is in twentieths of a point, so 120 is 6 pt. With no lineRule, the line value counts
  // in 240ths of a line: 276 / 240 = 1.15 lines.
  EXPECT_EQ(attr(spacing, "w:after"), "120");
  EXPECT_EQ(attr(spacing, "w:line"), "276");
  EXPECT_EQ(attr(spacing, "w:before"), "<absent>");
  EXPECT_EQ(attr(spacing, "w:lineRule"), "<absent>");
}

// With no blocks to lay out, the body still has its section properties, so the page margins do not
// depend on there being content.
TEST(DocxPackage, EmptyTextGivesOnlyTheSectionWithItsMargins) {
  const Rendered doc("");
  EXPECT_EQ(child_names(first(*doc.document, "/w:document/w:body")), (std::vector<std::string>{"sectPr"}));
  EXPECT_EQ(child_names(first(*doc.document, "//w:sectPr")), (std::vector<std::string>{"pgMar"}));
  const xmlNodePtr margins = first(*doc.document, "//w:sectPr/w:pgMar");
  // Margins are in twentieths of a point: 1440 / 20 = 72 pt, which is one inch.
  for (const char* side : {"w:top", "w:right", "w:bottom", "w:left"})
    EXPECT_EQ(attr(margins, side), "1440") << side;
  EXPECT_EQ(attr(margins, "w:header"), "851");
  EXPECT_EQ(attr(margins, "w:footer"), "992");
  EXPECT_EQ(attr(margins, "w:gutter"), "0");
}

// Each case names the exact, ordered children of w:pPr plus single values below the paragraph. A
// count of 0 states that an attribute or element must not be written at all, which differs from
// being written with a default value.
TEST(DocxParagraphs, PropertiesByKind) {
  struct Case {
    const char* name;
    std::string markdown;
    std::size_t paragraph;  // which body paragraph to look at
    // Expected child names of the w:pPr element, in document order.
    std::vector<std::string> children;
    std::map<std::string, std::string> values;  // XPath below the paragraph -> value
  };
  // Outline levels count from 0, so "## Two" has level 1. Heading sizes are half-points: 36, 30
  // and 26 for levels 1 to 3, then 23 for levels 4 to 6. List indents grow by 360 per level, so
  // depth 0 gives 360 and depth 2 gives 3 * 360 = 1080. Quotes start at 480 and add 360 for the
  // second level, which gives 840. The item "c" is paragraph 2 because "a" and "b" come before it
  // as paragraphs of their own.
  const Case cases[] = {
      {"plain",
       "text\n",
       0,
       {"spacing"},
       {{"string(w:pPr/w:spacing/@w:after)", "120"},
        {"string(w:pPr/w:spacing/@w:line)", "276"},
        {"count(w:pPr/w:spacing/@w:before)", "0"},
        {"count(w:pPr/w:spacing/@w:lineRule)", "0"},
        {"count(w:r/w:rPr)", "0"}}},
      {"heading 2",
       "## Two\n",
       0,
       {"keepNext", "spacing", "outlineLvl"},
       {{"string(w:pPr/w:outlineLvl/@w:val)", "1"},
        {"string(w:pPr/w:spacing/@w:before)", "240"},
        {"string(w:pPr/w:spacing/@w:after)", "120"},
        {"count(w:pPr/w:spacing/@w:line)", "0"},
        {"string(w:r/w:rPr/w:sz/@w:val)", "30"},
        {"string(w:r/w:rPr/w:szCs/@w:val)", "30"},
        {"count(w:r/w:rPr/w:b)", "1"},
        {"count(w:r/w:rPr/w:bCs)", "1"}}},
      {"heading 1",
       "# One\n",
       0,
       {"keepNext", "spacing", "outlineLvl"},
       {{"string(w:pPr/w:outlineLvl/@w:val)", "0"}, {"string(w:r/w:rPr/w:sz/@w:val)", "36"}}},
      {"heading 3",
       "### Three\n",
       0,
       {"keepNext", "spacing", "outlineLvl"},
       {{"string(w:pPr/w:outlineLvl/@w:val)", "2"}, {"string(w:r/w:rPr/w:sz/@w:val)", "26"}}},
      {"heading 4",
       "#### Four\n",
       0,
       {"keepNext", "spacing", "outlineLvl"},
       {{"string(w:pPr/w:outlineLvl/@w:val)", "3"}, {"string(w:r/w:rPr/w:sz/@w:val)", "23"}}},
      {"heading 5",
       "##### Five\n",
       0,
       {"keepNext", "spacing", "outlineLvl"},
       {{"string(w:pPr/w:outlineLvl/@w:val)", "4"}, {"string(w:r/w:rPr/w:szCs/@w:val)", "23"}}},
      {"heading 6",
       "###### Six\n",
       0,
       {"keepNext", "spacing", "outlineLvl"},
       {{"string(w:pPr/w:outlineLvl/@w:val)", "5"}, {"string(w:r/w:rPr/w:sz/@w:val)", "23"}}},
      {"list item at depth 2",
       "- a\n  - b\n    - c\n",
       2,
       {"spacing", "ind"},
       {{"string(w:pPr/w:ind/@w:left)", "1080"},
        {"string(w:pPr/w:spacing/@w:after)", "60"},
        {"count(w:pPr/w:spacing/@w:line)", "0"},
        {"string(w:r[1]/w:t)", "\u2022 "},
        {"string(w:r[2]/w:t)", "c"}}},
      {"top-level ordered item",
       "7. x\n",
       0,
       {"spacing", "ind"},
       {{"string(w:pPr/w:ind/@w:left)", "360"}, {"string(w:r[1]/w:t)", "7. "}}},
      {"quote of two levels",
       "> > q\n",
       0,
       {"spacing", "ind", "rPr"},
       {{"string(w:pPr/w:ind/@w:left)", "840"},
        {"string(w:pPr/w:spacing/@w:after)", "120"},
        {"count(w:pPr/w:spacing/@w:line)", "0"},
        {"string(w:pPr/w:rPr/w:color/@w:val)", "595959"},
        {"count(w:r/w:rPr)", "0"}}},
      {"quote of one level", "> q\n", 0, {"spacing", "ind", "rPr"}, {{"string(w:pPr/w:ind/@w:left)", "480"}}},
      {"code block",
       "```\nline\n```\n",
       0,
       {"spacing", "ind"},
       {{"string(w:pPr/w:ind/@w:left)", "360"},
        {"string(w:pPr/w:spacing/@w:after)", "120"},
        {"string(w:pPr/w:spacing/@w:line)", "240"},
        {"string(w:r/w:rPr/w:rFonts/@w:ascii)", "Consolas"},
        {"string(w:r/w:rPr/w:rFonts/@w:hAnsi)", "Consolas"},
        {"string(w:r/w:rPr/w:rFonts/@w:eastAsia)", "Microsoft YaHei"},
        {"count(w:r/w:rPr/w:rFonts/@w:cs)", "0"},
        {"string(w:r/w:rPr/w:sz/@w:val)", "20"},
        {"string(w:r/w:rPr/w:szCs/@w:val)", "20"},
        {"string(w:r/w:rPr/w:shd/@w:val)", "clear"},
        {"string(w:r/w:rPr/w:shd/@w:color)", "auto"},
        {"string(w:r/w:rPr/w:shd/@w:fill)", "F2F2F2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rendered doc(c.markdown);
    const auto paragraphs = doc.paragraphs();
    // Must stop the test here, since the next line indexes the vector without a check.
    ASSERT_GT(paragraphs.size(), c.paragraph);
    const xmlNodePtr p = paragraphs[c.paragraph];
    // The path has no leading slash, so it is resolved from p and finds the properties of this one
    // paragraph.
    EXPECT_EQ(child_names(first(*doc.document, "w:pPr", p)), c.children);
    for (const auto& [xpath, expected] : c.values)
      EXPECT_EQ(doc.document->value(xpath, p), expected) << xpath;
    // No paragraph carries a style, numbering or justification.
    EXPECT_EQ(doc.document->value("count(//w:pStyle | //w:numPr | //w:jc | //w:lineRule)"), "0");
  }
}

// Checks which run properties appear together and in what order when several kinds of formatting
// meet in one run.
TEST(DocxRuns, FormattingCombines) {
  struct Case {
    const char* name;
    std::string markdown;
    // An empty inner list stands for a run without properties: first() then gives null and
    // child_names() turns that into an empty list.
    std::vector<std::vector<std::string>> run_properties;  // per w:r of the first paragraph
  };
  const Case cases[] = {
      {"strong, emphasis and strikethrough", "***~~all~~***\n", {{"b", "bCs", "i", "iCs", "strike"}}},
      {"inline code alone has the code look", "a `c` b\n", {{}, {"rFonts", "sz", "szCs", "shd"}, {}}},
      {"code in a heading: code font, heading size, bold",
       "### `c`\n",
       {{"rFonts", "b", "bCs", "sz", "szCs", "shd"}}},
      {"a link", "[l](u)\n", {{"color", "u"}}},
      {"a strong link", "**[l](u)**\n", {{"b", "bCs", "color", "u"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rendered doc(c.markdown);
    // The double slash before w:r also reaches runs nested in a w:hyperlink, which a plain child
    // step would miss in the two link cases.
    const auto runs = doc.document->nodes("//w:body/w:p[1]//w:r");
    // Stops on a different number of runs, because the loop uses the same index for both lists.
    ASSERT_EQ(runs.size(), c.run_properties.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(child_names(first(*doc.document, "w:rPr", runs[i])), c.run_properties[i]) << i;
    }
  }
  const Rendered code("### `c`\n");
  // Code in a level 3 heading takes the heading's 26 half-points, not the 20 that a code block
  // has.
  EXPECT_EQ(code.document->value("string(//w:r/w:rPr/w:sz/@w:val)"), "26");
  const Rendered link("[l](u)\n");
  EXPECT_EQ(link.document->value("string(//w:r/w:rPr/w:color/@w:val)"), "0563C1");
  EXPECT_EQ(link.document->value("string(//w:r/w:rPr/w:u/@w:val)"), "single");
}

// The first link holds two runs, "plain " and the emphasised "part", and each gets a w:hyperlink
// of its own with the same target. Together with the second link that makes three.
TEST(DocxRuns, LinksAreExternalHyperlinksOnePerRun) {
  const Rendered doc("[plain *part*](https://x.test/a?b=1&c=\"2\") and [rel](../docs/a.md)\n");
  const auto links = doc.document->nodes("//w:body/w:p[1]/w:hyperlink");
  ASSERT_EQ(links.size(), 3U);
  EXPECT_EQ(doc.target_of(links[0]), "https://x.test/a?b=1&c=\"2\"");
  EXPECT_EQ(doc.target_of(links[1]), "https://x.test/a?b=1&c=\"2\"");
  // A relative address is passed on as written and is not resolved against anything.
  EXPECT_EQ(doc.target_of(links[2]), "../docs/a.md");
  for (const auto link : links) {
    EXPECT_EQ(doc.document->value("count(w:r)", link), "1");
    // A target outside the package must be marked External, otherwise a reader takes it for the
    // name of a part inside the package.
    EXPECT_EQ(
        doc.relationships->value("string(//rel:Relationship[@Id='" + attr(link, "r:id") + "']/@TargetMode)"),
        "External");
    EXPECT_EQ(doc.relationships->value("string(//rel:Relationship[@Id='" + attr(link, "r:id") + "']/@Type)"),
              "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink");
  }
  EXPECT_EQ(doc.document->value("string(//w:hyperlink[2]/w:r/w:t)"), "part");
  EXPECT_EQ(doc.document->value("count(//w:hyperlink[2]/w:r/w:rPr/w:i)"), "1");
  // Runs inside hyperlinks are not direct children of the paragraph, so the first direct run is
  // the text between the links. Its blanks on both sides must survive.
  EXPECT_EQ(doc.document->value("string(//w:body/w:p[1]/w:r/w:t)"), " and ");
}

// Each w:r of the paragraph as its breaks and text: "br br t(x)".
std::vector<std::string> run_contents(const ParagraphBlock& block) {
  DocxHyperlinks links;
  // build_docx_paragraph appends a bare w:p fragment, so the wrapper has to supply a root element
  // and the namespace bindings. Without the w binding the XPath below would find no runs.
  std::string xml =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";
  build_docx_paragraph(xml, block, links);
  xml += "</w:document>";
  const XmlDocument doc(xml);
  EXPECT_TRUE(doc.ok()) << xml;
  std::vector<std::string> out;
  for (const auto run : doc.nodes("//w:r")) {
    std::string text;
    for (xmlNodePtr c = run->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      const std::string name = reinterpret_cast<const char*>(c->name);
      // Formatting is left out so that the strings compare content alone.
      if (name == "rPr") continue;
      if (!text.empty()) text += ' ';
      if (name == "br") {
        // A break without the textWrapping type is written as "br?", which matches none of the
        // expected strings and so makes the case fail visibly.
        text += attr(c, "w:type") == "textWrapping" ? "br" : "br?";
      } else if (name == "t") {
        // Without xml:space="preserve" a word processor may drop blanks at the ends of the text.
        EXPECT_EQ(attr(c, "xml:space"), "preserve");
        std::unique_ptr<xmlChar, decltype(xmlFree)> v(xmlNodeGetContent(c), xmlFree);
        text += "t(" + std::string(reinterpret_cast<const char*>(v.get())) + ")";
      } else {
        // An element other than a break or text shows up by its name, so an unexpected one fails
        // the comparison instead of being passed over.
        text += name;
      }
    }
    out.push_back(text);
  }
  return out;
}

// Makes a block with one run per text and leaves the other style and formatting fields at their
// defaults. The texts are taken by value, so moving out of them does not touch the caller's list.
ParagraphBlock runs_of(std::vector<std::string> texts, BlockKind kind = BlockKind::Paragraph) {
  ParagraphBlock block;
  block.style.kind = kind;
  for (auto& t : texts) {
    TextRun r;
    r.text = std::move(t);
    block.runs.push_back(std::move(r));
  }
  return block;
}

// A line feed is held back until text follows and then goes in front of that text, even when the
// text is in a later run. Line feeds with no text after them are dropped.
TEST(DocxRuns, LineFeedsBecomeBreaksBeforeTheNextText) {
  struct Case {
    const char* name;
    std::vector<std::string> runs;
    std::vector<std::string> word_runs;
  };
  // For "l1\nl2\nl3" the first run holds l1, and l2 and l3 each get a run that opens with a break.
  // For {"a", "\n", "b"} the middle run gives no w:r of its own; its break moves into the run of
  // "b". An XML parser turns a literal carriage return into a line feed, so the carriage return
  // case passes only if the builder writes it as a character reference. 0x7F stays because XML 1.0
  // allows it, unlike 0x1B, 0x01, U+FFFE and U+FFFF.
  const Case cases[] = {
      {"three lines", {"l1\nl2\nl3"}, {"t(l1)", "br t(l2)", "br t(l3)"}},
      {"three line feeds between two texts", {"a\n\n\nb"}, {"t(a)", "br br br t(b)"}},
      {"a leading line feed", {"\nx"}, {"br t(x)"}},
      {"a hard break run between two texts", {"a", "\n", "b"}, {"t(a)", "br t(b)"}},
      {"code lines ending in line feeds", {"x\n", "y\n"}, {"t(x)", "br t(y)"}},
      {"trailing line feeds give nothing", {"a\n", "\n\n"}, {"t(a)"}},
      {"only line feeds", {"\n", "\n"}, {}},
      {"blanks and tabs kept", {"  a  b\tc "}, {"t(  a  b\tc )"}},
      {"reserved characters escaped", {"<a & 'b'> \"c\""}, {"t(<a & 'b'> \"c\")"}},
      {"carriage return kept", {"a\rb"}, {"t(a\rb)"}},
      {"characters XML forbids left out",
       {"a\x1b[0mb\x01\uFFFE\uFFFFc\x7F"},
       {"t(a[0mb"
        "c\x7F)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_contents(runs_of(c.runs)), c.word_runs);
  }
}

TEST(DocxRuns, BreaksTakeTheFormattingOfTheTextAfterThem) {
  ParagraphBlock block = runs_of({"bold\n", "plain"});
  // The line feed sits at the end of this bold run, so a break that took its own run's formatting
  // would give the second w:r an rPr.
  block.runs[0].strong = 1;
  DocxHyperlinks links;
  std::string xml = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">";
  build_docx_paragraph(xml, block, links);
  xml += "</w:document>";
  const XmlDocument doc(xml);
  ASSERT_TRUE(doc.ok());
  const auto runs = doc.nodes("//w:r");
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(child_names(runs[0]), (std::vector<std::string>{"rPr", "t"}));
  // The second w:r holds the break and the plain text with no rPr between them, so the break
  // follows "plain".
  EXPECT_EQ(child_names(runs[1]), (std::vector<std::string>{"br", "t"}));
}

// The table has an empty header cell, a link cell and a bold cell, so cells are seen with no runs,
// with a hyperlink and with a formatted run.
TEST(DocxTables, RowsOfCellsEachHoldingOneParagraph) {
  const Rendered doc("| a | |\n|---|---|\n| [l](u) | **2** |\n| 3 | 4 |\n");
  const xmlNodePtr table = first(*doc.document, "/w:document/w:body/w:tbl");
  ASSERT_NE(table, nullptr);
  const auto children = child_names(table);
  // The two lines after this index the list, so a shorter one has to end the test.
  ASSERT_GE(children.size(), 2U);
  EXPECT_EQ(children[0], "tblPr");
  EXPECT_EQ(children[1], "tblGrid");
  // One header row and two body rows; the delimiter line of the Markdown table gives no row.
  EXPECT_EQ(std::count(children.begin(), children.end(), "tr"), 3);
  EXPECT_EQ(doc.document->value("count(w:tblGrid/w:gridCol)", table), "2");
  for (const auto cell : doc.document->nodes("w:tr/w:tc", table)) {
    // The exact list shows one paragraph in each cell, the empty one included. The schema demands
    // a paragraph there even when a cell has no text.
    EXPECT_EQ(child_names(cell), (std::vector<std::string>{"p"}));
    EXPECT_EQ(doc.document->value("string(w:p/w:pPr/w:spacing/@w:after)", cell), "120");
    EXPECT_EQ(doc.document->value("string(w:p/w:pPr/w:spacing/@w:line)", cell), "276");
  }
  // XPath positions count from 1, so this is the empty second cell of the header row.
  EXPECT_EQ(doc.document->value("count(w:tr[1]/w:tc[2]/w:p/w:r)", table), "0");
  EXPECT_EQ(doc.document->value("string(w:tr[2]/w:tc[1]/w:p/w:hyperlink/w:r/w:t)", table), "l");
  EXPECT_EQ(doc.document->value("count(w:tr[2]/w:tc[2]/w:p/w:r/w:rPr/w:b)", table), "1");
  EXPECT_EQ(doc.document->value("count(//w:tcPr | //w:trPr)"), "0");
}

// Schema order of the children of paragraph and run properties.
const std::vector<std::string> kParagraphOrder = {"keepNext", "spacing", "ind", "outlineLvl", "rPr"};
const std::vector<std::string> kRunOrder = {"rFonts", "b",  "bCs",  "i", "iCs", "strike",
                                            "color",  "sz", "szCs", "u", "shd"};

// Tells whether names appear in the sequence given by order, with gaps allowed. The search resumes
// one past the last match, so a repeated or unknown name fails too. With kRunOrder, {"b", "sz"}
// matches at 1 and 7 and passes, while {"sz", "b"} starts looking for "b" at 8 and fails. An empty
// list passes.
bool in_order(const std::vector<std::string>& names, const std::vector<std::string>& order) {
  std::size_t at = 0;
  for (const auto& n : names) {
    const auto it = std::find(order.begin() + static_cast<std::ptrdiff_t>(at), order.end(), n);
    if (it == order.end()) return false;
    at = static_cast<std::size_t>(it - order.begin()) + 1;
  }
  return true;
}

// The schema defines these properties as a fixed sequence, and a strict reader may reject a
// document that breaks it. The text mixes headings, quotes, tasks, code, tables and a footnote to
// get many combinations at once.
TEST(DocxDocument, PropertiesFollowSchemaOrderEverywhere) {
  const Rendered doc(
      "# **H** `c` [l](u)\n\n> quote *e* ~~s~~\n\n- [x] **task** `code`\n\n```\ncode\n```\n\n"
      "| a | ***b*** |\n|---|---|\n| `c` | [d](e) |\n\ntext[^1]\n\n[^1]: note\n");
  std::size_t checked = 0;
  for (const auto node : doc.document->nodes("//w:p/w:pPr")) {
    EXPECT_TRUE(in_order(child_names(node), kParagraphOrder));
    ++checked;
  }
  for (const auto node : doc.document->nodes("//w:r/w:rPr")) {
    EXPECT_TRUE(in_order(child_names(node), kRunOrder));
    ++checked;
  }
  // Loops over an empty node list would pass without testing anything, so a minimum number of
  // checked nodes is demanded.
  EXPECT_GT(checked, 15U);
}

// Control characters sit in the fence, in plain text and in a link address, so both the document
// and the relationships part have to leave them out.
TEST(DocxDocument, TerminalEscapesInTranscriptsStillGiveAWellFormedPackage) {
  const std::string markdown =
      "## AI answer\n\n````text\n\x1b[1;31merror\x1b[0m: failed\x07\n\x01\x02\x03\x0b\x0c\x1f\n````\n\n"
      "Plain \x1b[2K text with \xEF\xBF\xBE and \xEF\xBF\xBF and a [link](http://x/\x1b[m)\n";
  const Rendered doc(markdown);
  for (const auto& [name, text] : doc.parts) EXPECT_TRUE(XmlDocument(text).ok()) << name;
  // The fence is the second body paragraph and its first line is the first run. The escape and
  // bell characters are gone, while the printable rest of each sequence, such as "[1;31m", stays.
  EXPECT_EQ(doc.document->value("string(//w:body/w:p[2]/w:r[1]/w:t)"), "[1;31merror[0m: failed");
  EXPECT_EQ(doc.document->value("string(//w:body/w:p[2]/w:r[2]/w:t)"), "");
  // U+FFFE and U+FFFF, given here as UTF-8 bytes, vanish and leave the blanks on both sides of
  // them, hence the double blanks.
  EXPECT_NE(doc.document->value("string(//w:body/w:p[3])").find("Plain [2K text with  and  and a link"),
            std::string::npos);
}

// A long session of everything the walk knows, a few MiB of document part
// once laid out: long tool outputs in fences, tables, nested lists and
// quotes, many links (new and repeated), images, breaks, raw HTML, terminal
// escapes, and footnotes when asked for.
std::string long_session_markdown(bool footnotes) {
  // A fixed seed, because the digests in the test below depend on each generated byte. It must not
  // be zero: shifts and exclusive ors would then give zero for ever.
  std::uint64_t seed = 88172645463325252ULL;
  const auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  static const char* kWords[] = {"build", "the", "cache", "returns", "error", "when", "parser", "reads",
                                 "a",     "file", "fix", "test",    "index", "für",  "会话",   "query"};
  // Draws one number per word, so changing a count, the word list or the order of calls shifts the
  // text that comes after it and with it the digests.
  const auto words = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i) out += ' ';
      out += kWords[next() % std::size(kWords)];
    }
    return out;
  };
  std::string md = "# Long session\n\n";
  for (int round = 0; round < 300; ++round) {
    const std::string n = std::to_string(round);
    // The two blanks before the line feed make a hard line break in Markdown.
    md += "## User\n\n" + words(20) + " **" + words(3) + " *" + words(2) + "*** and ~~" + words(2) + "~~ `" +
          words(1) + "`?  \n" + words(8) + "\n\n";
    md += "## AI answer\n\nSee [the docs](https://example.com/docs/" + std::to_string(round % 37) + "?a=1&b=\"" +
          n + "\") and ![shot " + n + "](img/" + n + ".png) with a note" + (footnotes ? "[^n" + n + "]" : "") +
          ".\n\n";
    // The note text draws six more words, so the two variants differ in the words that follow as
    // well, not just in the notes.
    if (footnotes) md += "[^n" + n + "]: " + words(6) + "\n\n";
    md += "1. " + words(5) + "\n   - [x] " + words(3) + "\n   - [ ] " + words(3) + "\n2. " + words(4) + "\n\n";
    md += "> " + words(10) + "\n>\n> > " + words(6) + "\n\n";
    // Rounds 0, 5, 10 and so on get a table, whose second body row starts with an empty cell.
    if (round % 5 == 0) {
      md += "| file | lines | note |\n|---|---:|:---|\n| a.cpp | " + n + " | " + words(3) + " |\n| | " +
            n + " | [x](http://x/" + n + ") |\n\n";
    }
    if (round % 7 == 0) md += "<div class=\"tool\">\n\n" + words(5) + "\n\n---\n\n";
    md += "````text\n";
    // Rounds 0, 40, 80 and so on get a fence of 900 lines; the others get 30 to 89. No number is
    // drawn in the 900-line rounds, as the conditional evaluates just one branch.
    const int lines = round % 40 == 0 ? 900 : 30 + static_cast<int>(next() % 60);
    for (int line = 0; line < lines; ++line) {
      md += "\x1b[32m" + std::to_string(next() % 1000) + "\x1b[0m " + words(10) + (line % 9 == 0 ? "\r\n" : "\n");
      if (line % 50 == 0) md += "  items[" + std::to_string(line) + "]: " + words(3) + "\n";
    }
    md += "````\n\n";
  }
  return md;
}

TEST(DocxPackage, ALongSessionKeepsItsExactBytes) {
  // The bytes these sessions' packages had when the Markdown was parsed whole
  // and the whole document part was built in memory before being deflated;
  // parsing in pieces (footnotes keep the text whole) and laying the part out
  // as it goes must not change a byte.
  const struct {
    bool footnotes;
    const char* digest;
  } cases[] = {
      {true, "6365eadc62109ba6247890d5e8c5b7937727075e367f50d4962d6bd08d650475"},
      {false, "9c29975c48efd49b8ce544ba60b9afc0051b7463e4fec7cabfae7df6ec6549b4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.footnotes ? "with footnotes" : "without footnotes");
    const std::string markdown = long_session_markdown(c.footnotes);
    // These size floors keep the session long enough for the test's purpose if the generator is
    // changed: over 1 MiB of Markdown here and over 4 MiB of document part below.
    EXPECT_GT(markdown.size(), std::size_t{1} << 20);
    const auto bytes = render_markdown_to_docx(markdown);
    ASSERT_TRUE(bytes.has_value());
    const auto parts = test::zip_parts(*bytes);
    // Parsing first separates a broken part from one that is well formed but has different bytes.
    ASSERT_TRUE(XmlDocument(parts.at("word/document.xml")).ok());
    EXPECT_GT(parts.at("word/document.xml").size(), std::size_t{4} << 20);
    // The digest covers the whole archive, so entry order, header fields such as times, and the
    // deflated bytes count as well as the XML.
    EXPECT_EQ(sha256_hex(*bytes), c.digest);
  }
}

// Fixes the fields that callers can act on, such as the code and the retry flag. Details and
// evidence stay empty, so the error has just its fixed message to show.
TEST(DocxDocument, RenderFailureError) {
  const StructuredError e = word_render_failed_error();
  EXPECT_EQ(e.code, "application.word_render_failed");
  EXPECT_EQ(e.component, "application");
  EXPECT_EQ(e.category, ErrorCategory::Internal);
  EXPECT_EQ(e.severity, ErrorSeverity::Error);
  EXPECT_EQ(e.message, "The Word document could not be generated");
  EXPECT_TRUE(e.retryable);
  EXPECT_TRUE(e.details.empty());
  EXPECT_FALSE(e.evidence);
}

}  // namespace
}  // namespace quendrel
