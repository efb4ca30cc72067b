/*
 * Wraps SQLite connections, statements and transactions in move-only owners that release what they
 * hold when destroyed and return failures as values. A connection shares a heap-held count with
 * its statements: prepare and begin raise it, finalize and end lower it, and is_bare reads it. A
 * statement goes through prepare, the binds and step, then the column readers while a row is
 * ready, and needs reset before it is bound for another run. Calls into SQLite are announced to
 * the thread checker first, which costs nothing in ordinary builds.
 */
#include "infrastructure/sqlite/sqlite_handles.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>
#include <utility>

#include <sqlite3.h>

#if defined(__SANITIZE_THREAD__)
// GCC announces the sanitizer with this macro, Clang through __has_feature. The feature test is
// nested because a preprocessor without __has_feature could not parse it in the same condition.
#define QUENDREL_CONNECTION_ACCESS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUENDREL_CONNECTION_ACCESS_CHECKED 1
#endif
#endif

#ifdef QUENDREL_CONNECTION_ACCESS_CHECKED
// ThreadSanitizer's entry points for an access of eight bytes.
extern "C" void __tsan_read8(void* address);
extern "C" void __tsan_write8(void* address);
#endif

namespace quendrel {

namespace {

// What a call does to the connection's own state, as the checker is told
// before the call: a call that may change it (a prepare, a step, a bind, a
// finalize, the error code) writes, one that only looks reads. Reported
// before the call, so that the mutex SQLite takes inside that call is no
// ordering the checker could take for our lock. The checker sees SQLite's
// other mutexes (of earlier calls, of the files, of its allocator), which
// can order two threads all the same, so it may miss a call made outside
// the hold; what is made on a connection is also counted, and the lock's
// guard looks at that count each time it lets go.
void changes_connection([[maybe_unused]] sqlite3* db) {
#ifdef QUENDREL_CONNECTION_ACCESS_CHECKED
  // Default-made and moved-from owners arrive here with no handle, for instance from their
  // destructors.
  if (db != nullptr) __tsan_write8(db);
#endif
}
void reads_connection([[maybe_unused]] sqlite3* db) {
#ifdef QUENDREL_CONNECTION_ACCESS_CHECKED
  if (db != nullptr) __tsan_read8(db);
#endif
}

// Call it directly after the failing call: SQLite keeps one error text per connection and a later
// call may replace it, so the text is copied here. Without a connection the general text for the
// code is used.
SqliteFailure failure_of(sqlite3* db, int code) {
  changes_connection(db);
  SqliteFailure f;
  f.code = code;
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  f.message = text != nullptr ? text : sqlite3_errstr(code);
  return f;
}

// For refusals decided in this layer, where SQLite has set no error text to read.
SqliteFailure misuse(std::string message) {
  return SqliteFailure{SQLITE_MISUSE, std::move(message)};
}

}  // namespace

// ---------------------------------------------------------------- connection

SqliteResult<SqliteConnection> SqliteConnection::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. Its message has to be read before the close,
    // and the handle must be closed all the same; closing null does nothing.
    SqliteFailure f = failure_of(db, rc);
    sqlite3_close_v2(db);
    return tl::unexpected(std::move(f));
  }
  // From here on failures carry extended codes, so comparing one with a primary code needs its low
  // byte first.
  sqlite3_extended_result_codes(db, 1);
  return SqliteConnection(db, std::make_shared<std::atomic<int>>(0));
}

SqliteConnection::~SqliteConnection() {
  changes_connection(db_);
  // With statements still unfinalized, sqlite3_close_v2 defers the real close until the last of
  // them is finalized, which is why a statement may be destroyed after its connection.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Statements hold the raw handle and stay valid across the move. A SqliteTransaction points at the
// connection object itself, so the connection has to stay where it is while one is active.
SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), made_(std::move(other.made_)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    changes_connection(db_);
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    made_ = std::move(other.made_);
  }
  return *this;
}

// There is no null check as in is_bare: the connection must be open.
bool SqliteConnection::in_autocommit() const {
  reads_connection(db_);
  return sqlite3_get_autocommit(db_) != 0;
}

std::int64_t SqliteConnection::changes() const {
  reads_connection(db_);
  return sqlite3_changes64(db_);
}

// SQLite has one busy handler per connection, so this replaces any other, and checkpoint_wal_whole
// removes it again.
SqliteStatus SqliteConnection::set_busy_timeout(int milliseconds) {
  changes_connection(db_);
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return tl::unexpected(failure_of(db_, rc));
  return {};
}

