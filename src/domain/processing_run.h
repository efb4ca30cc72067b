// Background runs as they are stored, polled and shown.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/enum_text.h"
#include "domain/json_read.h"
#include "domain/json_write.h"
#include "domain/session.h"
#include "domain/structured_error.h"

namespace quendrel {

// The enumerators have no explicit numbers, so they count from 0 in the order written, and that
// order ties them to the texts further down.
enum class ProcessingRunKind {
  BoundaryProbe,
  DiscoverSources,
  ImportSource,
  ScanSource,
  CreateArchive,
  VerifyArchive,
  ExtractUserUtterances,
  CompileContext
};
enum class ProcessingRunStatus { Queued, Running, Succeeded, PartiallySucceeded, Failed, Cancelling, Cancelled };
// The answer to a request to cancel a run, as opposed to the run's own status.
enum class CancelRunOutcome { Requested, AlreadyRequested, AlreadyFinished, NotFound };

// Texts stand in the order of the enumerators: ImportSource is 2 and texts[2] is "import_source".
// A kind added in the middle needs its text at the same place, and the array size must grow with
// it. If the size grows but a text is forgotten, the last entry is silently empty.
template <>
struct EnumTexts<ProcessingRunKind> {
  static constexpr std::array<std::string_view, 8> texts = {
      "boundary_probe", "discover_sources", "import_source",           "scan_source",
      "create_archive", "verify_archive",   "extract_user_utterances", "compile_context"};
};
// Seven texts for seven statuses, in the same order.
template <>
struct EnumTexts<ProcessingRunStatus> {
  static constexpr std::array<std::string_view, 7> texts = {
      "queued", "running", "succeeded", "partially_succeeded", "failed", "cancelling", "cancelled"};
};
template <>
struct EnumTexts<CancelRunOutcome> {
  static constexpr std::array<std::string_view, 4> texts = {"requested", "already_requested", "already_finished",
                                                            "not_found"};
};

// Queued, running and cancelling are active; the other four are finished.
constexpr bool is_active_status(ProcessingRunStatus s) {
  // The active statuses are named one by one, so a status added later counts as finished until it
  // is listed here.
  return s == ProcessingRunStatus::Queued || s == ProcessingRunStatus::Running ||
         s == ProcessingRunStatus::Cancelling;
}

struct ProcessingProgress {
  // Nothing in this record keeps completed_units at or below total_units, so code that works out a
  // share must allow for a missing, zero or smaller total.
  std::uint64_t completed_units = 0;
  std::optional<std::uint64_t> total_units;
  std::optional<std::string> phase;
  bool operator==(const ProcessingProgress&) const = default;
};

// The reader refuses an object that lacks one of these six, so a further count would make runs
// stored before it unreadable if it were required too.
struct ProcessingCounts {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t unknown = 0;
  std::uint64_t missing_attachments = 0;
  bool operator==(const ProcessingCounts&) const = default;
};

struct ComponentVersion {
  std::string component;
  std::string version;
  bool operator==(const ComponentVersion&) const = default;
};

struct ProcessingReference {
  std::string reference_type;
  std::string reference_id;
  bool operator==(const ProcessingReference&) const = default;
};

struct ExternalDataTransfer {
  std::string provider;
  std::vector<std::string> data_categories;
  std::uint64_t item_count = 0;
  // Empty when the size is not known, which stays distinct from 0 bytes.
  std::optional<std::uint64_t> byte_count;
  bool operator==(const ExternalDataTransfer&) const = default;
};

struct ProcessingRun {
  std::string processing_run_id;
  SchemaVersion schema_version;
  // The initial kind and status are only placeholders for a record under construction; a run read
  // from JSON must name both.
  ProcessingRunKind kind = ProcessingRunKind::ScanSource;
  ProcessingRunStatus status = ProcessingRunStatus::Queued;
  ProcessingProgress progress;
  ProcessingCounts counts;
  // These two times may be absent from the JSON or null; every other member of a run must be
  // present.
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;
  std::vector<ComponentVersion> component_versions;
  std::vector<ProcessingReference> inputs;
  std::vector<ProcessingReference> outputs;
  std::vector<ExternalDataTransfer> external_data_transfers;
  std::vector<StructuredError> errors;
  bool operator==(const ProcessingRun&) const = default;
};

// The only record here without an equality operator, so two results cannot be compared with ==.
struct StartupScanResult {
  bool index_rebuilt = false;
  // Empty when there is no run to report, and then written as null.
  std::optional<ProcessingRun> run;
};

// The application's version text, carried in every new run.
inline constexpr std::string_view kApplicationVersion = "0.8.0";

// The vector template calls write_json on each item and finds these overloads through the item's
// namespace, so they have to stay in the same namespace as the records.
void write_json(JsonWriter& out, const ProcessingProgress& progress);
void write_json(JsonWriter& out, const ProcessingCounts& counts);
void write_json(JsonWriter& out, const ComponentVersion& version);
void write_json(JsonWriter& out, const ProcessingReference& reference);
void write_json(JsonWriter& out, const ExternalDataTransfer& transfer);
void write_json(JsonWriter& out, const ProcessingRun& run);
void write_json(JsonWriter& out, const StartupScanResult& result);
void write_json(JsonWriter& out, CancelRunOutcome outcome);

// Appends the run to the end of the string.
void write_processing_run_json(const ProcessingRun& run, std::string& out);
ReadResult<ProcessingRun> read_processing_run_value(const JsonValue& value);
// From stored text: a member given twice is refused.
ReadResult<ProcessingRun> read_processing_run_json(std::string_view text);
ProcessingRun clone_processing_run(const ProcessingRun& run);

}  // namespace quendrel
