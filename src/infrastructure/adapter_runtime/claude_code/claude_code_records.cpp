/*
 * Reads single fields out of transcript records and their content blocks, and answers questions
 * about them without changing them. The string results are views into the JSON value passed in, so
 * they last only as long as that value stays alive and unmoved. Absent fields come back as
 * nullopt, null or false, so callers can probe a record of any kind.
 */
#include "infrastructure/adapter_runtime/claude_code/claude_code_records.h"

#include "domain/utf8.h"
#include "infrastructure/adapter_runtime/adapter_contract.h"

namespace quendrel::claude_code {
namespace {

std::optional<std::string_view> string_member(const JsonValue& value, std::string_view name) {
  const std::string* s = value.find_string(name);
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

std::string_view record_kind(const JsonValue& record) {
  const std::string* type = record.find_string("type");
  return type ? std::string_view(*type) : kMissingType;
}

std::optional<std::string_view> session_native_id(const JsonValue& record) {
  // The camel-case name wins if both are present.
  if (auto id = string_member(record, "sessionId")) return id;
  return string_member(record, "session_id");
}

std::optional<std::uint64_t> timestamp_ms(const JsonValue& record) {
  const std::string* text = record.find_string("timestamp");
  if (!text) return std::nullopt;
  return parse_rfc3339_ms(*text);
}

std::optional<std::string_view> title_field(const JsonValue& record) {
  // The first name present decides, even when its text is blank; the caller does the trimming.
  for (const std::string_view name : {"aiTitle", "customTitle", "title"}) {
    if (auto title = string_member(record, name)) return title;
  }
  return std::nullopt;
}

const JsonValue* message_content(const JsonValue& record) {
  const JsonValue* message = record.find("message");
  return message ? message->find("content") : nullptr;
}

bool origin_is_not_human(const JsonValue& record) {
  const JsonValue* origin = record.find("origin");
  if (!origin) return false;
  const std::string* kind = origin->find_string("kind");
  // A missing origin, or one without a kind, counts as human.
  return kind && *kind != "human";
}

bool is_meta(const JsonValue& record) {
  const JsonValue* meta = record.find("isMeta");
  return meta && meta->is_bool() && meta->as_bool();
}

std::optional<std::string_view> text_block(const JsonValue& block) {
  if (record_kind(block) != "text") return std::nullopt;
  return string_member(block, "text");
}

bool is_tool_result_block(const JsonValue& block) {
  return record_kind(block) == "tool_result";
}

bool content_has_text_block(const JsonArray& content) {
  bool has_text = false;
  for (const JsonValue& block : content) {
    const std::string_view kind = record_kind(block);
    // A tool result anywhere outweighs text, even text seen earlier, so the loop cannot stop at
    // the first text block.
    if (kind == "tool_result") return false;
    if (kind == "text") has_text = true;
  }
  return has_text;
}

bool is_user_prompt(const JsonValue& record) {
  if (record_kind(record) != "user" || is_meta(record) || origin_is_not_human(record)) return false;
  const JsonValue* content = message_content(record);
  if (!content) return false;
  if (content->is_string()) return true;
  return content->is_array() && content_has_text_block(content->as_array());
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // Only the white space at the ends is decoded, so a long text costs little.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_white_space(decode_utf8_at(text, next))) break;
    begin = next;
  }
  // If the text was all white space, begin already equals the size and the loop below never runs,
  // giving an empty view.
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over UTF-8 continuation bytes to the start of the last character. For "a"
    // followed by C2 A0, start goes from 2 to 1, the no-break space is decoded there, and end
    // becomes 1.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    if (!is_unicode_white_space(decode_utf8_at(text, next))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quendrel::claude_code
