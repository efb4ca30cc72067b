#include "infrastructure/sqlite/database.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "domain/try.h"
#include "infrastructure/sqlite/database_files.h"
#include "infrastructure/sqlite/schema.h"
#include "infrastructure/sqlite/search_rank.h"
#include "infrastructure/sqlite/storage_frame.h"

namespace quendrel {

namespace {

// Each connection that is shared between threads has our lock as its guard
// and SQLite's own mutex as a second line (serialized mode): a slip of ours
// then costs a wrong order of calls, not a corrupted heap.
constexpr int kStateOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
constexpr int kProbeOpenFlags = SQLITE_OPEN_READONLY;
constexpr int kBusyTimeoutMs = 5000;

std::atomic<bool (*)()> g_waits_give_up{nullptr};

// Whether the process is ending, as the waits for locks ask.
bool process_ending() {
  bool (*give_up)() = g_waits_give_up.load();
  return give_up != nullptr && give_up();
}

// SQLite's own busy timeout, in its own steps, that gives up as soon as the
// process is ending.
int wait_while_busy(void*, int count) {
  constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = static_cast<int>(std::size(kDelaysMs));
  int waited = 0;
  for (int i = 0; i < count; ++i) waited += kDelaysMs[std::min(i, kSteps - 1)];
  if (waited >= kBusyTimeoutMs) return 0;
  if (process_ending()) return 0;
  const int delay = std::min(kDelaysMs[std::min(count, kSteps - 1)], kBusyTimeoutMs - waited);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

// While another program holds a file, waits for it up to the busy timeout.
SqliteStatus wait_for_other_programs(SqliteConnection& connection) {
  const int rc = sqlite3_busy_handler(connection.handle(), &wait_while_busy, nullptr);
  if (rc != SQLITE_OK) return tl::unexpected(connection.last_failure(rc));
  return {};
}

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
    // The WAL also starts over at a commit of the writer, when a copy
    // found nothing left to copy and no read in it: SQLite then writes it
    // from its start again, and keeps the file at its largest unless told
    // to cut it back (here to the mark, 64 MiB).
    "PRAGMA idx.journal_size_limit = 67108864",
};

// A commit that takes a WAL past this many frames checkpoints it, inside the
// commit (SQLite's own rule). The state file's mark is SQLite's own default:
// its commits are small and few, and its WAL stays a few MiB beside the file
// rather than holding the favourites in tens of them. The index's mark is
// twice its early one; the scan's writes have the index's WAL checkpointed
// outside the writer's lock at the early mark, as often as a commit used
// to, so during a scan the writer's commits do not reach the index's own.
constexpr int kCommitCheckpointFrames = 1000;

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

StructuredError index_identity_mismatch() {
  return storage_error("storage.index_database_identity_mismatch",
                       "The selected SQLite file is not the application index database");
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

// The three facts identity is judged by, as SQLite reads them (through an
// unmerged WAL, after any journal was dealt with).
struct FileIdentity {
  std::int32_t user_version = 0;
  std::int32_t application_id = 0;
  bool holds_objects = false;
};

enum class IdentityReadStep { user_version, application_id, schema };
struct IdentityReadFailure {
  IdentityReadStep step;
  SqliteFailure failure;
};

tl::expected<FileIdentity, IdentityReadFailure> read_file_identity(const SqliteConnection& connection,
                                                                   std::optional<std::string_view> schema) {
  FileIdentity identity;
  auto version = read_pragma_integer(connection, schema, "user_version");
  if (!version) return tl::unexpected(IdentityReadFailure{IdentityReadStep::user_version, version.error()});
  auto id = read_pragma_integer(connection, schema, "application_id");
  if (!id) return tl::unexpected(IdentityReadFailure{IdentityReadStep::application_id, id.error()});
  auto objects = holds_schema_objects(connection, schema);
  if (!objects) return tl::unexpected(IdentityReadFailure{IdentityReadStep::schema, objects.error()});
  identity.user_version = *version;
  identity.application_id = *id;
  identity.holds_objects = *objects;
  return identity;
}

StructuredError identity_read_failed(const IdentityReadFailure& failure) {
  return storage_error(failure.step == IdentityReadStep::application_id
                           ? "storage.application_id_read_failed"
                           : "storage.schema_version_read_failed",
                       kSchemaInitFailed);
}

Status judge_state_identity(const FileIdentity& identity) {
  // Who wrote the file comes first: a version number only means something
  // in a file of ours, and "newer" leads to an offer to reset the file.
  switch (database_file_owner(identity.user_version, identity.application_id, identity.holds_objects,
                              kStateApplicationId)) {
    case FileOwner::Foreign:
      return fail(state_identity_mismatch());
    case FileOwner::Unclaimed:
      return {};
    case FileOwner::Ours:
      break;
  }
  if (identity.user_version == 0 && !identity.holds_objects) return {};
  if (identity.user_version == kSchemaVersion) return {};
  if (identity.user_version == 0) return fail(state_identity_mismatch());
  return fail(new_structured_error_owned_code(
      "storage.state_database_created_by_newer_version", "storage", ErrorCategory::Storage,
      "This database was created by a newer application version", false));
}

bool is_busy(const SqliteFailure& failure) {
  const int primary = failure.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

enum class BusyReason { locked, unfinished_transaction };

// Another program holds the file, or left a transaction in it that only it
// may finish or undo: the start ends here and every file stays as it is.
StructuredError database_busy(const std::filesystem::path& file, BusyReason reason) {
  std::string message = "The local database " + file.string();
  message += reason == BusyReason::locked ? " is locked by another program"
                                          : " holds an unfinished transaction of another program";
  message += "; nothing was changed";
  StructuredError error = new_structured_error_owned_message(
      "storage.database_busy", "storage", ErrorCategory::Storage, std::move(message), false);
  error.with_detail("file", file.string());
  error.with_detail("reason", reason == BusyReason::locked ? "locked" : "unfinished_transaction");
  return error;
}

// An existing file as a read-only connection finds it. Such a connection
// never writes the database: where a rollback journal is hot, SQLite refuses
// to read (SQLITE_READONLY_ROLLBACK) instead of rolling it back, and where
// another program holds a lock it waits up to the busy timeout.
struct ProbedFile {
  enum class Kind { absent, identified, not_database, unreadable } kind = Kind::absent;
  FileIdentity identity;                            // identified
  DatabaseHeader header;                            // not_database, unreadable
  bool open_failed = false;                         // unreadable: the connection itself could not be made
  std::optional<IdentityReadFailure> read_failure;  // unreadable, after the open
};

// A file in WAL mode without its WAL is whole in itself. A read-only
// connection would create the WAL and shared-memory files beside it and,
// unable to write, leave them behind; it is read as an immutable file.
bool whole_without_companions(const std::filesystem::path& file) {
  const DatabaseHeader header = read_database_header(file);
  if (header.kind != DatabaseHeaderKind::sqlite || !header.wal) return false;
  const auto files = database_file_set(file);
  std::error_code ec;
  return !std::filesystem::exists(files[1], ec) && !ec && !std::filesystem::exists(files[2], ec) && !ec;
}

tl::expected<FileIdentity, IdentityReadFailure> read_identity_read_only(const std::filesystem::path& file,
                                                                        bool& open_failed) {
  open_failed = false;
  auto probe = whole_without_companions(file)
                   ? SqliteConnection::open(sqlite_immutable_uri(file), kProbeOpenFlags | SQLITE_OPEN_URI)
                   : SqliteConnection::open(sqlite_filename(file), kProbeOpenFlags);
  if (!probe) {
    open_failed = true;
    return tl::unexpected(IdentityReadFailure{IdentityReadStep::user_version, probe.error()});
  }
  if (auto timed = wait_for_other_programs(*probe); !timed) {
    return tl::unexpected(IdentityReadFailure{IdentityReadStep::user_version, timed.error()});
  }
  return read_file_identity(*probe, std::nullopt);
}

// Lets SQLite roll back the hot journal of a file of ours, as it would on
// the first read of a read-write connection, and closes again.
Status recover_own_journal(const std::filesystem::path& file) {
  auto connection = SqliteConnection::open(sqlite_filename(file), SQLITE_OPEN_READWRITE);
  if (!connection) return fail(open_failed());
  if (!wait_for_other_programs(*connection)) return fail(configuration_failed());
  auto version = read_pragma_integer(*connection, std::nullopt, "user_version");
  if (!version && is_busy(version.error())) return fail(database_busy(file, BusyReason::locked));
  if (!version) return fail(storage_error("storage.schema_version_read_failed", kSchemaInitFailed));
  return {};
}

// Whose file it is, decided before any connection that may write it is
// opened. A read that fails proves nothing about a file: only one whose
// header is not SQLite's is told apart from a database that could not be
// read, and a lock or an unfinished transaction ends the start.
Result<ProbedFile> probe_database_file(const std::filesystem::path& file, std::int32_t our_application_id) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return ProbedFile{};

  bool recovered = false;
  for (;;) {
    ProbedFile probed;
    auto identity = read_identity_read_only(file, probed.open_failed);
    if (identity) {
      probed.kind = ProbedFile::Kind::identified;
      probed.identity = *identity;
      return probed;
    }
    const SqliteFailure& failure = identity.error().failure;
    if (is_busy(failure)) return fail(database_busy(file, BusyReason::locked));
    probed.header = read_database_header(file);
    if (failure.code == SQLITE_READONLY_ROLLBACK) {
      // Undoing the transaction is SQLite's work on a file of ours (it
      // protects our data), and harmless on one that was empty when the
      // transaction began. Anyone else's stays as it is.
      const bool ours = probed.header.kind == DatabaseHeaderKind::sqlite &&
                        probed.header.application_id == our_application_id;
      if (recovered || !(ours || rollback_journal_began_on_empty_database(file))) {
        return fail(database_busy(file, BusyReason::unfinished_transaction));
      }
      QUENDREL_TRY(recover_own_journal(file));
      recovered = true;
      continue;
    }
    probed.kind = probed.header.kind == DatabaseHeaderKind::not_sqlite ? ProbedFile::Kind::not_database
                                                                       : ProbedFile::Kind::unreadable;
    probed.read_failure = identity.error();
    return probed;
  }
}

enum class ProbeVerdict { Existing, Created, Replace, Foreign, Unreadable };

// Looks at the index file through short-lived read-only connections that
// are closed before anything is deleted. Only a file shown to be ours (of
// another layout, or ours and unreadable) or one that is not an SQLite
// database at all is replaced.
Result<ProbeVerdict> probe_index_file(const std::filesystem::path& index_path) {
  ProbedFile probed;
  QUENDREL_TRY_ASSIGN(probed, probe_database_file(index_path, kIndexApplicationId));
  switch (probed.kind) {
    case ProbedFile::Kind::absent:
      return ProbeVerdict::Created;
    case ProbedFile::Kind::not_database:
      return ProbeVerdict::Replace;
    case ProbedFile::Kind::unreadable:
      // The index can be derived again; another program's file cannot.
      return probed.header.kind == DatabaseHeaderKind::sqlite &&
                     probed.header.application_id == kIndexApplicationId
                 ? ProbeVerdict::Replace
                 : ProbeVerdict::Unreadable;
    case ProbedFile::Kind::identified:
      break;
  }
  const FileIdentity& identity = probed.identity;
  switch (database_file_owner(identity.user_version, identity.application_id, identity.holds_objects,
                              kIndexApplicationId)) {
    case FileOwner::Foreign:
      return ProbeVerdict::Foreign;
    case FileOwner::Unclaimed:
      // An empty file is filled; one that only carries an id of its own
      // holds nothing to lose and is made anew.
      return identity.application_id == 0 ? ProbeVerdict::Created : ProbeVerdict::Replace;
    case FileOwner::Ours:
      break;
  }
  // Our index of another layout is rebuilt: it can be derived again.
  return identity.user_version == kSchemaVersion ? ProbeVerdict::Existing : ProbeVerdict::Replace;
}

Status create_database_file(const std::filesystem::path& file) {
  if (!create_private_database_file(file)) return fail(open_failed());
  return {};
}

Result<IndexOpenState> decide_index_open_state(const std::filesystem::path& index_path) {
  ProbeVerdict verdict = ProbeVerdict::Created;
  QUENDREL_TRY_ASSIGN(verdict, probe_index_file(index_path));
  switch (verdict) {
    case ProbeVerdict::Existing:
      return IndexOpenState::Existing;
    case ProbeVerdict::Created:
      QUENDREL_TRY(create_database_file(index_path));
      return IndexOpenState::Created;
    case ProbeVerdict::Foreign:
      return fail(index_identity_mismatch());
    case ProbeVerdict::Unreadable: {
      StructuredError error = open_failed();
      error.with_detail("file", index_path.string());
      return fail(std::move(error));
    }
    case ProbeVerdict::Replace:
      break;
  }
  for (const auto& file : database_file_set(index_path)) QUENDREL_TRY(remove_incompatible_index_file(file));
  QUENDREL_TRY(create_database_file(index_path));
  return IndexOpenState::Replaced;
}

// The state file is judged before the read-write connection exists, which
// would roll back a hot journal on its first read, whoever left it.
Status check_state_file_before_opening(const std::filesystem::path& state_path) {
  ProbedFile probed;
  QUENDREL_TRY_ASSIGN(probed, probe_database_file(state_path, kStateApplicationId));
  switch (probed.kind) {
    case ProbedFile::Kind::absent:
      return create_database_file(state_path);
    case ProbedFile::Kind::not_database:
    case ProbedFile::Kind::unreadable:
      if (probed.open_failed) return fail(open_failed());
      return fail(identity_read_failed(*probed.read_failure));
    case ProbedFile::Kind::identified:
      return judge_state_identity(probed.identity);
  }
  return {};
}

Status attach_index_database(SqliteConnection& connection, const std::filesystem::path& index_path) {
  auto statement = SqliteStatement::prepare(connection, "ATTACH DATABASE ?1 AS idx");
  if (!statement) return fail(open_failed());
  if (!statement->bind_text(1, sqlite_filename(index_path))) return fail(open_failed());
  if (!statement->run()) return fail(open_failed());
  return {};
}

constexpr int kReaderOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

// The reader maps no file into memory: each read that follows a commit of
// the writer would unmap the whole file first (SQLite drops a connection's
// map when another connection changed the database), which costs far more
// than reading the few pages an answer needs.
constexpr std::string_view kReaderTuning[] = {
    "PRAGMA idx.cache_size = -16384",  // 16 MiB
    "PRAGMA idx.mmap_size = 0",
    "PRAGMA main.mmap_size = 0",
};

// A schema the writer has made: exactly this version's identity, whoever
// looks. Anything else means the file changed under the writer.
Status require_made_schema(const SqliteConnection& connection, std::string_view schema,
                           std::int32_t application_id, StructuredError (*mismatch)()) {
  auto identity = read_file_identity(connection, schema);
  if (!identity) return fail(identity_read_failed(identity.error()));
  if (identity->application_id != application_id || identity->user_version != kSchemaVersion) {
    return fail(mismatch());
  }
  return {};
}

constexpr int kStateWriterOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

// The connection that writes the state file alone, which the writer opened
// and filled; it creates nothing. It commits as the writer did (every
// commit on the disk before it is reported), and checkpoints its WAL at
// SQLite's own mark.
Result<SqliteConnection> open_state_writer(const std::filesystem::path& state_path) {
  auto writer = SqliteConnection::open(sqlite_filename(state_path), kStateWriterOpenFlags);
  if (!writer) return fail(open_failed());
  if (!wait_for_other_programs(*writer)) return fail(configuration_failed());
  QUENDREL_TRY(require_made_schema(*writer, "main", kStateApplicationId, &state_identity_mismatch));
  for (auto sql : kStateTuning) QUENDREL_TRY(run_configuration_pragma(*writer, sql));
  return std::move(*writer);
}

// One read-only connection beside the writer, on the files the writer
// opened and filled; it creates nothing.
Result<SqliteConnection> open_reader(const std::filesystem::path& state_path,
                                     const std::filesystem::path& index_path) {
  auto reader = SqliteConnection::open(sqlite_filename(state_path), kReaderOpenFlags);
  if (!reader) return fail(open_failed());
  if (!wait_for_other_programs(*reader)) return fail(configuration_failed());
  QUENDREL_TRY(require_made_schema(*reader, "main", kStateApplicationId, &state_identity_mismatch));
  QUENDREL_TRY(attach_index_database(*reader, index_path));
  QUENDREL_TRY(require_made_schema(*reader, "idx", kIndexApplicationId, &index_identity_mismatch));
  for (auto sql : kReaderTuning) QUENDREL_TRY(run_configuration_pragma(*reader, sql));
  if (!register_sized_bm25(*reader)) return fail(configuration_failed());
  return std::move(*reader);
}

constexpr int kCheckpointerOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

// The connection that checkpoints the index file, which it opens alone (as
// its `main`); it reads and writes no row. Its checkpoints sync the WAL and
// the file as the writer's own would (synchronous NORMAL).
Result<SqliteConnection> open_checkpointer(const std::filesystem::path& index_path) {
  auto checkpointer = SqliteConnection::open(sqlite_filename(index_path), kCheckpointerOpenFlags);
  if (!checkpointer) return fail(open_failed());
  QUENDREL_TRY(require_made_schema(*checkpointer, "main", kIndexApplicationId, &index_identity_mismatch));
  QUENDREL_TRY(run_configuration_pragma(*checkpointer, "PRAGMA main.synchronous = NORMAL"));
  return std::move(*checkpointer);
}

}  // namespace

// --------------------------------------------------------------------- lock

void FairLock::lock() {
  std::unique_lock<std::mutex> guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

bool FairLock::try_lock_until(std::chrono::steady_clock::time_point deadline) {
  const std::uint64_t place = queue();
  if (wait_for_turn(place, deadline)) return true;
  leave(place);
  return false;
}

std::uint64_t FairLock::queue() {
  const std::lock_guard<std::mutex> guard(mutex_);
  return next_ticket_++;
}

bool FairLock::wait_for_turn(std::uint64_t place, std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> guard(mutex_);
  return turn_.wait_until(guard, until, [&] { return serving_ == place; });
}

void FairLock::leave(std::uint64_t place) {
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (serving_ != place) {
      // Its turn is passed over when it comes.
      abandoned_.insert(place);
      return;
    }
  }
  // Its turn came meanwhile: the lock is let go at once.
  unlock();
}

bool FairLock::try_lock() {
  const std::lock_guard<std::mutex> guard(mutex_);
  // Tickets given up are passed over as the lock is let go: when nobody
  // holds it, the next ticket is the one served.
  if (next_ticket_ != serving_) return false;
  ++next_ticket_;
  return true;
}

void FairLock::unlock() {
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    ++serving_;
    while (abandoned_.erase(serving_) > 0) ++serving_;
  }
  turn_.notify_all();
}

std::uint64_t FairLock::waiting() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  const std::uint64_t queued = next_ticket_ - serving_ - abandoned_.size();
  return queued > 0 ? queued - 1 : 0;
}

