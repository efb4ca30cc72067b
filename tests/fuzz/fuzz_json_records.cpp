// The JSON entry point and every record reader on arbitrary bytes: nothing
// may crash, hang or throw, and whatever reads back must write and read again
// to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/export_records.h"
#include "domain/json_read.h"
#include "domain/json_value.h"
#include "domain/library_query.h"
#include "domain/processing_run.h"
#include "domain/structured_error.h"
#include "domain/ui_preferences.h"
#include "domain/utf8.h"

using namespace quendrel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T, class Reader>
void round_trip(const JsonValue& value, Reader reader) {
  auto record = reader(value);
  if (!record) return;
  std::string text;
  JsonWriter writer(text);
  write_json(writer, *record);
  check(is_valid_utf8(text));
  auto again = parse_json_document(text);
  check(again.has_value());
  auto reread = reader(*again);
  check(reread.has_value());
  check(*reread == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto canonical = parse_json_text(text);
  if (canonical) {
    // The compact form always reads back to the same value.
    const std::string compact = to_json_text(*canonical);
    check(is_valid_utf8(compact));
    auto reread = parse_json_text(compact);
    check(reread.has_value());
    check(to_json_text(*reread) == compact);
    (void)render_json_pretty(*canonical);
    // The depth check of a written text refuses exactly what the parser
    // refuses, with its reason, and the writer's nesting bound holds.
    const std::size_t nesting = json_nesting(*canonical);
    for (std::size_t limit : {std::size_t{1}, std::size_t{3}, nesting, nesting + 1}) {
      if (limit == 0) continue;
      JsonParseOptions options;
      options.max_depth = limit;
      auto limited = parse_json_text(compact, options);
      auto error = compact_json_depth_error(compact, limit);
      check(limited.has_value() == !error.has_value());
      check(limited.has_value() == (nesting < limit));
      if (error) check(*error == limited.error());
    }
  }

  auto document = parse_json_document(text);
  check(document.has_value() == canonical.has_value());
  if (!document) return 0;

  round_trip<StructuredError>(*document, read_structured_error_json);
  round_trip<ProcessingRun>(*document, read_processing_run_value);
  round_trip<EvidenceRef>(*document, read_evidence_ref_json);
  round_trip<UiPreferences>(*document, read_ui_preferences);
  round_trip<BatchExportFilter>(*document, read_batch_export_filter);
  (void)read_session_list_query(*document);
  (void)read_search_query(*document);
  (void)read_session_export_query(*document);
  (void)read_batch_export_request(*document);
  return 0;
}
