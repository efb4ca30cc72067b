#include "infrastructure/parsing/jsonl_reader.h"

#include <limits>
#include <string>

#include "domain/adapter_receipt.h"
#include "domain/try.h"

namespace quendrel {
namespace {

constexpr std::size_t kJsonlBufferBytes = 65536;

bool is_trimmed_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

StructuredError line_size_limit_error() {
  return parsing_error("jsonl_line_size_limit", ErrorCategory::InvalidInput,
                       "A JSONL record exceeds the configured byte limit", false);
}

StructuredError record_count_limit_error() {
  return parsing_error("jsonl_record_count_limit", ErrorCategory::InvalidInput,
                       "The JSONL source contains more records than the configured limit", false);
}

// The most bytes one line read may take: the limit and one more, so that a
// line over the limit is seen without reading the rest of it.
std::size_t line_read_cap(std::uint64_t max_line_bytes) {
  const std::uint64_t cap = saturating_add(max_line_bytes, 1);
  return cap > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                       : static_cast<std::size_t>(cap);
}

}  // namespace

std::string_view trim_jsonl_line(std::string_view line) {
  std::size_t begin = 0, end = line.size();
  while (begin < end && is_trimmed_byte(line[begin])) ++begin;
  while (end > begin && is_trimmed_byte(line[end - 1])) --end;
  return line.substr(begin, end - begin);
}

Status check_json_depth(const JsonValue& value, std::uint64_t max_depth) {
  struct Pending {
    const JsonValue* value;
    std::uint64_t depth;
  };
  std::vector<Pending> stack{{&value, 1}};
  while (!stack.empty()) {
    const Pending top = stack.back();
    stack.pop_back();
    if (top.depth > max_depth) return fail(json_depth_limit_error());
    const std::uint64_t below = saturating_add(top.depth, 1);
    if (top.value->is_array()) {
      for (const auto& element : top.value->as_array()) stack.push_back({&element, below});
    } else if (top.value->is_object()) {
      for (const auto& member : top.value->as_object().members()) stack.push_back({&member.second, below});
    }
  }
  return {};
}

namespace {

// The read shared by the whole and the skimmed forms; `parse` turns one
// trimmed line into the value the visitor gets, or the line's error.
template <class Parse>
Result<JsonlReadSummary> read_records(const std::filesystem::path& path, const SourceReadLimits& limits,
                                      Parse&& parse, JsonlRecordVisitor visitor, const WorkStop* stop) {
  OpenedSourceFile opened;
  QUENDREL_TRY_ASSIGN(opened, open_source_file(path, limits.max_source_bytes));
  JsonlReadSummary summary;
  summary.stamp = opened.stamp;
  BufferedFileReader reader = new_buffered_file_reader(kJsonlBufferBytes, std::move(opened.handle), stop);
  const std::size_t cap = line_read_cap(limits.max_jsonl_line_bytes);
  std::uint64_t line_number = 0;
  std::string line;
  while (true) {
    line.clear();
    auto count = reader.read_line(line, cap);
    if (!count) return fail(source_read_error(count.error()));
    if (*count == 0) break;
    line_number = saturating_add(line_number, 1);
    if (line.size() > limits.max_jsonl_line_bytes) return fail(line_size_limit_error());
    const std::string_view record = trim_jsonl_line(line);
    if (record.empty()) {
      summary.blank_line_count = saturating_add(summary.blank_line_count, 1);
      continue;
    }
    // Before the parse: a line past the limit fails whatever it holds.
    if (summary.record_count == limits.max_jsonl_records) return fail(record_count_limit_error());
    Result<JsonValue> value = parse(record);
    if (!value) {
      // Bytes after the last line feed that are no JSON are a record still
      // being written, or one a crash or a full disk cut short (a power loss
      // may leave NUL bytes there): left out, so that the file's finished
      // records still count. An invalid line before a line feed fails the file.
      if (line.back() != '\n' && value.error().code == json_invalid_error().code) {
        summary.unfinished_last_line = true;
        break;
      }
      return fail(std::move(value.error()));
    }
    auto answer = visitor(line_number, std::move(*value));
    if (!answer) return fail(std::move(answer.error()));
    summary.record_count = saturating_add(summary.record_count, 1);
    if (*answer == JsonlVisit::stop) break;
  }
  auto after = reader.file().metadata();
  if (!after) return fail(source_metadata_error(after.error()));
  if (file_modified_unix_nanos(*after) != summary.stamp) return fail(source_changed_during_read_error());
  return summary;
}

}  // namespace

Result<JsonlReadSummary> read_jsonl_records(const std::filesystem::path& path, const SourceReadLimits& limits,
                                            JsonlRecordVisitor visitor, const WorkStop* stop) {
  const auto parse = [&limits](std::string_view record) -> Result<JsonValue> {
    auto value = parse_json_text(record);
    if (!value) return fail(json_invalid_error());
    QUENDREL_TRY(check_json_depth(*value, limits.max_json_depth));
    return std::move(*value);
  };
  return read_records(path, limits, parse, visitor, stop);
}

Result<JsonlReadSummary> read_jsonl_skimmed_records(const std::filesystem::path& path,
                                                    const SourceReadLimits& limits,
                                                    const JsonSkimShape& shape, JsonlRecordVisitor visitor,
                                                    const WorkStop* stop) {
  const auto skim = [&](std::string_view record) -> Result<JsonValue> {
    auto value = skim_json_text(record, shape, limits.max_json_depth);
    if (!value) {
      return fail(value.error() == JsonSkimFailure::invalid ? json_invalid_error()
                                                            : json_depth_limit_error());
    }
    return std::move(*value);
  };
  return read_records(path, limits, skim, visitor, stop);
}

Result<JsonlReadSummary> read_jsonl_records(const std::filesystem::path& path, const SourceReadLimits& limits,
                                            std::vector<JsonlEntry>& entries) {
  auto collect = [&entries](std::uint64_t line_number, JsonValue&& value) -> Result<JsonlVisit> {
    entries.push_back(JsonlEntry{line_number, std::move(value)});
    return JsonlVisit::next;
  };
  return read_jsonl_records(path, limits, JsonlRecordVisitor(collect));
}

}  // namespace quendrel
