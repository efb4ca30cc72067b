// A thin owner layer over the SQLite C API: one connection, one prepared
// statement, one transaction, each owning its handle. Failures are returned as
// the SQLite result code with its text; the stores decide which of their own
// codes a failure becomes and whether the text is kept.
//
// A connection is used by one thread at a time, under the lock of whoever
// shares it. Built with ThreadSanitizer, every call here that reaches a
// connection is reported to the checker as an access to that connection
// (SQLite itself is not instrumented), so a statement stepped or finalized
// outside its lock's hold shows as a race.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace quendrel {

struct SqliteFailure {
  int code = 0;
  std::string message;
};
template <class T>
using SqliteResult = tl::expected<T, SqliteFailure>;
using SqliteStatus = tl::expected<void, SqliteFailure>;

class SqliteConnection {
 public:
  SqliteConnection() = default;
  // Opens `filename` (the bytes SQLite hands to the file system) with `flags`.
  static SqliteResult<SqliteConnection> open(const std::string& filename, int flags);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;

  sqlite3* handle() const { return db_; }
  bool is_open() const { return db_ != nullptr; }
  // Whether no transaction is open (SQLite's autocommit mode).
  bool in_autocommit() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  SqliteStatus set_busy_timeout(int milliseconds);
  // Runs one or more statements without parameters, discarding any rows.
  SqliteStatus execute_script(const char* sql);
  // The connection's last error as a failure value.
  SqliteFailure last_failure(int code) const;
  // Whether nothing made on the connection is alive: no statement of ours
  // that is not finalized, no transaction object of ours that has not ended
  // and no transaction open in SQLite. (SQLite's own statements,
  // which its full-text tables keep for the connection's life, are not
  // counted.)
  bool is_bare() const;
  // A passive checkpoint of `schema`'s WAL: copies what no reader needs,
  // waits for nobody. Answers whether the whole log was copied; a reader's
  // snapshot may keep frames back, and the file alone is then no commit's
  // whole (see below) until a later checkpoint copies the rest.
  SqliteResult<bool> checkpoint_wal(const char* schema);
  // Copies the whole of `schema`'s WAL into its file and empties it, or
  // copies nothing: waits up to `patience` for the writer and for every
  // reader whose snapshot is older than the last commit, and when one of
  // them is still there, interrupts the checkpoint before its first page.
  // SQLite would otherwise go on and copy what lies before that snapshot:
  // for each page it copies only its newest frame, and passes a page over
  // whose newest frame lies past the snapshot, so the pages changed only
  // before it would be copied and those changed after it too left as they
  // were, and the file alone would hold two commits' pages side by side
  // ("database disk image is malformed"). Answers whether the WAL was
  // copied and emptied; false when it was left as it was, or copied whole
  // and not emptied while a read of its last commit went on. The wait ends
  // early, as when the patience is spent, once `keep_waiting` (when given,
  // asked every few milliseconds of it) answers false. The busy handler is
  // gone afterwards: the owner sets its own again.
  //
  // Another thread may cut the copy with sqlite3_interrupt, which SQLite
  // looks at before each page it copies (the sync under way runs to its
  // end): it then answers false, the WAL whole and its count of copied
  // frames as it was, so that the next copy makes every page again from
  // there; until one does, the file alone holds the pages copied so far
  // beside older ones. One that came in time for no page changes nothing.
  SqliteResult<bool> checkpoint_wal_whole(const char* schema, std::chrono::milliseconds patience,
                                          const std::function<bool()>& keep_waiting = {});
  // Drops an interrupt that came from another thread after the call it was
  // meant for had ended, which would cut the next checkpoint at its first
  // page.
  void drop_interrupt();

 private:
  friend class SqliteStatement;
  friend class SqliteTransaction;
  SqliteConnection(sqlite3* db, std::shared_ptr<std::atomic<int>> made) : db_(db), made_(std::move(made)) {}
  sqlite3* db_ = nullptr;
  // Statements prepared here and not yet finalized, and transactions begun
  // here and not yet ended. Kept apart from the connection object, so that
  // it stays put when the connection moves, and shared with the statements,
  // which SQLite lets outlive a closed connection.
  std::shared_ptr<std::atomic<int>> made_;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

class SqliteStatement {
 public:
  SqliteStatement() = default;
  // Prepares exactly one statement; trailing text other than blanks and
  // comments is refused, so a statement never hides a second one.
  static SqliteResult<SqliteStatement> prepare(const SqliteConnection& connection, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;

  int parameter_count() const;

  // Parameters are numbered from 1.
  SqliteStatus bind_text(int index, std::string_view text);
  SqliteStatus bind_int64(int index, std::int64_t value);
  SqliteStatus bind_null(int index);
  SqliteStatus bind_optional_text(int index, const std::optional<std::string>& text);
  SqliteStatus bind_optional_int64(int index, const std::optional<std::int64_t>& value);

  // true: a row is ready; false: the statement has finished.
  SqliteResult<bool> step();
  // Steps to the end; a row is refused when `allow_rows` is false.
  SqliteStatus run(bool allow_rows = false);
  // Makes the statement ready to run again; bound values are cleared.
  void reset();

  // Columns are numbered from 0. The typed readers refuse any other storage
  // class than their own (a NULL included); the optional ones take NULL.
  ColumnType column_type(int index) const;
  SqliteResult<std::int64_t> column_int64(int index) const;
  SqliteResult<std::optional<std::int64_t>> column_optional_int64(int index) const;
  SqliteResult<double> column_double(int index) const;
  SqliteResult<std::string> column_text(int index) const;
  // The same text without a copy, valid until the statement steps, resets or
  // reads the column as another type.
  SqliteResult<std::string_view> column_text_view(int index) const;
  SqliteResult<std::optional<std::string>> column_optional_text(int index) const;
  // An integer column read as a flag: non-zero is true.
  SqliteResult<bool> column_flag(int index) const;

 private:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<std::atomic<int>> made)
      : db_(db), stmt_(stmt), made_(std::move(made)) {}
  SqliteFailure failure(int code) const;
  SqliteFailure column_type_failure(int index) const;
  void finalize();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<std::atomic<int>> made_;  // the connection's count
};

// One transaction on a connection. It ends in ROLLBACK unless commit()
// succeeded; a ROLLBACK is only sent while SQLite still holds the transaction
// open, and its own failure is ignored.
class SqliteTransaction {
 public:
  // "BEGIN DEFERRED" for the stores; schema creation asks for "BEGIN IMMEDIATE".
  static SqliteResult<SqliteTransaction> begin(SqliteConnection& connection,
                                               const char* begin_sql = "BEGIN DEFERRED");
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;

  SqliteStatus commit();
  void rollback();

 private:
  explicit SqliteTransaction(SqliteConnection* connection);
  // Leaves the connection's count of what is made on it.
  void end();
  SqliteConnection* connection_ = nullptr;
};

}  // namespace quendrel
