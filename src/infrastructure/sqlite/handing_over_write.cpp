/*
 * Runs one long write as a chain of transactions under a connection lock that can change hands
 * between them. begin() takes the lock and opens the first transaction, between_steps() decides
 * after each step whether to go on, commit or hand over, and commit() closes the last one.
 * Statements and transaction depend on the guard's connection, so they are let go before it.
 */
#include "infrastructure/sqlite/handing_over_write.h"

#include "domain/try.h"
#include "infrastructure/sqlite/repository_internal.h"
#include "infrastructure/sqlite/storage_frame.h"

namespace quendrel::storage_detail {

HandingOverWrite::~HandingOverWrite() {
  end();
}

// Harmless when nothing is held, so the destructor can run it again after commit() or without a
// begin().
void HandingOverWrite::end() {
  statements_.clear();
  transaction_.reset();
  guard_.reset();
}

Status HandingOverWrite::begin() {
  auto guard = lock_database_connection(database_);
  if (!guard) return fail(std::move(guard.error()));
  guard_.emplace(std::move(*guard));
  // Written before BEGIN, so a rollback of this write does not take the cancels with it.
  write_noted_cancels(database_, guard_->connection());
  return begin_transaction();
}

Status HandingOverWrite::begin_transaction() {
  auto transaction = SqliteTransaction::begin(guard_->connection());
  if (!transaction) return fail(storage_error(codes_.begin_failed));
  transaction_.emplace(std::move(*transaction));
  steps_ = 0;
  begun_at_ = std::chrono::steady_clock::now();
  return {};
}

SqliteResult<SqliteStatement*> HandingOverWrite::statement(std::string_view sql) {
  for (auto& prepared : statements_) {
    if (prepared.sql == sql) {
      // Clears the last run of a reused statement before the caller binds it again.
      prepared.statement.reset();
      return &prepared.statement;
    }
  }
  auto statement = SqliteStatement::prepare(guard_->connection(), sql);
  if (!statement) return tl::unexpected(std::move(statement.error()));
  statements_.push_back({std::string(sql), std::move(*statement)});
  return &statements_.back().statement;
}

namespace {

void checkpoint_when_due(LocalDatabase& database) {
  database.keep_index_wal_short();
}

}  // namespace

Status HandingOverWrite::between_steps() {
  if (stop_ && *stop_ && (*stop_)()) {
    // When this commit fails, its own error is returned and stopped() stays false.
    QUENDREL_TRY(commit());
    stopped_ = true;
    return fail(storage_error("storage.write_stopped"));
  }
  ++steps_;
  const bool waited_for = database_.writers_waiting() > 0;
  const bool cancels_noted = database_.noted_cancels().any();
  // The step just finished is counted, so the 4096th call commits even if nobody waits.
  if (!waited_for && !cancels_noted && steps_ < kStepsPerTransaction &&
      std::chrono::steady_clock::now() - begun_at_ < kLongestTransaction) {
    return {};
  }
  if (!transaction_->commit()) return fail(storage_error(codes_.commit_failed));
  transaction_.reset();
  // The writers waiting have their turn, and a grown WAL is checkpointed
  // while the lock is let go; the statements go before the lock does.
  if (waited_for || database_.index_checkpoint_due()) {
    // Skipped when only noted cancels or a full transaction forced the commit: the lock is kept,
    // and so are the prepared statements.
    statements_.clear();
    if (auto handed = guard_->hand_over(&checkpoint_when_due); !handed) {
      guard_.reset();
      return handed;
    }
  }
  // Cancels answered while this write held the connection go in before it
  // goes on.
  write_noted_cancels(database_, guard_->connection());
  return begin_transaction();
}

Status HandingOverWrite::commit() {
  statements_.clear();
  if (!transaction_->commit()) return fail(storage_error(codes_.commit_failed));
  end();
  // Runs after end(), so this write no longer holds the lock.
  checkpoint_when_due(database_);
  return {};
}

}  // namespace quendrel::storage_detail
