// Reading a JSONL file record by record under the read limits.
//
// Every record is handed to a visitor as soon as its line has passed the line
// limit, the record limit, the JSON parse and the depth check, so a visitor
// that keeps a summary needs memory for one line at a time. The first bad line
// fails the whole file; nothing is skipped or repaired, except an unfinished
// last line: bytes after the last line feed that are not JSON are left out
// and reported in the summary. A read that succeeds,
// stopped early or not, ends by comparing the file's stamp with the one it was
// opened with, so a file appended to while it was read is reported as changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <type_traits>
#include <utility>
#include <vector>

#include "domain/json_value.h"
#include "domain/structured_error.h"
#include "infrastructure/parsing/json_skim.h"
#include "infrastructure/parsing/source_file.h"
#include "infrastructure/parsing/source_read_limits.h"
#include "platform/threads/work_stop.h"

namespace quendrel {

struct JsonlEntry {
  std::uint64_t line_number = 0;  // 1-based physical line; blank lines count
  JsonValue value;
  bool operator==(const JsonlEntry&) const = default;
};

struct JsonlReadSummary {
  SourceFileStamp stamp;               // as opened, and as it still was at the end
  std::uint64_t record_count = 0;      // records handed to the visitor
  std::uint64_t blank_line_count = 0;  // lines empty after trimming
  // The bytes after the last line feed were no JSON and were left out: the
  // last record was still being written, or was cut short.
  bool unfinished_last_line = false;
  bool operator==(const JsonlReadSummary&) const = default;
};

// A visitor's answer to one record.
enum class JsonlVisit {
  next,  // go on with the next line
  stop,  // read no further line; the read still ends with its stamp check
};

// A non-owning reference to the visitor: called with the line number and the
// record's value, which it may move from. Its failure ends the read at once
// and is returned unchanged, without the final stamp check.
class JsonlRecordVisitor {
 public:
  // The visitor must outlive the read (a lambda written in the call does).
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, JsonlRecordVisitor>>>
  JsonlRecordVisitor(F&& visitor)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&visitor))),
        call_(&call<std::remove_reference_t<F>>) {}

  Result<JsonlVisit> operator()(std::uint64_t line_number, JsonValue&& value) const {
    return call_(object_, line_number, std::move(value));
  }

 private:
  template <class F>
  static Result<JsonlVisit> call(void* object, std::uint64_t line_number, JsonValue&& value) {
    return (*static_cast<F*>(object))(line_number, std::move(value));
  }

  void* object_;
  Result<JsonlVisit> (*call_)(void*, std::uint64_t, JsonValue&&);
};

// Reads max_source_bytes (on the size seen when the file is opened),
// max_jsonl_line_bytes, max_jsonl_records and max_json_depth of the limits.
// `stop`, when given, is looked at before each block of the file is read
// (see BufferedFileReader): once it is requested the read ends with
// source_read_stopped_error.
Result<JsonlReadSummary> read_jsonl_records(const std::filesystem::path& path, const SourceReadLimits& limits,
                                            JsonlRecordVisitor visitor, const WorkStop* stop = nullptr);

// The same read and the same checks of every line, but the visitor gets each
// record skimmed to `shape` (json_skim.h): only the members a summary pass
// looks at are built. A line fails exactly when it fails the whole read.
Result<JsonlReadSummary> read_jsonl_skimmed_records(const std::filesystem::path& path,
                                                    const SourceReadLimits& limits,
                                                    const JsonSkimShape& shape, JsonlRecordVisitor visitor,
                                                    const WorkStop* stop = nullptr);

// The plain form: every record appended to `entries` (which the caller passes
// empty and discards after a failure).
Result<JsonlReadSummary> read_jsonl_records(const std::filesystem::path& path, const SourceReadLimits& limits,
                                            std::vector<JsonlEntry>& entries);

// Fails with "json_depth_limit" when any value lies deeper than `max_depth`,
// the whole value being at depth 1. Walks with a stack of its own, so no input
// can exhaust the call stack.
Status check_json_depth(const JsonValue& value, std::uint64_t max_depth);

// The bytes trimmed from both ends of a line: space, tab, line feed, form
// feed and carriage return, and nothing else.
std::string_view trim_jsonl_line(std::string_view line);

}  // namespace quendrel
