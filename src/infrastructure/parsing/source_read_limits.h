// The limits every reader of another tool's files works under, and the
// failures those readers report.
//
// A parsing failure names what went wrong in a bare code ("source_size_limit",
// "json_invalid", ...) with the component "parsing". It keeps nothing of the
// failure beneath it: no system error, no JSON position, no SQLite message,
// and no path; a caller that wants to say which file failed adds that itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/structured_error.h"
#include "platform/fs/file_system.h"

namespace quendrel {

// Filled once per scan or re-read of a session and lent read-only to the
// readers. The defaults are the only values the program uses.
struct SourceReadLimits {
  std::uint64_t max_files = 100000;              // files one discovery returns
  std::uint64_t max_directory_entries = 200000;  // entries one discovery lists
  std::uint64_t max_source_bytes = 67108864;     // bytes of one file (64 MiB)
  std::uint64_t max_json_depth = 64;             // nesting of one JSON record
  std::uint64_t max_jsonl_line_bytes = 4194304;  // one JSONL line, its line feed included (4 MiB)
  std::uint64_t max_jsonl_records = 1000000;     // records of one JSONL file
  std::uint64_t sqlite_max_rows = 10000;         // tables listed, rows of one page
  std::int32_t sqlite_max_length = 67108864;     // SQLITE_LIMIT_LENGTH
  std::int32_t sqlite_max_sql_length = 1048576;  // SQLITE_LIMIT_SQL_LENGTH
  std::int32_t sqlite_max_columns = 2000;        // SQLITE_LIMIT_COLUMN
  std::int32_t sqlite_max_expr_depth = 100;      // SQLITE_LIMIT_EXPR_DEPTH
  bool operator==(const SourceReadLimits&) const = default;
};

// The limit a reader's error says was exceeded: its value and what it counts
// ("files", "directory_entries", "bytes", ...).
struct ExceededLimit {
  std::uint64_t limit = 0;
  std::string_view kind;
};
// None for an error that is not one of the limits.
std::optional<ExceededLimit> exceeded_limit(const StructuredError& error, const SourceReadLimits& limits);

inline constexpr std::string_view kParsingComponent = "parsing";
inline constexpr std::string_view kSourceUnreadableMessage = "The source could not be read";
inline constexpr std::string_view kNotRegularFileMessage =
    "The source must be a regular file and not a symbolic link";
inline constexpr std::string_view kSqliteNotRegularFileMessage =
    "The SQLite source must be a regular file and not a symbolic link";

// Component "parsing", severity error, empty details, no evidence.
StructuredError parsing_error(std::string_view code, ErrorCategory category, std::string_view message,
                              bool retryable);

// The category of a failed file-system call: permission when access was
// denied, io for everything else.
ErrorCategory category_of_fs_error(const fs::FsError& error);

// "The source could not be read", retryable, category by the error's kind.
StructuredError source_open_error(const fs::FsError& error);
StructuredError source_metadata_error(const fs::FsError& error);
StructuredError source_read_error(const fs::FsError& error);
StructuredError source_read_dir_error(const fs::FsError& error);

// The fixed failures of the readers, each with its code, message, category
// and retryable flag.
StructuredError source_not_regular_file_error();
StructuredError source_size_limit_error();
StructuredError source_changed_during_read_error();
StructuredError json_invalid_error();
StructuredError json_depth_limit_error();
StructuredError sqlite_invalid_error();

}  // namespace quendrel
