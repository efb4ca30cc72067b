// The Markdown document of one exported session, and the pure steps of the
// export that choose its segments once the stores have answered.
//
// The caller (the export service) looks the session up in the catalogue,
// reads the indexed rows or re-reads the source as `indexed_export_segments`
// tells it, and renders with the session its segments came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/export_records.h"
#include "domain/message_segment.h"
#include "domain/session.h"
#include "domain/structured_error.h"

namespace quendrel {

// "application.session_not_found": the session is not in the catalogue, or
// the source re-read finds no session.
StructuredError session_not_found_error();
// "application.export_message_not_found": no segment of that id is admitted
// by the scope.
StructuredError export_message_not_found_error();

// The UTC time of the instant, milliseconds dropped: 1970-01-01T00:00:00Z.
std::string format_export_timestamp(std::uint64_t unix_ms);

// Lines of a document, joined with "\n" as they are pushed.
class MarkdownLines {
 public:
  void push(std::string_view line);
  void push_empty() { push({}); }
  void reserve(std::size_t bytes) { text_.reserve(bytes); }
  // The joined text, ending with exactly the line feed the lines give or one
  // added when it does not end with one.
  std::string finish() &&;

 private:
  std::string text_;
  bool first_ = true;
};

// A segment's text as one line, or fenced with backticks ("text" info
// string, at least four, one more than its longest run) when it holds three
// backticks in a row.
void push_message_body(MarkdownLines& lines, std::string_view text);

// Whether the scope shows segments of that role: every role for the whole
// conversation, assistant for question and answer pairs, user for personal.
bool scope_admits_role(ExportScope scope, MessageRole role);

// The Markdown document for the scope. Never fails.
SessionExportResult render_session_markdown(const Session& session,
                                            const std::vector<MessageSegment>& segments, ExportScope scope,
                                            ExportDataSource data_source);

// Without an id, the segments unchanged; with one, the first segment of that
// id whose role the scope admits, or "application.export_message_not_found".
Result<std::vector<MessageSegment>> select_export_message(std::vector<MessageSegment> segments,
                                                          ExportScope scope,
                                                          const std::optional<std::string>& message_id);

// Whether a display-field selection asks for more than user and assistant
// text, which only a fresh read of the source can give.
bool display_fields_need_source(const std::optional<std::vector<DisplayField>>& display_fields);

// The indexed path of an export over the session's indexed rows. Nothing
// means the export goes to the source instead: the selection needs the
// source, the index holds no rows for the session, or the asked message is
// not among the kept segments. Otherwise the segments to render with data
// source "indexed", or the scope's refusal of the asked message.
std::optional<Result<std::vector<MessageSegment>>> indexed_export_segments(const SessionExportQuery& query,
                                                                           std::vector<IndexedSegment> rows);

// The source path over the re-read session's messages: the default segments
// without a selection, the display segments with one, then the asked message.
Result<std::vector<MessageSegment>> source_export_segments(const SessionExportQuery& query,
                                                           const std::vector<Message>& messages);

// The Word result of an export: the Markdown result's members with the bytes.
SessionWordExportResult word_export_result(SessionExportResult markdown_result, std::string docx_bytes);

}  // namespace quendrel
