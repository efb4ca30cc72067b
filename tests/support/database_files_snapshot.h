// Another program's SQLite database as the tests lay it down, and what lies
// on disk of one database: the file and its journal, WAL and shared-memory
// companions, byte for byte.
#pragma once

#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/temp_tree.h"

namespace quendrel::testing {

// A database of another program: a table with some rows of its own, no
// application id, no version, in SQLite's default rollback-journal mode.
inline void write_other_program_database(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "CREATE TABLE notes(id INTEGER PRIMARY KEY, body BLOB);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 16) "
                         "INSERT INTO notes(body) SELECT randomblob(1000) FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// Each of the four files, or nothing where it does not exist.
struct DatabaseFilesSnapshot {
  std::array<std::optional<std::string>, 4> files;
  bool operator==(const DatabaseFilesSnapshot&) const = default;
};

inline std::array<std::filesystem::path, 4> database_and_companions(const std::filesystem::path& file) {
  const std::string base = file.string();
  return {file, base + "-journal", base + "-wal", base + "-shm"};
}

inline DatabaseFilesSnapshot snapshot_database_files(const std::filesystem::path& file) {
  DatabaseFilesSnapshot snapshot;
  const auto paths = database_and_companions(file);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (std::filesystem::exists(paths[i])) snapshot.files[i] = read_file_bytes(paths[i]);
  }
  return snapshot;
}

// The journal, WAL and shared-memory files left beside the state and index
// databases in `folder`, by name; none once both were closed whole.
inline std::vector<std::string> database_companions_left(const std::filesystem::path& folder) {
  std::vector<std::string> left;
  for (const char* name : {"state.sqlite3", "index.sqlite3"}) {
    const auto paths = database_and_companions(folder / name);
    for (std::size_t i = 1; i < paths.size(); ++i) {
      if (std::filesystem::exists(paths[i])) left.push_back(paths[i].filename().string());
    }
  }
  return left;
}

// The first value of `sql` read from the database `name` opens with `flags`,
// "<unreadable>" when there is none.
inline std::string first_value_of(const std::string& name, int flags, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value = "<unreadable>";
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      value = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

// What a database file alone holds, as a backup that copies only the
// *.sqlite3 files gets it: the first value of `sql` read from a copy of it,
// "<unreadable>" when there is none.
inline std::string scalar_of_file_alone(const std::filesystem::path& file, const std::string& sql) {
  TempTree copy;
  std::filesystem::copy_file(file, copy.path("alone.sqlite3"));
  return first_value_of("file:" + copy.path("alone.sqlite3").string() + "?immutable=1",
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, sql);
}

// The same with the WAL beside the file, as the next start reads them: what
// nothing has lost, whether or not it reached the file.
inline std::string scalar_of_file_with_its_wal(const std::filesystem::path& file, const std::string& sql) {
  TempTree copy;
  std::filesystem::copy_file(file, copy.path("whole.sqlite3"));
  const std::filesystem::path wal = file.string() + "-wal";
  if (std::filesystem::exists(wal)) std::filesystem::copy_file(wal, copy.path("whole.sqlite3-wal"));
  return first_value_of(copy.path("whole.sqlite3").string(), SQLITE_OPEN_READWRITE, sql);
}

// The sizes, for a message that says what changed.
inline std::string describe(const DatabaseFilesSnapshot& snapshot) {
  static constexpr std::array<const char*, 4> kNames = {"file", "-journal", "-wal", "-shm"};
  std::string text;
  for (std::size_t i = 0; i < snapshot.files.size(); ++i) {
    text += std::string(kNames[i]) + ": ";
    text += snapshot.files[i] ? std::to_string(snapshot.files[i]->size()) + " bytes" : "absent";
    text += i + 1 < snapshot.files.size() ? ", " : "";
  }
  return text;
}

}  // namespace quendrel::testing
