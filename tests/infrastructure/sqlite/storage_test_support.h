// Temporary database folders, a second raw connection to look at the files,
// and small record builders for the storage tests.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "domain/identifiers.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/repository.h"
#include "support/file_bytes.h"

namespace quendrel::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quendrel-storage-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

 private:
  std::filesystem::path path_;
};

inline void write_file_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A plain connection of its own, for preparing and inspecting files.
class RawDatabase {
 public:
  explicit RawDatabase(const std::filesystem::path& file,
                       int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK)
      ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawDatabase() { sqlite3_close_v2(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "");
    }
    sqlite3_free(error);
  }
  // Every row of a query as texts joined by '|', NULL as "NULL".
  std::vector<std::string> rows(const std::string& sql) { return query_rows(db_, sql); }
  std::string scalar(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() ? "<no row>" : all.front();
  }

  static std::vector<std::string> query_rows(sqlite3* db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += '|';
        const auto* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A library opened in a temporary folder, with the repository over it and
// access to the shared connection for arranging rows the stores never write.
class StorageFixture : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    repository_.reset();
    database_.reset();
    auto opened = open_local_databases(state_path(), index_path());
    ASSERT_TRUE(opened.has_value()) << opened.error().code;
    database_ = *opened;
    repository_ = std::make_shared<SqliteRepository>(database_);
  }

  std::filesystem::path state_path() const { return dir_ / "state.sqlite3"; }
  std::filesystem::path index_path() const { return dir_ / "index.sqlite3"; }
  SqliteRepository& repo() { return *repository_; }

  using ConnectionLock = Result<DatabaseConnectionGuard> (*)(LocalDatabase&);
  // Runs SQL on the shared connection, under its lock.
  void exec(const std::string& sql) { exec_on(&lock_database_connection, sql); }
  // The same on the connection `lock` takes (the state file's writer holds
  // TEMP triggers of its own).
  void exec_on(ConnectionLock lock, const std::string& sql) {
    auto guard = lock(*database_);
    ASSERT_TRUE(guard.has_value());
    char* error = nullptr;
    if (sqlite3_exec(guard->connection().handle(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "");
    }
    sqlite3_free(error);
  }
  std::vector<std::string> rows(const std::string& sql) {
    auto guard = lock_database_connection(*database_);
    if (!guard) return {};
    return RawDatabase::query_rows(guard->connection().handle(), sql);
  }
  std::string scalar(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() ? "<no row>" : all.front();
  }
  // The rows of several queries, one after the other.
  std::vector<std::string> snapshot(std::initializer_list<const char*> queries) {
    std::vector<std::string> all;
    for (const char* q : queries) {
      all.push_back(std::string("-- ") + q);
      for (auto& row : rows(q)) all.push_back(std::move(row));
    }
    return all;
  }
  // Whether both writing connections have no transaction open.
  bool in_autocommit() {
    for (ConnectionLock lock : {&lock_database_connection, &lock_state_writer}) {
      auto guard = lock(*database_);
      if (!guard || !guard->connection().in_autocommit()) return false;
    }
    return true;
  }

  TempDir dir_;
  std::shared_ptr<LocalDatabase> database_;
  std::shared_ptr<SqliteRepository> repository_;
};

// Records the SQL of every statement the connections (the writers and the
// readers) start while it lives, bound values written in.
class StatementTrace {
 public:
  explicit StatementTrace(LocalDatabase& database) : database_(database) { install(this); }
  ~StatementTrace() { install(nullptr); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;
  // The statements recorded since the trace began or was last taken.
  std::vector<std::string> take() { return std::exchange(statements_, {}); }

 private:
  void install(StatementTrace* target) {
    const auto trace = [target](DatabaseConnectionGuard& guard) {
      sqlite3_trace_v2(guard.connection().handle(), target ? SQLITE_TRACE_STMT : 0,
                       target ? &on_statement : nullptr, target);
    };
    for (auto* lock : {&lock_database_connection, &lock_state_writer}) {
      auto guard = (*lock)(database_);
      if (!guard) return;
      trace(*guard);
    }
    auto readers = lock_every_database_reader(database_);
    if (!readers) return;
    for (DatabaseConnectionGuard& reader : *readers) trace(reader);
  }
  static int on_statement(unsigned, void* context, void* stmt, void*) {
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql) static_cast<StatementTrace*>(context)->statements_.push_back(sql);
    sqlite3_free(sql);
    return 0;
  }
  LocalDatabase& database_;
  std::vector<std::string> statements_;
};

// Replaces the wall clock for the life of the value.
class FixedClock {
 public:
  explicit FixedClock(WallClockReading reading) {
    current() = reading;
    set_wall_clock_source([] { return current(); });
  }
  static FixedClock at_ms(std::uint64_t ms) {
    return FixedClock(WallClockReading{false, ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)});
  }
  ~FixedClock() { set_wall_clock_source(nullptr); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
  static void set_ms(std::uint64_t ms) {
    current() = WallClockReading{false, ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)};
  }

 private:
  static WallClockReading& current() {
    static WallClockReading reading;
    return reading;
  }
};

inline Session make_session(std::string id, std::string product = "codex",
                            std::optional<std::uint64_t> created = {},
                            std::optional<std::uint64_t> updated = {}) {
  Session s;
  s.session_id = std::move(id);
  s.source_product = SourceProduct{product, product == "codex" ? "Codex" : product};
  s.created_at = created;
  s.updated_at = updated;
  return s;
}

inline SourceLocation make_location(std::string id, std::string product = "codex") {
  return SourceLocation{std::move(id), product, product == "codex" ? "Codex" : product,
                        SourceLocationKind::InstalledApplication, "local"};
}

inline MessageSegment make_segment(std::string id, std::uint64_t sequence, MessageRole role, std::string body,
                                   std::optional<std::uint64_t> created = {}) {
  MessageSegment s;
  s.message_id = std::move(id);
  s.sequence = sequence;
  s.role = role;
  s.body = std::move(body);
  s.created_at = created;
  return s;
}

}  // namespace quendrel::testing
