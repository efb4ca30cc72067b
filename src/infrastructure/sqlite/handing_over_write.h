// A write too large for one hold of the writing connection (a whole source's
// catalogue): one transaction that, between two of its steps, is committed
// and begun anew, handing the connection over to any writer waiting for it.
// Not for use outside this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/structured_error.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/sqlite_handles.h"

namespace quendrel::storage_detail {

// The connection's lock is its only guard, so nothing made on it lives past
// a hold: the write owns the statements it reuses from step to step and
// finalizes them before every hand-over, before its last commit lets the
// lock go, and when it ends in a failure; the next hold prepares them again.
class HandingOverWrite {
 public:
  // The operation's codes for a BEGIN and a COMMIT that fail.
  struct Codes {
    std::string_view begin_failed;
    std::string_view commit_failed;
  };

  // A transaction is committed once it holds this many steps, or has been
  // open this long, even when nobody waits: what a writer that comes later
  // waits for (the COMMIT of what the transaction holds) stays short, and
  // so does the part of the WAL that one checkpoint copies.
  static constexpr std::uint64_t kStepsPerTransaction = 4096;
  static constexpr std::chrono::milliseconds kLongestTransaction{100};

  // `stop`, when given, is asked between steps and outlives the write.
  HandingOverWrite(LocalDatabase& database, Codes codes, const std::function<bool()>* stop = nullptr)
      : database_(database), codes_(codes), stop_(stop) {}
  ~HandingOverWrite();
  HandingOverWrite(const HandingOverWrite&) = delete;
  HandingOverWrite& operator=(const HandingOverWrite&) = delete;

  // Takes the writing connection's lock and begins the first transaction.
  Status begin();
  // Valid from a successful begin() for as long as the write goes on, for
  // statements that end inside one step; those used from step to step come
  // from statement().
  SqliteConnection& connection() { return guard_->connection(); }
  // The write's statement of `sql`, reset and ready to bind: prepared at its
  // first use in the current hold of the lock, then reused within that hold.
  // The pointer is good until the next between_steps() or commit().
  SqliteResult<SqliteStatement*> statement(std::string_view sql);
  // Called between two steps, each of which leaves the tables sound on its
  // own: commits what the transaction holds and begins the next one when a
  // writer waits for the connection (which then has its turn first) or the
  // transaction is full. An error ends the write; what was committed stays.
  // Once `stop` answers true, the write ends here: what the transaction
  // holds is committed, the lock let go, and the call fails with stopped()
  // true.
  Status between_steps();
  bool stopped() const { return stopped_; }
  // Commits the last transaction and lets the lock go. Without it the open
  // transaction is rolled back as the write ends.
  Status commit();

 private:
  struct Prepared {
    std::string sql;
    SqliteStatement statement;
  };

  Status begin_transaction();
  // Finalizes the statements, rolls back what is open and lets the lock go,
  // in that order.
  void end();

  LocalDatabase& database_;
  Codes codes_;
  const std::function<bool()>* stop_;
  bool stopped_ = false;
  std::optional<DatabaseConnectionGuard> guard_;
  std::optional<SqliteTransaction> transaction_;
  std::deque<Prepared> statements_;  // of the current hold only; they stay put as others come
  std::uint64_t steps_ = 0;
  std::chrono::steady_clock::time_point begun_at_;
};

}  // namespace quendrel::storage_detail