bool NotedCancels::note(std::string_view processing_run_id) {
  const std::lock_guard<std::mutex> guard(mutex_);
  if (!ids_.emplace(processing_run_id).second) return false;
  count_.store(ids_.size(), std::memory_order_release);
  return true;
}

bool NotedCancels::contains(std::string_view processing_run_id) const {
  if (!any()) return false;
  const std::lock_guard<std::mutex> guard(mutex_);
  return ids_.find(processing_run_id) != ids_.end();
}

std::vector<std::string> NotedCancels::all() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return {ids_.begin(), ids_.end()};
}

void NotedCancels::forget(std::string_view processing_run_id) {
  const std::lock_guard<std::mutex> guard(mutex_);
  if (auto it = ids_.find(processing_run_id); it != ids_.end()) ids_.erase(it);
  count_.store(ids_.size(), std::memory_order_release);
}

LocalDatabase::LocalDatabase(SqliteConnection writer, SqliteConnection state_writer,
                             std::vector<SqliteConnection> readers, SqliteConnection checkpointer,
                             IndexOpenState index_open_state)
    : writer_(std::move(writer)),
      state_writer_(std::move(state_writer)),
      readers_(std::move(readers)),
      index_open_state_(index_open_state),
      checkpointer_(std::move(checkpointer)),
      index_wal_mark_(kIndexWalMarkFrames) {
  // Takes the place of SQLite's own checkpoint at commit.
  sqlite3_wal_hook(writer_.connection.handle(), &LocalDatabase::on_writer_commit, this);
}

