// WordprocessingML for collected blocks, and the .docx package around it.
//
// The package holds exactly what a reader needs: the content types, the
// package relationships, the main document with its relationships (styles
// and external hyperlinks), and the styles part, which carries only the
// document defaults. Properties are written in the order the schema gives
// them, so strict readers accept the document.
#pragma once

#include <map>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/structured_error.h"
#include "infrastructure/export/docx_blocks.h"

namespace quendrel {

// The external hyperlink targets of one document, each with its
// relationship id ("rId2", "rId3", ...; "rId1" is the styles part).
class DocxHyperlinks {
 public:
  // The id of the target, added on first use.
  const std::string& id_for(const std::string& url);
  // The document's relationships part.
  std::string relationships_xml() const;

 private:
  std::map<std::string, std::string> ids_;
  std::vector<const std::pair<const std::string, std::string>*> order_;
};

// One `w:p` for the block, appended to `out`.
void build_docx_paragraph(std::string& out, const ParagraphBlock& block, DocxHyperlinks& links);
// One `w:tr` per row, each cell a `w:tc` holding one paragraph, appended.
void build_docx_table_rows(std::string& out, const std::vector<TableRow>& rows, DocxHyperlinks& links);

// The main document part, in three steps so the body can be laid out block
// by block: the declaration and the opening of the body; one block (a `w:p`,
// or a `w:tbl` with its properties, grid and rows); the section properties
// and the closing tags.
void begin_docx_document_xml(std::string& out);
void append_docx_block(std::string& out, const DocxBlock& block, DocxHyperlinks& links);
void end_docx_document_xml(std::string& out);

// The parts of the package, by name.
std::string docx_document_xml(const std::vector<DocxBlock>& blocks, DocxHyperlinks& links);
std::string docx_styles_xml();
std::string docx_content_types_xml();
std::string docx_package_relationships_xml();

// "application.word_render_failed".
StructuredError word_render_failed_error();

// The .docx package of the Markdown text, built in memory, every part
// deflated; the document part is deflated as it is laid out. Fails only when the package cannot be written, with
// "application.word_render_failed"; never returns partial bytes. `stop`
// (when given) is asked after each block laid out: true gives the render up,
// with the same failure (the caller knows why).
Result<std::string> render_markdown_to_docx(std::string_view markdown, const std::function<bool()>& stop = {});

}  // namespace quendrel
