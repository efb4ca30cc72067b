// The two files as the process leaves them, and their WALs while it runs:
// a close at the end copies both WALs whole into their files and removes
// them, so that a copy of state.sqlite3 alone holds every favourite; it ends
// by its deadline whatever holds the files; the state file's WAL stays at
// SQLite's usual size; a checkpoint that a reader's old snapshot cut short is
// tried again.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "storage_test_support.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawDatabase;
using testing::TempDir;

// What one file holds on its own, as a backup that copies only the
// *.sqlite3 files would find it: the file copied alone and read as it is.
std::string scalar_of_file_alone(const fs::path& file, const std::string& sql) {
  TempDir copy;
  fs::copy_file(file, copy / "alone.sqlite3");
  RawDatabase raw("file:" + (copy / "alone.sqlite3").string() + "?immutable=1",
                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  return raw.scalar(sql);
}

std::vector<fs::path> companions(const fs::path& file) {
  return {file.string() + "-wal", file.string() + "-shm", file.string() + "-journal"};
}

class DatabaseClose : public testing::StorageFixture {
 protected:
  void favourite(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(repo().set_favorite_flag("session:" + std::to_string(i), true).has_value());
    }
  }
  // Commits `count` rows of search-sized text to the index, one a commit.
  void write_index_rows(int count) {
    exec("CREATE TABLE IF NOT EXISTS idx.scratch(body BLOB)");
    for (int i = 0; i < count; ++i) exec("INSERT INTO idx.scratch VALUES (randomblob(3000))");
  }
};

TEST_F(DatabaseClose, LeavesBothFilesWholeWithoutTheirWalsAndRefusesLaterUse) {
  favourite(25);
  write_index_rows(200);
  ASSERT_TRUE(fs::exists(state_path().string() + "-wal"));
  ASSERT_TRUE(fs::exists(index_path().string() + "-wal"));

  EXPECT_TRUE(database_->close(Clock::now() + 10s));
  for (const fs::path& file : {state_path(), index_path()}) {
    for (const fs::path& companion : companions(file)) EXPECT_FALSE(fs::exists(companion)) << companion;
  }
  EXPECT_EQ(scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM favorites"), "25");
  EXPECT_EQ(scalar_of_file_alone(index_path(), "SELECT COUNT(*) FROM scratch"), "200");

  // Whatever still runs finds the library closed, and nothing reaches a file.
  for (auto* lock : {&lock_database_connection, &lock_state_writer, &lock_database_reader}) {
    auto guard = (*lock)(*database_);
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().code, "storage.database_lock_failed");
  }
  auto refused = repo().set_favorite_flag("session:late", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "storage.database_lock_failed");
  // A cancel takes the writer only when it is free, as it is now.
  auto cancel = repo().request_processing_run_cancel("run:late");
  ASSERT_FALSE(cancel.has_value());
  EXPECT_EQ(cancel.error().code, "storage.database_lock_failed");
  database_->checkpoint_index_wal();
  EXPECT_FALSE(database_->close(Clock::now() + 1s)) << "closed twice";
  EXPECT_FALSE(fs::exists(state_path().string() + "-wal"));
}

// A store operation that holds any of the connections past the deadline
// keeps the files as they are: the close gives up by its deadline and
// closes nothing, and a later close, once the connection is free, closes
// them whole.
TEST_F(DatabaseClose, EndsByItsDeadlineWhileAConnectionIsHeld) {
  struct Held {
    const char* connection;
    Result<DatabaseConnectionGuard> (*lock)(LocalDatabase&);
  };
  for (const Held& held : {Held{"writer", &lock_database_connection}, Held{"state writer", &lock_state_writer},
                           Held{"reader", &lock_database_reader}}) {
    SCOPED_TRACE(held.connection);
    auto guard = held.lock(*database_);
    ASSERT_TRUE(guard.has_value());
    const auto asked = Clock::now();
    EXPECT_FALSE(database_->close(asked + 200ms));
    EXPECT_LT(Clock::now() - asked, 5s) << "the close waited past its deadline";
  }
  favourite(3);
  EXPECT_TRUE(repo().set_favorite_flag("session:after", true).has_value()) << "a close given up closed something";
  EXPECT_TRUE(database_->close(Clock::now() + 10s));
  EXPECT_EQ(scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM favorites"), "4");
}

// Another process's reader with an old snapshot keeps part of the WAL from
// being copied: the close tries again while its deadline allows, and
// completes once the reader has let go.
TEST_F(DatabaseClose, TriesAgainWhileAReaderKeepsPartOfTheWal) {
  favourite(2);
  RawDatabase other(state_path(), SQLITE_OPEN_READONLY);
  other.exec("BEGIN");
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM favorites"), "2");
  favourite(10);
  std::thread let_go([&] {
    std::this_thread::sleep_for(300ms);
    other.exec("COMMIT");
  });
  const bool whole = database_->close(Clock::now() + 20s);
  let_go.join();
  EXPECT_TRUE(whole);
  EXPECT_EQ(scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM favorites"), "10");
}

// A checkpoint that a reader's old snapshot cut short counts for nothing:
// the next one copies the rest, although nothing was written since.
TEST_F(DatabaseClose, ACheckpointCutShortIsTriedAgain) {
  write_index_rows(50);
  RawDatabase reader(index_path(), SQLITE_OPEN_READONLY);
  reader.exec("BEGIN");
  EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM scratch"), "50");
  write_index_rows(150);
  // Copies what lies before the reader's snapshot (pages written since,
  // the first one among them, wait for the next checkpoint).
  database_->checkpoint_index_wal();
  reader.exec("COMMIT");
  database_->checkpoint_index_wal();
  EXPECT_EQ(scalar_of_file_alone(index_path(), "SELECT COUNT(*) FROM scratch"), "200");
}

// The state file's WAL is checkpointed at SQLite's usual 1,000 frames: many
// small writes leave it a few MiB, never tens of them.
TEST_F(DatabaseClose, TheStateWalStaysAtSqlitesUsualSize) {
  exec("CREATE TABLE main.scratch(body BLOB)");
  for (int i = 0; i < 1500; ++i) exec("INSERT INTO main.scratch VALUES (randomblob(3000))");
  const auto page = std::stoull(scalar("PRAGMA main.page_size"));
  const auto wal_bytes = fs::file_size(state_path().string() + "-wal");
  EXPECT_LE(wal_bytes, 1100 * (page + 24) + 32) << "frames in the WAL: " << wal_bytes / (page + 24);
}

}  // namespace
}  // namespace quendrel
