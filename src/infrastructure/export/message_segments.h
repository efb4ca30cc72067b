// Messages flattened into segments: the unit a session is exported in and
// the unit the search index stores. The default segments (user and assistant
// text) are built here for both, so the indexed text of a session and its
// default export are the same text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/evidence.h"
#include "domain/export_records.h"
#include "domain/message_segment.h"
#include "domain/session.h"

namespace quendrel {

// A selection of display fields: only membership counts.
class DisplayFieldSet {
 public:
  DisplayFieldSet() = default;
  explicit DisplayFieldSet(const std::vector<DisplayField>& fields);
  bool contains(DisplayField field) const { return (bits_ >> static_cast<unsigned>(field)) & 1U; }
  bool empty() const { return bits_ == 0; }

 private:
  std::uint8_t bits_ = 0;
};

// The field that admits the text, quoted text and attachments of a message
// of that role: user, assistant, system, tool_result (tool), unknown.
DisplayField admitting_display_field(MessageRole role);

// The texts of the text and quoted-content parts, in order, unchanged.
std::vector<std::string> collect_part_texts(const std::vector<ContentPart>& content);
// The same texts trimmed of Unicode white space, blank ones dropped.
std::vector<std::string> collect_trimmed_part_texts(const std::vector<ContentPart>& content);

// The default segments: user and assistant messages with a non-blank body,
// each assistant segment carrying the last non-blank user body before it.
std::vector<MessageSegment> build_message_segments(const std::vector<Message>& messages);

// Rows read back from the search index, in the order given.
std::vector<MessageSegment> segments_from_index_rows(std::vector<IndexedSegment> rows);

// Keeps user segments when "user" is selected and assistant segments when
// "assistant" is; drops everything else. The order stays.
void retain_displayed_segments(std::vector<MessageSegment>& segments,
                               const std::vector<DisplayField>& selection);

// The export text of one content part of a message of that role, or nothing
// when the selection hides it.
std::optional<std::string> format_content_part(const DisplayFieldSet& selection, MessageRole role,
                                               const ContentPart& part);

// One "Evidence: {locator} · {hash}" line per reference, appended in order.
void append_evidence_lines(const std::vector<EvidenceRef>& evidence, std::vector<std::string>& lines);

// Segments of every role for an explicit selection of display fields.
std::vector<MessageSegment> build_display_segments(const std::vector<Message>& messages,
                                                   const std::vector<DisplayField>& selection);

// Texts joined with a blank line between them.
std::string join_segment_texts(const std::vector<std::string>& texts);

}  // namespace quendrel
