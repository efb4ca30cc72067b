/*
 * Turns messages or indexed rows into the segments an export renders. Without a display selection,
 * a segment holds the trimmed text of a user or assistant message; with one, parts and evidence
 * references are shown where their field is selected, and the pieces are joined with a blank line
 * between them. Messages are read in the order given, and both builders carry the latest non-empty
 * user text forward as the question of the assistant segments after it. Indexed rows bring their
 * own question, so they are only moved over and, if asked, filtered by role.
 */
#include "infrastructure/export/message_segments.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "domain/json_value.h"
#include "domain/json_write.h"
#include "infrastructure/export/unicode_text.h"

namespace quendrel {
namespace {

constexpr std::string_view kJoin = "\n\n";

// Whether every object inside the value is held in key order; values built
// by the canonical reader are, and then no copy is needed to write them.
bool held_in_key_order(const JsonValue& value) {
  // A value that is neither array nor object passes at once; one object out of order at any depth
  // fails the whole value, since ordered outer keys alone are not enough.
  if (value.is_array()) {
    for (const auto& item : value.as_array()) {
      if (!held_in_key_order(item)) return false;
    }
  } else if (value.is_object()) {
    if (!value.as_object().canonical()) return false;
    for (const auto& member : value.as_object().members()) {
      if (!held_in_key_order(member.second)) return false;
    }
  }
  return true;
}

// Indented JSON with object members in ascending byte order of their keys.
std::string indented_json(const JsonValue& value) {
  if (held_in_key_order(value)) return render_json_pretty(value);
  return render_json_pretty(canonicalized(value));
}

// The pointer leads into the part, so it is valid only as long as the part is. Null means a kind
// without text; an empty text still gives a pointer.
const std::string* part_text(const ContentPart& part) {
  if (const auto* text = std::get_if<TextPart>(&part.value)) return &text->text;
  if (const auto* quoted = std::get_if<QuotedContentPart>(&part.value)) return &quoted->text;
  return nullptr;
}

}  // namespace

DisplayFieldSet::DisplayFieldSet(const std::vector<DisplayField>& fields) {
  // One bit per field, so order and repeats in the list have no effect. The cast keeps eight bits:
  // a field numbered above 7 would be lost silently.
  for (const DisplayField f : fields) bits_ |= static_cast<std::uint8_t>(1U << static_cast<unsigned>(f));
}

// Text in a tool message is admitted by ToolResult. No role maps to ToolCall or Evidence, which
// are tested by name where they apply.
DisplayField admitting_display_field(MessageRole role) {
  switch (role) {
    case MessageRole::User:
      return DisplayField::User;
    case MessageRole::Assistant:
      return DisplayField::Assistant;
    case MessageRole::System:
      return DisplayField::System;
    case MessageRole::Tool:
      return DisplayField::ToolResult;
    case MessageRole::Unknown:
      break;
  }
  return DisplayField::Unknown;
}

std::string join_segment_texts(const std::vector<std::string>& texts) {
  std::size_t size = 0;
  // Counts one separator too many for a non-empty list, which only reserves two spare bytes: "a"
  // and "b" reserve 6 and fill 4.
  for (const auto& t : texts) size += t.size() + kJoin.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += kJoin;
    out += texts[i];
  }
  return out;
}

std::vector<std::string> collect_part_texts(const std::vector<ContentPart>& content) {
  std::vector<std::string> texts;
  for (const auto& part : content) {
    if (const std::string* text = part_text(part)) texts.push_back(*text);
  }
  return texts;
}

std::vector<std::string> collect_trimmed_part_texts(const std::vector<ContentPart>& content) {
  std::vector<std::string> texts;
  for (const auto& part : content) {
    const std::string* text = part_text(part);
    if (text == nullptr) continue;
    const std::string_view trimmed = export_text::trim_white_space(*text);
    if (!trimmed.empty()) texts.emplace_back(trimmed);
  }
  return texts;
}

