/*
 * Builds the errors the source readers report, and turns a limit error back into the limit it
 * names. The builders all end in parsing_error, which sets the component that exceeded_limit
 * checks before it looks at a code. Errors made from a file-system failure are retryable; the
 * limit errors are not, since the same input under the same limits fails again.
 */
#include "infrastructure/parsing/source_read_limits.h"

namespace quendrel {

StructuredError parsing_error(std::string_view code, ErrorCategory category, std::string_view message,
                              bool retryable) {
  return new_structured_error(code, kParsingComponent, category, message, retryable);
}

ErrorCategory category_of_fs_error(const fs::FsError& error) {
  return error.kind == fs::FsErrorKind::permission_denied ? ErrorCategory::Permission : ErrorCategory::Io;
}

namespace {

// Of `error` only the kind has an effect, through the category, so the code alone tells a failed
// open from a failed read. A read stopped on request comes this way too, as a retryable
// "source_read".
StructuredError system_error(std::string_view code, const fs::FsError& error) {
  return parsing_error(code, category_of_fs_error(error), kSourceUnreadableMessage, true);
}

}  // namespace

StructuredError source_open_error(const fs::FsError& error) {
  return system_error("source_open", error);
}
StructuredError source_metadata_error(const fs::FsError& error) {
  return system_error("source_metadata", error);
}
StructuredError source_read_error(const fs::FsError& error) {
  return system_error("source_read", error);
}
StructuredError source_read_dir_error(const fs::FsError& error) {
  return system_error("source_read_dir", error);
}

StructuredError source_not_regular_file_error() {
  return parsing_error("source_not_regular_file", ErrorCategory::InvalidInput, kNotRegularFileMessage, false);
}

StructuredError source_size_limit_error() {
  return parsing_error("source_size_limit", ErrorCategory::InvalidInput,
                       "The source exceeds the configured byte limit", false);
}

StructuredError source_changed_during_read_error() {
  // Retryable, unlike the other fixed failures here: a new read takes new stamps and succeeds once
  // the file is at rest.
  return parsing_error("source_changed_during_read", ErrorCategory::Io,
                       "The source changed while it was being read; retry from a fresh snapshot", true);
}

StructuredError json_invalid_error() {
  return parsing_error("json_invalid", ErrorCategory::CorruptData, "The source contains invalid JSON", false);
}

StructuredError json_depth_limit_error() {
  return parsing_error("json_depth_limit", ErrorCategory::InvalidInput,
                       "The JSON nesting depth exceeds the configured limit", false);
}

StructuredError sqlite_invalid_error() {
  return parsing_error("sqlite_invalid", ErrorCategory::CorruptData,
                       "The source is not a valid or readable SQLite database", false);
}

// The error carries no limit value, so `limits` must be the ones the failed read worked under.
// With the defaults, "json_depth_limit" gives 64 and "json_depth".
std::optional<ExceededLimit> exceeded_limit(const StructuredError& error, const SourceReadLimits& limits) {
  struct Row {
    std::string_view code;
    std::uint64_t limit;
    std::string_view kind;
  };
  // The codes repeat the builders' literals: one changed on one side only would no longer match,
  // and the result would be none. Both SQLite rows share one limit and differ in what it counts.
  const Row rows[] = {
      {"source_file_count_limit", limits.max_files, "files"},
      {"source_entry_count_limit", limits.max_directory_entries, "directory_entries"},
      {"source_size_limit", limits.max_source_bytes, "bytes"},
      {"jsonl_line_size_limit", limits.max_jsonl_line_bytes, "line_bytes"},
      {"jsonl_record_count_limit", limits.max_jsonl_records, "records"},
      {"json_depth_limit", limits.max_json_depth, "json_depth"},
      {"sqlite_schema_size_limit", limits.sqlite_max_rows, "tables"},
      {"sqlite_page_size_limit", limits.sqlite_max_rows, "rows"},
  };
  if (error.component != kParsingComponent) return std::nullopt;
  for (const Row& row : rows) {
    // The kind views a string literal, so it stays valid after `rows` is gone.
    if (error.code == row.code) return ExceededLimit{row.limit, row.kind};
  }
  return std::nullopt;
}

}  // namespace quendrel