// Stops at the first statement that fails. Earlier ones keep their effect unless a surrounding
// transaction is rolled back.
SqliteStatus SqliteConnection::execute_script(const char* sql) {
  changes_connection(db_);
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return tl::unexpected(failure_of(db_, rc));
  return {};
}

SqliteFailure SqliteConnection::last_failure(int code) const {
  return failure_of(db_, code);
}

bool SqliteConnection::is_bare() const {
  if (db_ == nullptr) return true;  // closed: nothing can be made on it
  reads_connection(db_);
  // The count covers our own objects, while the autocommit test below also catches a BEGIN sent
  // through execute_script. Relaxed order is enough because the connection's lock orders the
  // threads.
  const bool nothing_made = !made_ || made_->load(std::memory_order_relaxed) == 0;
  return nothing_made && sqlite3_get_autocommit(db_) != 0;
}

SqliteResult<bool> SqliteConnection::checkpoint_wal(const char* schema) {
  changes_connection(db_);
  int in_log = -1;
  int copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(db_, schema, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
  if (rc != SQLITE_OK) return tl::unexpected(failure_of(db_, rc));
  // With 10 frames in the log and 7 copied the answer is false. For a database not in WAL mode
  // SQLite reports -1 for both, which gives true.
  return in_log == copied;
}

namespace {

// What the busy handler receives through its void pointer. It lives on the stack of
// checkpoint_wal_whole and refers to the caller's function, so the handler must not outlast that
// call.
struct WholeOrNothing {
  sqlite3* db;
  std::chrono::steady_clock::time_point until;
  const std::function<bool()>& keep_waiting;
};

// The busy handler of a checkpoint that copies all or nothing: it waits for
// the lock asked for until the patience is spent (or its owner has it stop),
// then interrupts the checkpoint. SQLite looks at the interrupt before it
// copies each page, and every wait that can cut a copy short comes before
// the first one.
int wait_then_copy_nothing(void* context, int count) {
  auto* wait = static_cast<WholeOrNothing*>(context);
  const auto now = std::chrono::steady_clock::now();
  // The deadline is tested first, so `keep_waiting` is not asked once time is up; an empty
  // function leaves the deadline alone to decide. Returning 0 ends SQLite's wait, 1 makes it try
  // the lock again.
  if (now >= wait->until || (wait->keep_waiting && !wait->keep_waiting())) {
    sqlite3_interrupt(wait->db);
    return 0;
  }
  // Short sleeps first, then longer ones, cut to the time left: a patience of 12 ms gives about
  // five sleeps of 1 ms, one of 5 ms and a last one of 2 ms.
  const auto step = std::chrono::milliseconds(count < 5 ? 1 : 5);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, wait->until - now));
  return 1;
}

}  // namespace