std::vector<MessageSegment> build_message_segments(const std::vector<Message>& messages) {
  std::vector<MessageSegment> segments;
  std::optional<std::string> last_user_text;
  for (const auto& message : messages) {
    if (message.role != MessageRole::User && message.role != MessageRole::Assistant) continue;
    std::string body = join_segment_texts(collect_trimmed_part_texts(message.content));
    // A message whose text is all white space gives no segment and, being skipped before the
    // assignment below, does not replace the question held so far.
    if (body.empty()) continue;
    MessageSegment segment;
    segment.message_id = message.message_id;
    segment.sequence = message.sequence;
    segment.role = message.role;
    segment.created_at = message.created_at;
    if (message.role == MessageRole::User) {
      last_user_text = body;
    } else {
      // User "Q", assistant "A1", assistant "A2" gives both answers the question "Q"; an answer
      // before any user text has none.
      segment.question = last_user_text;
    }
    segment.body = std::move(body);
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::vector<MessageSegment> segments_from_index_rows(std::vector<IndexedSegment> rows) {
  std::vector<MessageSegment> segments;
  segments.reserve(rows.size());
  for (auto& row : rows) {
    MessageSegment segment;
    segment.message_id = std::move(row.message_id);
    segment.sequence = row.sequence;
    segment.role = row.role;
    segment.body = std::move(row.body);
    segment.question = std::move(row.question);
    segment.created_at = row.created_at_ms;
    segments.push_back(std::move(segment));
  }
  return segments;
}

void retain_displayed_segments(std::vector<MessageSegment>& segments,
                               const std::vector<DisplayField>& selection) {
  const DisplayFieldSet selected(selection);
  std::erase_if(segments, [&](const MessageSegment& s) {
    // Other roles are dropped whatever the selection says, so this fits only a selection that
    // needs nothing from the source; indexed_export_segments checks that first.
    const bool kept = (s.role == MessageRole::User && selected.contains(DisplayField::User)) ||
                      (s.role == MessageRole::Assistant && selected.contains(DisplayField::Assistant));
    return !kept;
  });
}

std::optional<std::string> format_content_part(const DisplayFieldSet& selection, MessageRole role,
                                               const ContentPart& part) {
  // Governs text and attachments alone. Tool calls, tool results and unknown parts follow their
  // own field whatever the role: an assistant message under a selection of ToolCall shows its
  // calls but not its text.
  const bool role_shown = selection.contains(admitting_display_field(role));
  return std::visit(
      [&](const auto& p) -> std::optional<std::string> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, TextPart> || std::is_same_v<P, QuotedContentPart>) {
          if (!role_shown) return std::nullopt;
          return p.text;
        } else if constexpr (std::is_same_v<P, FileReferencePart> || std::is_same_v<P, ImageReferencePart>) {
          if (!role_shown) return std::nullopt;
          return "Attachment: " + p.attachment_id;
        } else if constexpr (std::is_same_v<P, ToolCallPart>) {
          if (!selection.contains(DisplayField::ToolCall)) return std::nullopt;
          return "Tool call: " + p.name + "\n" + indented_json(p.arguments);
        } else if constexpr (std::is_same_v<P, ToolResultPart>) {
          if (!selection.contains(DisplayField::ToolResult)) return std::nullopt;
          return "Tool result\n" + indented_json(p.result);
        } else {
          // Makes a new part kind added to the variant a compile error instead of letting it pass
          // as unrecognized content.
          static_assert(std::is_same_v<P, UnknownPart>);
          if (!selection.contains(DisplayField::Unknown)) return std::nullopt;
          return "Unrecognized content (" + p.source_type.value_or("unknown") + ")\n" +
                 indented_json(p.value);
        }
      },
      part.value);
}

void append_evidence_lines(const std::vector<EvidenceRef>& evidence, std::vector<std::string>& lines) {
  for (const auto& ref : evidence) {
    // Writing a locator cannot fail here, so the "unknown" stand-in of a
    // failed write never shows.
    std::string line = "Evidence: ";
    // The writer appends to the line itself, so the separator and the hash have to be added after
    // it.
    JsonWriter writer(line);
    write_evidence_locator_json(ref.locator, writer);
    line += " \u00B7 ";
    line += ref.source_artifact_hash;
    lines.push_back(std::move(line));
  }
}

std::vector<MessageSegment> build_display_segments(const std::vector<Message>& messages,
                                                   const std::vector<DisplayField>& selection) {
  const DisplayFieldSet selected(selection);
  std::vector<MessageSegment> segments;
  std::optional<std::string> last_user_text;
  for (const auto& message : messages) {
    std::string user_text;
    if (message.role == MessageRole::User)
      user_text = join_segment_texts(collect_part_texts(message.content));

    std::vector<std::string> shown;
    for (const auto& part : message.content) {
      if (auto text = format_content_part(selected, message.role, part)) shown.push_back(std::move(*text));
    }
    // Evidence comes after the parts and is enough to make a body: with only Evidence selected, a
    // message of any role that has references still gets a segment.
    if (selected.contains(DisplayField::Evidence)) append_evidence_lines(message.evidence, shown);

    std::string body = join_segment_texts(shown);
    if (!body.empty()) {
      MessageSegment segment;
      segment.message_id = message.message_id;
      segment.sequence = message.sequence;
      segment.role = message.role;
      segment.created_at = message.created_at;
      if (message.role == MessageRole::Assistant) segment.question = last_user_text;
      segment.body = std::move(body);
      segments.push_back(std::move(segment));
    }
    // A user message hidden by the selection still asks the question of the
    // assistant segments after it.
    if (!user_text.empty()) last_user_text = std::move(user_text);
  }
  return segments;
}

}  // namespace quendrel