LocalDatabase::~LocalDatabase() {
  if (writer_.connection.is_open()) sqlite3_wal_hook(writer_.connection.handle(), nullptr, nullptr);
}

int LocalDatabase::on_writer_commit(void* database, sqlite3* connection, const char* schema, int frames) {
  const bool index = std::string_view(schema) == "idx";
  if (index) {
    auto* self = static_cast<LocalDatabase*>(database);
    // Fewer frames than after the last commit: the WAL started over at this one.
    if (self->index_wal_frames_.exchange(frames, std::memory_order_relaxed) > frames)
      self->next_restart_frames_.store(0, std::memory_order_relaxed);
  }
  const int mark =
      index ? 2 * static_cast<LocalDatabase*>(database)->index_wal_mark_.load(std::memory_order_relaxed)
            : kCommitCheckpointFrames;
  if (frames >= mark) {
    (void)sqlite3_wal_checkpoint_v2(connection, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

bool LocalDatabase::index_checkpoint_due() const {
  return index_wal_frames_.load(std::memory_order_relaxed) >= index_wal_mark_.load(std::memory_order_relaxed);
}

void LocalDatabase::checkpoint_index_wal() noexcept {
  const std::unique_lock<std::timed_mutex> guard(checkpointing_, std::try_to_lock);
  if (!guard.owns_lock() || writer_.closed) return;
  const int frames = index_wal_frames_.load(std::memory_order_relaxed);
  if (frames == frames_at_last_checkpoint_) return;  // copied already; the WAL restarts at the next write
  const CheckpointerCopies::Copy copy(checkpointer_copies_, checkpointer_);
  if (!copy.begun()) return;
  // Only a whole copy counts: frames a reader's snapshot kept back are
  // copied at the next call, even when nothing was written since, and so
  // are those of a copy that was cut.
  if (auto whole = checkpointer_.checkpoint_wal("main"); whole && *whole) frames_at_last_checkpoint_ = frames;
}

void LocalDatabase::note_index_wal_emptied() {
  index_wal_frames_.store(0, std::memory_order_relaxed);
  frames_at_last_checkpoint_ = 0;
  next_restart_frames_.store(0, std::memory_order_relaxed);
}

LocalDatabase::CopyCut::CopyCut(CheckpointerCopies& copies) : copies_(&copies) {
  copies_->want_cut();
}

LocalDatabase::CopyCut::~CopyCut() {
  if (copies_ != nullptr) copies_->unwant_cut();
}

void LocalDatabase::CheckpointerCopies::want_cut() {
  const std::lock_guard<std::mutex> guard(mutex_);
  ++cuts_wanted_;
  // SQLite lets another thread interrupt a connection; its handle stays
  // open while it is here.
  if (copying_ != nullptr && !interrupted_) {
    sqlite3_interrupt(copying_);
    interrupted_ = true;
  }
}

void LocalDatabase::CheckpointerCopies::unwant_cut() {
  const std::lock_guard<std::mutex> guard(mutex_);
  --cuts_wanted_;
}

LocalDatabase::CheckpointerCopies::Copy::Copy(CheckpointerCopies& copies, SqliteConnection& checkpointer)
    : copies_(copies), checkpointer_(checkpointer) {
  const std::lock_guard<std::mutex> guard(copies_.mutex_);
  if (copies_.cuts_wanted_ > 0) return;
  copies_.copying_ = checkpointer_.handle();
  begun_ = true;
}

LocalDatabase::CheckpointerCopies::Copy::~Copy() {
  if (!begun_) return;
  const std::lock_guard<std::mutex> guard(copies_.mutex_);
  copies_.copying_ = nullptr;
  // The interrupt may have come after SQLite had cleared its own as the
  // copy returned; no other comes now.
  if (std::exchange(copies_.interrupted_, false)) checkpointer_.drop_interrupt();
}

bool LocalDatabase::restart_index_wal() noexcept {
  // The writer's lock, as every writer of the index takes it: a restart
  // keeps this process's writes waiting in its queue (where a waiter is
  // seen) rather than in SQLite's busy waits, and a cancel meanwhile is
  // noted as beside any write. Then the checkpointer's, as the copies
  // without a wait take it alone; the close takes both in the same order,
  // the second one only if it is free.
  auto writer = lock_side(*this, writer_);
  if (!writer) return false;
  const std::unique_lock<std::timed_mutex> checkpointing(checkpointing_, std::try_to_lock);
  if (!checkpointing.owns_lock()) return false;
  const int frames = index_wal_frames_.load(std::memory_order_relaxed);
  if (frames == 0) return true;
  // Until it returns the checkpoint holds SQLite's write lock, so no commit
  // comes: a read that begins meanwhile takes the last commit's snapshot,
  // which the copy need not wait for, and once the copy is complete it
  // reads the file alone. The emptying waits for every read that began
  // before that, though: the long reads under way, which only end, and
  // quick ones, each over in milliseconds; long reads that would begin
  // meanwhile wait. A cancel noted meanwhile is not written here: the
  // restart gives way to it, and the scan's next write writes it.
  std::optional<std::chrono::steady_clock::time_point> long_reads_ended;
  const auto keep_waiting = [&] {
    if (writer_.lock.waiting() > 0 || noted_cancels_.any()) return false;
    if (process_ending()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (readers_.long_reads() > 0) {
      long_reads_ended.reset();
      return true;
    }
    if (!long_reads_ended) long_reads_ended = now;
    return now - *long_reads_ended < kIndexWalRestartGrace;
  };
  // Long reads are held back for as long as the restart waits, whichever
  // way it ends. The wait gives way to a thread queued for the writer when
  // it next looks; the copy after it runs on unless the index's write-out
  // or the close cut it (see CopyCut), which then copy the WAL themselves.
  SqliteResult<bool> emptied = false;
  {
    const Readers::LongReadsHeldBack held_back(readers_);
    const CheckpointerCopies::Copy copy(checkpointer_copies_, checkpointer_);
    if (copy.begun()) emptied = checkpointer_.checkpoint_wal_whole("main", kIndexWalRestartPatience, keep_waiting);
  }
  if (emptied && *emptied) {
    note_index_wal_emptied();
    return true;
  }
  next_restart_frames_.store(frames + index_wal_mark_.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
  return false;
}

void LocalDatabase::keep_index_wal_short() noexcept {
  if (!index_checkpoint_due()) return;
  checkpoint_index_wal();
  if (index_wal_frames_.load(std::memory_order_relaxed) <
      next_restart_frames_.load(std::memory_order_relaxed))
    return;
  (void)restart_index_wal();
}

namespace {

enum class CheckpointTry { whole, again, failed };

// The longest one try to copy a schema's WAL waits for another process's
// readers: the other schema gets its turn in between, so that neither
// file's retries use up the time the other one needs.
constexpr auto kCheckpointTryPatience = std::chrono::milliseconds(50);

// How often the close and the write-outs look again at what they wait for.
constexpr auto kCheckpointRound = std::chrono::milliseconds(5);

// The patience of one try that must be over by `deadline`; none once it has
// come.
std::optional<std::chrono::milliseconds> try_patience(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return std::min<std::chrono::milliseconds>(left, kCheckpointTryPatience);
}

// Tries once to copy one schema's WAL whole into its file and empty it,
// waiting for readers no longer than `deadline` and the try's patience. A
// try that a reader's old snapshot keeps from the whole copies nothing:
// one that copied the part before the snapshot would leave the file alone
// a mix of two commits, and a close that then gave up would end there.
// Afterwards the connection waits for other programs as it did before.
CheckpointTry checkpoint_once(SqliteConnection& connection, const char* schema,
                              std::chrono::steady_clock::time_point deadline) {
  const auto patience = try_patience(deadline);
  if (!patience) return CheckpointTry::again;
  auto whole = connection.checkpoint_wal_whole(schema, *patience);
  if (!wait_for_other_programs(connection)) return CheckpointTry::failed;
  if (!whole) return CheckpointTry::failed;
  return *whole ? CheckpointTry::whole : CheckpointTry::again;
}

// Takes `lock`, waiting for it in parts until `deadline`, and giving up as
// soon as the process is ending: the end then closes the library, which
// takes the lock. Whether it was taken.
bool lock_unless_ending(FairLock& lock, std::chrono::steady_clock::time_point deadline) {
  const std::uint64_t place = lock.queue();
  for (;;) {
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + kCheckpointRound);
    if (lock.wait_for_turn(place, until)) return true;
    if (process_ending() || std::chrono::steady_clock::now() >= deadline) {
      lock.leave(place);
      return false;
    }
  }
}

// Holds a lock taken with try_lock_until until the end of the scope.
struct HeldFairLock {
  FairLock& lock;
  ~HeldFairLock() { lock.unlock(); }
};

// A place in a lock's queue until the end of the scope: let go there when
// its turn came, given up otherwise.
class QueuedFairLock {
 public:
  QueuedFairLock(FairLock& lock, std::uint64_t place) : lock_(lock), place_(place) {}
  ~QueuedFairLock() {
    if (held_) {
      lock_.unlock();
    } else {
      lock_.leave(place_);
    }
  }
  QueuedFairLock(const QueuedFairLock&) = delete;
  QueuedFairLock& operator=(const QueuedFairLock&) = delete;
  bool wait_until(std::chrono::steady_clock::time_point until) {
    held_ = held_ || lock_.wait_for_turn(place_, until);
    return held_;
  }

 private:
  FairLock& lock_;
  std::uint64_t place_;
  bool held_ = false;
};

}  // namespace

bool LocalDatabase::close(std::chrono::steady_clock::time_point deadline) noexcept {
  if (writer_.closed) return false;
  // The state file first, under its own writer's lock alone: it holds what
  // cannot be made again, and none of the index's connections writes it.
  if (!state_writer_.lock.try_lock_until(deadline)) return false;
  const HeldFairLock state_writer_held{state_writer_.lock};
  // A copy of the index's WAL on the checkpointer is cut from now on and
  // none begins (see CopyCut): a scan's restart of the WAL, which holds the
  // writer, lets it go at the page it is at, or once the sync under way has
  // ended, rather than by the end of its copy, which a loaded disk may not
  // reach before the deadline (the exit would cut it there all the same).
  // The file alone may then hold part of that copy beside older pages, as
  // the WAL beside it makes whole, until the copy below makes it whole
  // alone; long reads are held back meanwhile, as the restart held them,
  // so that only quick reads, each over in milliseconds, stand between the
  // cut and that copy, which then waits for no read older than the last
  // commit (the restart had waited for them all, and nothing commits
  // since).
  const CopyCut checkpointer_cut(checkpointer_copies_);
  const Readers::LongReadsHeldBack long_reads_held_back(readers_);
  // In the writer's queue from now on: a long write of the index sees the
  // close waiting and hands the writer over at its next step, while the
  // state file is copied.
  QueuedFairLock writer_queued{writer_.lock, writer_.lock.queue()};
  CheckpointTry state = !state_writer_.closed ? CheckpointTry::again
                        : state_copied_whole_ ? CheckpointTry::whole
                                              : CheckpointTry::failed;
  // Its WAL is copied on its own writer, which then closes: the file is
  // whole alone, however long a write or a search holds the index's
  // connections, once no read holds an older snapshot of it (the retries
  // below wait for that). (The writer and the readers keep it open, with
  // nothing in its WAL.)
  const auto close_state_writer = [&] {
    if (state == CheckpointTry::again || state_writer_.closed) return;
    state_copied_whole_ = state == CheckpointTry::whole;
    state_writer_.closed = true;
    state_writer_.connection = SqliteConnection();
  };
  // Waits for a lock of the index's connections, queued for already, and
  // tries the state file's copy again between the parts of the wait while
  // it is not done: a reader's old snapshot of the state file (a quick
  // read of the favourites) that kept the first try from it ends long
  // before a search that holds another reader past the deadline.
  const auto wait_copying_the_state = [&](QueuedFairLock& queued) {
    for (;;) {
      if (state == CheckpointTry::again) state = checkpoint_once(state_writer_.connection, "main", deadline);
      close_state_writer();
      const auto now = std::chrono::steady_clock::now();
      const auto until =
          state == CheckpointTry::again ? std::min(deadline, now + kCheckpointRound) : deadline;
      if (queued.wait_until(until)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  };
  if (!wait_copying_the_state(writer_queued)) return false;
  // The writer is this close's now. The cancels answered while a write
  // held it, which the writer's next holder writes, are written here; and
  // no other cancel is answered until the close returns (one that comes
  // then finds the index closed and is refused).
  const auto one_request_at_a_time = noted_cancels_.one_request_at_a_time_until(deadline);
  if (!one_request_at_a_time.owns_lock()) return false;
  if (const NotedCancels::Writer write_noted = noted_cancels_.writer()) {
    try {
      write_noted(*this, writer_.connection);
    } catch (...) {
      // What was not written is as a process killed now leaves it.
    }
  }
  // Every reader's lock, each queued for in turn in the order of the
  // readers, as the one caller that takes them all besides takes them:
  // neither then waits for a lock while holding one the other waits for.
  std::deque<QueuedFairLock> readers_queued;
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    FairLock& lock = readers_.side(i).lock;
    if (!wait_copying_the_state(readers_queued.emplace_back(lock, lock.queue()))) return false;
  }
  writer_.closed = true;
  // Under these locks nothing is prepared or open on these connections:
  // each closes once its part is done. The readers go first.
  readers_.close_every();
  sqlite3_wal_hook(writer_.connection.handle(), nullptr, nullptr);
  // The index's WAL is copied on the writer once the checkpointer has let
  // go (its connection then closes first): a passive copy that had begun
  // before the cut ends at its next page, or once the sync under way has
  // ended. What is left of the state file's copy is tried in each round
  // too, so that another process's reader of one file does not use up the
  // other's time.
  std::unique_lock<std::timed_mutex> checkpointing(checkpointing_, std::defer_lock);
  CheckpointTry index = CheckpointTry::again;
  for (;;) {
    if (state == CheckpointTry::again) state = checkpoint_once(state_writer_.connection, "main", deadline);
    close_state_writer();
    if (!checkpointing.owns_lock() && checkpointing.try_lock()) checkpointer_ = SqliteConnection();
    if (checkpointing.owns_lock() && index == CheckpointTry::again) {
      index = checkpoint_once(writer_.connection, "idx", deadline);
    }
    const bool settled = state != CheckpointTry::again && index != CheckpointTry::again;
    const auto now = std::chrono::steady_clock::now();
    if (settled || now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, kCheckpointRound));
  }
  // The writer, the last connection of both files when the checkpointer
  // went, takes the WALs and shared-memory files with it; when it did not
  // go, the index's stay as a process killed now would leave them.
  if (state_writer_.connection.is_open()) {
    state_writer_.closed = true;
    state_writer_.connection = SqliteConnection();
  }
  writer_.connection = SqliteConnection();
  return state == CheckpointTry::whole && index == CheckpointTry::whole;
}

LocalDatabase::JournalWrittenOut LocalDatabase::write_out_state_journal(
    std::chrono::steady_clock::time_point deadline) noexcept {
  if (!lock_unless_ending(state_writer_.lock, deadline)) return {};
  WriterHold held(state_writer_.lock, CopyCut());
  if (state_writer_.closed) return {};
  if (poisoned_) return {false, std::move(held)};
  // The copy's own wait for another process's readers is its try's
  // patience, however long the lock took.
  const bool emptied =
      checkpoint_once(state_writer_.connection, "main", std::chrono::steady_clock::now() + kCheckpointTryPatience) ==
      CheckpointTry::whole;
  return {emptied, std::move(held)};
}

LocalDatabase::JournalWrittenOut LocalDatabase::write_out_index_journal(
    std::chrono::steady_clock::time_point deadline) noexcept {
  // Wanted before the writer is queued for, so that a restart of the WAL
  // that has not begun its copy does not begin it, and kept with the hold.
  CopyCut cut(checkpointer_copies_);
  if (!lock_unless_ending(writer_.lock, deadline)) return {};
  WriterHold held(writer_.lock, std::move(cut));
  if (writer_.closed) return {};
  if (poisoned_) return {false, std::move(held)};
  // Looked for in rounds: a passive copy (which never waits for the writer)
  // may still hold the checkpointer until the page it is at, or the sync it
  // is in, has ended.
  std::unique_lock<std::timed_mutex> checkpointing(checkpointing_, std::try_to_lock);
  while (!checkpointing.owns_lock() && std::chrono::steady_clock::now() < deadline && !process_ending()) {
    std::this_thread::sleep_for(kCheckpointRound);
    checkpointing.try_lock();
  }
  // A copy still in its sync at the deadline would be cut by the exec.
  if (!checkpointing.owns_lock()) return {};
  // Nothing commits to the index while its writer is held. The copy
  // begins where the last whole one ended, so that it makes again every
  // page of a copy that was cut, and once done leaves the file whole
  // alone. After a restart of the WAL that was cut, no read of this
  // process holds a snapshot older than the last commit (the restart had
  // waited for them all), and the bridge has stopped before the write-out,
  // so only another process's read (or one begun since that restart) can
  // keep this copy from its whole; the new image then copies the rest. The
  // checkpointing connection waits for nobody otherwise, and goes on so.
  const auto whole = checkpointer_.checkpoint_wal_whole("main", kCheckpointTryPatience);
  const bool emptied = whole && *whole;
  if (emptied) note_index_wal_emptied();
  return {emptied, std::move(held)};
}

LocalDatabase::Readers::Readers(std::vector<SqliteConnection> connections)
    : taken_(connections.size(), false) {
  for (SqliteConnection& connection : connections)
    sides_.push_back(std::make_unique<Side>(std::move(connection)));
}

std::size_t LocalDatabase::Readers::take(ReadKind kind) {
  std::unique_lock<std::mutex> guard(mutex_);
  const auto free_one = [&]() -> std::optional<std::size_t> {
    if (kind == ReadKind::long_read && (long_reads_held_back_ > 0 || long_reads_ >= kLongReadsAtOnce))
      return std::nullopt;
    for (std::size_t i = 0; i < taken_.size(); ++i) {
      if (!taken_[i]) return i;
    }
    return std::nullopt;
  };
  std::optional<std::size_t> index = free_one();
  if (!index) {
    ++waiting_;
    freed_.wait(guard, [&] { return (index = free_one()).has_value(); });
    --waiting_;
  }
  taken_[*index] = true;
  if (kind == ReadKind::long_read) ++long_reads_;
  return *index;
}

void LocalDatabase::Readers::take_every() {
  std::unique_lock<std::mutex> guard(mutex_);
  std::size_t had = 0;
  const auto take_the_free = [&] {
    for (std::size_t i = 0; i < taken_.size(); ++i) {
      if (taken_[i]) continue;
      taken_[i] = true;
      ++had;
    }
    return had == taken_.size();
  };
  if (take_the_free()) return;
  ++waiting_;
  freed_.wait(guard, take_the_free);
  --waiting_;
}

LocalDatabase::ReaderUse LocalDatabase::Readers::use() const {
  ReaderUse use;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    use.taken = static_cast<std::size_t>(std::count(taken_.begin(), taken_.end(), true));
    use.long_reads = long_reads_;
    use.waiting = waiting_;
    use.long_reads_held_back = long_reads_held_back_ > 0;
  }
  for (const auto& side : sides_) use.waiting_for_a_lock += side->lock.waiting();
  return use;
}

void LocalDatabase::Readers::hold_back_long_reads(bool held) {
  bool let_go = false;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (held) {
      ++long_reads_held_back_;
    } else {
      let_go = --long_reads_held_back_ == 0;
    }
  }
  if (let_go) freed_.notify_all();
}

std::size_t LocalDatabase::Readers::long_reads() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return long_reads_;
}

void LocalDatabase::Readers::give_back(std::size_t index, ReadKind kind) {
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    taken_[index] = false;
    if (kind == ReadKind::long_read) --long_reads_;
  }
  freed_.notify_all();
}

