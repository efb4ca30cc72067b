/*
 * Turns session records into JSON text through a JsonWriter, reads a schema version back, and
 * estimates how long an observation's text will be. The write_json overloads nest as the records
 * do: an observation writes its version, messages and attachments, a message its content parts and
 * evidence. An overload writes one whole object, so a caller nesting it writes the key first. The
 * size estimate walks the same tree without writing, so a change to what a record holds usually
 * concerns both halves.
 */
#include "domain/session.h"

namespace quendrel {
namespace {

// Inherits the call operator of each lambda given to it, so that std::visit picks the handler by
// the type the variant holds. No handler here is generic, so an alternative added to ContentPart
// without a lambda in both visits stops the build.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduces the base classes from the lambdas, whose types cannot be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

void write_json(JsonWriter& out, const SchemaVersion& version) {
  out.begin_object();
  out.key("major");
  out.u64(version.major);
  out.key("minor");
  out.u64(version.minor);
  out.end_object();
}

// The callback gets a position in fields: 0 fills major, 1 fills minor. Reordering fields means
// changing the callback too.
ReadResult<SchemaVersion> read_schema_version(const JsonValue& value) {
  static constexpr std::array<std::string_view, 2> fields = {"major", "minor"};
  StructReader reader("SchemaVersion", fields);
  SchemaVersion out;
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    auto n = read_u16(v);
    if (!n) return tl::unexpected(n.error());
    (i == 0 ? out.major : out.minor) = *n;
    return {};
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  // SchemaVersion starts out as 1.0, so without this check a document lacking a member would pass
  // with a default in its place. It has to follow the read, which is what finds the members.
  if (auto req = reader.require_all({0, 1}); !req) return tl::unexpected(std::move(req.error()));
  return out;
}

void write_json(JsonWriter& out, const SourceProduct& product) {
  out.begin_object();
  out.key("product_id");
  out.string(product.product_id);
  out.key("display_name");
  out.string(product.display_name);
  out.end_object();
}

// Writes the key of an absent optional member as well, leaving its value to the optional_ calls,
// so the set of members is the same for each session.
void write_json(JsonWriter& out, const Session& s) {
  out.begin_object();
  out.key("session_id");
  out.string(s.session_id);
  out.key("source_product");
  write_json(out, s.source_product);
  out.key("source_native_id");
  out.optional_string(s.source_native_id);
  out.key("title");
  out.optional_string(s.title);
  out.key("working_directory");
  out.optional_string(s.working_directory);
  out.key("created_at");
  out.optional_u64(s.created_at);
  out.key("updated_at");
  out.optional_u64(s.updated_at);
  out.key("observation_ids");
  out.string_list(s.observation_ids);
  out.end_object();
}

void write_json(JsonWriter& out, const ContentPart& part) {
  out.begin_object();
  out.key("type");
  // Comes from the variant's index, so the written type and the members chosen by the visit below
  // cannot disagree while ContentKind keeps the variant's order.
  out.enumeration(part.kind());
  std::visit(Overloaded{
                 [&](const TextPart& p) {
                   out.key("text");
                   out.string(p.text);
                 },
                 [&](const FileReferencePart& p) {
                   // The same shape as an image reference; only "type" tells the two apart in the
                   // text.
                   out.key("attachment_id");
                   out.string(p.attachment_id);
                 },
                 [&](const ImageReferencePart& p) {
                   out.key("attachment_id");
                   out.string(p.attachment_id);
                 },
                 [&](const ToolCallPart& p) {
                   out.key("tool_call_id");
                   out.string(p.tool_call_id);
                   out.key("name");
                   out.string(p.name);
                   out.key("arguments");
                   // Nested as a JSON value, not as a quoted text holding JSON.
                   out.value(p.arguments);
                 },
                 [&](const ToolResultPart& p) {
                   out.key("tool_call_id");
                   out.string(p.tool_call_id);
                   out.key("result");
                   out.value(p.result);
                 },
                 [&](const QuotedContentPart& p) {
                   out.key("text");
                   out.string(p.text);
                   out.key("evidence");
                   write_json(out, p.evidence);
                 },
                 [&](const UnknownPart& p) {
                   // "type" is already "unknown" for this part, so the source's own type name goes
                   // under a separate key.
                   out.key("source_type");
                   out.optional_string(p.source_type);
                   out.key("value");
                   out.value(p.value);
                 },
             },
             part.value);
  out.end_object();
}

void write_json(JsonWriter& out, const Message& m) {
  out.begin_object();
  out.key("message_id");
  out.string(m.message_id);
  out.key("source_native_id");
  out.optional_string(m.source_native_id);
  out.key("parent_message_id");
  out.optional_string(m.parent_message_id);
  out.key("branch_id");
  out.optional_string(m.branch_id);
  out.key("sequence");
  out.u64(m.sequence);
  out.key("role");
  out.enumeration(m.role);
  out.key("created_at");
  out.optional_u64(m.created_at);
  out.key("content");
  write_json(out, m.content);
  out.key("evidence");
  write_json(out, m.evidence);
  out.end_object();
}

void write_json(JsonWriter& out, const Attachment& a) {
  out.begin_object();
  out.key("attachment_id");
  out.string(a.attachment_id);
  out.key("display_name");
  out.optional_string(a.display_name);
  out.key("media_type");
  out.optional_string(a.media_type);
  out.key("byte_length");
  out.optional_u64(a.byte_length);
  out.key("availability");
  out.enumeration(a.availability);
  out.key("evidence");
  write_json(out, a.evidence);
  out.end_object();
}

namespace {

// The text, an eighth more for escapes, and 8 for quotes and punctuation: 80 characters give 80 +
// 10 + 8 = 98. It is no upper bound, since a text made up mostly of escaped characters grows by
// more than an eighth.
std::size_t text_hint(std::string_view text) { return text.size() + text.size() / 8 + 8; }

// Sums a value recursively, as deep as the value is nested. An array of "ab" and "cd" gives 8 +
// (10 + 1) + (10 + 1) = 30, and an object with the key "id" and a number gives 8 + 10 + 32 + 2 =
// 52.
std::size_t value_hint(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::string:
      return text_hint(value.as_string());
    case JsonKind::array: {
      std::size_t size = 8;
      for (const auto& item : value.as_array()) size += value_hint(item) + 1;
      return size;
    }
    case JsonKind::object: {
      std::size_t size = 8;
      for (const auto& [key, item] : value.as_object().members()) size += text_hint(key) + value_hint(item) + 2;
      return size;
    }
    // Values that are neither text nor container, such as numbers, get a flat size without being
    // formatted.
    default:
      return 32;
  }
}

// Above what an evidence record and a message's fixed members write.
constexpr std::size_t kEvidenceHint = 512;
constexpr std::size_t kMessageHint = 512;
// Room for a part's braces, key names and type text; part_hint adds the contents on top.
constexpr std::size_t kPartHint = 128;

// Follows the members that write_json writes for each alternative. A member of unbounded length
// added there should be counted here as well.
std::size_t part_hint(const ContentPart& part) {
  return kPartHint + std::visit(Overloaded{
                                    [](const TextPart& p) { return text_hint(p.text); },
                                    [](const FileReferencePart& p) { return text_hint(p.attachment_id); },
                                    [](const ImageReferencePart& p) { return text_hint(p.attachment_id); },
                                    [](const ToolCallPart& p) {
                                      return text_hint(p.tool_call_id) + text_hint(p.name) + value_hint(p.arguments);
                                    },
                                    [](const ToolResultPart& p) {
                                      return text_hint(p.tool_call_id) + value_hint(p.result);
                                    },
                                    [](const QuotedContentPart& p) {
                                      return text_hint(p.text) + p.evidence.size() * kEvidenceHint;
                                    },
                                    [](const UnknownPart& p) { return value_hint(p.value); },
                                },
                                part.value);
}

}  // namespace

// For one message with an 8-character id, no evidence and one text part of 800 characters, the sum
// is 4096 + 512 + 17 + 128 + 908 = 5661. Artifact ids count a flat 96 each, without being
// measured.
std::size_t json_text_size_hint(const SessionObservation& o) {
  std::size_t size = 4096 + o.source_artifact_ids.size() * 96;
  for (const Message& m : o.messages) {
    size += kMessageHint + text_hint(m.message_id) + m.evidence.size() * kEvidenceHint;
    if (m.source_native_id) size += text_hint(*m.source_native_id);
    if (m.parent_message_id) size += text_hint(*m.parent_message_id);
    if (m.branch_id) size += text_hint(*m.branch_id);
    for (const ContentPart& part : m.content) size += part_hint(part);
  }
  // Attachments borrow the message allowance for their own members; their names and ids are not
  // measured, only the evidence records are counted.
  for (const Attachment& a : o.attachments) size += kMessageHint + a.evidence.size() * kEvidenceHint;
  return size;
}

// The order of these calls is the order of members in the text. The session is named by its id
// only, while messages and attachments are written out in full.
void write_json(JsonWriter& out, const SessionObservation& o) {
  out.begin_object();
  out.key("session_observation_id");
  out.string(o.session_observation_id);
  out.key("session_id");
  out.string(o.session_id);
  out.key("observed_at");
  out.u64(o.observed_at);
  out.key("source_artifact_ids");
  out.string_list(o.source_artifact_ids);
  out.key("adapter_id");
  out.string(o.adapter_id);
  out.key("adapter_version");
  out.string(o.adapter_version);
  out.key("rule_id");
  out.string(o.rule_id);
  out.key("rule_version");
  out.string(o.rule_version);
  out.key("schema_version");
  write_json(out, o.schema_version);
  out.key("parse_status");
  out.enumeration(o.parse_status);
  out.key("main_branch_id");
  out.optional_string(o.main_branch_id);
  out.key("messages");
  write_json(out, o.messages);
  out.key("attachments");
  write_json(out, o.attachments);
  out.end_object();
}

}  // namespace quendrel
