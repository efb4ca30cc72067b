/*
 * Writes processing runs and their parts as JSON and reads them back into records. The run's
 * writer passes one JsonWriter down to the writers of its parts, and read_processing_run_value
 * likewise hands each nested value to the reader of that part. Each reader fills a local record by
 * field position, passes on a failed read, then checks that the required positions were given, so
 * a half-filled record is not returned. Names in a writer and in the matching field table must
 * stay the same, or stored runs can no longer be read.
 */
#include "domain/processing_run.h"

#include "domain/try.h"

namespace quendrel {

// An absent total or phase is written as null rather than left out, although read_progress also
// accepts an object without them.
void write_json(JsonWriter& out, const ProcessingProgress& p) {
  out.begin_object();
  out.key("completed_units");
  out.u64(p.completed_units);
  out.key("total_units");
  out.optional_u64(p.total_units);
  out.key("phase");
  out.optional_string(p.phase);
  out.end_object();
}

void write_json(JsonWriter& out, const ProcessingCounts& c) {
  out.begin_object();
  out.key("succeeded");
  out.u64(c.succeeded);
  out.key("failed");
  out.u64(c.failed);
  out.key("skipped");
  out.u64(c.skipped);
  out.key("duplicates");
  out.u64(c.duplicates);
  out.key("unknown");
  out.u64(c.unknown);
  out.key("missing_attachments");
  out.u64(c.missing_attachments);
  out.end_object();
}

void write_json(JsonWriter& out, const ComponentVersion& v) {
  out.begin_object();
  out.key("component");
  out.string(v.component);
  out.key("version");
  out.string(v.version);
  out.end_object();
}

void write_json(JsonWriter& out, const ProcessingReference& r) {
  out.begin_object();
  out.key("reference_type");
  out.string(r.reference_type);
  out.key("reference_id");
  out.string(r.reference_id);
  out.end_object();
}

void write_json(JsonWriter& out, const ExternalDataTransfer& t) {
  out.begin_object();
  out.key("provider");
  out.string(t.provider);
  out.key("data_categories");
  out.string_list(t.data_categories);
  out.key("item_count");
  out.u64(t.item_count);
  out.key("byte_count");
  out.optional_u64(t.byte_count);
  out.end_object();
}

// Names and order here match the table in read_processing_run_value. A member renamed on one side
// only would make the reader miss one of its required positions or drop the value.
void write_json(JsonWriter& out, const ProcessingRun& run) {
  out.begin_object();
  out.key("processing_run_id");
  out.string(run.processing_run_id);
  out.key("schema_version");
  write_json(out, run.schema_version);
  out.key("kind");
  out.enumeration(run.kind);
  out.key("status");
  out.enumeration(run.status);
  out.key("progress");
  write_json(out, run.progress);
  out.key("counts");
  write_json(out, run.counts);
  out.key("started_at");
  out.optional_u64(run.started_at);
  out.key("finished_at");
  out.optional_u64(run.finished_at);
  out.key("component_versions");
  // The list members go through the vector template, so an empty list is still written as [] and
  // satisfies the reader, which requires the member to be present.
  write_json(out, run.component_versions);
  out.key("inputs");
  write_json(out, run.inputs);
  out.key("outputs");
  write_json(out, run.outputs);
  out.key("external_data_transfers");
  write_json(out, run.external_data_transfers);
  out.key("errors");
  write_json(out, run.errors);
  out.end_object();
}

void write_json(JsonWriter& out, const StartupScanResult& r) {
  out.begin_object();
  out.key("index_rebuilt");
  out.boolean(r.index_rebuilt);
  out.key("run");
  // The key is already written at this point, so a value has to follow in both branches. Without
  // the null call the text would end in "run":} and not be valid JSON.
  if (r.run) {
    write_json(out, *r.run);
  } else {
    out.null();
  }
  out.end_object();
}

// Gives a bare JSON string such as "already_requested", with no object around it.
void write_json(JsonWriter& out, CancelRunOutcome outcome) { out.enumeration(outcome); }

// Appends to whatever the string already holds; it is not cleared first. The writer's nesting
// bound is dropped here, so a caller that needs it has to use record_to_json_text.
void write_processing_run_json(const ProcessingRun& run, std::string& out) {
  JsonWriter writer(out);
  write_json(writer, run);
}

namespace {

// Shared by the progress, transfer and run readers for their optional numbers.
ReadResult<std::optional<std::uint64_t>> read_optional_u64(const JsonValue& v) {
  return read_optional<std::uint64_t>(v, read_u64);
}

ReadResult<ProcessingProgress> read_progress(const JsonValue& value) {
  static constexpr std::array<std::string_view, 3> fields = {"completed_units", "total_units", "phase"};
  StructReader reader("ProcessingProgress", fields);
  ProcessingProgress out;
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    // The position matches at most one of these three tests, so they act like the cases of a
    // switch.
    if (i == 0) QUENDREL_TRY_ASSIGN(out.completed_units, read_u64(v));
    if (i == 1) QUENDREL_TRY_ASSIGN(out.total_units, read_optional_u64(v));
    if (i == 2) QUENDREL_TRY_ASSIGN(out.phase, read_optional<std::string>(v, read_text));
    return {};
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  // Only position 0, completed_units, is required. A missing total_units or phase leaves its
  // optional empty.
  if (auto req = reader.require(0); !req) return tl::unexpected(std::move(req.error()));
  return out;
}

ReadResult<ProcessingCounts> read_counts(const JsonValue& value) {
  static constexpr std::array<std::string_view, 6> fields = {"succeeded", "failed",  "skipped",
                                                             "duplicates", "unknown", "missing_attachments"};
  StructReader reader("ProcessingCounts", fields);
  ProcessingCounts out;
  // The pointers stand in the order of the names above, so position 3, "duplicates", is stored
  // through &out.duplicates. All six have the same type, so the compiler would not notice two
  // swapped entries and the counts would be exchanged silently.
  std::uint64_t* slots[] = {&out.succeeded, &out.failed,  &out.skipped,
                            &out.duplicates, &out.unknown, &out.missing_attachments};
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    QUENDREL_TRY_ASSIGN(*slots[i], read_u64(v));
    return {};
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  // All six are demanded so that a count left out is refused instead of being taken for a real 0.
  if (auto req = reader.require_all({0, 1, 2, 3, 4, 5}); !req) return tl::unexpected(std::move(req.error()));
  return out;
}

ReadResult<ComponentVersion> read_component_version(const JsonValue& value) {
  static constexpr std::array<std::string_view, 2> fields = {"component", "version"};
  StructReader reader("ComponentVersion", fields);
  ComponentVersion out;
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    // Both members are strings, so the conditional yields a reference to the chosen one and the
    // value is stored there. Every position but 0 goes to version, which holds only while the
    // table has two names.
    QUENDREL_TRY_ASSIGN(i == 0 ? out.component : out.version, read_text(v));
    return {};
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  // Without this check a missing member would pass as empty text.
  if (auto req = reader.require_all({0, 1}); !req) return tl::unexpected(std::move(req.error()));
  return out;
}

ReadResult<ProcessingReference> read_reference(const JsonValue& value) {
  static constexpr std::array<std::string_view, 2> fields = {"reference_type", "reference_id"};
  StructReader reader("ProcessingReference", fields);
  ProcessingReference out;
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    // Same scheme as for component versions: position 0 is the type, the other one the id.
    QUENDREL_TRY_ASSIGN(i == 0 ? out.reference_type : out.reference_id, read_text(v));
    return {};
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  if (auto req = reader.require_all({0, 1}); !req) return tl::unexpected(std::move(req.error()));
  return out;
}

ReadResult<ExternalDataTransfer> read_transfer(const JsonValue& value) {
  static constexpr std::array<std::string_view, 4> fields = {"provider", "data_categories", "item_count",
                                                             "byte_count"};
  StructReader reader("ExternalDataTransfer", fields);
  ExternalDataTransfer out;
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    switch (i) {
      case 0: QUENDREL_TRY_ASSIGN(out.provider, read_text(v)); break;
      case 1: QUENDREL_TRY_ASSIGN(out.data_categories, read_text_list(v)); break;
      case 2: QUENDREL_TRY_ASSIGN(out.item_count, read_u64(v)); break;
      default: QUENDREL_TRY_ASSIGN(out.byte_count, read_optional_u64(v)); break;
    }
    return {};
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  // Position 3, byte_count, is not in the list: a transfer of unknown size may leave it out and
  // reads as an empty optional.
  if (auto req = reader.require_all({0, 1, 2}); !req) return tl::unexpected(std::move(req.error()));
  return out;
}

}  // namespace

ReadResult<ProcessingRun> read_processing_run_value(const JsonValue& value) {
  // These positions are used twice below, by the switch and by the list of required members. A
  // name inserted in the middle shifts everything after it in both places, so a new one is easiest
  // to add at the end, with the array size raised and "errors" given its own case.
  static constexpr std::array<std::string_view, 13> fields = {
      "processing_run_id", "schema_version", "kind",    "status",     "progress",
      "counts",            "started_at",     "finished_at", "component_versions", "inputs",
      "outputs",           "external_data_transfers", "errors"};
  StructReader reader("ProcessingRun", fields);
  ProcessingRun out;
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    switch (i) {
      case 0: QUENDREL_TRY_ASSIGN(out.processing_run_id, read_text(v)); break;
      case 1: QUENDREL_TRY_ASSIGN(out.schema_version, read_schema_version(v)); break;
      case 2: QUENDREL_TRY_ASSIGN(out.kind, read_enum<ProcessingRunKind>(v)); break;
      case 3: QUENDREL_TRY_ASSIGN(out.status, read_enum<ProcessingRunStatus>(v)); break;
      case 4: QUENDREL_TRY_ASSIGN(out.progress, read_progress(v)); break;
      case 5: QUENDREL_TRY_ASSIGN(out.counts, read_counts(v)); break;
      case 6: QUENDREL_TRY_ASSIGN(out.started_at, read_optional_u64(v)); break;
      case 7: QUENDREL_TRY_ASSIGN(out.finished_at, read_optional_u64(v)); break;
      case 8: QUENDREL_TRY_ASSIGN(out.component_versions, read_list<ComponentVersion>(v, read_component_version)); break;
      case 9: QUENDREL_TRY_ASSIGN(out.inputs, read_list<ProcessingReference>(v, read_reference)); break;
      case 10: QUENDREL_TRY_ASSIGN(out.outputs, read_list<ProcessingReference>(v, read_reference)); break;
      case 11:
        QUENDREL_TRY_ASSIGN(out.external_data_transfers, read_list<ExternalDataTransfer>(v, read_transfer));
        break;
      // Takes the last position, 12.
      default: QUENDREL_TRY_ASSIGN(out.errors, read_list<StructuredError>(v, read_structured_error_json)); break;
    }
    return {};
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  // Positions 6 and 7, started_at and finished_at, are the only ones that may be missing. The rest
  // are demanded because the record's defaults look like real data: a run without a kind would
  // otherwise read as ScanSource, and one without a status as Queued.
  if (auto req = reader.require_all({0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12}); !req) {
    return tl::unexpected(std::move(req.error()));
  }
  return out;
}

// Uses the same conversion as a value already parsed, so both entry points demand the same
// members.
ReadResult<ProcessingRun> read_processing_run_json(std::string_view text) {
  return read_from_json_text(text, read_processing_run_value);
}

// Returning by value makes the copy, so the result has its own strings and lists and can be
// changed without touching the run passed in.
ProcessingRun clone_processing_run(const ProcessingRun& run) { return run; }

}  // namespace quendrel
