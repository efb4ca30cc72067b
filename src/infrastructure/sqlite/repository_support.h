// Helpers shared by the repository's store files: binding by position, running
// one statement, and the operation frame (lock, and no exception escaping).
// Not for use outside this folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/repository_internal.h"
#include "infrastructure/sqlite/sqlite_handles.h"
#include "infrastructure/sqlite/storage_frame.h"

namespace quendrel::storage_detail {

inline SqliteStatus bind_value(SqliteStatement& s, int i, std::string_view v) {
  return s.bind_text(i, v);
}
inline SqliteStatus bind_value(SqliteStatement& s, int i, const std::string& v) {
  return s.bind_text(i, v);
}
inline SqliteStatus bind_value(SqliteStatement& s, int i, const char* v) {
  return s.bind_text(i, v);
}
inline SqliteStatus bind_value(SqliteStatement& s, int i, std::int64_t v) {
  return s.bind_int64(i, v);
}
inline SqliteStatus bind_value(SqliteStatement& s, int i, std::nullptr_t) {
  return s.bind_null(i);
}
inline SqliteStatus bind_value(SqliteStatement& s, int i, const std::optional<std::string>& v) {
  return s.bind_optional_text(i, v);
}
inline SqliteStatus bind_value(SqliteStatement& s, int i, const std::optional<std::int64_t>& v) {
  return s.bind_optional_int64(i, v);
}

// Prepares one statement and binds the values to ?1, ?2, ... in order.
template <class... Values>
SqliteResult<SqliteStatement> prepare_bound(const SqliteConnection& db, std::string_view sql,
                                            const Values&... values) {
  auto statement = SqliteStatement::prepare(db, sql);
  if (!statement) return statement;
  int index = 0;
  SqliteStatus status;
  ((status = status ? bind_value(*statement, ++index, values) : status), ...);
  if (!status) return tl::unexpected(std::move(status.error()));
  return statement;
}

// Runs one statement that returns no row; the number of rows it changed.
template <class... Values>
SqliteResult<std::int64_t> execute(SqliteConnection& db, std::string_view sql, const Values&... values) {
  auto statement = prepare_bound(db, sql, values...);
  if (!statement) return tl::unexpected(std::move(statement.error()));
  auto done = statement->run();
  if (!done) return tl::unexpected(std::move(done.error()));
  return db.changes();
}

// Runs an operation so that no exception leaves it. An exception thrown while
// the lock is held has already poisoned it (its guard saw the exception go
// by); the operation answers with the lock's own failure, which every later
// operation gives too.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (...) {
    return R(tl::unexpect, database_lock_failed_error());
  }
}

using ConnectionLock = Result<DatabaseConnectionGuard> (*)(LocalDatabase&);

// Takes one connection's lock (`lock`) and runs the body on the connection;
// no exception leaves it. What the body makes on the connection
// (statements, a transaction) is its own locals, so it ends when the body
// returns, inside the hold; nothing made there leaves it.
template <class F>
auto with_connection(LocalDatabase& database, ConnectionLock lock, F&& body) noexcept
    -> decltype(body(std::declval<SqliteConnection&>())) {
  using R = decltype(body(std::declval<SqliteConnection&>()));
  return guarded([&]() -> R {
    auto guard = lock(database);
    if (!guard) return R(tl::unexpect, std::move(guard.error()));
    return body(guard->connection());
  });
}

// The operation frame: take the writing connection's lock, write the
// cancels noted while it was held, run the body on it. Every operation that
// writes the index runs here.
template <class F>
auto with_writer(LocalDatabase& database, F&& body) noexcept
    -> decltype(body(std::declval<SqliteConnection&>())) {
  return with_connection(database, &lock_database_connection, [&](SqliteConnection& db) {
    write_noted_cancels(database, db);
    return body(db);
  });
}