SqliteResult<bool> SqliteConnection::checkpoint_wal_whole(const char* schema,
                                                          std::chrono::milliseconds patience,
                                                          const std::function<bool()>& keep_waiting) {
  changes_connection(db_);
  // The deadline is fixed once, so the waits for the writer and for the readers share one patience
  // instead of each getting it anew.
  WholeOrNothing wait{db_, std::chrono::steady_clock::now() + patience, keep_waiting};
  int rc = sqlite3_busy_handler(db_, &wait_then_copy_nothing, &wait);
  if (rc != SQLITE_OK) return tl::unexpected(failure_of(db_, rc));
  rc = sqlite3_wal_checkpoint_v2(db_, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  std::optional<SqliteFailure> failure;
  // Extended codes keep the primary code in the low byte: 517 & 0xff is 5, SQLITE_BUSY. Busy and
  // interrupted are expected outcomes and answer false. Other failures are captured before the
  // next call on the connection can replace the error text.
  const int primary = rc & 0xff;
  if (rc != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_INTERRUPT) failure = failure_of(db_, rc);
  // Cleared while `wait` is alive; SQLite clears the interrupt itself as
  // the checkpoint returns, no statement being under way.
  (void)sqlite3_busy_handler(db_, nullptr, nullptr);
  if (failure) return tl::unexpected(std::move(*failure));
  return rc == SQLITE_OK;
}

void SqliteConnection::drop_interrupt() {
  changes_connection(db_);
  // SQLite clears the flag as every checkpoint returns, no statement being
  // under way; one of the temporary schema, which has no WAL, does nothing
  // else.
  (void)sqlite3_wal_checkpoint_v2(db_, "temp", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// ----------------------------------------------------------------- statement

SqliteResult<SqliteStatement> SqliteStatement::prepare(const SqliteConnection& connection,
                                                       std::string_view sql) {
  sqlite3* db = connection.handle();
  // SQLite takes the length as an int, so a longer text would be cut or turned negative by the
  // cast below.
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return tl::unexpected(misuse("statement text too long"));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  changes_connection(db);
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return tl::unexpected(failure_of(db, rc));
  // Text of only blanks and comments prepares without error but yields no statement.
  if (stmt == nullptr) return tl::unexpected(misuse("empty statement"));
  // The owner exists before the tail is examined, so the early returns below finalize the
  // statement and lower the count again.
  SqliteStatement statement(db, stmt, connection.made_);
  if (statement.made_) statement.made_->fetch_add(1, std::memory_order_relaxed);
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* rest = nullptr;
    // SQLite itself judges the remainder: "SELECT 1; -- note" leaves nothing to prepare and
    // passes, "SELECT 1; SELECT 2" yields a second statement and is refused. A remainder that does
    // not compile fails too.
    rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &rest, nullptr);
    if (rest != nullptr) {
      sqlite3_finalize(rest);
      return tl::unexpected(misuse("multiple statements provided"));
    }
    if (rc != SQLITE_OK) return tl::unexpected(failure_of(db, rc));
  }
  return statement;
}

SqliteStatement::~SqliteStatement() {
  finalize();
}

// Clearing the pointer makes a second call do nothing, so the count drops once per statement. The
// result of sqlite3_finalize is ignored because it only repeats the error of the last step.
void SqliteStatement::finalize() {
  if (stmt_ == nullptr) return;
  changes_connection(db_);
  sqlite3_finalize(std::exchange(stmt_, nullptr));
  if (made_) made_->fetch_sub(1, std::memory_order_relaxed);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), made_(std::move(other.made_)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced, so that the old statement is taken off its own
    // connection's count.
    finalize();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    made_ = std::move(other.made_);
  }
  return *this;
}

SqliteFailure SqliteStatement::failure(int code) const {
  return failure_of(db_, code);
}

// This is the highest parameter number, not how many are used: a statement with ?1 and ?3 gives 3.
int SqliteStatement::parameter_count() const {
  reads_connection(db_);
  return sqlite3_bind_parameter_count(stmt_);
}

// SQLITE_TRANSIENT has SQLite copy the bytes, so `text` may go away after the call. A view whose
// data pointer is null binds NULL, not an empty text.
SqliteStatus SqliteStatement::bind_text(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    return tl::unexpected(SqliteFailure{SQLITE_TOOBIG, "text too long"});
  changes_connection(db_);
  const int rc =
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return tl::unexpected(failure(rc));
  return {};
}

// As with the other binds, an index outside the statement's parameters fails, and so does binding
// after a step without a reset in between.
SqliteStatus SqliteStatement::bind_int64(int index, std::int64_t value) {
  changes_connection(db_);
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return tl::unexpected(failure(rc));
  return {};
}

SqliteStatus SqliteStatement::bind_null(int index) {
  changes_connection(db_);
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return tl::unexpected(failure(rc));
  return {};
}

SqliteStatus SqliteStatement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