void LocalDatabase::Readers::close_every() {
  for (auto& side : sides_) {
    side->closed = true;
    side->connection = SqliteConnection();
  }
}

DatabaseConnectionGuard::DatabaseConnectionGuard(LocalDatabase& database, LocalDatabase::Side& side,
                                                 std::optional<TakenReader> reader)
    : database_(&database),
      side_(&side),
      owns_(true),
      exceptions_at_entry_(std::uncaught_exceptions()),
      reader_(reader) {}

DatabaseConnectionGuard::DatabaseConnectionGuard(DatabaseConnectionGuard&& other) noexcept
    : database_(other.database_),
      side_(other.side_),
      owns_(std::exchange(other.owns_, false)),
      exceptions_at_entry_(other.exceptions_at_entry_),
      reader_(std::exchange(other.reader_, std::nullopt)) {}

DatabaseConnectionGuard::~DatabaseConnectionGuard() {
  // An exception leaving the holder's scope may have left a transaction or a
  // statement half done: nobody may use the connections after that.
  if (owns_ && std::uncaught_exceptions() > exceptions_at_entry_) database_->poisoned_ = true;
  release();
}

void DatabaseConnectionGuard::release() {
  if (owns_) unlock();
  // A reader stays taken while a hand-over has its lock let go, whatever
  // ends the hand-over (what runs meanwhile may throw): it is given back
  // here all the same.
  if (reader_) database_->readers_.give_back(reader_->index, reader_->kind);
  reader_.reset();
}

