/*
 * Turns paths, file names, JSON members and counts into the forms the adapters store. Paths are
 * compared component by component and come out as UTF-8 text, names are split at their last dot,
 * and trimming decodes whole characters so that no cut falls inside one. The counting functions
 * change the caller's FileParseOutcome in place, with repeated keys added up through add_tally.
 */
#include "infrastructure/adapter_runtime/adapter_helpers.h"

#include <vector>

#include "domain/utf8.h"
#include "platform/fs/file_system.h"

namespace quendrel {

std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

std::string relative_path_text(const std::filesystem::path& root, const std::filesystem::path& file) {
  std::vector<std::filesystem::path> root_parts;
  for (const auto& part : root) {
    // A root of "/a/b/" ends in an empty component that would match nothing in "/a/b/c", so it is
    // dropped.
    if (!part.empty()) root_parts.push_back(part);
  }
  auto it = file.begin();
  for (const auto& part : root_parts) {
    while (it != file.end() && it->empty()) ++it;
    if (it == file.end() || *it != part) return path_text(file);
    ++it;
  }
  // With root "/a/b" and file "/a/b/c/d.jsonl" the iterator now stands at "c"; equal paths leave
  // nothing to join and give an empty text.
  std::string out;
  for (; it != file.end(); ++it) {
    if (it->empty()) continue;
    if (!out.empty()) out.push_back(std::filesystem::path::preferred_separator);
    out += it->native();
  }
  return utf8_lossy(out);
}

bool path_names_file(const std::filesystem::path& path) {
  const auto metadata = fs::metadata(path);
  return metadata && metadata->kind != fs::FileKind::directory && metadata->kind != fs::FileKind::link;
}

std::optional<std::string_view> file_name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // The name ".." needs its own test because its last dot is at 1, not 0; "a." passes and has an
  // empty extension.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view file_name_stem(std::string_view name) {
  if (!file_name_extension(name)) return name;
  return name.substr(0, name.rfind('.'));
}

std::string_view trim_leading_unicode_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_unicode_white_space(decode_utf8_at(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  text = trim_leading_unicode_white_space(text);
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // `pos` already stands behind the decoded character, so `end` follows the last one that is not
    // white space and inner blanks survive.
    if (!is_unicode_white_space(decode_utf8_at(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

JsonValue* movable_member(JsonValue& value, std::string_view key) {
  return const_cast<JsonValue*>(value.find(key));
}

std::optional<std::uint64_t> rfc3339_member_ms(const JsonValue& value, std::string_view key) {
  const std::string* text = value.find_string(key);
  if (!text) return std::nullopt;
  return parse_rfc3339_ms(*text);
}

void count_unknown_content_parts(FileParseOutcome& outcome) {
  for (const Message& message : outcome.parsed.observation.messages) {
    for (const ContentPart& part : message.content) {
      const auto* unknown = std::get_if<UnknownPart>(&part.value);
      if (!unknown) continue;
      outcome.unknown_count = saturating_add(outcome.unknown_count, 1);
      add_tally(outcome.tally, unknown->source_type.value_or("unknown_content"));
    }
  }
}

void add_tally(std::map<std::string, std::uint64_t>& tally, std::string key) {
  // try_emplace leaves an existing count as it is, so only a repeated key reaches the addition.
  auto [it, inserted] = tally.try_emplace(std::move(key), 1);
  if (!inserted) it->second = saturating_add(it->second, 1);
}

void note_unfinished_last_line(const JsonlReadSummary& read, FileParseOutcome& outcome) {
  if (!read.unfinished_last_line) return;
  outcome.parsed.observation.parse_status = ParseStatus::Partial;
  add_tally(outcome.tally, std::string(kUnfinishedLastLineTally));
}

}  // namespace quendrel
