// Readers of the members of one Claude Code record, shared by the summary
// pass and the full parse. A member of the wrong JSON type reads as absent:
// a malformed member never fails a transcript. Views point into the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/json_value.h"

namespace quendrel::claude_code {

inline constexpr std::string_view kMissingType = "missing_type";

// "type" when it is a string, else "missing_type". Content blocks use the
// same rule, and so do array elements that are not objects.
std::string_view record_kind(const JsonValue& record);

// "sessionId" when it is a string, else "session_id" when it is one.
std::optional<std::string_view> session_native_id(const JsonValue& record);

// "timestamp" as Unix ms, when it is a string holding a valid time.
std::optional<std::uint64_t> timestamp_ms(const JsonValue& record);

// "aiTitle", else "customTitle", else "title": the first that is a string.
std::optional<std::string_view> title_field(const JsonValue& record);

// "message" then "content", or null.
const JsonValue* message_content(const JsonValue& record);

// True when "origin" is present and its "kind" is a string other than
// "human": the record was not typed by the user (a task, a hook...).
bool origin_is_not_human(const JsonValue& record);

// "isMeta" is the boolean true.
bool is_meta(const JsonValue& record);

// The "text" of a block whose "type" is "text", when it is a string.
std::optional<std::string_view> text_block(const JsonValue& block);

// A block whose "type" is the string "tool_result".
bool is_tool_result_block(const JsonValue& block);

// At least one "text" block and no "tool_result" block.
bool content_has_text_block(const JsonArray& content);

// A user record the user typed: not meta, human origin, and text content
// (a string, or an array with a text block and no tool result).
bool is_user_prompt(const JsonValue& record);

// Unicode white space removed from both ends.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace quendrel::claude_code
