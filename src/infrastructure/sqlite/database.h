// The one guarded connection to the two local databases: the state file as
// `main` and the rebuildable index file attached as `idx`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "domain/enum_text.h"
#include "domain/structured_error.h"
#include "infrastructure/sqlite/sqlite_handles.h"

namespace quendrel {

inline constexpr std::string_view kStateDatabaseFileName = "state.sqlite3";
inline constexpr std::string_view kIndexDatabaseFileName = "index.sqlite3";

// "QDST" and "QDIX" read as big-endian 32-bit numbers.
inline constexpr std::int32_t kStateApplicationId = 0x51445354;
inline constexpr std::int32_t kIndexApplicationId = 0x51444958;
inline constexpr std::int32_t kSchemaVersion = 1;

// What opening did with the index file: reused it, filled an absent or empty
// one, or deleted an incompatible one and built it anew.
enum class IndexOpenState { Existing = 0, Created = 1, Replaced = 2 };
template <>
struct EnumTexts<IndexOpenState> {
  static constexpr std::array<std::string_view, 3> texts = {"existing", "created", "replaced"};
};

class DatabaseConnectionGuard;

// Shared by every store for the life of the process. The connection is opened
// without SQLite's own mutex: the lock here is its only guard.
class LocalDatabase {
 public:
  LocalDatabase(SqliteConnection connection, IndexOpenState index_open_state)
      : connection_(std::move(connection)), index_open_state_(index_open_state) {}
  LocalDatabase(const LocalDatabase&) = delete;
  LocalDatabase& operator=(const LocalDatabase&) = delete;

  IndexOpenState index_open_state() const { return index_open_state_; }

 private:
  friend class DatabaseConnectionGuard;
  friend Result<DatabaseConnectionGuard> lock_database_connection(LocalDatabase& database);

  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_; once set, never cleared
  SqliteConnection connection_;
  IndexOpenState index_open_state_;
};

// Holds the lock; the connection is reached only through it. A guard that is
// destroyed by an exception leaving its holder's scope poisons the lock for
// the rest of the process.
class DatabaseConnectionGuard {
 public:
  ~DatabaseConnectionGuard();
  DatabaseConnectionGuard(const DatabaseConnectionGuard&) = delete;
  DatabaseConnectionGuard& operator=(const DatabaseConnectionGuard&) = delete;
  DatabaseConnectionGuard(DatabaseConnectionGuard&& other) noexcept;
  DatabaseConnectionGuard& operator=(DatabaseConnectionGuard&&) = delete;

  SqliteConnection& connection() { return database_->connection_; }

 private:
  friend Result<DatabaseConnectionGuard> lock_database_connection(LocalDatabase& database);
  DatabaseConnectionGuard(LocalDatabase& database, std::unique_lock<std::mutex> lock);

  LocalDatabase* database_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

// Waits for the lock; a poisoned lock gives storage.database_lock_failed and
// is released again at once.
Result<DatabaseConnectionGuard> lock_database_connection(LocalDatabase& database);

// Opens the state file, checks its identity, decides the index file's fate
// (reuse, create, replace), configures the connection, creates missing schemas
// and attaches the index as `idx`. Called once at start-up. Whose file it is
// is decided by the application id before the version is looked at: a file
// without our id that has a version or tables of its own is another
// program's database and is refused, never written into or deleted.
//
// Both files are judged on read-only connections before any connection that
// could write them exists, so another program's unfinished transaction is
// never rolled back. A file that another process holds locked past the busy
// timeout, or that holds a hot journal and is not ours, ends the open with
// storage.database_busy and stays as it is; a hot journal of ours is rolled
// back by SQLite. Only an index shown to be ours, or a file whose header is
// not SQLite's, is ever replaced. Files created here are the owner's alone.
Result<std::shared_ptr<LocalDatabase>> open_local_databases(const std::filesystem::path& state_path,
                                                            const std::filesystem::path& index_path);

// The state file's application_id, then its user_version, against this
// version's; a file without a version is new only when it holds no schema
// object.
Status check_state_database_identity(SqliteConnection& connection);
// Deletes one file of an incompatible index; an absent file is no failure.
Status remove_incompatible_index_file(const std::filesystem::path& file);
Status set_wal_journal_mode(SqliteConnection& connection);

// PRAGMA [schema.]name, column 0 of the first row as a signed 32-bit integer.
// `name` and `schema` are this program's own words, never outside text.
SqliteResult<std::int32_t> read_pragma_integer(const SqliteConnection& connection,
                                               std::optional<std::string_view> schema, std::string_view name);

}  // namespace quendrel