SqliteStatus SqliteStatement::bind_optional_int64(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

SqliteResult<bool> SqliteStatement::step() {
  changes_connection(db_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(failure(rc));
}

// A refused row leaves the statement unfinished until it is reset or finalized.
SqliteStatus SqliteStatement::run(bool allow_rows) {
  for (;;) {
    auto row = step();
    if (!row) return tl::unexpected(std::move(row.error()));
    if (!*row) return {};
    if (!allow_rows) return tl::unexpected(misuse("execute returned results"));
  }
}

// sqlite3_reset alone keeps the bound values. Clearing them means a parameter not bound again
// reads as NULL rather than as the value of the previous run.
void SqliteStatement::reset() {
  changes_connection(db_);
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// The index is not checked here; the typed readers test the range before they ask.
ColumnType SqliteStatement::column_type(int index) const {
  reads_connection(db_);
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

// Tells apart the two reasons a reader refuses: with three columns, index 3 is an invalid index,
// while index 2 holding another type is an invalid type.
SqliteFailure SqliteStatement::column_type_failure(int index) const {
  reads_connection(db_);
  if (index < 0 || index >= sqlite3_column_count(stmt_)) return misuse("invalid column index");
  return misuse("invalid column type");
}

SqliteResult<std::int64_t> SqliteStatement::column_int64(int index) const {
  reads_connection(db_);
  // The type test matters because SQLite would convert silently, reading the text '12' as 12.
  if (index < 0 || index >= sqlite3_column_count(stmt_) || column_type(index) != ColumnType::Integer) {
    return tl::unexpected(column_type_failure(index));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

SqliteResult<std::optional<std::int64_t>> SqliteStatement::column_optional_int64(int index) const {
  reads_connection(db_);
  // A bad index skips this branch, so that column_int64 below reports it instead of it passing for
  // NULL.
  if (index >= 0 && index < sqlite3_column_count(stmt_) && column_type(index) == ColumnType::Null) {
    return std::optional<std::int64_t>();
  }
  auto v = column_int64(index);
  if (!v) return tl::unexpected(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

SqliteResult<double> SqliteStatement::column_double(int index) const {
  reads_connection(db_);
  if (index < 0 || index >= sqlite3_column_count(stmt_) || column_type(index) != ColumnType::Float) {
    return tl::unexpected(column_type_failure(index));
  }
  return sqlite3_column_double(stmt_, index);
}

SqliteResult<std::string_view> SqliteStatement::column_text_view(int index) const {
  reads_connection(db_);
  if (index < 0 || index >= sqlite3_column_count(stmt_) || column_type(index) != ColumnType::Text) {
    return tl::unexpected(column_type_failure(index));
  }
  // The text is fetched before its size, so that the size counts the UTF-8 bytes returned here.
  // Taking the length from SQLite also keeps text with embedded zero bytes whole.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (bytes == nullptr) {
    if (size == 0) return std::string_view();
    return tl::unexpected(SqliteFailure{SQLITE_NOMEM, "out of memory"});
  }
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

SqliteResult<std::string> SqliteStatement::column_text(int index) const {
  auto view = column_text_view(index);
  if (!view) return tl::unexpected(std::move(view.error()));
  return std::string(*view);
}

SqliteResult<std::optional<std::string>> SqliteStatement::column_optional_text(int index) const {
  reads_connection(db_);
  if (index >= 0 && index < sqlite3_column_count(stmt_) && column_type(index) == ColumnType::Null) {
    return std::optional<std::string>();
  }
  auto v = column_text(index);
  if (!v) return tl::unexpected(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

SqliteResult<bool> SqliteStatement::column_flag(int index) const {
  auto v = column_int64(index);
  if (!v) return tl::unexpected(std::move(v.error()));
  return *v != 0;
}

// --------------------------------------------------------------- transaction

SqliteResult<SqliteTransaction> SqliteTransaction::begin(SqliteConnection& connection,
                                                         const char* begin_sql) {
  auto status = connection.execute_script(begin_sql);
  if (!status) return tl::unexpected(std::move(status.error()));
  // Built only once BEGIN has succeeded, so a failed begin neither raises the count nor leads to a
  // rollback.
  return SqliteTransaction(&connection);
}

SqliteTransaction::SqliteTransaction(SqliteConnection* connection) : connection_(connection) {
  if (connection_->made_) connection_->made_->fetch_add(1, std::memory_order_relaxed);
}

SqliteTransaction::~SqliteTransaction() {
  rollback();
}

// Dropping the pointer marks the transaction as ended: a later rollback does nothing and a later
// commit is refused.
void SqliteTransaction::end() {
  if (connection_->made_) connection_->made_->fetch_sub(1, std::memory_order_relaxed);
  connection_ = nullptr;
}

// The count stays as it is, since the one transaction merely changes owner.
SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

// After a failed COMMIT, such as one that met a busy database, the object stays active, so the
// caller may try again or roll back.
SqliteStatus SqliteTransaction::commit() {
  if (connection_ == nullptr) return tl::unexpected(misuse("transaction already ended"));
  auto status = connection_->execute_script("COMMIT");
  if (!status) return status;  // the destructor rolls back what is still open
  end();
  return {};
}

void SqliteTransaction::rollback() {
  if (connection_ == nullptr) return;
  // SQLite may already have rolled back by itself after a serious error such as a full disk, and a
  // ROLLBACK would then fail for want of a transaction.
  if (!connection_->in_autocommit()) (void)connection_->execute_script("ROLLBACK");
  end();
}

}  // namespace quendrel
