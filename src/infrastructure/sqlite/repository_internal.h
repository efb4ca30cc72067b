// Routines one store file of the repository lends another. Not for use
// outside this folder.
#pragma once

#include <string_view>
#include <vector>

#include "domain/message_segment.h"
#include "domain/processing_run.h"
#include "domain/session.h"
#include "domain/structured_error.h"
#include "infrastructure/sqlite/sqlite_handles.h"

namespace quendrel::storage_detail {

// A stored run payload back to its record: storage.processing_run_json_invalid.
Result<ProcessingRun> decode_processing_run(std::string_view payload_json);

// Every row's column 0 decoded as a run; the first failure ends the list.
Result<std::vector<ProcessingRun>> collect_processing_runs(SqliteStatement& statement);

// The statements of replace_session_search_index, inside the caller's
// transaction.
Status write_session_search_rows(SqliteConnection& db, const Session& session,
                                 std::string_view source_revision,
                                 const std::vector<MessageSegment>& segments);

}  // namespace quendrel::storage_detail
