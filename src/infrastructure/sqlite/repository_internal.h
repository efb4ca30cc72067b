// Routines one store file of the repository lends another. Not for use
// outside this folder.
#pragma once

#include <string_view>
#include <vector>

#include "domain/message_segment.h"
#include "domain/processing_run.h"
#include "domain/session.h"
#include "domain/structured_error.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/sqlite_handles.h"

namespace quendrel::storage_detail {

// Once a cancel was recorded, a run that is still going is stored as
// cancelling. How it ends is its worker's to say: cancelled when the cancel
// stopped it, succeeded when its work was done before the cancel could stop
// anything.
ProcessingRunStatus status_after_cancel_request(ProcessingRunStatus status);

// A stored run payload back to its record: storage.processing_run_json_invalid.
Result<ProcessingRun> decode_processing_run(std::string_view payload_json);

// Every row's column 0 decoded as a run; the first failure ends the list.
Result<std::vector<ProcessingRun>> collect_processing_runs(SqliteStatement& statement);

// The statements of replace_session_search_index, inside the caller's
// transaction.
Status write_session_search_rows(SqliteConnection& db, const Session& session,
                                 std::string_view source_revision,
                                 const std::vector<MessageSegment>& segments);

// Writes the cancels noted while the writing connection was held, each in a
// transaction of its own, on that connection (held by the caller). A cancel
// that cannot be written stays noted for the next holder; nothing of its
// failure reaches the caller's own operation.
void write_noted_cancels(LocalDatabase& database, SqliteConnection& db);

}  // namespace quendrel::storage_detail
