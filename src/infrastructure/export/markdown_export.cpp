/*
 * Chooses the segments of one exported session and writes them as a Markdown document. Segments
 * come from indexed rows or from the session's messages; the indexed path answers nothing when the
 * source has to be read instead, and an asked message is picked out by select_export_message on
 * either path. The renderer then skips roles its scope does not admit and builds the text through
 * MarkdownLines, which joins lines as they arrive. Selection and rendering share
 * scope_admits_role, so a message selected under a scope is also rendered under it.
 */
#include "infrastructure/export/markdown_export.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "infrastructure/export/message_segments.h"

namespace quendrel {
namespace {

constexpr std::string_view kEmDash = " \u2014 ";

std::string_view role_label(MessageRole role) {
  switch (role) {
    case MessageRole::User:
      return "My message";
    case MessageRole::Assistant:
      return "AI answer";
    case MessageRole::System:
      return "System prompt";
    case MessageRole::Tool:
      return "Tool";
    case MessageRole::Unknown:
      break;
  }
  return "Unrecognized content";
}

// Replaces each line feed with one space, so a title such as "a\nb" stays within its heading as "a
// b" instead of spilling its second line into the document.
std::string one_line(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::string segment_time(const MessageSegment& segment) {
  return segment.created_at ? format_export_timestamp(*segment.created_at) : std::string("unknown time");
}

std::size_t longest_backtick_run(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (const char c : text) {
    run = (c == '`') ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Pads on the left with zeros and never cuts: 7 at width 2 becomes "07", while a five-digit year
// at width 4 keeps its five digits. The buffer of 24 has room for the 20 digits of the largest
// 64-bit value, so the conversion cannot fail.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const auto n = static_cast<std::size_t>(end - digits);
  if (n < width) out.append(width - n, '0');
  out.append(digits, n);
}

}  // namespace

StructuredError session_not_found_error() {
  return application_input_error("application.session_not_found",
                                 "The requested Session is not in the local library");
}

StructuredError export_message_not_found_error() {
  return application_input_error("application.export_message_not_found",
                                 "The selected message is unavailable for this export scope");
}

std::string format_export_timestamp(std::uint64_t unix_ms) {
  const std::uint64_t seconds = unix_ms / 1000;
  const std::uint64_t day_seconds = seconds % 86400;
  // Days since 1970-01-01 to a proleptic Gregorian date (after H. Hinnant's
  // civil_from_days), in 64-bit arithmetic that covers every u64 instant.
  const std::int64_t z = static_cast<std::int64_t>(seconds / 86400) + 719468;
  // Years are counted from 1 March here, which puts the leap day last. For 2000-02-29 (day 11016,
  // z 730484): era 4, doe 146096, yoe 399, doy 365, mp 11, so day 29, month 2, and year 399 + 1600
  // + 1 = 2000.
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::string out;
  out.reserve(20);
  append_padded(out, static_cast<std::uint64_t>(year), 4);
  out.push_back('-');
  append_padded(out, static_cast<std::uint64_t>(month), 2);
  out.push_back('-');
  append_padded(out, static_cast<std::uint64_t>(day), 2);
  out.push_back('T');
  append_padded(out, day_seconds / 3600, 2);
  out.push_back(':');
  append_padded(out, day_seconds / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, day_seconds % 60, 2);
  out.push_back('Z');
  return out;
}

void MarkdownLines::push(std::string_view line) {
  // The flag, not an empty buffer, marks the first line: pushing "" and then "a" must give "\na",
  // and testing the buffer would lose that leading empty line.
  if (!first_) text_.push_back('\n');
  first_ = false;
  text_.append(line);
}

std::string MarkdownLines::finish() && {
  // An empty line pushed after other lines has already left a line feed at the end, so none is
  // added then; with nothing pushed the result is a single line feed.
  if (text_.empty() || text_.back() != '\n') text_.push_back('\n');
  return std::move(text_);
}

void push_message_body(MarkdownLines& lines, std::string_view text) {
  if (text.find("```") == std::string_view::npos) {
    lines.push(text);
    return;
  }
  // A fence is closed by a run at least as long as its own, so it must outgrow every run inside: a
  // longest run of 3 gives 4 backticks, one of 5 gives 6.
  const std::string fence(std::max<std::size_t>(4, longest_backtick_run(text) + 1), '`');
  lines.push(fence + "text");
  lines.push(text);
  lines.push(fence);
}

bool scope_admits_role(ExportScope scope, MessageRole role) {
  switch (scope) {
    case ExportScope::FullConversation:
      return true;
    case ExportScope::QuestionAnswerPairs:
      return role == MessageRole::Assistant;
    case ExportScope::PersonalOnly:
      return role == MessageRole::User;
  }
  return false;
}

SessionExportResult render_session_markdown(const Session& session,
                                            const std::vector<MessageSegment>& segments, ExportScope scope,
                                            ExportDataSource data_source) {
  SessionExportResult result;
  result.session_id = session.session_id;
  result.scope = scope;
  result.data_source = data_source;
  // Counts with the same test the loops below use, so the number equals the sections written
  // rather than the segments passed in.
  result.segment_count = static_cast<std::uint64_t>(
      std::count_if(segments.begin(), segments.end(),
                    [&](const MessageSegment& s) { return scope_admits_role(scope, s.role); }));

  MarkdownLines lines;
  // One allocation for the whole document: bodies, questions, and a little
  // for headings and fences around each.
  std::size_t estimate = 512;
  for (const auto& segment : segments) {
    if (!scope_admits_role(scope, segment.role)) continue;
    estimate += segment.body.size() + 64;
    if (scope == ExportScope::QuestionAnswerPairs && segment.question)
      estimate += segment.question->size() + 64;
  }
  lines.reserve(estimate);
  lines.push("# " + (session.title ? one_line(*session.title) : std::string("Untitled conversation")));
  lines.push_empty();
  lines.push("- Platform: " + one_line(session.source_product.display_name));
  if (session.updated_at) lines.push("- Updated: " + format_export_timestamp(*session.updated_at));
  if (session.created_at) lines.push("- Created: " + format_export_timestamp(*session.created_at));
  if (session.working_directory) lines.push("- Working directory: `" + *session.working_directory + "`");
  lines.push_empty();

  for (const auto& segment : segments) {
    if (!scope_admits_role(scope, segment.role)) continue;
    // Only assistant segments get here in this scope, so the user's words appear through the
    // question stored on each answer; two answers to one question repeat it.
    if (scope == ExportScope::QuestionAnswerPairs) {
      if (segment.question) {
        lines.push("### My question");
        lines.push_empty();
        push_message_body(lines, *segment.question);
        lines.push_empty();
      }
      lines.push("### AI answer");
    } else {
      std::string heading = "## ";
      heading += role_label(segment.role);
      heading += kEmDash;
      heading += segment_time(segment);
      lines.push(heading);
    }
    lines.push_empty();
    push_message_body(lines, segment.body);
    lines.push_empty();
  }
  result.markdown = std::move(lines).finish();
  return result;
}

Result<std::vector<MessageSegment>> select_export_message(std::vector<MessageSegment> segments,
                                                          ExportScope scope,
                                                          const std::optional<std::string>& message_id) {
  if (!message_id) return segments;
  for (auto& segment : segments) {
    // Both tests must hold on one segment: an id found only under roles the scope leaves out is
    // refused just like an unknown id.
    if (segment.message_id == *message_id && scope_admits_role(scope, segment.role)) {
      std::vector<MessageSegment> one;
      one.push_back(std::move(segment));
      return one;
    }
  }
  return fail(export_message_not_found_error());
}

bool display_fields_need_source(const std::optional<std::vector<DisplayField>>& display_fields) {
  if (!display_fields) return false;
  return std::any_of(display_fields->begin(), display_fields->end(),
                     [](DisplayField f) { return f != DisplayField::User && f != DisplayField::Assistant; });
}

std::optional<Result<std::vector<MessageSegment>>> indexed_export_segments(const SessionExportQuery& query,
                                                                           std::vector<IndexedSegment> rows) {
  if (display_fields_need_source(query.display_fields) || rows.empty()) return std::nullopt;
  std::vector<MessageSegment> segments = segments_from_index_rows(std::move(rows));
  if (query.display_fields) retain_displayed_segments(segments, *query.display_fields);
  if (!query.message_id) return Result<std::vector<MessageSegment>>(std::move(segments));
  // Tells two cases apart. An id missing after the selection was applied sends the export to the
  // source; an id that is held but has a role outside the scope, such as a user message under
  // QuestionAnswerPairs, ends in an error without a source read. The check must precede the move
  // below.
  const bool held = std::any_of(segments.begin(), segments.end(),
                                [&](const MessageSegment& s) { return s.message_id == *query.message_id; });
  if (!held) return std::nullopt;
  return select_export_message(std::move(segments), query.scope, query.message_id);
}

Result<std::vector<MessageSegment>> source_export_segments(const SessionExportQuery& query,
                                                           const std::vector<Message>& messages) {
  std::vector<MessageSegment> segments = query.display_fields
                                             ? build_display_segments(messages, *query.display_fields)
                                             : build_message_segments(messages);
  return select_export_message(std::move(segments), query.scope, query.message_id);
}

// Takes the Markdown result by value so that the session id can be moved out; the Markdown text
// itself is not carried over.
SessionWordExportResult word_export_result(SessionExportResult markdown_result, std::string docx_bytes) {
  SessionWordExportResult result;
  result.session_id = std::move(markdown_result.session_id);
  result.scope = markdown_result.scope;
  result.data_source = markdown_result.data_source;
  result.bytes = std::move(docx_bytes);
  result.segment_count = markdown_result.segment_count;
  return result;
}

}  // namespace quendrel
