// One conversation as the library knows it, and one parse of it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/enum_text.h"
#include "domain/evidence.h"
#include "domain/json_value.h"
#include "domain/json_write.h"

namespace quendrel {

// Goes in step by position with the texts below: System has the value 2 and "system" is texts[2].
// A role added in the middle must be added at the same place in both lists, and the array's length
// raised.
enum class MessageRole { User, Assistant, System, Tool, Unknown };
// The order matches the texts of EnumTexts<ParseStatus>. Complete comes first and is also what a
// new SessionObservation starts with.
enum class ParseStatus { Complete, Partial, Changing, UnsupportedVersion, Corrupt };
// The order matches the texts of EnumTexts<AttachmentAvailability>; NotArchived, the third, is
// written "not_archived".
enum class AttachmentAvailability { Available, Missing, NotArchived, Unsupported };

template <>
struct EnumTexts<MessageRole> {
  static constexpr std::array<std::string_view, 5> texts = {"user", "assistant", "system", "tool", "unknown"};
};
template <>
struct EnumTexts<ParseStatus> {
  static constexpr std::array<std::string_view, 5> texts = {"complete", "partial", "changing",
                                                            "unsupported_version", "corrupt"};
};
template <>
struct EnumTexts<AttachmentAvailability> {
  static constexpr std::array<std::string_view, 4> texts = {"available", "missing", "not_archived", "unsupported"};
};

// The version pair of a stored or built-in JSON document.
struct SchemaVersion {
  // A default-made version is 1.0. read_schema_version reads both numbers as 16-bit values and
  // insists on both being there, so these defaults never stand in for a missing member.
  std::uint16_t major = 1;
  std::uint16_t minor = 0;
  bool operator==(const SchemaVersion&) const = default;
};
void write_json(JsonWriter& out, const SchemaVersion& version);
ReadResult<SchemaVersion> read_schema_version(const JsonValue& value);

struct SourceProduct {
  std::string product_id;
  std::string display_name;
  bool operator==(const SourceProduct&) const = default;
};

// Holds the ids of its observations, not the observations. The optional members keep "not known"
// apart from an empty text or a time of 0.
struct Session {
  std::string session_id;
  SourceProduct source_product;
  std::optional<std::string> source_native_id;
  std::optional<std::string> title;
  std::optional<std::string> working_directory;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> updated_at;
  std::vector<std::string> observation_ids;
  bool operator==(const Session&) const = default;
};

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};
struct FileReferencePart {
  std::string attachment_id;
  bool operator==(const FileReferencePart&) const = default;
};
struct ImageReferencePart {
  std::string attachment_id;
  bool operator==(const ImageReferencePart&) const = default;
};
// The arguments stay a JSON value, so their structure survives being written; a ToolResultPart
// with the same tool_call_id carries the result in the same form.
struct ToolCallPart {
  std::string tool_call_id;
  std::string name;
  JsonValue arguments;
  bool operator==(const ToolCallPart&) const = default;
};
struct ToolResultPart {
  std::string tool_call_id;
  JsonValue result;
  bool operator==(const ToolResultPart&) const = default;
};
// Unlike the other parts, this one carries evidence of its own, besides that of the message around
// it.
struct QuotedContentPart {
  std::string text;
  std::vector<EvidenceRef> evidence;
  bool operator==(const QuotedContentPart&) const = default;
};
// Keeps content of no other kind as a whole JSON value, with the source's name for it where there
// is one.
struct UnknownPart {
  std::optional<std::string> source_type;
  JsonValue value;
  bool operator==(const UnknownPart&) const = default;
};

// Variants in declaration order; "type" is the text of each.
enum class ContentKind { Text, FileReference, ImageReference, ToolCall, ToolResult, QuotedContent, Unknown };
template <>
struct EnumTexts<ContentKind> {
  static constexpr std::array<std::string_view, 7> texts = {
      "text", "file_reference", "image_reference", "tool_call", "tool_result", "quoted_content", "unknown"};
};

// A default-made part holds the first alternative, an empty TextPart, and so reports the kind
// Text.
struct ContentPart {
  std::variant<TextPart, FileReferencePart, ImageReferencePart, ToolCallPart, ToolResultPart, QuotedContentPart,
               UnknownPart>
      value;
  // The cast works because ContentKind lists its kinds in the variant's order: a ToolCallPart has
  // index 3, and ContentKind::ToolCall is 3. Reordering either list alone compiles but writes the
  // wrong "type". The variant must hold a value, as a valueless one has an index that matches no
  // kind.
  ContentKind kind() const { return static_cast<ContentKind>(value.index()); }
  bool operator==(const ContentPart&) const = default;
};

// A message without a known parent or branch leaves those members empty instead of holding an
// empty id.
struct Message {
  std::string message_id;
  std::optional<std::string> source_native_id;
  std::optional<std::string> parent_message_id;
  std::optional<std::string> branch_id;
  std::uint64_t sequence = 0;
  // A message whose role is never set is written as "unknown" and is not taken for a user's.
  MessageRole role = MessageRole::Unknown;
  std::optional<std::uint64_t> created_at;
  std::vector<ContentPart> content;
  std::vector<EvidenceRef> evidence;
  bool operator==(const Message&) const = default;
};

struct Attachment {
  std::string attachment_id;
  std::optional<std::string> display_name;
  std::optional<std::string> media_type;
  // Empty when the length is not known, which differs from a length of 0.
  std::optional<std::uint64_t> byte_length;
  // Starts as Available, so code that builds a record for a missing or unsupported file has to set
  // this itself.
  AttachmentAvailability availability = AttachmentAvailability::Available;
  std::vector<EvidenceRef> evidence;
  bool operator==(const Attachment&) const = default;
};

// Equality covers each member, the observation's own id and observed_at included, so two parses
// with the same messages but different times compare unequal.
struct SessionObservation {
  std::string session_observation_id;
  std::string session_id;
  std::uint64_t observed_at = 0;
  std::vector<std::string> source_artifact_ids;
  std::string adapter_id;
  std::string adapter_version;
  std::string rule_id;
  std::string rule_version;
  SchemaVersion schema_version;
  // Starts as Complete; a parse that ends any other way must overwrite it.
  ParseStatus parse_status = ParseStatus::Complete;
  std::optional<std::string> main_branch_id;
  std::vector<Message> messages;
  std::vector<Attachment> attachments;
  bool operator==(const SessionObservation&) const = default;
};

void write_json(JsonWriter& out, const SourceProduct& product);
void write_json(JsonWriter& out, const Session& session);
void write_json(JsonWriter& out, const ContentPart& part);
void write_json(JsonWriter& out, const Message& message);
void write_json(JsonWriter& out, const Attachment& attachment);
void write_json(JsonWriter& out, const SessionObservation& observation);

// A generous guess of the written size of an observation, so that a view's
// answer is written into one buffer of that size: pages reserved past the
// text are never touched, a buffer grown by doubling is copied and held twice.
std::size_t json_text_size_hint(const SessionObservation& observation);

}  // namespace quendrel
