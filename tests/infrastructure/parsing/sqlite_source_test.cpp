#include "infrastructure/parsing/sqlite_source.h"

#include <limits>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace quendrel {
namespace {

using quendrel::testing::TempTree;

// Builds a fixture database with an ordinary writable connection.
void build_database(const std::filesystem::path& path, std::string_view sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

SqliteSource open_or_fail(const std::filesystem::path& path, const SourceReadLimits& limits = {}) {
  auto source = open_sqlite_source(path, limits);
  EXPECT_TRUE(source.has_value()) << (source ? "" : source.error().code);
  return source ? std::move(*source) : SqliteSource();
}

std::string cell_text(const SqliteValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return "null";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return "i:" + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return "r:" + std::to_string(*d);
  if (const auto* t = std::get_if<std::string>(&value)) return "t:" + *t;
  return "b:" + std::to_string(std::get<SqliteBlob>(value).bytes.size());
}

std::vector<std::string> page_text(const std::vector<SqliteSourceRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line;
    for (const auto& cell : row) line += (line.empty() ? "" : ",") + cell_text(cell);
    out.push_back(line);
  }
  return out;
}

TEST(SqliteSource, OpenRefusesWhatIsNotADatabaseFile) {
  TempTree tree;
  build_database(tree.path("good.db"), "CREATE TABLE t(a);");
  tree.write("text.db", "this is not a database, just some words\n");
  std::string damaged(4096, '\0');
  {
    build_database(tree.path("damaged.db"), "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
    std::ifstream in(tree.path("damaged.db"), std::ios::binary);
    damaged.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    damaged.replace(0, 16, "SQLite format 9\0", 16);
    tree.write("damaged.db", damaged);
  }
  tree.mkdir("folder.db");
  tree.symlink(tree.path("good.db"), "link.db");
  tree.fifo("pipe.db");
  struct Case {
    const char* name;
    std::string_view code;
  };
  constexpr Case kCases[] = {
      {"good.db", ""},
      {"text.db", "sqlite_invalid"},
      {"damaged.db", "sqlite_invalid"},
      {"folder.db", "source_not_regular_file"},
      {"link.db", "source_not_regular_file"},
      {"pipe.db", "source_not_regular_file"},
      {"missing.db", "source_open"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto source = open_sqlite_source(tree.path(c.name), SourceReadLimits{});
    EXPECT_EQ(source ? std::string() : source.error().code, c.code);
    if (!source && c.code == "source_not_regular_file") {
      EXPECT_EQ(source.error().message, "The SQLite source must be a regular file and not a symbolic link");
    }
  }
  // A missing file is never created.
  EXPECT_FALSE(std::filesystem::exists(tree.path("missing.db")));
}

TEST(SqliteSource, ConnectionIsHardened) {
  TempTree tree;
  build_database(tree.path("a.db"),
                 "CREATE TABLE t(a); CREATE TABLE log(x);"
                 "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO log VALUES (1); END;");
  SqliteSource source = open_or_fail(tree.path("a.db"));
  sqlite3* db = source.connection();
  ASSERT_NE(db, nullptr);
  struct Setting {
    int option;
    int expected;
  };
  constexpr Setting kSettings[] = {{SQLITE_DBCONFIG_DEFENSIVE, 1},
                                   {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                                   {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0}};
  for (const auto& s : kSettings) {
    SCOPED_TRACE(s.option);
    int value = -1;
    ASSERT_EQ(sqlite3_db_config(db, s.option, -1, &value), SQLITE_OK);
    EXPECT_EQ(value, s.expected);
  }
  struct Limit {
    int id;
    int expected;
  };
  constexpr Limit kLimits[] = {{SQLITE_LIMIT_LENGTH, 67108864}, {SQLITE_LIMIT_SQL_LENGTH, 1048576},
                               {SQLITE_LIMIT_COLUMN, 2000},     {SQLITE_LIMIT_EXPR_DEPTH, 100},
                               {SQLITE_LIMIT_ATTACHED, 0},      {SQLITE_LIMIT_WORKER_THREADS, 0}};
  for (const auto& l : kLimits) {
    SCOPED_TRACE(l.id);
    EXPECT_EQ(sqlite3_limit(db, l.id, -1), l.expected);
  }
  EXPECT_EQ(source.row_limit(), 10000U);
  // Nothing can be written or attached.
  for (const char* sql :
       {"INSERT INTO t VALUES (1)", "CREATE TABLE x(a)", "PRAGMA query_only = OFF; INSERT INTO t VALUES (1)",
        "ATTACH ':memory:' AS other"}) {
    SCOPED_TRACE(sql);
    EXPECT_NE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_EQ(sqlite3_busy_timeout(db, 5000), SQLITE_OK);
}

TEST(SqliteSource, NegativeOrUnknownLimitIsInvalid) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_TRUE(set_sqlite_source_limit(db, SQLITE_LIMIT_COLUMN, 10).has_value());
  EXPECT_EQ(set_sqlite_source_limit(db, SQLITE_LIMIT_COLUMN, -1).error().code, "sqlite_invalid");
  EXPECT_EQ(set_sqlite_source_limit(db, 9999, 1).error().code, "sqlite_invalid");
  EXPECT_TRUE(probe_sqlite_schema_version(db).has_value());
  sqlite3_close(db);
}

TEST(SqliteSource, ListsTablesOnlyInByteOrder) {
  TempTree tree;
  build_database(tree.path("a.db"),
                 "CREATE TABLE b(id INTEGER PRIMARY KEY AUTOINCREMENT, x);"
                 "CREATE TABLE a(x);"
                 "CREATE TABLE \"Z\"(x);"
                 "CREATE TABLE SqliteData(x);"
                 "CREATE TABLE sqlite(x);"
                 "CREATE VIEW v AS SELECT x FROM a;"
                 "CREATE INDEX a_x ON a(x);"
                 "INSERT INTO b(x) VALUES (1);"
                 "ANALYZE;");
  SqliteSource source = open_or_fail(tree.path("a.db"));
  auto tables = list_sqlite_tables(source);
  ASSERT_TRUE(tables.has_value()) << tables.error().code;
  // sqlite_sequence, sqlite_stat1 and SqliteData match the pattern; the bare
  // name "sqlite" does not.
  EXPECT_EQ(*tables, (std::vector<std::string>{"Z", "a", "b", "sqlite"}));
  EXPECT_EQ(sqlite3_get_autocommit(source.connection()), 1);
}

TEST(SqliteSource, TableCountLimit) {
  TempTree tree;
  build_database(tree.path("a.db"), "CREATE TABLE a(x); CREATE TABLE b(x); CREATE TABLE c(x);");
  for (const std::uint64_t rows : {3U, 2U}) {
    SCOPED_TRACE(rows);
    SourceReadLimits limits;
    limits.sqlite_max_rows = rows;
    SqliteSource source = open_or_fail(tree.path("a.db"), limits);
    auto tables = list_sqlite_tables(source);
    if (rows == 3) {
      ASSERT_TRUE(tables.has_value());
      EXPECT_EQ(tables->size(), 3U);
    } else {
      ASSERT_FALSE(tables.has_value());
      EXPECT_EQ(tables.error().code, "sqlite_schema_size_limit");
    }
  }
  SourceReadLimits huge;
  huge.sqlite_max_rows = std::numeric_limits<std::uint64_t>::max();
  SqliteSource source = open_or_fail(tree.path("a.db"), huge);
  EXPECT_EQ(list_sqlite_tables(source).error().code, "sqlite_page_range");
  EXPECT_EQ(read_sqlite_page(source, "a", {"x"}, 0, std::uint64_t{1} << 63).error().code,
            "sqlite_page_range");
  EXPECT_EQ(read_sqlite_page(source, "a", {"x"}, std::uint64_t{1} << 63, 1).error().code,
            "sqlite_page_range");
  EXPECT_TRUE(read_sqlite_page(source, "a", {"x"}, (std::uint64_t{1} << 63) - 1, 1).has_value());
}

class SqlitePage : public ::testing::Test {
 protected:
  void SetUp() override {
    build_database(
        tree_.path("a.db"),
        "CREATE TABLE conversation_summaries(conversation_id TEXT PRIMARY KEY, preview TEXT NOT NULL,"
        " score REAL, data BLOB, n INTEGER);"
        "INSERT INTO conversation_summaries VALUES ('c2', 'second', 2.5, x'0102', 2);"
        "INSERT INTO conversation_summaries VALUES ('c1', 'first', NULL, NULL, 1);"
        "INSERT INTO conversation_summaries VALUES ('c3', 'third', 0.5, x'', NULL);"
        "CREATE TABLE keyed(a INTEGER, b INTEGER, c TEXT, PRIMARY KEY (b, a));"
        "INSERT INTO keyed VALUES (2, 1, 'a2b1'), (1, 2, 'a1b2'), (1, 1, 'a1b1'), (2, 2, 'a2b2');"
        "CREATE TABLE plain(v TEXT);"
        "INSERT INTO plain(rowid, v) VALUES (30, 'third'), (10, 'first'), (20, 'second');"
        "CREATE TABLE \"we\"\"ird\"(\"co\"\"l\" TEXT, \"x]\" INTEGER, \"rowid\" TEXT);"
        "INSERT INTO \"we\"\"ird\" VALUES ('q', 7, 'r');"
        "CREATE VIEW summary_view AS SELECT * FROM conversation_summaries;"
        "CREATE TABLE texts(t);"
        "INSERT INTO texts VALUES (CAST(x'C328' AS TEXT));"
        "CREATE TABLE blobs(t);"
        "INSERT INTO blobs VALUES (x'C328');"
        "CREATE TRIGGER keep AFTER UPDATE ON plain BEGIN DELETE FROM plain; END;");
    source_ = open_or_fail(tree_.path("a.db"));
  }

  Result<std::vector<SqliteSourceRow>> page(std::string_view table, const std::vector<std::string>& columns,
                                            std::uint64_t offset = 0, std::uint64_t size = 100) {
    return read_sqlite_page(source_, table, columns, offset, size);
  }

  TempTree tree_;
  SqliteSource source_;
};

TEST_F(SqlitePage, RowsComeInKeyOrderWithOneCellPerRequestedColumn) {
  struct Case {
    const char* table;
    std::vector<std::string> columns;
    std::uint64_t offset;
    std::uint64_t size;
    std::vector<std::string> rows;
  };
  const Case kCases[] = {
      {"conversation_summaries",
       {"conversation_id", "preview", "score", "data", "n"},
       0,
       100,
       {"t:c1,t:first,null,null,i:1", "t:c2,t:second,r:2.500000,b:2,i:2",
        "t:c3,t:third,r:0.500000,b:0,null"}},
      {"conversation_summaries", {"n", "conversation_id", "n"}, 1, 1, {"i:2,t:c2,i:2"}},
      {"conversation_summaries", {"conversation_id"}, 5, 10, {}},
      {"conversation_summaries", {"conversation_id"}, 0, 0, {}},
      // Key columns in the table's column order: a, then b.
      {"keyed", {"c"}, 0, 100, {"t:a1b1", "t:a1b2", "t:a2b1", "t:a2b2"}},
      {"plain", {"v"}, 0, 100, {"t:first", "t:second", "t:third"}},
      {"we\"ird", {"co\"l", "x]"}, 0, 100, {"t:q,i:7"}},
      {"blobs", {"t"}, 0, 100, {"b:2"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.table);
    auto rows = page(c.table, c.columns, c.offset, c.size);
    ASSERT_TRUE(rows.has_value()) << rows.error().code;
    EXPECT_EQ(page_text(*rows), c.rows);
  }
  EXPECT_EQ(sqlite3_get_autocommit(source_.connection()), 1);
}

TEST_F(SqlitePage, RequestsAreCheckedAgainstTheSchema) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<std::string> columns;
    std::uint64_t size;
    std::string_view code;
  };
  const Case kCases[] = {
      {"no columns", "conversation_summaries", {}, 1, "sqlite_columns_required"},
      {"no columns before an unknown table", "nothing", {}, 1, "sqlite_columns_required"},
      {"page of the row limit", "plain", {"v"}, 10000, ""},
      {"page over the row limit", "plain", {"v"}, 10001, "sqlite_page_size_limit"},
      {"unknown table", "nothing", {"v"}, 1, "sqlite_unknown_table"},
      {"a view is not a table", "summary_view", {"preview"}, 1, "sqlite_unknown_table"},
      {"table name in another case", "PLAIN", {"v"}, 1, "sqlite_unknown_table"},
      {"quoted name unquoted", "we\"\"ird", {"x]"}, 1, "sqlite_unknown_table"},
      {"injection as a table",
       "plain\" UNION SELECT sql FROM sqlite_schema --",
       {"v"},
       1,
       "sqlite_unknown_table"},
      {"column in another case", "plain", {"V"}, 1, "sqlite_unknown_column"},
      {"one unknown column among known", "plain", {"v", "w"}, 1, "sqlite_unknown_column"},
      {"injection as a column", "plain", {"v\" FROM plain; --"}, 1, "sqlite_unknown_column"},
      {"text that is not UTF-8", "texts", {"t"}, 1, "sqlite_invalid_text_encoding"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rows = page(c.table, c.columns, 0, c.size);
    EXPECT_EQ(rows ? std::string() : rows.error().code, c.code);
    EXPECT_EQ(sqlite3_get_autocommit(source_.connection()), 1);
  }
}

TEST_F(SqlitePage, TableColumnsAsTheSchemaDeclaresThem) {
  auto columns = load_sqlite_table_columns(source_.connection(), "conversation_summaries");
  ASSERT_TRUE(columns.has_value());
  const std::vector<SqliteTableColumn> expected = {{"conversation_id", "TEXT", true, true},
                                                   {"preview", "TEXT", false, false},
                                                   {"score", "REAL", true, false},
                                                   {"data", "BLOB", true, false},
                                                   {"n", "INTEGER", true, false}};
  EXPECT_EQ(*columns, expected);
  auto untyped = load_sqlite_table_columns(source_.connection(), "texts");
  ASSERT_TRUE(untyped.has_value());
  EXPECT_EQ(untyped->at(0).declared_type, "");
  auto keyed = load_sqlite_table_columns(source_.connection(), "keyed");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(primary_key_order_columns(*keyed), (std::vector<std::string>{"\"a\"", "\"b\""}));
}

TEST(SqliteSource, QuotingDoublesQuotesOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  constexpr Case kCases[] = {
      {"a", "\"a\""}, {"", "\"\""}, {"a\"b", "\"a\"\"b\""}, {"\"", "\"\"\"\""}, {"x]'`", "\"x]'`\""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote_sql_identifier(c.in), c.out);
  }
}

// A file name that SQLite could take for a URI still names the file itself.
TEST(SqliteSource, FileNameThatLooksLikeAUriOpensThatFile) {
  TempTree tree;
  build_database(tree.path("file:a.db?mode=memory"), "CREATE TABLE kept(x);");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(tree.root());
  auto source = open_sqlite_source("file:a.db?mode=memory", SourceReadLimits{});
  std::filesystem::current_path(previous);
  ASSERT_TRUE(source.has_value()) << source.error().code;
  auto tables = list_sqlite_tables(*source);
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(*tables, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace quendrel
