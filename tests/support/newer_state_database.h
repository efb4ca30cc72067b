// A state database as a newer version of the application leaves it: ours by
// its application id, of a schema version this one does not know.
#pragma once

#include <sqlite3.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace quendrel::testing {

inline void write_newer_state_database(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(
      sqlite3_exec(db, "CREATE TABLE t(x); PRAGMA application_id = 1363432276; PRAGMA user_version = 2;",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace quendrel::testing