// The same frame as a try, never a wait: the body runs only when nobody
// holds the writing connection or waits for it. Answers whether it ran, or
// the body's failure.
template <class F>
Result<bool> with_writer_if_free(LocalDatabase& database, F&& body) noexcept {
  return guarded([&]() -> Result<bool> {
    auto writer = try_lock_database_connection(database);
    if (!writer) return fail(std::move(writer.error()));
    if (!*writer) return false;
    SqliteConnection& db = (**writer).connection();
    write_noted_cancels(database, db);
    if (auto done = body(db); !done) return fail(std::move(done.error()));
    return true;
  });
}

// The frame of the writes of the state file alone (favourites, settings):
// on the connection that writes nothing else, so they never wait for what a
// scan writes into the index.
template <class F>
auto with_state_writer(LocalDatabase& database, F&& body) noexcept
    -> decltype(body(std::declval<SqliteConnection&>())) {
  return with_connection(database, &lock_state_writer, std::forward<F>(body));
}

// The frame of the scan's own writes (its checkpoints and the search rows it
// replaces): once the lock is let go, the index's WAL is checkpointed and
// started over when the scan's writes have grown it enough, on this thread
// but beside the writer, so no commit of the writer has to.
template <class F>
auto with_scan_writer(LocalDatabase& database, F&& body) noexcept
    -> decltype(body(std::declval<SqliteConnection&>())) {
  auto result = with_writer(database, std::forward<F>(body));
  database.keep_index_wal_short();
  return result;
}

// The same frame on a read-only connection, for a quick read of one
// statement: it reads the last committed state, whatever the writer holds,
// and whatever the searches hold.
template <class F>
auto with_reader(LocalDatabase& database, F&& body) noexcept
    -> decltype(body(std::declval<SqliteConnection&>())) {
  return with_connection(database, &lock_database_reader, std::forward<F>(body));
}

// The same for a long read (a search, a conversation's indexed text), on
// one of the read-only connections that long reads may take.
template <class F>
auto with_long_reader(LocalDatabase& database, F&& body) noexcept
    -> decltype(body(std::declval<SqliteConnection&>())) {
  return with_connection(database, &lock_database_reader_for_long_read, std::forward<F>(body));
}

// An operation of several reading statements (a count and its page) on a
// read-only connection that `lock` takes, inside one read transaction: all
// of them see the same committed state, as they did when they shared the
// writer's lock. `begin_failed` makes the operation's error of a failed
// BEGIN.
template <class Failure, class F>
auto read_snapshot_on(LocalDatabase& database, ConnectionLock lock, Failure&& begin_failed, F&& body) noexcept
    -> decltype(body(std::declval<SqliteConnection&>())) {
  using R = decltype(body(std::declval<SqliteConnection&>()));
  return with_connection(database, lock, [&](SqliteConnection& db) -> R {
    auto snapshot = SqliteTransaction::begin(db);
    if (!snapshot) return R(tl::unexpect, begin_failed(snapshot.error()));
    return body(db);  // the transaction ends as it goes out of scope, having written nothing
  });
}

// A quick read of several statements in one snapshot.
template <class Failure, class F>
auto with_read_snapshot(LocalDatabase& database, Failure&& begin_failed, F&& body) noexcept
    -> decltype(body(std::declval<SqliteConnection&>())) {
  return read_snapshot_on(database, &lock_database_reader, std::forward<Failure>(begin_failed),
                          std::forward<F>(body));
}

// A long read of several statements in one snapshot.
template <class Failure, class F>
auto with_long_read_snapshot(LocalDatabase& database, Failure&& begin_failed, F&& body) noexcept
    -> decltype(body(std::declval<SqliteConnection&>())) {
  return read_snapshot_on(database, &lock_database_reader_for_long_read, std::forward<Failure>(begin_failed),
                          std::forward<F>(body));
}

inline tl::unexpected<StructuredError> fail_with(std::string_view code,
                                                 std::string_view message = kDatabaseOperationFailed) {
  return tl::unexpected(storage_error(code, message));
}

}  // namespace quendrel::storage_detail
