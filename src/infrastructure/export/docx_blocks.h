// The body of a Word document collected from Markdown: paragraph blocks of
// text runs and tables, in document order, with the inline formatting in
// force on each run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infrastructure/export/markdown_events.h"

namespace quendrel {

struct TextRun {
  std::string text;
  std::optional<std::string> link;  // destination of the enclosing link
  std::uint16_t strong = 0;
  std::uint16_t emphasis = 0;
  std::uint16_t strikethrough = 0;
  std::uint16_t code = 0;  // 1 inside inline code or a code block
  bool operator==(const TextRun&) const = default;
};

enum class BlockKind : std::uint8_t { Paragraph, Heading, ListItem, Quote, CodeBlock };

struct BlockStyle {
  BlockKind kind = BlockKind::Paragraph;
  int heading_level = 1;    // headings: 1 to 6
  std::uint64_t depth = 0;  // list items: nesting depth; quotes: nesting depth minus one
  bool operator==(const BlockStyle&) const = default;
};

struct ParagraphBlock {
  std::vector<TextRun> runs;
  BlockStyle style;
  bool operator==(const ParagraphBlock&) const = default;
};

using TableCell = std::vector<TextRun>;
using TableRow = std::vector<TableCell>;

struct TableBlock {
  std::vector<TableRow> rows;
  bool operator==(const TableBlock&) const = default;
};

using DocxBlock = std::variant<ParagraphBlock, TableBlock>;

// Takes each block of the body as soon as it is complete, in document order.
using DocxBlockSink = std::function<void(DocxBlock&&)>;

// The state of one walk over the events of one Markdown text.
class DocxRenderState {
 public:
  // Keeps the collected blocks until `finish`.
  DocxRenderState() = default;
  // Hands each block to the sink when it is complete instead of keeping it,
  // so only the open paragraph or table is ever held.
  explicit DocxRenderState(DocxBlockSink sink) : sink_(std::move(sink)) {}

  void handle(const MarkdownEvent& event);
  // Appends a run with the open link and span counters to the open cell, or
  // else to the open paragraph (opening one when none is).
  void push_text_run(std::string_view text, bool is_code);
  // Flushes what is still open and hands over the collected blocks (none
  // when a sink took them).
  std::vector<DocxBlock> finish() &&;

 private:
  void append_block(DocxBlock&& block);
  void open_paragraph();
  void open_paragraph(BlockStyle style);
  void flush();
  void start(const MarkdownEvent& event);
  void end(MarkdownTag tag);

  DocxBlockSink sink_;
  std::vector<DocxBlock> blocks_;
  std::vector<std::optional<std::uint64_t>> list_stack_;
  std::optional<ParagraphBlock> paragraph_;
  std::optional<std::string> link_;
  std::uint16_t strong_ = 0;
  std::uint16_t emphasis_ = 0;
  std::uint16_t strikethrough_ = 0;
  std::optional<std::vector<TableRow>> table_;
  std::optional<TableRow> row_;
  std::optional<TableCell> cell_;
  std::optional<std::string> image_url_;
  std::uint64_t quote_depth_ = 0;
  bool in_code_block_ = false;
};

// Parses the Markdown and collects its blocks.
std::vector<DocxBlock> collect_docx_blocks(std::string_view markdown);

}  // namespace quendrel
