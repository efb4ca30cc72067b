// Processing runs and their checkpoints.
#include <string>

#include "domain/try.h"
#include "infrastructure/sqlite/repository.h"
#include "infrastructure/sqlite/repository_internal.h"
#include "infrastructure/sqlite/repository_support.h"

namespace quendrel {

using namespace storage_detail;

namespace {

std::string encode_processing_run(const ProcessingRun& run) {
  std::string json;
  json.reserve(128);
  write_processing_run_json(run, json);
  return json;
}

}  // namespace

namespace storage_detail {

ProcessingRunStatus status_after_cancel_request(ProcessingRunStatus status) {
  switch (status) {
    case ProcessingRunStatus::Queued:
    case ProcessingRunStatus::Running:
      return ProcessingRunStatus::Cancelling;
    default:
      return status;
  }
}

Result<ProcessingRun> decode_processing_run(std::string_view payload_json) {
  auto run = read_processing_run_json(payload_json);
  if (!run) return fail_with("storage.processing_run_json_invalid", kLocalDataDecodeFailed);
  return std::move(*run);
}

Result<std::vector<ProcessingRun>> collect_processing_runs(SqliteStatement& statement) {
  std::vector<ProcessingRun> runs;
  for (;;) {
    auto row = statement.step();
    if (!row) return fail_with("storage.processing_run_list_failed");
    if (!*row) return runs;
    auto payload = statement.column_text(0);
    if (!payload) return fail_with("storage.processing_run_list_failed");
    ProcessingRun run;
    QUENDREL_TRY_ASSIGN(run, decode_processing_run(*payload));
    runs.push_back(std::move(run));
  }
}

}  // namespace storage_detail

namespace {

// The statements of save_processing_run, inside the caller's transaction.
Status write_processing_run(SqliteConnection& db, const ProcessingRun& run) {
  bool cancel_requested = false;
  {
    auto read =
        prepare_bound(db, "SELECT cancel_requested FROM idx.processing_runs WHERE processing_run_id = ?1",
                      run.processing_run_id);
    if (!read) return fail_with("storage.processing_run_read_failed");
    auto row = read->step();
    if (!row) return fail_with("storage.processing_run_read_failed");
    if (*row) {
      auto flag = read->column_flag(0);
      if (!flag) return fail_with("storage.processing_run_read_failed");
      cancel_requested = *flag;
    }
  }

  ProcessingRun copy = clone_processing_run(run);
  if (cancel_requested) copy.status = status_after_cancel_request(copy.status);
  const std::string payload = encode_processing_run(copy);
  std::int64_t now = 0;
  QUENDREL_TRY_ASSIGN(now, current_time_ms());

  auto saved = execute(db,
                       "INSERT INTO idx.processing_runs "
                       "(processing_run_id, status, cancel_requested, payload_json, updated_at_ms) "
                       "VALUES (?1, ?2, 0, ?3, ?4) "
                       "ON CONFLICT(processing_run_id) DO UPDATE SET "
                       "status = excluded.status, payload_json = excluded.payload_json, "
                       "updated_at_ms = excluded.updated_at_ms",
                       copy.processing_run_id, enum_text(copy.status), payload, now);
  if (!saved) return fail_with("storage.processing_run_save_failed");
  return {};
}

// One transaction of the run alone, on the writer its caller holds.
Status save_run_alone(SqliteConnection& db, const ProcessingRun& run) {
  auto transaction = SqliteTransaction::begin(db);
  if (!transaction) return fail_with("storage.processing_run_transaction_failed");
  QUENDREL_TRY(write_processing_run(db, run));
  if (!transaction->commit()) return fail_with("storage.processing_run_commit_failed");
  return {};
}

}  // namespace

Status SqliteRepository::save_processing_run(const ProcessingRun& run) {
  return with_writer(*database_, [&](SqliteConnection& db) -> Status { return save_run_alone(db, run); });
}

// For the page's reads, which answer the run from what is kept while the
// writer is held: a try, never a wait, as the cancel's below.
Result<bool> SqliteRepository::save_processing_run_if_free(const ProcessingRun& run) {
  return with_writer_if_free(*database_, [&](SqliteConnection& db) { return save_run_alone(db, run); });
}

Status SqliteRepository::save_processing_run_with_search_rows(const ProcessingRun& run,
                                                              SearchIndexStore& search,
                                                              const Session& session,
                                                              std::string_view source_revision,
                                                              const std::vector<MessageSegment>& segments) {
  // Only where the rows go into this repository can one transaction hold both.
  if (&search != static_cast<SearchIndexStore*>(this)) {
    return ProcessingRunStore::save_processing_run_with_search_rows(run, search, session, source_revision,
                                                                    segments);
  }
  return with_scan_writer(*database_, [&](SqliteConnection& db) -> Status {
    auto transaction = SqliteTransaction::begin(db);
    if (!transaction) return fail_with("storage.search_index_transaction_failed");
    QUENDREL_TRY(write_session_search_rows(db, session, source_revision, segments));
    QUENDREL_TRY(write_processing_run(db, run));
    if (!transaction->commit()) return fail_with("storage.search_index_commit_failed");
    return {};
  });
}

Result<std::optional<ProcessingRun>> SqliteRepository::get_processing_run(
    std::string_view processing_run_id) {
  using R = Result<std::optional<ProcessingRun>>;
  // Looked at before the read: a noted cancel is forgotten only once it is
  // committed, so a read that comes after sees it in the row.
  const bool cancel_noted = database_->noted_cancels().contains(processing_run_id);
  std::optional<std::string> payload;
  auto read = with_reader(*database_, [&](SqliteConnection& db) -> Status {
    auto statement = prepare_bound(
        db, "SELECT payload_json FROM idx.processing_runs WHERE processing_run_id = ?1", processing_run_id);
    if (!statement) return fail_with("storage.processing_run_read_failed");
    auto row = statement->step();
    if (!row) return fail_with("storage.processing_run_read_failed");
    if (!*row) return {};
    auto text = statement->column_text(0);
    if (!text) return fail_with("storage.processing_run_read_failed");
    payload = std::move(*text);
    return {};
  });
  if (!read) return fail(std::move(read.error()));
  if (!payload) return R(std::nullopt);
  return guarded([&]() -> R {
    auto run = decode_processing_run(*payload);
    if (!run) return fail(std::move(run.error()));
    if (cancel_noted) run->status = status_after_cancel_request(run->status);
    return R(std::move(*run));
  });
}

Result<std::vector<ProcessingRun>> SqliteRepository::list_active_processing_runs() {
  return with_reader(*database_, [&](SqliteConnection& db) -> Result<std::vector<ProcessingRun>> {
    auto statement = prepare_bound(db,
                                   "SELECT payload_json FROM idx.processing_runs "
                                   "WHERE status IN ('queued', 'running', 'cancelling') "
                                   "ORDER BY updated_at_ms ASC");
    if (!statement) return fail_with("storage.processing_run_list_failed");
    return collect_processing_runs(*statement);
  });
}

namespace {

// What the cancel of a run finds in its stored row.
struct CancelSubject {
  bool cancel_requested = false;
  std::string payload;
};

Result<std::optional<CancelSubject>> read_cancel_subject(SqliteConnection& db,
                                                         std::string_view processing_run_id) {
  using R = Result<std::optional<CancelSubject>>;
  auto read = prepare_bound(
      db, "SELECT cancel_requested, payload_json FROM idx.processing_runs WHERE processing_run_id = ?1",
      processing_run_id);
  if (!read) return fail_with("storage.cancel_read_failed");
  auto row = read->step();
  if (!row) return fail_with("storage.cancel_read_failed");
  if (!*row) return R(std::nullopt);
  auto flag = read->column_flag(0);
  auto text = read->column_text(1);
  if (!flag || !text) return fail_with("storage.cancel_read_failed");
  return R(CancelSubject{*flag, std::move(*text)});
}

// The outcome a cancel of this row has; Requested when it is to be written.
Result<CancelRunOutcome> cancel_outcome(const std::optional<CancelSubject>& subject, ProcessingRun* run) {
  if (!subject) return CancelRunOutcome::NotFound;
  if (subject->cancel_requested) return CancelRunOutcome::AlreadyRequested;
  QUENDREL_TRY_ASSIGN(*run, decode_processing_run(subject->payload));
  if (!is_active_status(run->status)) return CancelRunOutcome::AlreadyFinished;
  return CancelRunOutcome::Requested;
}

// Records the cancel on the run, in one transaction of the writing
// connection (held by the caller): the run goes on as cancelling.
Result<CancelRunOutcome> record_cancel(SqliteConnection& db, std::string_view processing_run_id) {
  auto transaction = SqliteTransaction::begin(db);
  if (!transaction) return fail_with("storage.cancel_transaction_failed");
  std::optional<CancelSubject> subject;
  QUENDREL_TRY_ASSIGN(subject, read_cancel_subject(db, processing_run_id));
  ProcessingRun run;
  CancelRunOutcome outcome = CancelRunOutcome::NotFound;
  QUENDREL_TRY_ASSIGN(outcome, cancel_outcome(subject, &run));
  if (outcome != CancelRunOutcome::Requested) return outcome;

  run.status = ProcessingRunStatus::Cancelling;
  const std::string updated = encode_processing_run(run);
  std::int64_t now = 0;
  QUENDREL_TRY_ASSIGN(now, current_time_ms());
  auto written = execute(db,
                         "UPDATE idx.processing_runs SET status = 'cancelling', cancel_requested = 1, "
                         "payload_json = ?2, updated_at_ms = ?3 WHERE processing_run_id = ?1",
                         processing_run_id, updated, now);
  if (!written) return fail_with("storage.cancel_write_failed");
  if (!transaction->commit()) return fail_with("storage.cancel_commit_failed");
  return CancelRunOutcome::Requested;
}

}  // namespace

namespace storage_detail {

void write_noted_cancels(LocalDatabase& database, SqliteConnection& db) {
  NotedCancels& noted = database.noted_cancels();
  if (!noted.any()) return;
  for (const std::string& id : noted.all()) {
    // Whatever the row says now (cancelled already, or ended meanwhile), the
    // note has done its part once the transaction has ended well.
    if (record_cancel(db, id)) noted.forget(id);
  }
}

}  // namespace storage_detail

SqliteRepository::SqliteRepository(std::shared_ptr<LocalDatabase> database) : database_(std::move(database)) {
  // The close holds the writer last of all: it writes what was noted too.
  database_->noted_cancels().written_by(&storage_detail::write_noted_cancels);
}

// Written at once when the writing connection is free. While another
// thread holds it (a scan writing one long conversation's rows), the cancel
// is answered from the row as last committed and noted, and the next holder
// of the writer writes it: the command answers at once whatever the scan
// writes.
Result<CancelRunOutcome> SqliteRepository::request_processing_run_cancel(std::string_view processing_run_id) {
  return guarded([&]() -> Result<CancelRunOutcome> {
    NotedCancels& noted = database_->noted_cancels();
    const auto one_at_a_time = noted.one_request_at_a_time();
    // A noted cancel is forgotten only once it is committed: looked at
    // first, before the row, one of the two shows it.
    if (noted.contains(processing_run_id)) return CancelRunOutcome::AlreadyRequested;
    // A try, never a wait, for the writer: a cancel is answered while a scan
    // writes, and this runs inside the hold of the requests' lock, which the
    // close takes once it holds the writer; a request that waited here for
    // the writer would keep the close waiting for itself until its deadline.
    CancelRunOutcome recorded = CancelRunOutcome::NotFound;
    auto written = with_writer_if_free(*database_, [&](SqliteConnection& db) -> Status {
      QUENDREL_TRY_ASSIGN(recorded, record_cancel(db, processing_run_id));
      return {};
    });
    if (!written) return fail(std::move(written.error()));
    if (*written) return recorded;

    std::optional<CancelSubject> subject;
    auto read = with_reader(*database_, [&](SqliteConnection& db) -> Status {
      QUENDREL_TRY_ASSIGN(subject, read_cancel_subject(db, processing_run_id));
      return {};
    });
    if (!read) return fail(std::move(read.error()));
    ProcessingRun run;
    CancelRunOutcome outcome = CancelRunOutcome::NotFound;
    QUENDREL_TRY_ASSIGN(outcome, cancel_outcome(subject, &run));
    if (outcome == CancelRunOutcome::Requested) (void)noted.note(processing_run_id);
    return outcome;
  });
}

// Asked by the scan alone, between its own writes: on the connection it
// writes with, whose cache those writes keep warm.
Result<bool> SqliteRepository::is_processing_run_cancel_requested(std::string_view processing_run_id) {
  return with_writer(*database_, [&](SqliteConnection& db) -> Result<bool> {
    // Noted still when its write failed: the run stops all the same.
    if (database_->noted_cancels().contains(processing_run_id)) return true;
    auto statement =
        prepare_bound(db, "SELECT cancel_requested FROM idx.processing_runs WHERE processing_run_id = ?1",
                      processing_run_id);
    if (!statement) return fail_with("storage.cancel_read_failed");
    auto row = statement->step();
    if (!row) return fail_with("storage.cancel_read_failed");
    if (!*row) return false;
    auto flag = statement->column_flag(0);
    if (!flag) return fail_with("storage.cancel_read_failed");
    return *flag;
  });
}

Result<bool> SqliteRepository::save_processing_checkpoint(const ProcessingCheckpoint& checkpoint) {
  return guarded([&]() -> Result<bool> {
    if (checkpoint.sequence > static_cast<std::uint64_t>(kMaxStorableInteger)) {
      return fail_with("storage.checkpoint_sequence_too_large",
                       "The processing checkpoint sequence is too large");
    }
    std::string payload;
    payload.reserve(128);
    write_json(canonicalized(checkpoint.payload), payload);

    return with_scan_writer(*database_, [&](SqliteConnection& db) -> Result<bool> {
      std::int64_t updated_at = 0;
      QUENDREL_TRY_ASSIGN(updated_at, storable_u64(checkpoint.updated_at));
      auto changed = execute(db,
                             "INSERT INTO idx.processing_checkpoints "
                             "(processing_run_id, checkpoint_key, sequence, payload_json, updated_at_ms) "
                             "VALUES (?1, ?2, ?3, ?4, ?5) "
                             "ON CONFLICT(processing_run_id, checkpoint_key) DO UPDATE SET "
                             "sequence = excluded.sequence, payload_json = excluded.payload_json, "
                             "updated_at_ms = excluded.updated_at_ms "
                             "WHERE excluded.sequence > sequence",
                             checkpoint.processing_run_id, checkpoint.checkpoint_key,
                             static_cast<std::int64_t>(checkpoint.sequence), payload, updated_at);
      if (!changed) return fail_with("storage.checkpoint_save_failed");
      return *changed > 0;
    });
  });
}

Result<std::optional<ProcessingCheckpoint>> SqliteRepository::load_processing_checkpoint(
    std::string_view processing_run_id, std::string_view checkpoint_key) {
  using R = Result<std::optional<ProcessingCheckpoint>>;
  struct Row {
    std::int64_t sequence;
    std::string payload_json;
    std::int64_t updated_at_ms;
  };
  std::optional<Row> stored;
  // A run's own bookkeeping, read by the run that writes it.
  auto read = with_writer(*database_, [&](SqliteConnection& db) -> Status {
    auto statement =
        prepare_bound(db,
                      "SELECT sequence, payload_json, updated_at_ms FROM idx.processing_checkpoints "
                      "WHERE processing_run_id = ?1 AND checkpoint_key = ?2",
                      processing_run_id, checkpoint_key);
    if (!statement) return fail_with("storage.checkpoint_read_failed");
    auto row = statement->step();
    if (!row) return fail_with("storage.checkpoint_read_failed");
    if (!*row) return {};
    auto sequence = statement->column_int64(0);
    auto payload = statement->column_text(1);
    auto updated = statement->column_int64(2);
    if (!sequence || !payload || !updated) return fail_with("storage.checkpoint_read_failed");
    stored = Row{*sequence, std::move(*payload), *updated};
    return {};
  });
  if (!read) return fail(std::move(read.error()));
  if (!stored) return R(std::nullopt);
  return guarded([&]() -> R {
    if (stored->sequence < 0) return fail_with("storage.checkpoint_sequence_invalid", kStoredDataInvalid);
    auto payload = parse_json_text(stored->payload_json);
    if (!payload) return fail_with("storage.checkpoint_json_invalid", kLocalDataDecodeFailed);
    if (stored->updated_at_ms < 0)
      return fail_with("storage.checkpoint_timestamp_invalid", kStoredDataInvalid);
    ProcessingCheckpoint checkpoint;
    checkpoint.processing_run_id = std::string(processing_run_id);
    checkpoint.checkpoint_key = std::string(checkpoint_key);
    checkpoint.sequence = static_cast<std::uint64_t>(stored->sequence);
    checkpoint.payload = std::move(*payload);
    checkpoint.updated_at = static_cast<std::uint64_t>(stored->updated_at_ms);
    return R(std::move(checkpoint));
  });
}

}  // namespace quendrel