void DatabaseConnectionGuard::unlock() {
  require_bare_connection();
  owns_ = false;
  side_->lock.unlock();
}

// The lock is the connection's only guard, so a statement or a transaction
// still alive as it is let go would be finalized or ended beside the next
// holder's calls. That is a fault of ours; the builds with checks (the
// sanitizers' and every build without NDEBUG) stop on it where it happens,
// and a build without them fails every later operation instead of carrying
// it into the next hold.
void DatabaseConnectionGuard::require_bare_connection() const {
  if (side_->connection.is_bare()) return;
#ifndef NDEBUG
  std::fputs("quendrel: a statement or a transaction outlived the hold of its connection's lock\n", stderr);
  std::abort();
#else
  database_->poisoned_ = true;
#endif
}

Status DatabaseConnectionGuard::hand_over(void (*while_released)(LocalDatabase&)) {
  // A reader stays taken while its lock is let go.
  unlock();
  if (while_released) while_released(*database_);
  side_->lock.lock();
  owns_ = true;
  if (database_->unusable(*side_)) {
    release();
    return fail(database_lock_failed_error());
  }
  return {};
}

Result<DatabaseConnectionGuard> LocalDatabase::lock_side(LocalDatabase& database, Side& side) {
  side.lock.lock();
  DatabaseConnectionGuard guard(database, side);
  if (database.unusable(side)) {
    guard.release();
    return fail(database_lock_failed_error());
  }
  return guard;
}

