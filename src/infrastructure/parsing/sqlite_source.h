// Reading another tool's SQLite database strictly for reading.
//
// The file is untrusted: the connection is read-only and query-only, runs no
// trigger and trusts nothing in the schema (no functions of views or defaults,
// no writes to shadow tables), attaches nothing, and is bounded in string,
// statement, column and expression size. Table and column names are checked
// against the schema before they are quoted into a statement, and every other
// value is bound. Each call is one read transaction, so it sees one consistent
// state while the owning tool keeps writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/structured_error.h"
#include "infrastructure/parsing/source_read_limits.h"

struct sqlite3;

namespace quendrel {

struct SqliteTableColumn {
  std::string name;
  std::string declared_type;  // empty when the column declares none
  bool nullable = true;
  bool primary_key = false;
  bool operator==(const SqliteTableColumn&) const = default;
};

// One cell by its storage class: null, integer, real, text (valid UTF-8) or
// blob (bytes).
struct SqliteBlob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const SqliteBlob&) const = default;
};
using SqliteValue = std::variant<std::monostate, std::int64_t, double, std::string, SqliteBlob>;
using SqliteSourceRow = std::vector<SqliteValue>;

// An opened source database; closes its connection when dropped. One thread
// at a time.
class SqliteSource {
 public:
  SqliteSource() = default;
  ~SqliteSource();
  SqliteSource(const SqliteSource&) = delete;
  SqliteSource& operator=(const SqliteSource&) = delete;
  SqliteSource(SqliteSource&& other) noexcept;
  SqliteSource& operator=(SqliteSource&& other) noexcept;

  std::uint64_t row_limit() const { return row_limit_; }
  sqlite3* connection() const { return db_; }

 private:
  friend Result<SqliteSource> open_sqlite_source(const std::filesystem::path& path,
                                                 const SourceReadLimits& limits);
  SqliteSource(sqlite3* db, std::uint64_t row_limit) : db_(db), row_limit_(row_limit) {}

  sqlite3* db_ = nullptr;
  std::uint64_t row_limit_ = 0;
};

// Opens a regular file read-only and hardened; never creates a file.
Result<SqliteSource> open_sqlite_source(const std::filesystem::path& path, const SourceReadLimits& limits);

// The tables (virtual ones included) in byte order of their names, leaving
// out every name that begins with "sqlite" and one more character, in any
// letter case. More than row_limit tables fail.
Result<std::vector<std::string>> list_sqlite_tables(SqliteSource& source);

// At most `page_size` rows of the named columns of one table, starting at
// `offset`, in primary-key order (key columns in the table's column order) or
// rowid order. The table and every column must exist exactly as named.
Result<std::vector<SqliteSourceRow>> read_sqlite_page(SqliteSource& source, std::string_view table,
                                                      const std::vector<std::string>& columns,
                                                      std::uint64_t offset, std::uint64_t page_size);

// Helpers of the two readers.
Status set_sqlite_source_limit(sqlite3* db, int limit_id, std::int32_t value);
Status probe_sqlite_schema_version(sqlite3* db);
Result<std::vector<SqliteTableColumn>> load_sqlite_table_columns(sqlite3* db, std::string_view table);
// The identifier with each double quote doubled, in double quotes.
std::string quote_sql_identifier(std::string_view identifier);
// The quoted names of the key columns, in the table's column order.
std::vector<std::string> primary_key_order_columns(const std::vector<SqliteTableColumn>& columns);

}  // namespace quendrel
