/*
 * Opens a SQLite file as a locked-down read-only connection and reads table names and pages of
 * rows through it. open_sqlite_source must succeed first: the SqliteSource it returns owns the
 * connection and carries the row limit both readers check against. Each reader hands its work as a
 * lambda to in_read_transaction, so the schema a page request is checked against is the one its
 * rows come from. Statements are locals of those lambdas and are finalized before the transaction
 * is rolled back. Failures travel back as Result or Status values, and a partly read list or page
 * is dropped with them.
 */
#include "infrastructure/parsing/sqlite_source.h"

#include <limits>
#include <optional>

#include <sqlite3.h>

#include "domain/try.h"
#include "domain/utf8.h"
#include "platform/fs/file_system.h"

namespace quendrel {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// SQLite binds signed 64-bit integers. A larger unsigned count would turn negative in the cast,
// and SQLite takes a negative LIMIT as no limit at all.
constexpr std::uint64_t kLargestSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

StructuredError not_regular_sqlite_file_error() {
  return parsing_error("source_not_regular_file", ErrorCategory::InvalidInput, kSqliteNotRegularFileMessage,
                       false);
}

// Also the answer of list_sqlite_tables when the configured row limit itself does not fit a signed
// LIMIT.
StructuredError page_range_error() {
  return parsing_error("sqlite_page_range", ErrorCategory::InvalidInput,
                       "The SQLite page offset or size is outside the supported range", false);
}

// One prepared statement, finalized when dropped.
class Statement {
 public:
  Statement() = default;
  // Finalizing a null handle does nothing, so default-made and moved-from statements need no check
  // here.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept {
    // Without this test a self-move would finalize the handle and then keep using it.
    if (this != &other) {
      sqlite3_finalize(stmt_);
      stmt_ = other.stmt_;
      other.stmt_ = nullptr;
    }
    return *this;
  }

  static Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    Statement out;
    const char* tail = nullptr;
    // The size is tested before the cast to int, which could otherwise wrap. Empty or comment-only
    // SQL prepares with SQLITE_OK but leaves a null handle, hence the last condition.
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &out.stmt_, &tail) != SQLITE_OK ||
        out.stmt_ == nullptr) {
      return fail(sqlite_invalid_error());
    }
    return out;
  }

  // Parameter indexes start at 1, matching ?1 and ?2 in the SQL.
  Status bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(sqlite_invalid_error());
    return {};
  }

  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view need not outlive it.
  Status bind_text(int index, std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
      return fail(sqlite_invalid_error());
    }
    return {};
  }

  // True for a row, false at the end.
  Result<bool> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite_invalid_error());
  }

  Status reset() {
    if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(sqlite_invalid_error());
    return {};
  }

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs the statements of a semicolon-separated string in turn and stops at the first that fails;
// rows they return are dropped.
Status execute(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite_invalid_error());
  return {};
}

// A text cell, which must be valid UTF-8.
std::optional<std::string> column_text(sqlite3_stmt* stmt, int column) {
  // The type is asked before the value is read, because sqlite3_column_text would convert a number
  // to text and hide the mismatch.
  if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return std::nullopt;
  // The text is fetched before its length: the fetch converts a UTF-16 value to UTF-8, and the
  // byte count then belongs to that form. Using the count keeps text with zero bytes inside whole.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const int length = sqlite3_column_bytes(stmt, column);
  std::string text = bytes ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// No conversion takes place: a real 1.0 or the text '1' gives no value.
std::optional<std::int64_t> column_integer(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt, column);
}

// The next row's first column as text; none at the end.
Result<std::optional<std::string>> next_text_row(Statement& statement) {
  bool row = false;
  QUENDREL_TRY_ASSIGN(row, statement.step());
  if (!row) return std::optional<std::string>();
  auto text = column_text(statement.get(), 0);
  // An empty optional tells the caller that the rows have ended, so an unreadable cell has to be
  // an error; otherwise it would silently cut the list short.
  if (!text) return fail(sqlite_invalid_error());
  return text;
}

// The next row of PRAGMA table_info; none at the end.
Result<std::optional<SqliteTableColumn>> next_table_info_row(Statement& statement) {
  bool row = false;
  QUENDREL_TRY_ASSIGN(row, statement.step());
  if (!row) return std::optional<SqliteTableColumn>();
  auto name = column_text(statement.get(), 1);
  auto declared_type = column_text(statement.get(), 2);
  auto not_null = column_integer(statement.get(), 3);
  auto key = column_integer(statement.get(), 5);
  if (!name || !declared_type || !not_null || !key) return fail(sqlite_invalid_error());
  // pk is 0 outside the key and otherwise the column's 1-based place in it; just its being nonzero
  // is kept. For a table (a, b) with PRIMARY KEY (b, a), a has 2 and b has 1, and both become
  // true.
  return std::optional<SqliteTableColumn>(
      SqliteTableColumn{*name, *declared_type, *not_null == 0, *key != 0});
}

