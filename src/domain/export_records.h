// What the front end asks of an export and what a batch export reports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/enum_text.h"
#include "domain/json_read.h"
#include "domain/json_write.h"
#include "domain/structured_error.h"

namespace quendrel {

// The enumerators are numbered from 0 and serve as indexes into the EnumTexts arrays below, so
// both have to keep the same order: PersonalOnly is 2 and texts[2] is "personal_only".
enum class ExportScope { FullConversation, QuestionAnswerPairs, PersonalOnly };
enum class DisplayField { User, Assistant, ToolCall, ToolResult, System, Evidence, Unknown };
enum class ExportDataSource { Indexed, OnDemand };
enum class BatchExportFormat { Markdown, Word };
enum class ConflictPolicy { Skip, KeepBoth, Overwrite };
// The first three are states of a task still under way, the other four are final.
enum class BatchExportStatus { Queued, Running, Cancelling, Succeeded, PartiallySucceeded, Failed, Cancelled };

// enum_text indexes this array with no range check, so each enumerator needs a text. These texts
// are also what enum_from_text matches, exactly and with case, so changing one changes what is
// accepted as well as what is written.
template <>
struct EnumTexts<ExportScope> {
  static constexpr std::array<std::string_view, 3> texts = {"full_conversation", "question_answer_pairs",
                                                            "personal_only"};
};
template <>
struct EnumTexts<DisplayField> {
  static constexpr std::array<std::string_view, 7> texts = {"user",   "assistant", "tool_call", "tool_result",
                                                            "system", "evidence",  "unknown"};
};
template <>
struct EnumTexts<ExportDataSource> {
  static constexpr std::array<std::string_view, 2> texts = {"indexed", "on_demand"};
};
template <>
struct EnumTexts<BatchExportFormat> {
  static constexpr std::array<std::string_view, 2> texts = {"markdown", "word"};
};
template <>
struct EnumTexts<ConflictPolicy> {
  static constexpr std::array<std::string_view, 3> texts = {"skip", "keep_both", "overwrite"};
};
template <>
struct EnumTexts<BatchExportStatus> {
  static constexpr std::array<std::string_view, 7> texts = {
      "queued", "running", "cancelling", "succeeded", "partially_succeeded", "failed", "cancelled"};
};

// Cancelling still counts as active: the task has not reached Cancelled yet. The states are tested
// by name, so a new one is inactive until it is added here.
constexpr bool is_active_status(BatchExportStatus s) {
  return s == BatchExportStatus::Queued || s == BatchExportStatus::Running || s == BatchExportStatus::Cancelling;
}

struct SessionExportQuery {
  std::string session_id;
  // Serves only queries built in code; one read from JSON must name its scope.
  ExportScope scope = ExportScope::FullConversation;
  std::optional<std::string> message_id;
  // Unset means that no choice was sent, which differs from an empty list.
  std::optional<std::vector<DisplayField>> display_fields;
  bool operator==(const SessionExportQuery&) const = default;
};

// Used both on its own, for a preview, and inside a BatchExportRequest. The unset members are the
// limits that were not given; scope and format always have a value.
struct BatchExportFilter {
  std::optional<std::string> source_product_id;
  std::optional<std::uint64_t> updated_after;
  std::optional<std::uint64_t> updated_before;
  ExportScope scope = ExportScope::FullConversation;
  BatchExportFormat format = BatchExportFormat::Markdown;
  std::optional<std::vector<DisplayField>> display_fields;
  bool operator==(const BatchExportFilter&) const = default;
};

struct BatchExportRequest {
  BatchExportFilter filter;
  std::string output_directory;
  // The default leaves existing files out of the default's reach only for requests built in code;
  // JSON has to state a policy.
  ConflictPolicy conflict_policy = ConflictPolicy::Skip;
  bool operator==(const BatchExportRequest&) const = default;
};

// A new task is Queued with all its counters at zero. Files and sessions are counted in separate
// members, so their totals need not agree.
struct BatchExportTask {
  std::string task_id;
  BatchExportStatus status = BatchExportStatus::Queued;
  BatchExportFilter filter;
  std::string output_directory;
  std::uint64_t completed_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t indexed_sessions = 0;
  std::uint64_t on_demand_sessions = 0;
  std::uint64_t written_bytes = 0;
  // Unset, not zero, until there is a time to report; the JSON then has null.
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;
  std::vector<StructuredError> errors;
  // Compares counters and errors too, so two snapshots of one task differ as soon as its progress
  // moves.
  bool operator==(const BatchExportTask&) const = default;
};

// The session counters have the same names as those in BatchExportTask, so a preview can be set
// beside the task that follows it.
struct BatchExportPreview {
  std::uint64_t session_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t estimated_bytes = 0;
  std::uint64_t indexed_sessions = 0;
  std::uint64_t on_demand_sessions = 0;
  bool operator==(const BatchExportPreview&) const = default;
};

struct SessionExportResult {
  std::string session_id;
  ExportScope scope = ExportScope::FullConversation;
  ExportDataSource data_source = ExportDataSource::Indexed;
  std::string markdown;
  std::uint64_t segment_count = 0;
};

struct SessionWordExportResult {
  std::string session_id;
  ExportScope scope = ExportScope::FullConversation;
  ExportDataSource data_source = ExportDataSource::Indexed;
  // A string used as a byte buffer. It can contain zero bytes, so its length has to come from
  // size() and not from a C string function.
  std::string bytes;  // the whole .docx file
  std::uint64_t segment_count = 0;
};

// These three return either a complete record or an error, so a caller does not see one that is
// partly filled.
ReadResult<SessionExportQuery> read_session_export_query(const JsonValue& value);
ReadResult<BatchExportFilter> read_batch_export_filter(const JsonValue& value);
ReadResult<BatchExportRequest> read_batch_export_request(const JsonValue& value);

// Also called by the task writer for its filter, so a change to this form shows up inside each
// task.
void write_json(JsonWriter& out, const BatchExportFilter& filter);
void write_json(JsonWriter& out, const BatchExportTask& task);
void write_json(JsonWriter& out, const BatchExportPreview& preview);
void write_json(JsonWriter& out, const SessionExportResult& result);
// `bytes` as an array of numbers, one per byte.
void write_json(JsonWriter& out, const SessionWordExportResult& result);

}  // namespace quendrel
