// CommonMark with tables, footnotes, strikethrough and task list markers,
// read as one stream of start, end and leaf events.
//
// The parser builds a tree; this stream is the walk of that tree in document
// order, shaped the way the Word renderer consumes it: paragraphs of tight
// list items give no events of their own, a task item's box is a marker
// event, code and HTML blocks carry their text as one leaf, and footnote
// definitions stand where they were written, labelled as written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace quendrel {

enum class MarkdownTag : std::uint8_t {
  Paragraph,
  Heading,
  BlockQuote,
  CodeBlock,
  HtmlBlock,
  List,
  Item,
  FootnoteDefinition,
  Table,
  TableHead,
  TableRow,
  TableCell,
  Emphasis,
  Strong,
  Strikethrough,
  Link,
  Image,
};

enum class MarkdownEventType : std::uint8_t {
  Start,
  End,
  Text,               // plain text, or the text of a code block
  Code,               // inline code
  Html,               // raw HTML: the lines of an HTML block, or inline HTML
  FootnoteReference,  // `text` is the label
  SoftBreak,
  HardBreak,
  Rule,
  TaskListMarker,
};

struct MarkdownEvent {
  MarkdownEventType type = MarkdownEventType::Text;
  MarkdownTag tag = MarkdownTag::Paragraph;  // Start and End only
  // Text, Code, Html: the characters; FootnoteReference and the start of a
  // FootnoteDefinition: the label; the start of a Link or Image: the
  // destination. Valid only during the call that receives the event.
  std::string_view text;
  int heading_level = 0;                    // start of a Heading: 1 to 6
  std::optional<std::uint64_t> list_start;  // start of a List: the first number of an ordered list
  bool checked = false;                     // TaskListMarker
};

using MarkdownEventSink = std::function<void(const MarkdownEvent&)>;

// Parses the text and hands every event to the sink, in order. Never fails:
// any text is read as CommonMark reads it (bytes that are not UTF-8 and NUL
// characters read as U+FFFD).
void parse_markdown_events(std::string_view markdown, const MarkdownEventSink& sink);

// The same events, the text read in pieces of about `piece_bytes` each, so
// that only one piece's tree is held at a time. A piece ends only before a
// heading that begins a block of the whole text, so every piece reads as it
// does within the whole. Returns false, having handed over only part of the
// events, when the text turns out to hold a link reference definition (which
// serves the whole text): the caller then discards those events and reads
// the text with parse_markdown_events.
bool parse_markdown_events_in_pieces(std::string_view markdown, const MarkdownEventSink& sink,
                                     std::size_t piece_bytes);

}  // namespace quendrel