// Runs `body` inside BEGIN DEFERRED ... ROLLBACK. The body's failure wins
// over a failed rollback; a failed rollback after a good body fails the call.
template <class T, class F>
Result<T> in_read_transaction(sqlite3* db, F&& body) {
  // A deferred BEGIN takes no lock yet; the snapshot starts with the first read inside the body.
  QUENDREL_TRY(execute(db, "BEGIN DEFERRED"));
  Result<T> result = body();
  // This runs after a failed body too. A transaction left open would make the next BEGIN on the
  // connection fail.
  const Status rolled_back = execute(db, "ROLLBACK");
  if (result && !rolled_back) return fail(rolled_back.error());
  return result;
}

// Converts one cell of the current row. The variant has no error state and a monostate is also a
// genuine NULL, so invalid text is signalled through bad_text. The flag is set but not cleared
// here; the caller passes it in as false.
SqliteValue read_cell(sqlite3_stmt* stmt, int column, bool& bad_text) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT: {
      auto text = column_text(stmt, column);
      if (!text) {
        bad_text = true;
        return std::monostate{};
      }
      return std::move(*text);
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      const int length = sqlite3_column_bytes(stmt, column);
      SqliteBlob blob;
      // SQLite returns a null pointer for a zero-length blob. It stays an empty SqliteBlob,
      // distinct from NULL.
      if (bytes != nullptr && length > 0) blob.bytes.assign(bytes, bytes + length);
      return blob;
    }
    default:
      return std::monostate{};
  }
}

}  // namespace

// ---------------------------------------------------------------- SqliteSource

SqliteSource::~SqliteSource() {
  // Closing a null handle does nothing, which covers default-made and moved-from sources.
  sqlite3_close_v2(db_);
}

SqliteSource::SqliteSource(SqliteSource&& other) noexcept : db_(other.db_), row_limit_(other.row_limit_) {
  other.db_ = nullptr;
}

SqliteSource& SqliteSource::operator=(SqliteSource&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed before the other one is taken over, or it would leak.
    sqlite3_close_v2(db_);
    db_ = other.db_;
    row_limit_ = other.row_limit_;
    other.db_ = nullptr;
  }
  return *this;
}

Status set_sqlite_source_limit(sqlite3* db, int limit_id, std::int32_t value) {
  // sqlite3_limit treats a negative value as a query and leaves the limit unchanged, so letting
  // one through would look like success.
  if (value < 0) return fail(sqlite_invalid_error());
  // The result is the previous limit, or -1 for an unknown id. A value above SQLite's built-in
  // maximum is lowered to that maximum without an error.
  if (sqlite3_limit(db, limit_id, value) < 0) return fail(sqlite_invalid_error());
  return {};
}

// Opening a connection does not yet read the file. This query does, so a file that is not a
// database is refused at opening rather than at the first page.
Status probe_sqlite_schema_version(sqlite3* db) {
  Statement statement;
  QUENDREL_TRY_ASSIGN(statement, Statement::prepare(db, "PRAGMA schema_version"));
  if (sqlite3_bind_parameter_count(statement.get()) != 0) return fail(sqlite_invalid_error());
  bool row = false;
  QUENDREL_TRY_ASSIGN(row, statement.step());
  if (!row) return fail(sqlite_invalid_error());
  return {};
}