Result<std::optional<DatabaseConnectionGuard>> LocalDatabase::try_lock_side(LocalDatabase& database,
                                                                            Side& side) {
  using R = Result<std::optional<DatabaseConnectionGuard>>;
  if (!side.lock.try_lock()) return R(std::nullopt);
  DatabaseConnectionGuard guard(database, side);
  if (database.unusable(side)) {
    guard.release();
    return fail(database_lock_failed_error());
  }
  return R(std::move(guard));
}

Result<DatabaseConnectionGuard> LocalDatabase::lock_reader(LocalDatabase& database, ReadKind kind) {
  const std::size_t index = database.readers_.take(kind);
  Side& side = database.readers_.side(index);
  // Free but for `close`, which takes the lock alone.
  side.lock.lock();
  DatabaseConnectionGuard guard(database, side, DatabaseConnectionGuard::TakenReader{index, kind});
  if (database.unusable(side)) {
    guard.release();
    return fail(database_lock_failed_error());
  }
  return guard;
}

Result<std::vector<DatabaseConnectionGuard>> LocalDatabase::lock_every_reader(LocalDatabase& database) {
  Readers& readers = database.readers_;
  std::vector<DatabaseConnectionGuard> every;
  every.reserve(readers.size());
  readers.take_every();
  for (std::size_t i = 0; i < readers.size(); ++i) {
    Side& side = readers.side(i);
    side.lock.lock();
    every.push_back(
        DatabaseConnectionGuard(database, side, DatabaseConnectionGuard::TakenReader{i, ReadKind::quick}));
    if (database.unusable(side)) {
      // The guards give back what they hold; the connections not yet
      // locked are given back here.
      for (std::size_t rest = i + 1; rest < readers.size(); ++rest) readers.give_back(rest, ReadKind::quick);
      return fail(database_lock_failed_error());
    }
  }
  return every;
}

