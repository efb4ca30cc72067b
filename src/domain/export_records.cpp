/*
 * Reads the records that ask for an export and writes the ones that describe its progress and
 * results. Each reader lists its field names, stores a value according to the position of its
 * name, and afterwards checks that the required positions were present. The request reader hands
 * its filter to the filter reader, and the task writer does the same with the filter writer. The
 * writers put out their keys in a fixed order, absent optional values included, so the shape of a
 * record does not depend on its contents.
 */
#include "domain/export_records.h"

#include <charconv>

#include "domain/try.h"

namespace quendrel {
namespace {

// Gives read_enum the one-argument form that read_list is handed for its elements.
ReadResult<DisplayField> read_display_field(const JsonValue& v) { return read_enum<DisplayField>(v); }

// The optional wraps the whole list, so no list and an empty list stay two different values.
ReadResult<std::optional<std::vector<DisplayField>>> read_optional_display_fields(const JsonValue& v) {
  return read_optional<std::vector<DisplayField>>(
      v, [](const JsonValue& list) { return read_list<DisplayField>(list, read_display_field); });
}

ReadResult<std::optional<std::uint64_t>> read_optional_time(const JsonValue& v) {
  return read_optional<std::uint64_t>(v, read_u64);
}

}  // namespace

ReadResult<SessionExportQuery> read_session_export_query(const JsonValue& value) {
  // These positions are the case labels in the switch and the numbers given to require_all; a
  // change of order has to be made in all three places.
  static constexpr std::array<std::string_view, 4> fields = {"session_id", "scope", "message_id",
                                                             "display_fields"};
  StructReader reader("SessionExportQuery", fields);
  SessionExportQuery out;
  QUENDREL_TRY(reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    switch (i) {
      case 0: QUENDREL_TRY_ASSIGN(out.session_id, read_text(v)); break;
      case 1: QUENDREL_TRY_ASSIGN(out.scope, read_enum<ExportScope>(v)); break;
      case 2: QUENDREL_TRY_ASSIGN(out.message_id, read_optional<std::string>(v, read_text)); break;
      // Takes index 3, the last field. A further field needs its own case, or its value would end
      // up here.
      default: QUENDREL_TRY_ASSIGN(out.display_fields, read_optional_display_fields(v)); break;
    }
    return {};
  }));
  // The session id and scope must be given; the message id and display fields may be left out and
  // then stay unset.
  QUENDREL_TRY(reader.require_all({0, 1}));
  return out;
}

ReadResult<BatchExportFilter> read_batch_export_filter(const JsonValue& value) {
  static constexpr std::array<std::string_view, 6> fields = {
      "source_product_id", "updated_after", "updated_before", "scope", "format", "display_fields"};
  StructReader reader("BatchExportFilter", fields);
  BatchExportFilter out;
  QUENDREL_TRY(reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    switch (i) {
      case 0: QUENDREL_TRY_ASSIGN(out.source_product_id, read_optional<std::string>(v, read_text)); break;
      case 1: QUENDREL_TRY_ASSIGN(out.updated_after, read_optional_time(v)); break;
      case 2: QUENDREL_TRY_ASSIGN(out.updated_before, read_optional_time(v)); break;
      case 3: QUENDREL_TRY_ASSIGN(out.scope, read_enum<ExportScope>(v)); break;
      case 4: QUENDREL_TRY_ASSIGN(out.format, read_enum<BatchExportFormat>(v)); break;
      default: QUENDREL_TRY_ASSIGN(out.display_fields, read_optional_display_fields(v)); break;
    }
    return {};
  }));
  // Positions 3 and 4 are scope and format. A filter of just
  // {"scope":"personal_only","format":"word"} is complete, with product, times and display fields
  // unset.
  QUENDREL_TRY(reader.require_all({3, 4}));
  return out;
}

ReadResult<BatchExportRequest> read_batch_export_request(const JsonValue& value) {
  static constexpr std::array<std::string_view, 3> fields = {"filter", "output_directory", "conflict_policy"};
  StructReader reader("BatchExportRequest", fields);
  BatchExportRequest out;
  QUENDREL_TRY(reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    switch (i) {
      // The filter's own required fields are checked in this call, so a filter without a format
      // fails the whole request.
      case 0: QUENDREL_TRY_ASSIGN(out.filter, read_batch_export_filter(v)); break;
      case 1: QUENDREL_TRY_ASSIGN(out.output_directory, read_text(v)); break;
      default: QUENDREL_TRY_ASSIGN(out.conflict_policy, read_enum<ConflictPolicy>(v)); break;
    }
    return {};
  }));
  // The policy is required although the struct has a default, so a request that leaves it out is
  // refused and does not quietly become Skip.
  QUENDREL_TRY(reader.require_all({0, 1, 2}));
  return out;
}