Result<SqliteSource> open_sqlite_source(const std::filesystem::path& path, const SourceReadLimits& limits) {
  auto metadata = fs::symlink_metadata(path);
  if (!metadata) return fail(source_open_error(metadata.error()));
  // Tested before SQLite opens the path, since opening a pipe for reading can block until a writer
  // appears.
  if (metadata->kind != fs::FileKind::regular) return fail(not_regular_sqlite_file_error());

  // This SQLite reads file names that begin with "file:" as URIs, which could
  // name another file or change how it is opened; "./" keeps such a name a
  // plain relative path to the same file.
  std::string name = path.native();
  if (name.rfind("file:", 0) == 0) name.insert(0, "./");

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when the open fails, and it must still be closed.
  // Wrapping it before rc is tested lets the early returns below do that.
  SqliteSource source(raw, limits.sqlite_max_rows);
  if (rc != SQLITE_OK || raw == nullptr) return fail(sqlite_invalid_error());
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return fail(sqlite_invalid_error());

  const std::pair<int, int> settings[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
  };
  for (const auto& [option, value] : settings) {
    // SQLite writes the resulting setting here. Starting at -1, which equals neither 0 nor 1,
    // exposes an option that reported nothing.
    int applied = -1;
    if (sqlite3_db_config(raw, option, value, &applied) != SQLITE_OK || applied != value) {
      return fail(sqlite_invalid_error());
    }
  }
  // query_only refuses changes to the database but still allows the BEGIN DEFERRED and ROLLBACK
  // the readers need.
  QUENDREL_TRY(execute(raw, "PRAGMA query_only = ON; PRAGMA trusted_schema = OFF;"));

  const std::pair<int, std::int32_t> bounds[] = {
      {SQLITE_LIMIT_LENGTH, limits.sqlite_max_length},
      {SQLITE_LIMIT_SQL_LENGTH, limits.sqlite_max_sql_length},
      {SQLITE_LIMIT_COLUMN, limits.sqlite_max_columns},
      {SQLITE_LIMIT_EXPR_DEPTH, limits.sqlite_max_expr_depth},
      {SQLITE_LIMIT_ATTACHED, 0},
      {SQLITE_LIMIT_WORKER_THREADS, 0},
  };
  for (const auto& [limit_id, value] : bounds) QUENDREL_TRY(set_sqlite_source_limit(raw, limit_id, value));

  QUENDREL_TRY(probe_sqlite_schema_version(raw));
  return source;
}

Result<std::vector<std::string>> list_sqlite_tables(SqliteSource& source) {
  if (source.row_limit() > kLargestSigned) return fail(page_range_error());
  sqlite3* db = source.connection();
  return in_read_transaction<std::vector<std::string>>(db, [&]() -> Result<std::vector<std::string>> {
    Statement statement;
    QUENDREL_TRY_ASSIGN(
        statement, Statement::prepare(db,
                                      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                                      "'sqlite_%' ORDER BY name LIMIT ?1"));
    // One row beyond the limit is requested so that excess can be seen: with a limit of 100, LIMIT
    // is 101, and a 101st name proves there are too many. At the largest signed value the addition
    // would no longer fit, so it is skipped.
    const std::uint64_t wanted =
        source.row_limit() == kLargestSigned ? kLargestSigned : source.row_limit() + 1;
    QUENDREL_TRY(statement.bind_int64(1, static_cast<std::int64_t>(wanted)));
    std::vector<std::string> names;
    while (true) {
      std::optional<std::string> name;
      QUENDREL_TRY_ASSIGN(name, next_text_row(statement));
      if (!name) break;
      names.push_back(std::move(*name));
    }
    if (names.size() > source.row_limit()) {
      return fail(parsing_error("sqlite_schema_size_limit", ErrorCategory::InvalidInput,
                                "The SQLite schema contains more tables than the configured limit", false));
    }
    return names;
  });
}

// Opens no transaction of its own; read_sqlite_page calls it inside one so that the check and the
// later query agree.
Result<std::vector<SqliteTableColumn>> load_sqlite_table_columns(sqlite3* db, std::string_view table) {
  {
    Statement exists;
    QUENDREL_TRY_ASSIGN(exists,
                        Statement::prepare(db,
                                           "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' "
                                           "AND name = ?1)"));
    QUENDREL_TRY(exists.bind_text(1, table));
    bool row = false;
    QUENDREL_TRY_ASSIGN(row, exists.step());
    if (!row) return fail(sqlite_invalid_error());
    const auto found = column_integer(exists.get(), 0);
    if (!found) return fail(sqlite_invalid_error());
    if (*found == 0) {
      return fail(parsing_error("sqlite_unknown_table", ErrorCategory::InvalidInput,
                                "The requested SQLite table does not exist", false));
    }
  }
  Statement info;
  QUENDREL_TRY_ASSIGN(info, Statement::prepare(db, "PRAGMA table_info(" + quote_sql_identifier(table) + ")"));
  if (sqlite3_bind_parameter_count(info.get()) != 0) return fail(sqlite_invalid_error());
  std::vector<SqliteTableColumn> columns;
  while (true) {
    std::optional<SqliteTableColumn> column;
    QUENDREL_TRY_ASSIGN(column, next_table_info_row(info));
    if (!column) break;
    columns.push_back(std::move(*column));
  }
  return columns;
}

