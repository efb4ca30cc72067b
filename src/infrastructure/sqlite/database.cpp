#include "infrastructure/sqlite/database.h"

#include <cctype>
#include <exception>
#include <string>
#include <system_error>

#include <sqlite3.h>

#include "domain/try.h"
#include "infrastructure/sqlite/database_files.h"
#include "infrastructure/sqlite/schema.h"
#include "infrastructure/sqlite/storage_frame.h"

namespace quendrel {

namespace {

constexpr int kStateOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kProbeOpenFlags = SQLITE_OPEN_READONLY;
constexpr int kBusyTimeoutMs = 5000;

StructuredError open_failed() {
  return storage_error("storage.database_open_failed", "The local application databases could not be opened");
}
StructuredError configuration_failed() {
  return storage_error("storage.database_configuration_failed",
                       "The local databases could not be configured");
}

bool is_pragma_word(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!(std::islower(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Runs a PRAGMA that may answer with a row, which is dropped.
Status run_configuration_pragma(SqliteConnection& connection, std::string_view sql) {
  auto statement = SqliteStatement::prepare(connection, sql);
  if (!statement || !statement->run(/*allow_rows=*/true)) return fail(configuration_failed());
  return {};
}

// Settings per database. The state file holds what cannot be rebuilt
// (settings, favourites): every commit reaches the disk before it is
// reported (synchronous FULL). The index file can be derived again from the
// transcripts, so it trades the last commits before a power loss for speed
// (synchronous NORMAL, which in WAL mode still never corrupts the file), and
// gets a larger page cache and memory-mapped reads for search.
constexpr std::string_view kStateTuning[] = {"PRAGMA main.synchronous = FULL"};
constexpr std::string_view kIndexTuning[] = {
    "PRAGMA idx.synchronous = NORMAL",
    "PRAGMA idx.cache_size = -65536",     // 64 MiB
    "PRAGMA idx.mmap_size = 1073741824",  // 1 GiB of address space, not memory
    "PRAGMA wal_autocheckpoint = 16384",
};

// Whether the schema (none: the connection's only one) holds a table, view,
// index or trigger. A file without any is new to whoever opens it first; one
// with objects of its own belongs to another program, whatever its header says.
SqliteResult<bool> holds_schema_objects(const SqliteConnection& connection,
                                        std::optional<std::string_view> schema) {
  std::string sql = "SELECT 1 FROM ";
  if (schema) {
    sql += *schema;
    sql += '.';
  }
  sql += "sqlite_master LIMIT 1";
  auto statement = SqliteStatement::prepare(connection, sql);
  if (!statement) return tl::unexpected(std::move(statement.error()));
  return statement->step();
}

StructuredError state_identity_mismatch() {
  return new_structured_error_owned_code("storage.state_database_identity_mismatch", "storage",
                                         ErrorCategory::Storage,
                                         "The selected SQLite file is not an application database", false);
}

StructuredError state_damaged(std::string finding) {
  StructuredError error =
      storage_error("storage.state_database_damaged", "The application state database is damaged");
  error.with_detail("finding", std::move(finding));
  return error;
}

// The header and the schema table can be intact while a page of settings or
// favourites is not, and every later read of that page would fail. The state
// file is small, so every page is looked at once before anything else runs;
// a damaged file stays as it is for the person who owns it to look at.
Status check_state_database_pages(const SqliteConnection& connection) {
  auto statement = SqliteStatement::prepare(connection, "PRAGMA main.quick_check(1)");
  if (!statement) return fail(state_damaged(statement.error().message));
  auto row = statement->step();
  if (!row) return fail(state_damaged(row.error().message));
  if (!*row) return fail(state_damaged("the check gave no answer"));
  auto finding = statement->column_text(0);
  if (!finding) return fail(state_damaged(finding.error().message));
  if (*finding != "ok") return fail(state_damaged(std::move(*finding)));
  return {};
}

enum class ProbeVerdict { Existing, Created, Replace, Foreign };

// What a file's header and contents say about who wrote it. Only a file that
// carries our application id is ours, whatever its version; one that carries
// nobody's id and holds nothing is free to take. Anything else (another
// program's id, or any version or schema object without our id) is another
// program's file: it is never written into, reset or deleted.
enum class FileOwner { Ours, Unclaimed, Foreign };

FileOwner database_file_owner(std::int32_t user_version, std::int32_t application_id, bool holds_objects,
                              std::int32_t our_application_id) {
  if (application_id == our_application_id) return FileOwner::Ours;
  if (user_version == 0 && !holds_objects) return FileOwner::Unclaimed;
  return FileOwner::Foreign;
}

// Looks at the index file through a short-lived read-only connection that is
// closed before anything is deleted. A file that cannot be opened or read is
// replaced; the reason is not reported.
ProbeVerdict probe_index_file(const std::filesystem::path& index_path) {
  std::error_code ec;
  const auto status = std::filesystem::status(index_path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return ProbeVerdict::Created;

  std::int32_t user_version = 0;
  std::int32_t application_id = 0;
  bool objects = false;
  {
    auto probe = SqliteConnection::open(sqlite_filename(index_path), kProbeOpenFlags);
    if (!probe) return ProbeVerdict::Replace;
    auto version = read_pragma_integer(*probe, std::nullopt, "user_version");
    if (!version) return ProbeVerdict::Replace;
    auto id = read_pragma_integer(*probe, std::nullopt, "application_id");
    if (!id) return ProbeVerdict::Replace;
    auto held = holds_schema_objects(*probe, std::nullopt);
    if (!held) return ProbeVerdict::Replace;
    user_version = *version;
    application_id = *id;
    objects = *held;
  }
  switch (database_file_owner(user_version, application_id, objects, kIndexApplicationId)) {
    case FileOwner::Foreign:
      return ProbeVerdict::Foreign;
    case FileOwner::Unclaimed:
      // An empty file is filled; one that only carries an id of its own
      // holds nothing to lose and is made anew.
      return application_id == 0 ? ProbeVerdict::Created : ProbeVerdict::Replace;
    case FileOwner::Ours:
      break;
  }
  // Our index of another layout is rebuilt: it can be derived again.
  return user_version == kSchemaVersion ? ProbeVerdict::Existing : ProbeVerdict::Replace;
}

Result<IndexOpenState> decide_index_open_state(const std::filesystem::path& index_path) {
  switch (probe_index_file(index_path)) {
    case ProbeVerdict::Existing:
      return IndexOpenState::Existing;
    case ProbeVerdict::Created:
      return IndexOpenState::Created;
    case ProbeVerdict::Foreign:
      return fail(storage_error("storage.index_database_identity_mismatch",
                                "The selected SQLite file is not the application index database"));
    case ProbeVerdict::Replace:
      break;
  }
  for (const auto& file : database_file_set(index_path)) QUENDREL_TRY(remove_incompatible_index_file(file));
  return IndexOpenState::Replaced;
}

Status attach_index_database(SqliteConnection& connection, const std::filesystem::path& index_path) {
  auto statement = SqliteStatement::prepare(connection, "ATTACH DATABASE ?1 AS idx");
  if (!statement) return fail(open_failed());
  if (!statement->bind_text(1, sqlite_filename(index_path))) return fail(open_failed());
  if (!statement->run()) return fail(open_failed());
  return {};
}

}  // namespace

// --------------------------------------------------------------------- lock

DatabaseConnectionGuard::DatabaseConnectionGuard(LocalDatabase& database, std::unique_lock<std::mutex> lock)
    : database_(&database), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

DatabaseConnectionGuard::DatabaseConnectionGuard(DatabaseConnectionGuard&& other) noexcept
    : database_(other.database_),
      lock_(std::move(other.lock_)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

DatabaseConnectionGuard::~DatabaseConnectionGuard() {
  if (!lock_.owns_lock()) return;
  // An exception leaving the holder's scope may have left a transaction or a
  // statement half done: nobody may use the connection after that.
  if (std::uncaught_exceptions() > exceptions_at_entry_) database_->poisoned_ = true;
}

Result<DatabaseConnectionGuard> lock_database_connection(LocalDatabase& database) {
  std::unique_lock<std::mutex> lock(database.mutex_);
  if (database.poisoned_) return fail(database_lock_failed_error());
  return DatabaseConnectionGuard(database, std::move(lock));
}

// ---------------------------------------------------------------- pragmas

SqliteResult<std::int32_t> read_pragma_integer(const SqliteConnection& connection,
                                               std::optional<std::string_view> schema,
                                               std::string_view name) {
  if (!is_pragma_word(name) || (schema && !is_pragma_word(*schema))) {
    return tl::unexpected(SqliteFailure{SQLITE_MISUSE, "invalid pragma name"});
  }
  std::string sql = "PRAGMA ";
  if (schema) {
    sql += *schema;
    sql += '.';
  }
  sql += name;
  auto statement = SqliteStatement::prepare(connection, sql);
  if (!statement) return tl::unexpected(std::move(statement.error()));
  if (statement->parameter_count() != 0) {
    return tl::unexpected(SqliteFailure{SQLITE_MISUSE, "pragma statement takes no parameters"});
  }
  auto row = statement->step();
  if (!row) return tl::unexpected(std::move(row.error()));
  if (!*row) return tl::unexpected(SqliteFailure{SQLITE_DONE, "query returned no rows"});
  auto value = statement->column_int64(0);
  if (!value) return tl::unexpected(std::move(value.error()));
  if (*value < INT32_MIN || *value > INT32_MAX) {
    return tl::unexpected(SqliteFailure{SQLITE_RANGE, "integer out of range"});
  }
  return static_cast<std::int32_t>(*value);
}

Status check_state_database_identity(SqliteConnection& connection) {
  auto version = read_pragma_integer(connection, "main", "user_version");
  if (!version) return fail(storage_error("storage.schema_version_read_failed", kSchemaInitFailed));
  auto id = read_pragma_integer(connection, "main", "application_id");
  if (!id) return fail(storage_error("storage.application_id_read_failed", kSchemaInitFailed));
  auto objects = holds_schema_objects(connection, "main");
  if (!objects) return fail(storage_error("storage.schema_version_read_failed", kSchemaInitFailed));
  // Who wrote the file comes first: a version number only means something
  // in a file of ours, and "newer" leads to an offer to reset the file.
  switch (database_file_owner(*version, *id, *objects, kStateApplicationId)) {
    case FileOwner::Foreign:
      return fail(state_identity_mismatch());
    case FileOwner::Unclaimed:
      return {};
    case FileOwner::Ours:
      break;
  }
  if (*version == 0 && !*objects) return {};
  if (*version == kSchemaVersion) return {};
  if (*version == 0) return fail(state_identity_mismatch());
  return fail(new_structured_error_owned_code(
      "storage.state_database_created_by_newer_version", "storage", ErrorCategory::Storage,
      "This database was created by a newer application version", false));
}

Status remove_incompatible_index_file(const std::filesystem::path& file) {
  if (!remove_file_if_present(file)) {
    return fail(storage_error("storage.index_database_rebuild_failed",
                              "The incompatible local index could not be replaced"));
  }
  return {};
}

Status set_wal_journal_mode(SqliteConnection& connection) {
  return run_configuration_pragma(connection, "PRAGMA idx.journal_mode = WAL");
}

// ------------------------------------------------------------------ opening

Result<std::shared_ptr<LocalDatabase>> open_local_databases(const std::filesystem::path& state_path,
                                                            const std::filesystem::path& index_path) {
  auto connection = SqliteConnection::open(sqlite_filename(state_path), kStateOpenFlags);
  if (!connection) return fail(open_failed());

  QUENDREL_TRY(check_state_database_identity(*connection));
  QUENDREL_TRY(check_state_database_pages(*connection));

  IndexOpenState index_state = IndexOpenState::Created;
  QUENDREL_TRY_ASSIGN(index_state, decide_index_open_state(index_path));

  if (!connection->set_busy_timeout(kBusyTimeoutMs)) return fail(configuration_failed());
  QUENDREL_TRY(run_configuration_pragma(*connection, "PRAGMA foreign_keys = 1"));
  QUENDREL_TRY(run_configuration_pragma(*connection, "PRAGMA main.journal_mode = WAL"));
  for (auto sql : kStateTuning) QUENDREL_TRY(run_configuration_pragma(*connection, sql));

  QUENDREL_TRY(open_state_schema(*connection));

  QUENDREL_TRY(attach_index_database(*connection, index_path));
  QUENDREL_TRY(set_wal_journal_mode(*connection));
  for (auto sql : kIndexTuning) QUENDREL_TRY(run_configuration_pragma(*connection, sql));

  QUENDREL_TRY(open_index_schema(*connection));

  return std::make_shared<LocalDatabase>(std::move(*connection), index_state);
}

}  // namespace quendrel
