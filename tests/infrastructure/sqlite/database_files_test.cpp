// What opening does with database files it cannot simply read: files that
// another process holds locked or left in the middle of a transaction, files
// damaged below their header, and the modes of the files it creates.
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "infrastructure/sqlite/database_files.h"
#include "storage_test_support.h"
#include "support/database_files_snapshot.h"
#include "support/database_holder.h"

namespace quendrel {
namespace {

using testing::DatabaseHolder;
using testing::RawDatabase;
using testing::snapshot_database_files;
using testing::TempDir;
using testing::write_file_bytes;
using testing::write_other_program_database;

struct Outcome {
  std::string code;  // empty: opened
  std::string reason;
  std::optional<IndexOpenState> index_state;
};

Outcome open_in(const TempDir& dir) {
  auto opened = open_local_databases(dir / "state.sqlite3", dir / "index.sqlite3");
  if (opened) return {"", "", (*opened)->index_open_state()};
  const JsonValue* reason = opened.error().details.find("reason");
  return {opened.error().code, reason != nullptr && reason->is_string() ? reason->as_string() : "",
          std::nullopt};
}

// Another program's file that is locked, holds a hot rollback journal, or
// both (its owner is inside a transaction that already wrote pages): a read
// that fails is no proof that the file may go. The start waits out the busy
// timeout, ends with its own error, and every byte of the file and of its
// companions stays as it was. The cases run side by side: each locked one
// waits the whole timeout.
TEST(BusyDatabaseFiles, AFileOfAnotherProgramThatCannotBeReadNowIsLeftAsItIs) {
  struct Case {
    const char* name;
    const char* file;
    DatabaseHolder::Mode hold;
    const char* reason;
  };
  const Case kCases[] = {
      {"index locked", "index.sqlite3", DatabaseHolder::Mode::lock, "locked"},
      {"index with a hot journal", "index.sqlite3", DatabaseHolder::Mode::crash, "unfinished_transaction"},
      {"index locked inside a transaction", "index.sqlite3", DatabaseHolder::Mode::transaction, "locked"},
      {"state locked", "state.sqlite3", DatabaseHolder::Mode::lock, "locked"},
      {"state with a hot journal", "state.sqlite3", DatabaseHolder::Mode::crash, "unfinished_transaction"},
      {"state locked inside a transaction", "state.sqlite3", DatabaseHolder::Mode::transaction, "locked"},
  };
  struct Seen {
    Outcome outcome;
    testing::DatabaseFilesSnapshot before;
    testing::DatabaseFilesSnapshot after;
    bool index_created = false;
  };
  std::vector<std::future<Seen>> runs;
  for (const auto& c : kCases) {
    runs.push_back(std::async(std::launch::async, [&c] {
      TempDir dir;
      const auto file = dir / c.file;
      write_other_program_database(file);
      DatabaseHolder holder(c.hold, file);
      Seen seen;
      seen.before = snapshot_database_files(file);
      seen.outcome = open_in(dir);
      seen.after = snapshot_database_files(file);
      seen.index_created = std::filesystem::exists(dir / "index.sqlite3");
      return seen;
    }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const Seen seen = runs[i].get();
    EXPECT_EQ(seen.outcome.code, "storage.database_busy");
    EXPECT_EQ(seen.outcome.reason, c.reason);
    EXPECT_TRUE(seen.before.files[0].has_value());
    // A journal lies beside the file whenever a transaction wrote pages.
    EXPECT_EQ(seen.before.files[1].has_value(), c.hold != DatabaseHolder::Mode::lock);
    EXPECT_TRUE(seen.after == seen.before)
        << "before: " << describe(seen.before) << "\nafter: " << describe(seen.after);
    // A state file that is refused leaves the index alone.
    if (std::string_view(c.file) == "state.sqlite3") {
      EXPECT_FALSE(seen.index_created);
    }
  }
}

// A lock that ends within the busy timeout is waited for, and the file is
// then judged as any other: another program's is refused for what it is.
TEST(BusyDatabaseFiles, ALockThatEndsInTimeIsWaitedFor) {
  for (const char* name : {"state.sqlite3", "index.sqlite3"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    write_other_program_database(dir / name);
    const auto before = snapshot_database_files(dir / name);
    auto holder = std::make_unique<DatabaseHolder>(DatabaseHolder::Mode::lock, dir / name);
    std::thread release([&holder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder->release();
    });
    const Outcome outcome = open_in(dir);
    release.join();
    EXPECT_EQ(outcome.code,
              std::string("storage.") + (name[0] == 's' ? "state" : "index") + "_database_identity_mismatch");
    EXPECT_TRUE(snapshot_database_files(dir / name) == before);
  }
}

// Files of ours in rollback-journal mode (WAL is ours, but a file may come
// from elsewhere or an older build) whose writer died in a transaction:
// SQLite rolls the journal back as it should, and the open goes on. So does
// a file whose first transaction never ended: nothing was there before it.
TEST(OwnJournals, AHotJournalOfOursIsRolledBackAndTheOpenGoesOn) {
  struct Case {
    const char* name;
    const char* file;
    bool ours;  // else: a file that did not exist before the transaction
    IndexOpenState index_state;
  };
  const Case kCases[] = {
      {"our state file", "state.sqlite3", true, IndexOpenState::Existing},
      {"our index file", "index.sqlite3", true, IndexOpenState::Existing},
      {"a new state file", "state.sqlite3", false, IndexOpenState::Created},
      {"a new index file", "index.sqlite3", false, IndexOpenState::Created},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / c.file;
    if (c.ours) {
      {
        auto opened = open_local_databases(dir / "state.sqlite3", dir / "index.sqlite3");
        ASSERT_TRUE(opened.has_value());
        SqliteRepository repo(*opened);
        ASSERT_TRUE(repo.set_favorite_flag("session:kept", true));
      }
      RawDatabase(file).exec("PRAGMA journal_mode = DELETE");
    }
    { DatabaseHolder crashed(DatabaseHolder::Mode::crash, file); }
    ASSERT_TRUE(std::filesystem::exists(testing::database_and_companions(file)[1]));

    const Outcome outcome = open_in(dir);
    ASSERT_EQ(outcome.code, "") << outcome.reason;
    EXPECT_EQ(outcome.index_state, c.index_state);
    EXPECT_FALSE(std::filesystem::exists(testing::database_and_companions(file)[1]));
    RawDatabase raw(file, SQLITE_OPEN_READONLY);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'held_rows'"), "0");
    EXPECT_EQ(raw.scalar("PRAGMA user_version"), "1");
    if (c.ours && std::string_view(c.file) == "state.sqlite3") {
      EXPECT_EQ(raw.scalar("SELECT conversation_id FROM favorites"), "session:kept");
    }
  }
}

// A refused file in WAL mode, closed cleanly (no WAL beside it), is judged
// without creating the WAL and shared-memory files that a read-only
// connection could not remove again: the folder holds what it held. The
// folder's name holds bytes that a URI must escape.
TEST(BusyDatabaseFiles, ARefusedFileInWalModeGetsNoCompanions) {
  struct Case {
    const char* name;
    const char* file;
    const char* setup;
    const char* code;
  };
  const Case kCases[] = {
      {"our state file of a newer version", "state.sqlite3",
       "PRAGMA application_id = 1363432276; PRAGMA user_version = 2",
       "storage.state_database_created_by_newer_version"},
      {"another program's state file", "state.sqlite3", "PRAGMA user_version = 3",
       "storage.state_database_identity_mismatch"},
      {"another program's index file", "index.sqlite3", "PRAGMA application_id = 7",
       "storage.index_database_identity_mismatch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto folder = dir.path() / std::string("odd ?#%25 caf\xc3\xa9 \xff");
    std::filesystem::create_directory(folder);
    {
      RawDatabase raw(folder / c.file);
      raw.exec("PRAGMA journal_mode = WAL");
      raw.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
      raw.exec(c.setup);
    }
    if (std::string_view(c.file) == "index.sqlite3") {
      auto made = open_local_databases(folder / "state.sqlite3", dir / "elsewhere.sqlite3");
      ASSERT_TRUE(made.has_value());
    }
    const auto names = testing::names_in(folder);
    const auto before = snapshot_database_files(folder / c.file);
    auto opened = open_local_databases(folder / "state.sqlite3", folder / "index.sqlite3");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, c.code);
    EXPECT_EQ(testing::names_in(folder), names);
    EXPECT_TRUE(snapshot_database_files(folder / c.file) == before);
  }
}

// A file whose header is SQLite's but whose first page cannot be read is
// rebuilt only when its header carries our index's id.
TEST(BusyDatabaseFiles, AnIndexDamagedBelowItsHeaderIsReplacedOnlyWhenOurs) {
  struct Case {
    const char* name;
    bool ours;
    const char* code;  // empty: replaced
  };
  const Case kCases[] = {
      {"another program's", false, "storage.database_open_failed"},
      {"ours", true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto index = dir / "index.sqlite3";
    if (c.ours) {
      auto opened = open_local_databases(dir / "state.sqlite3", index);
      ASSERT_TRUE(opened.has_value());
    } else {
      write_other_program_database(index);
    }
    std::string bytes = testing::read_file_bytes(index);
    ASSERT_GT(bytes.size(), 4096u);
    // The first page's tree header and cells, after the 100-byte file header.
    std::fill(bytes.begin() + 100, bytes.begin() + 4096, '\xff');
    write_file_bytes(index, bytes);

    const Outcome outcome = open_in(dir);
    EXPECT_EQ(outcome.code, c.code);
    if (*c.code != '\0') {
      EXPECT_TRUE(testing::read_file_bytes(index) == bytes) << "the file was changed";
    } else {
      EXPECT_EQ(outcome.index_state, IndexOpenState::Replaced);
    }
  }
}

mode_t mode_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Restores the process's umask when the test ends.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

// The index holds the text of every transcript: the files of both databases
// are the user's alone, whatever the umask, and their WAL and shared-memory
// files follow. A replaced index is made private too. Files that were there
// keep their mode.
TEST(DatabaseFileModes, NewDatabaseFilesAndTheirCompanionsAreTheOwnersAlone) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    for (bool replaced : {false, true}) {
      SCOPED_TRACE(replaced ? "replaced index" : "new files");
      TempDir dir;
      Umask umask_for_test(mask);
      if (replaced) write_file_bytes(dir / "index.sqlite3", "not a database");
      auto opened = open_local_databases(dir / "state.sqlite3", dir / "index.sqlite3");
      ASSERT_TRUE(opened.has_value()) << opened.error().code;
      SqliteRepository repo(*opened);
      ASSERT_TRUE(repo.set_favorite_flag("session:a", true));
      for (const char* name : {"state.sqlite3", "state.sqlite3-wal", "state.sqlite3-shm", "index.sqlite3",
                               "index.sqlite3-wal", "index.sqlite3-shm"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(std::filesystem::exists(dir / name));
        EXPECT_EQ(mode_of(dir / name), 0600u);
      }
    }
  }

  TempDir dir;
  Umask umask_for_test(022);
  {
    auto first = open_local_databases(dir / "state.sqlite3", dir / "index.sqlite3");
    ASSERT_TRUE(first.has_value());
  }
  ASSERT_EQ(::chmod((dir / "state.sqlite3").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir / "index.sqlite3").c_str(), 0640), 0);
  auto again = open_local_databases(dir / "state.sqlite3", dir / "index.sqlite3");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(mode_of(dir / "state.sqlite3"), 0644u);
  EXPECT_EQ(mode_of(dir / "index.sqlite3"), 0640u);
}

TEST(DatabaseFileModes, CreatingAPrivateFileLeavesWhatIsThere) {
  TempDir dir;
  write_file_bytes(dir / "present", "kept");
  ASSERT_EQ(::chmod((dir / "present").c_str(), 0644), 0);
  ASSERT_TRUE(create_private_database_file(dir / "present"));
  EXPECT_EQ(testing::read_file_bytes(dir / "present"), "kept");
  EXPECT_EQ(mode_of(dir / "present"), 0644u);
  // A link is not followed: neither it nor its target is touched.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
  ASSERT_TRUE(create_private_database_file(dir / "link"));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_FALSE(create_private_database_file(dir / "missing-folder" / "file"));
}

// The header as it lies on disk, read without SQLite.
TEST(DatabaseFiles, TheHeaderIsReadFromTheFileBytes) {
  TempDir dir;
  {
    RawDatabase raw(dir / "db");
    raw.exec("CREATE TABLE t(x); PRAGMA user_version = -3; PRAGMA application_id = 1363429720");
  }
  write_file_bytes(dir / "zero", "");
  write_file_bytes(dir / "short", std::string("SQLite format 3\0", 16) + "cut");
  write_file_bytes(dir / "text", std::string(200, 'x'));
  struct Case {
    const char* name;
    DatabaseHeaderKind kind;
    std::int32_t user_version;
    std::int32_t application_id;
  };
  const Case kCases[] = {
      {"db", DatabaseHeaderKind::sqlite, -3, kIndexApplicationId},
      {"zero", DatabaseHeaderKind::empty, 0, 0},
      {"short", DatabaseHeaderKind::not_sqlite, 0, 0},
      {"text", DatabaseHeaderKind::not_sqlite, 0, 0},
      {"absent", DatabaseHeaderKind::absent, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const DatabaseHeader header = read_database_header(dir / c.name);
    EXPECT_EQ(header.kind, c.kind);
    EXPECT_EQ(header.user_version, c.user_version);
    EXPECT_EQ(header.application_id, c.application_id);
  }
}

}  // namespace
}  // namespace quendrel