void write_json(JsonWriter& out, const BatchExportFilter& f) {
  out.begin_object();
  out.key("source_product_id");
  out.optional_string(f.source_product_id);
  out.key("updated_after");
  out.optional_u64(f.updated_after);
  out.key("updated_before");
  out.optional_u64(f.updated_before);
  out.key("scope");
  out.enumeration(f.scope);
  out.key("format");
  out.enumeration(f.format);
  out.key("display_fields");
  // An unset list is written as null and an empty one as a list, which keeps the distinction the
  // reader makes.
  if (f.display_fields) {
    out.enum_list(*f.display_fields);
  } else {
    out.null();
  }
  out.end_object();
}

// Carries the filter and the directory of the request but not its conflict policy, which the task
// record does not hold.
void write_json(JsonWriter& out, const BatchExportTask& t) {
  out.begin_object();
  out.key("task_id");
  out.string(t.task_id);
  out.key("status");
  out.enumeration(t.status);
  out.key("filter");
  write_json(out, t.filter);
  out.key("output_directory");
  out.string(t.output_directory);
  // Each key sits beside its value, and the order of the pairs is the order in the JSON. A new
  // counter needs only one more pair.
  const std::pair<std::string_view, std::uint64_t> counters[] = {
      {"completed_files", t.completed_files}, {"total_files", t.total_files},
      {"succeeded", t.succeeded},             {"failed", t.failed},
      {"skipped", t.skipped},                 {"indexed_sessions", t.indexed_sessions},
      {"on_demand_sessions", t.on_demand_sessions}, {"written_bytes", t.written_bytes}};
  for (const auto& [name, value] : counters) {
    out.key(name);
    out.u64(value);
  }
  out.key("started_at");
  out.optional_u64(t.started_at);
  out.key("finished_at");
  out.optional_u64(t.finished_at);
  out.key("errors");
  write_json(out, t.errors);
  out.end_object();
}

void write_json(JsonWriter& out, const BatchExportPreview& p) {
  out.begin_object();
  out.key("session_count");
  out.u64(p.session_count);
  out.key("file_count");
  out.u64(p.file_count);
  out.key("estimated_bytes");
  out.u64(p.estimated_bytes);
  out.key("indexed_sessions");
  out.u64(p.indexed_sessions);
  out.key("on_demand_sessions");
  out.u64(p.on_demand_sessions);
  out.end_object();
}

void write_json(JsonWriter& out, const SessionExportResult& r) {
  out.begin_object();
  out.key("session_id");
  out.string(r.session_id);
  out.key("scope");
  out.enumeration(r.scope);
  out.key("data_source");
  out.enumeration(r.data_source);
  out.key("markdown");
  out.string(r.markdown);
  out.key("segment_count");
  out.u64(r.segment_count);
  out.end_object();
}

void write_json(JsonWriter& out, const SessionWordExportResult& r) {
  out.begin_object();
  out.key("session_id");
  out.string(r.session_id);
  out.key("scope");
  out.enumeration(r.scope);
  out.key("data_source");
  out.enumeration(r.data_source);
  out.key("bytes");
  // Written straight into the buffer: a document is megabytes of numbers.
  std::string& buf = out.raw_value(1);
  // From here to the closing bracket the writer does no formatting, so this code has to produce
  // one complete JSON array by itself.
  buf.push_back('[');
  // A byte needs at most three digits, as in 255, so to_chars cannot run out of room and its error
  // code is not checked.
  char digits[4];
  for (std::size_t i = 0; i < r.bytes.size(); ++i) {
    // The comma goes before each number but the first, so there is none at the end, and an empty
    // document gives [].
    if (i > 0) buf.push_back(',');
    // Plain char may be signed; without the cast the byte 0x80 could come out as -128 and not 128.
    // The bytes "PK" become 80,75.
    auto res = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned char>(r.bytes[i]));
    // to_chars adds no terminating zero, so the end of the number is taken from res.ptr.
    buf.append(digits, res.ptr);
  }
  buf.push_back(']');
  out.key("segment_count");
  out.u64(r.segment_count);
  out.end_object();
}

}  // namespace quendrel