std::string quote_sql_identifier(std::string_view identifier) {
  std::string out = "\"";
  for (const char c : identifier) {
    // A quote inside the name is doubled so that it does not end the identifier early: a"b becomes
    // "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// An empty result means the table declares no primary key, and read_sqlite_page then orders by
// rowid.
std::vector<std::string> primary_key_order_columns(const std::vector<SqliteTableColumn>& columns) {
  std::vector<std::string> out;
  for (const auto& column : columns) {
    if (column.primary_key) out.push_back(quote_sql_identifier(column.name));
  }
  return out;
}

// The snapshot lasts for one call. Rows added or removed between two calls can shift later pages,
// so a row may be repeated or missed across them.
Result<std::vector<SqliteSourceRow>> read_sqlite_page(SqliteSource& source, std::string_view table,
                                                      const std::vector<std::string>& columns,
                                                      std::uint64_t offset, std::uint64_t page_size) {
  if (columns.empty()) {
    return fail(parsing_error("sqlite_columns_required", ErrorCategory::InvalidInput,
                              "At least one SQLite column must be selected", false));
  }
  // A page size of 0 passes and gives an empty page, though the table and column names are still
  // checked.
  if (page_size > source.row_limit()) {
    return fail(parsing_error("sqlite_page_size_limit", ErrorCategory::InvalidInput,
                              "The SQLite page size exceeds the configured row limit", false));
  }
  // The size needs its own test because the row limit is unsigned and may itself exceed the signed
  // range.
  if (page_size > kLargestSigned || offset > kLargestSigned) return fail(page_range_error());
  sqlite3* db = source.connection();
  return in_read_transaction<std::vector<SqliteSourceRow>>(db, [&]() -> Result<std::vector<SqliteSourceRow>> {
    std::vector<SqliteTableColumn> schema;
    QUENDREL_TRY_ASSIGN(schema, load_sqlite_table_columns(db, table));
    // SQLite can read an unknown name in double quotes as a string literal, which would fill the
    // column with its own name instead of failing. The comparison is exact, including letter case.
    // A column asked for twice is accepted and returned twice.
    for (const auto& wanted : columns) {
      bool known = false;
      for (const auto& column : schema) known = known || column.name == wanted;
      if (!known) {
        return fail(parsing_error("sqlite_unknown_column", ErrorCategory::InvalidInput,
                                  "A requested SQLite column does not exist in the selected table", false));
      }
    }
    // Only names just found in the schema are quoted into the statement.
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += quote_sql_identifier(columns[i]);
    }
    sql += " FROM " + quote_sql_identifier(table) + " ORDER BY ";
    // The whole key is used even when its columns are not selected. For key id and selected column
    // name, the text is SELECT "name" FROM "t" ORDER BY "id" LIMIT ?1 OFFSET ?2.
    const std::vector<std::string> order = primary_key_order_columns(schema);
    if (order.empty()) {
      // An ordinary table without a primary key has a rowid, since WITHOUT ROWID requires a key.
      sql += "rowid";
    } else {
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += order[i];
      }
    }
    sql += " LIMIT ?1 OFFSET ?2";

    Statement statement;
    QUENDREL_TRY_ASSIGN(statement, Statement::prepare(db, sql));
    QUENDREL_TRY(statement.bind_int64(1, static_cast<std::int64_t>(page_size)));
    // With page size 50 and offset 100, rows 101 to 150 are read. An offset past the end gives an
    // empty page, not an error.
    QUENDREL_TRY(statement.bind_int64(2, static_cast<std::int64_t>(offset)));
    std::vector<SqliteSourceRow> rows;
    // The cast cannot overflow here: the statement was prepared, so the column count is within
    // SQLite's limit.
    const int width = static_cast<int>(columns.size());
    while (true) {
      bool row = false;
      QUENDREL_TRY_ASSIGN(row, statement.step());
      if (!row) break;
      SqliteSourceRow cells;
      cells.reserve(columns.size());
      for (int i = 0; i < width; ++i) {
        bool bad_text = false;
        cells.push_back(read_cell(statement.get(), i, bad_text));
        // One invalid text fails the whole page, so a caller does not mistake the placeholder for
        // a NULL.
        if (bad_text) {
          return fail(parsing_error("sqlite_invalid_text_encoding", ErrorCategory::CorruptData,
                                    "A SQLite text value is not valid UTF-8", false));
        }
      }
      rows.push_back(std::move(cells));
    }
    // Ends the statement while an error can still be returned; the destructor ignores what
    // finalizing reports.
    QUENDREL_TRY(statement.reset());
    return rows;
  });
}

}  // namespace quendrel
