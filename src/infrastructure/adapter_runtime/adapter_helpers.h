// Rules the Codex and Antigravity adapters share: how a listed file is named
// relative to its root, what counts as a file when a caller hands in a path,
// a file name's extension, trimming by the Unicode White_Space property, and
// the counting of unknown content parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infrastructure/adapter_runtime/adapter_contract.h"

namespace quendrel {

// The path as text, every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// `file` with the components of `root` taken off its front, joined with the
// system's separator; the whole of `file` when `root` is not a prefix of it
// by components. Empty components (a trailing separator) of `root` do not
// count.
std::string relative_path_text(const std::filesystem::path& root, const std::filesystem::path& file);

// Whether the path's metadata, read through links, shows something other
// than a folder; a path that cannot be read is no file.
bool path_names_file(const std::filesystem::path& path);

// The text after the last "." of a file name; none when the name has no "."
// or its only "." leads (".jsonl" has no extension).
std::optional<std::string_view> file_name_extension(std::string_view name);
// The file name without ".extension"; the whole name when it has none.
std::string_view file_name_stem(std::string_view name);

// Valid UTF-8 in, the same text without Unicode white space at its start
// (and, for the second, at its end).
std::string_view trim_leading_unicode_white_space(std::string_view text);
std::string_view trim_unicode_white_space(std::string_view text);

// A member of an object the caller owns, to move from: the records a JSONL
// visitor receives are the adapter's to take apart. Null when absent.
JsonValue* movable_member(JsonValue& value, std::string_view key);

// The member's text read by parse_rfc3339_ms; none when absent, not a text
// or not such a time.
std::optional<std::uint64_t> rfc3339_member_ms(const JsonValue& value, std::string_view key);

// For every unknown content part of every message: one more unknown item,
// and one more under the part's source type ("unknown_content" without one).
void count_unknown_content_parts(FileParseOutcome& outcome);

// Adds one to a tally, saturating.
void add_tally(std::map<std::string, std::uint64_t>& tally, std::string key);

// The tally of a file whose last line was left out unfinished.
inline constexpr std::string_view kUnfinishedLastLineTally = "record:unfinished_last_line";

// After a read that left out an unfinished last line: the observation is
// partial and the line is tallied; nothing otherwise.
void note_unfinished_last_line(const JsonlReadSummary& read, FileParseOutcome& outcome);

// The first text part of a user message that `is_prompt` accepts.
template <class Predicate>
std::optional<std::string> find_first_user_text(const std::vector<Message>& messages, Predicate&& is_prompt) {
  for (const Message& message : messages) {
    if (message.role != MessageRole::User) continue;
    for (const ContentPart& part : message.content) {
      const auto* text = std::get_if<TextPart>(&part.value);
      if (text && is_prompt(text->text)) return text->text;
    }
  }
  return std::nullopt;
}

}  // namespace quendrel
