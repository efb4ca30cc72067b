/*
 * Folds a stream of Markdown events into paragraph and table blocks. Start events open a block or
 * raise a formatting counter, text events add runs that copy the formatting then in force, and end
 * events close what was opened. An open table cell takes text ahead of the open paragraph.
 * Finished blocks go through append_block, either to the sink or into the kept list. Events must
 * arrive in document order, and finish comes last because it empties the state.
 */
#include "infrastructure/export/docx_blocks.h"

#include <limits>
#include <utility>

#include "infrastructure/export/unicode_text.h"

namespace quendrel {
namespace {

// Stops at the type's maximum. Wrapping to 0 would make deeply nested formatting look switched
// off.
template <class T>
void increment(T& value) {
  if (value < std::numeric_limits<T>::max()) ++value;
}
// Stops at 0, so an end without a start cannot wrap an unsigned counter round to its maximum.
template <class T>
void decrement(T& value) {
  if (value > 0) --value;
}

constexpr std::string_view kBullet = "\u2022 ";
constexpr std::string_view kChecked = "\u2612 ";
constexpr std::string_view kUnchecked = "\u2610 ";

// Draws the rule as 32 line characters, since no block kind stands for a rule.
std::string thematic_rule() {
  std::string rule;
  for (int i = 0; i < 32; ++i) rule += "\u2500";
  return rule;
}

// Text from transcripts may hold characters XML 1.0 cannot carry (terminal
// escape codes, other C0 controls); a document holding them is refused by
// every reader, so they are left out here, once, for everything downstream.
std::string document_text(std::string_view text) {
  return export_text::without_xml_forbidden(text);
}

}  // namespace

void DocxRenderState::append_block(DocxBlock&& block) {
  if (sink_) {
    sink_(std::move(block));
  } else {
    blocks_.push_back(std::move(block));
  }
}

void DocxRenderState::open_paragraph() {
  BlockStyle style;
  // Code wins over quote, so text in a code block inside a quote keeps the code style.
  if (in_code_block_) {
    style.kind = BlockKind::CodeBlock;
  } else if (quote_depth_ >= 1) {
    style.kind = BlockKind::Quote;
  }
  // The first quote level has depth 0, so three nested quotes give 2. The test keeps the
  // subtraction from wrapping outside a quote.
  style.depth = quote_depth_ > 0 ? quote_depth_ - 1 : 0;
  open_paragraph(style);
}

// Replaces whatever paragraph is open without emitting it, so callers flush first or make sure
// that none is open.
void DocxRenderState::open_paragraph(BlockStyle style) {
  paragraph_.emplace();
  paragraph_->style = style;
}

void DocxRenderState::flush() {
  // A paragraph without runs produces no block. List items receive their marker run at the start,
  // so an item without text still appears.
  if (paragraph_ && !paragraph_->runs.empty()) append_block(std::move(*paragraph_));
  paragraph_.reset();
}

void DocxRenderState::push_text_run(std::string_view text, bool is_code) {
  TextRun run;
  run.text = document_text(text);
  run.link = link_;
  run.strong = strong_;
  run.emphasis = emphasis_;
  run.strikethrough = strikethrough_;
  // A flag of 0 or 1, unlike the three counters above, which carry the nesting depth.
  run.code = (is_code || in_code_block_) ? 1 : 0;
  if (cell_) {
    cell_->push_back(std::move(run));
    return;
  }
  if (!paragraph_) open_paragraph();
  paragraph_->runs.push_back(std::move(run));
}

void DocxRenderState::start(const MarkdownEvent& event) {
  switch (event.tag) {
    case MarkdownTag::Paragraph:
    case MarkdownTag::HtmlBlock:
      // An item or footnote has already opened a paragraph holding its marker, and the first inner
      // paragraph joins it so that the text follows the marker. Later paragraphs of the same item
      // open their own, without a marker.
      if (!cell_ && !paragraph_) open_paragraph();
      break;
    case MarkdownTag::Heading: {
      flush();
      BlockStyle style;
      style.kind = BlockKind::Heading;
      style.heading_level = event.heading_level;
      open_paragraph(style);
      break;
    }
    case MarkdownTag::BlockQuote:
      // Emits nothing; the depth takes effect when open_paragraph next chooses a style.
      increment(quote_depth_);
      break;
    case MarkdownTag::CodeBlock: {
      flush();
      in_code_block_ = true;
      BlockStyle style;
      style.kind = BlockKind::CodeBlock;
      open_paragraph(style);
      break;
    }
    case MarkdownTag::List:
      // A number for an ordered list, no value for a bulleted one. Each nested list has its own
      // entry, so an outer list resumes its count when the inner one ends.
      list_stack_.push_back(event.list_start);
      break;
    case MarkdownTag::Item: {
      flush();
      std::string marker;
      if (!list_stack_.empty() && list_stack_.back()) {
        // The marker is built before the count moves on: a list starting at 3 gives "3. ", then
        // "4. ".
        marker = std::to_string(*list_stack_.back()) + ". ";
        increment(*list_stack_.back());
      } else {
        marker = kBullet;
      }
      BlockStyle style;
      style.kind = BlockKind::ListItem;
      // An item of the outermost list has depth 0, one in a list inside it has depth 1.
      style.depth = list_stack_.empty() ? 0 : list_stack_.size() - 1;
      open_paragraph(style);
      TextRun run;
      run.text = std::move(marker);
      // Added directly and not through push_text_run, so the marker takes no link or emphasis from
      // its surroundings.
      paragraph_->runs.push_back(std::move(run));
      break;
    }
    case MarkdownTag::FootnoteDefinition:
      flush();
      if (!cell_) open_paragraph();
      push_text_run("[^" + std::string(event.text) + "] ", false);
      break;
    case MarkdownTag::Table:
      // Emits the preceding paragraph now, so that it stays ahead of the table.
      flush();
      table_.emplace();
      break;
    // A header row is stored like the others; nothing in the table block sets it apart.
    case MarkdownTag::TableHead:
    case MarkdownTag::TableRow:
      row_.emplace();
      break;
    case MarkdownTag::TableCell:
      cell_.emplace();
      break;
    case MarkdownTag::Emphasis:
      increment(emphasis_);
      break;
    case MarkdownTag::Strong:
      increment(strong_);
      break;
    case MarkdownTag::Strikethrough:
      increment(strikethrough_);
      break;
    case MarkdownTag::Link:
      link_ = document_text(event.text);
      break;
    case MarkdownTag::Image:
      // Kept until the end event because the alternative text arrives in between. An image with
      // the text cat and the address c.png becomes "[Image: cat] (c.png)".
      image_url_ = std::string(event.text);
      push_text_run("[Image: ", false);
      break;
  }
}

void DocxRenderState::end(MarkdownTag tag) {
  switch (tag) {
    case MarkdownTag::Paragraph:
    case MarkdownTag::Heading:
    case MarkdownTag::Item:
    case MarkdownTag::FootnoteDefinition:
      // Harmless when nothing is open: an item's end often follows the end of its last paragraph,
      // which was already emitted.
      flush();
      break;
    case MarkdownTag::CodeBlock:
      in_code_block_ = false;
      flush();
      break;
    case MarkdownTag::BlockQuote:
      decrement(quote_depth_);
      break;
    case MarkdownTag::List:
      flush();
      if (!list_stack_.empty()) list_stack_.pop_back();
      break;
    case MarkdownTag::Table:
      if (table_ && !table_->empty()) append_block(TableBlock{std::move(*table_)});
      table_.reset();
      break;
    case MarkdownTag::TableHead:
    case MarkdownTag::TableRow:
      if (table_ && row_ && !row_->empty()) table_->push_back(std::move(*row_));
      row_.reset();
      break;
    case MarkdownTag::TableCell:
      // Empty cells are kept, so later cells stay in their columns.
      if (row_ && cell_) row_->push_back(std::move(*cell_));
      // Moving the contents out leaves the optional engaged. Without the reset, later text would
      // still go to the cell and not to a paragraph.
      cell_.reset();
      break;
    case MarkdownTag::Emphasis:
      decrement(emphasis_);
      break;
    case MarkdownTag::Strong:
      decrement(strong_);
      break;
    case MarkdownTag::Strikethrough:
      decrement(strikethrough_);
      break;
    case MarkdownTag::Link:
      link_.reset();
      break;
    case MarkdownTag::Image:
      push_text_run("]", false);
      if (image_url_) push_text_run(" (" + *image_url_ + ")", false);
      image_url_.reset();
      break;
    case MarkdownTag::HtmlBlock:
      break;
  }
}

void DocxRenderState::handle(const MarkdownEvent& event) {
  switch (event.type) {
    case MarkdownEventType::Start:
      start(event);
      break;
    case MarkdownEventType::End:
      end(event.tag);
      break;
    // Raw HTML is kept as literal text, tags included.
    case MarkdownEventType::Text:
    case MarkdownEventType::Html:
      push_text_run(event.text, false);
      break;
    case MarkdownEventType::Code:
      push_text_run(event.text, true);
      break;
    case MarkdownEventType::FootnoteReference:
      push_text_run("[^" + std::string(event.text) + "]", false);
      break;
    case MarkdownEventType::SoftBreak:
      push_text_run(" ", false);
      break;
    case MarkdownEventType::HardBreak:
      push_text_run("\n", false);
      break;
    case MarkdownEventType::Rule: {
      // The open paragraph goes out first to keep the order; the rule itself is built apart and
      // never becomes the open paragraph.
      flush();
      ParagraphBlock rule;
      TextRun run;
      run.text = thematic_rule();
      rule.runs.push_back(std::move(run));
      append_block(std::move(rule));
      break;
    }
    case MarkdownEventType::TaskListMarker:
      // Follows the item's own marker, so an open task in a bulleted list begins with the bullet
      // and then the empty box.
      push_text_run(event.checked ? kChecked : kUnchecked, false);
      break;
  }
}

std::vector<DocxBlock> DocxRenderState::finish() && {
  flush();
  // Covers a table whose end event never came; only rows already completed are in it.
  if (table_ && !table_->empty()) append_block(TableBlock{std::move(*table_)});
  table_.reset();
  return std::move(blocks_);
}

std::vector<DocxBlock> collect_docx_blocks(std::string_view markdown) {
  DocxRenderState state;
  parse_markdown_events(markdown, [&](const MarkdownEvent& event) { state.handle(event); });
  return std::move(state).finish();
}

}  // namespace quendrel
