// A write too large for one hold of the writing connection (a whole source's
// catalogue): one transaction that, between two of its steps, is committed
// and begun anew, handing the connection over to any writer waiting for it.
// Not for use outside this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/structured_error.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/sqlite_handles.h"

namespace quendrel::storage_detail {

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

  HandingOverWrite(LocalDatabase& database, Codes codes) : database_(database), codes_(codes) {}
  HandingOverWrite(const HandingOverWrite&) = delete;
  HandingOverWrite& operator=(const HandingOverWrite&) = delete;

  // Takes the writing connection's lock and begins the first transaction.
  Status begin();
  // Valid from a successful begin() for as long as the write goes on.
  SqliteConnection& connection() { return guard_->connection(); }
  // Called between two steps, each of which leaves the tables sound on its
  // own: commits what the transaction holds and begins the next one when a
  // writer waits for the connection (which then has its turn first) or the
  // transaction is full. An error ends the write; what was committed stays.
  Status between_steps();
  // Commits the last transaction. Without it the open transaction is rolled
  // back as the write ends.
  Status commit();

 private:
  Status begin_transaction();

  LocalDatabase& database_;
  Codes codes_;
  std::optional<DatabaseConnectionGuard> guard_;
  std::optional<SqliteTransaction> transaction_;  // last: ends before the guard lets go
  std::uint64_t steps_ = 0;
  std::chrono::steady_clock::time_point begun_at_;
};

}  // namespace quendrel::storage_detail