Result<DatabaseConnectionGuard> lock_database_connection(LocalDatabase& database) {
  return LocalDatabase::lock_side(database, database.writer_);
}

Result<std::optional<DatabaseConnectionGuard>> try_lock_database_connection(LocalDatabase& database) {
  return LocalDatabase::try_lock_side(database, database.writer_);
}

Result<DatabaseConnectionGuard> lock_database_reader(LocalDatabase& database) {
  return LocalDatabase::lock_reader(database, ReadKind::quick);
}

Result<DatabaseConnectionGuard> lock_database_reader_for_long_read(LocalDatabase& database) {
  return LocalDatabase::lock_reader(database, ReadKind::long_read);
}

Result<std::vector<DatabaseConnectionGuard>> lock_every_database_reader(LocalDatabase& database) {
  return LocalDatabase::lock_every_reader(database);
}

Result<DatabaseConnectionGuard> lock_state_writer(LocalDatabase& database) {
  return LocalDatabase::lock_side(database, database.state_writer_);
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
  auto identity = read_file_identity(connection, "main");
  if (!identity) return fail(identity_read_failed(identity.error()));
  return judge_state_identity(*identity);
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

void set_database_waits_give_up_when(bool (*ending)()) {
  g_waits_give_up.store(ending);
}

Result<std::shared_ptr<LocalDatabase>> open_local_databases(const std::filesystem::path& state_path,
                                                            const std::filesystem::path& index_path) {
  QUENDREL_TRY(check_state_file_before_opening(state_path));

  auto connection = SqliteConnection::open(sqlite_filename(state_path), kStateOpenFlags);
  if (!connection) return fail(open_failed());
  // Set first: a read of the state file must wait for a lock as every later
  // statement does, not fail at once.
  if (!wait_for_other_programs(*connection)) return fail(configuration_failed());

  // Again on this connection: it is what the stores will use.
  QUENDREL_TRY(check_state_database_identity(*connection));
  QUENDREL_TRY(check_state_database_pages(*connection));

  IndexOpenState index_state = IndexOpenState::Created;
  QUENDREL_TRY_ASSIGN(index_state, decide_index_open_state(index_path));

  QUENDREL_TRY(run_configuration_pragma(*connection, "PRAGMA foreign_keys = 1"));
  QUENDREL_TRY(run_configuration_pragma(*connection, "PRAGMA main.journal_mode = WAL"));
  for (auto sql : kStateTuning) QUENDREL_TRY(run_configuration_pragma(*connection, sql));

  QUENDREL_TRY(open_state_schema(*connection));

  QUENDREL_TRY(attach_index_database(*connection, index_path));
  QUENDREL_TRY(set_wal_journal_mode(*connection));
  for (auto sql : kIndexTuning) QUENDREL_TRY(run_configuration_pragma(*connection, sql));

  QUENDREL_TRY(open_index_schema(*connection));
  if (!register_sized_bm25(*connection)) return fail(configuration_failed());

  auto state_writer = open_state_writer(state_path);
  if (!state_writer) return fail(std::move(state_writer.error()));
  std::vector<SqliteConnection> readers;
  while (readers.size() < kReaderConnections) {
    auto reader = open_reader(state_path, index_path);
    if (!reader) return fail(std::move(reader.error()));
    readers.push_back(std::move(*reader));
  }
  auto checkpointer = open_checkpointer(index_path);
  if (!checkpointer) return fail(std::move(checkpointer.error()));
  return std::make_shared<LocalDatabase>(std::move(*connection), std::move(*state_writer), std::move(readers),
                                         std::move(*checkpointer), index_state);
}

}  // namespace quendrel
