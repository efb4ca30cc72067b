// The two files as the process leaves them, and their WALs while it runs:
// a close at the end copies both WALs whole into their files and removes
// them, so that a copy of state.sqlite3 alone holds every favourite, the
// state file first and whatever holds the index's connections; it writes
// the cancels noted while a write held the writer, and loses none answered
// meanwhile; it ends by its deadline whatever holds the files; the state
// file's WAL stays at
// SQLite's usual size; a checkpoint that a reader's old snapshot cut short is
// tried again; each file's copy gets its turn whatever keeps the other
// one busy, the checkpointer's included.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "storage_test_support.h"
#include "support/gate.h"
#include "support/held_write.h"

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

// What SQLite finds of one file on its own, as above: "ok", its first
// finding, or the error that kept it from looking.
std::string integrity_of_file_alone(const fs::path& file) {
  TempDir copy;
  fs::copy_file(file, copy / "alone.sqlite3");
  const std::string uri = "file:" + (copy / "alone.sqlite3").string() + "?immutable=1";
  sqlite3* db = nullptr;
  sqlite3_stmt* check = nullptr;
  std::string finding;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &check, nullptr) == SQLITE_OK &&
      sqlite3_step(check) == SQLITE_ROW) {
    finding = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
  } else {
    finding = sqlite3_errmsg(db);
  }
  sqlite3_finalize(check);
  sqlite3_close_v2(db);
  std::replace(finding.begin(), finding.end(), '\n', ' ');
  return finding;
}

std::vector<fs::path> companions(const fs::path& file) {
  return {file.string() + "-wal", file.string() + "-shm", file.string() + "-journal"};
}

// SQLite's own files, with the syncs and the writes of index.sqlite3 itself
// held up as a test asks: a checkpoint of the index (the one connection that
// writes the file itself) then stays in its last sync, or at a page of its
// copy, for as long as the test likes. Registered once; the default only
// while a test opens its databases through it.
class HeldIndexFile {
 public:
  // Each sync waits while `hold_syncs` is set; `sync_held`: one waits now.
  static std::atomic<bool> hold_syncs;
  static std::atomic<bool> sync_held;
  // The writes are counted as they begin, from 1; while `hold_writes` is
  // set, each one counted past `writes_let_through` waits.
  static std::atomic<bool> hold_writes;
  static std::atomic<int> writes_let_through;
  static std::atomic<int> writes_begun;
  // The writes made on the thread that made the first one since the count
  // was reset.
  static std::atomic<int> writes_of_the_first_writer;

  static void reset_writes() {
    const std::lock_guard<std::mutex> guard(first_writer_mutex);
    writes_begun = 0;
    writes_let_through = 0;
    writes_of_the_first_writer = 0;
    first_writer.reset();
  }

  // Opens the fixture's databases through these files.
  static void open_through(const std::function<void()>& reopen) {
    static sqlite3_vfs* const vfs = make();
    sqlite3_vfs* const earlier = sqlite3_vfs_find(nullptr);
    sqlite3_vfs_register(vfs, 1);
    reopen();
    sqlite3_vfs_register(earlier, 1);
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool index_itself;
  };
  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }
  static std::mutex first_writer_mutex;
  static std::optional<std::thread::id> first_writer;  // guarded by first_writer_mutex

  static void count_and_hold_write() {
    const int ordinal = ++writes_begun;
    {
      const std::lock_guard<std::mutex> guard(first_writer_mutex);
      if (!first_writer) first_writer = std::this_thread::get_id();
      if (*first_writer == std::this_thread::get_id()) ++writes_of_the_first_writer;
    }
    while (hold_writes.load() && ordinal > writes_let_through.load()) std::this_thread::sleep_for(1ms);
  }

  static sqlite3_vfs* make() {
    static sqlite3_vfs* const underneath = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs = *underneath;
    vfs.zName = "held-index-syncs";
    vfs.pNext = nullptr;
    vfs.szOsFile = static_cast<int>(sizeof(File)) + underneath->szOsFile;
    vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
      auto* held = reinterpret_cast<File*>(file);
      held->real = reinterpret_cast<sqlite3_file*>(held + 1);
      const int rc = underneath->xOpen(underneath, name, held->real, flags, out);
      held->base.pMethods = held->real->pMethods != nullptr ? &methods() : nullptr;
      held->index_itself = name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 &&
                           std::string_view(name).ends_with("index.sqlite3");
      return rc;
    };
    return &vfs;
  }

  static const sqlite3_io_methods& methods() {
    static const sqlite3_io_methods forwarding = [] {
      sqlite3_io_methods m{};
      m.iVersion = 3;
      m.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
      m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); };
      m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        if (reinterpret_cast<File*>(f)->index_itself) count_and_hold_write();
        return real(f)->pMethods->xWrite(real(f), b, n, o);
      };
      m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
      m.xSync = [](sqlite3_file* f, int flags) {
        if (reinterpret_cast<File*>(f)->index_itself) {
          while (hold_syncs.load()) {
            sync_held.store(true);
            std::this_thread::sleep_for(5ms);
          }
          sync_held.store(false);
        }
        return real(f)->pMethods->xSync(real(f), flags);
      };
      m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
      m.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
      m.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
      m.xCheckReservedLock = [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); };
      m.xFileControl = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); };
      m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
      m.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
      m.xShmMap = [](sqlite3_file* f, int i, int size, int extend, void volatile** p) {
        return real(f)->pMethods->xShmMap(real(f), i, size, extend, p);
      };
      m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
      };
      m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
      m.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
      m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return real(f)->pMethods->xFetch(real(f), o, n, p);
      };
      m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
      return m;
    }();
    return forwarding;
  }
};
std::atomic<bool> HeldIndexFile::hold_syncs{false};
std::atomic<bool> HeldIndexFile::sync_held{false};
std::atomic<bool> HeldIndexFile::hold_writes{false};
std::atomic<int> HeldIndexFile::writes_let_through{0};
std::atomic<int> HeldIndexFile::writes_begun{0};
std::atomic<int> HeldIndexFile::writes_of_the_first_writer{0};
std::mutex HeldIndexFile::first_writer_mutex;
std::optional<std::thread::id> HeldIndexFile::first_writer;

// A test's thread that the held file may keep waiting: however the test
// ends, a failed assertion included, the holds go before it is joined, so
// that neither the thread nor a later test waits on them for good.
class ThreadBesideTheHeldFile {
 public:
  explicit ThreadBesideTheHeldFile(std::function<void()> work) : thread_(std::move(work)) {}
  ~ThreadBesideTheHeldFile() { join(); }
  ThreadBesideTheHeldFile(const ThreadBesideTheHeldFile&) = delete;
  ThreadBesideTheHeldFile& operator=(const ThreadBesideTheHeldFile&) = delete;
  void join() {
    HeldIndexFile::hold_syncs = false;
    HeldIndexFile::hold_writes = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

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
  // A read-only connection, held until the test lets it go.
  std::optional<DatabaseConnectionGuard> hold_reader() {
    auto read = lock_database_reader(*database_);
    if (!read) {
      ADD_FAILURE() << read.error().code;
      return std::nullopt;
    }
    return std::optional<DatabaseConnectionGuard>(std::move(*read));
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

// Before a restart's exec both WALs are copied into their files and emptied,
// one file at a time, the library still in use, and each file's writer is
// held from its copy on: a favourite and an index write asked meanwhile wait
// (the exec would end them unwritten), so that the new image, which would
// count every frame it found as still to be copied, finds none; a restart
// given up lets the writers go, and both are written. One that another
// process's read keeps from its whole copy stays as it was, for the new
// image to copy, its writer held all the same. The index's WAL is counted
// empty once written out: a scan's next write has nothing checkpointed.
TEST_F(DatabaseClose, ARestartsWriteOutEmptiesBothWalsAndHoldsTheirWritersUntilLetGo) {
  const auto wal_size = [](const fs::path& file) { return fs::file_size(file.string() + "-wal"); };
  database_->set_index_wal_mark(400);
  favourite(25);
  write_index_rows(200);
  ASSERT_GT(wal_size(state_path()), 0u);
  ASSERT_GT(wal_size(index_path()), 0u);
  ASSERT_TRUE(database_->index_checkpoint_due());

  std::future<bool> favourite_asked;
  std::future<bool> row_asked;
  {
    const auto state = database_->write_out_state_journal(Clock::now() + 10s);
    const auto index = database_->write_out_index_journal(Clock::now() + 10s);
    EXPECT_TRUE(state.emptied);
    EXPECT_TRUE(index.emptied);
    ASSERT_TRUE(state.writer.holds());
    ASSERT_TRUE(index.writer.holds());
    EXPECT_EQ(wal_size(state_path()), 0u);
    EXPECT_EQ(wal_size(index_path()), 0u);
    EXPECT_FALSE(database_->index_checkpoint_due()) << "the emptied WAL is still counted as grown";
    EXPECT_EQ(scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM favorites"), "25");
    EXPECT_EQ(scalar_of_file_alone(index_path(), "SELECT COUNT(*) FROM scratch"), "200");

    favourite_asked = std::async(std::launch::async, [this] {
      return repo().set_favorite_flag("session:held", true).has_value();
    });
    row_asked = std::async(std::launch::async, [this] {
      auto writer = lock_database_connection(*database_);
      return writer && sqlite3_exec(writer->connection().handle(), "INSERT INTO idx.scratch VALUES (1)", nullptr,
                                    nullptr, nullptr) == SQLITE_OK;
    });
    ASSERT_TRUE(testing::comes_true([&] {
      const auto waits = database_->writer_waits();
      return waits.state == 1 && waits.index == 1;
    })) << "the writes never came to the writers";
    std::printf("a favourite and an index write asked while the writers are held: journals %ju and %ju bytes\n",
                static_cast<std::uintmax_t>(wal_size(state_path())),
                static_cast<std::uintmax_t>(wal_size(index_path())));
    EXPECT_EQ(wal_size(state_path()), 0u);
    EXPECT_EQ(wal_size(index_path()), 0u);
    // The restart is given up here: its holds go.
  }
  EXPECT_TRUE(favourite_asked.get());
  EXPECT_TRUE(row_asked.get());
  EXPECT_GT(wal_size(state_path()), 0u);
  EXPECT_GT(wal_size(index_path()), 0u);

  {
    RawDatabase other(state_path(), SQLITE_OPEN_READONLY);
    other.exec("BEGIN");
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM favorites"), "26");
    favourite(31);
    const auto before = wal_size(state_path());
    const auto state = database_->write_out_state_journal(Clock::now() + 10s);
    EXPECT_FALSE(state.emptied);
    EXPECT_TRUE(state.writer.holds());
    EXPECT_EQ(wal_size(state_path()), before);
    EXPECT_EQ(scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM favorites"), "25");
    other.exec("COMMIT");
  }
  EXPECT_TRUE(database_->close(Clock::now() + 10s));
  EXPECT_EQ(scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM favorites"), "32");
  EXPECT_EQ(scalar_of_file_alone(index_path(), "SELECT COUNT(*) FROM scratch"), "201");
}

// Write-outs over and over beside a thread that sets favourites, one that
// writes the index and checkpoints it, and a close on yet another thread, as
// the end's watch makes it while the loop writes out: nothing waits for
// good, both files stay whole, and a closed library is neither written out
// nor held.
TEST_F(DatabaseClose, WriteOutsBesideWritesAndACloseLeaveBothFilesWhole) {
  favourite(10);
  write_index_rows(50);
  std::atomic<bool> closing{false};
  std::atomic<int> writes_out{0};
  std::thread favourites([&] {
    for (int i = 0; !closing.load() && i < 400; ++i)
      (void)repo().set_favorite_flag("session:f" + std::to_string(i), true);
  });
  std::thread index([&] {
    for (int i = 0; !closing.load() && i < 400; ++i) {
      {
        auto guard = lock_database_connection(*database_);
        if (!guard) break;
        sqlite3_exec(guard->connection().handle(), "INSERT INTO idx.scratch VALUES (randomblob(3000))", nullptr,
                     nullptr, nullptr);
      }
      database_->checkpoint_index_wal();
    }
  });
  std::thread write_out([&] {
    for (int i = 0; i < 200; ++i) {
      {
        const auto state = database_->write_out_state_journal(Clock::now() + 500ms);
        const auto index_held = database_->write_out_index_journal(Clock::now() + 500ms);
      }
      writes_out.fetch_add(1);
    }
  });
  ASSERT_TRUE(testing::comes_true([&] { return writes_out.load() >= 20; }));
  closing = true;
  const bool closed = database_->close(Clock::now() + 5s);
  favourites.join();
  index.join();
  write_out.join();
  std::printf("closed whole: %d, write-outs: %d\n", closed, writes_out.load());
  EXPECT_TRUE(closed);
  EXPECT_EQ(scalar_of_file_alone(state_path(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar_of_file_alone(index_path(), "PRAGMA integrity_check"), "ok");
  const auto late_state = database_->write_out_state_journal(Clock::now() + 100ms);
  const auto late_index = database_->write_out_index_journal(Clock::now() + 100ms);
  EXPECT_FALSE(late_state.emptied || late_state.writer.holds()) << "wrote out a closed state file";
  EXPECT_FALSE(late_index.emptied || late_index.writer.holds()) << "wrote out a closed index";
}

// A store operation that holds a connection past the deadline keeps what
// that connection writes as it is: the close gives up by its deadline on
// that file, and a later close, once the connection is free, closes it
// whole. The state file needs only its own writer: a held index writer or
// reader leaves it copied whole and closed all the same.
TEST_F(DatabaseClose, EndsByItsDeadlineWhileAConnectionIsHeld) {
  struct Held {
    const char* connection;
    Result<DatabaseConnectionGuard> (*lock)(LocalDatabase&);
    bool state_closed;
    int favourites;
  };
  for (const Held& held : {Held{"writer", &lock_database_connection, true, 3},
                           Held{"state writer", &lock_state_writer, false, 4},
                           Held{"reader", &lock_database_reader, true, 5}}) {
    SCOPED_TRACE(held.connection);
    reopen();
    const std::string before = scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM favorites");
    exec_on(&lock_state_writer, "DELETE FROM favorites");
    favourite(held.favourites);
    const std::string set = std::to_string(held.favourites);
    {
      auto guard = held.lock(*database_);
      ASSERT_TRUE(guard.has_value());
      const auto asked = Clock::now();
      EXPECT_FALSE(database_->close(asked + 1s));
      EXPECT_LT(Clock::now() - asked, 5s) << "the close waited past its deadline";
      EXPECT_EQ(scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM favorites"),
                held.state_closed ? set : before);
      EXPECT_TRUE(fs::exists(index_path().string() + "-wal")) << "the index was closed under a held connection";
    }
    auto after = repo().set_favorite_flag("session:after", true);
    EXPECT_EQ(after.has_value(), !held.state_closed) << "the state file's writer outlived its close";
    EXPECT_TRUE(database_->close(Clock::now() + 10s));
    EXPECT_EQ(scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM favorites"),
              held.state_closed ? set : std::to_string(held.favourites + 1));
    for (const fs::path& file : {state_path(), index_path()}) {
      for (const fs::path& companion : companions(file)) EXPECT_FALSE(fs::exists(companion)) << companion;
    }
  }
}

// A scan that writes one long conversation holds the index's writer inside
// its transaction for seconds, and a read can hold the reader: the end
// comes meanwhile. The favourites set and unset and the preferences saved
// a moment before are in state.sqlite3 alone, which needs neither; only
// the index's WAL, whose connections are held, stays beside its file.
TEST_F(DatabaseClose, TheStateFileIsWholeAloneWhileTheIndexsConnectionsAreHeld) {
  ASSERT_TRUE(repo().replace_source_catalog(testing::make_location("source:a"),
                                            {{"artifact:long", "source:a", "long.jsonl", {}, 1, 1}},
                                            {testing::make_session("long:1")}));
  favourite(12);
  for (int i = 0; i < 12; i += 3) {
    ASSERT_TRUE(repo().set_favorite_flag("session:" + std::to_string(i), false).has_value());
  }
  UiPreferences preferences;
  preferences.theme = UiTheme::Dark;
  preferences.sidebar_recent_limit = 5;
  ASSERT_TRUE(repo().save_ui_preferences(preferences).has_value());

  std::promise<void> inside;
  testing::Gate closed;
  testing::HeldWrite hold(
      *database_,
      [&](const std::string&, std::uint64_t inserted) {
        if (inserted == 100) {
          inside.set_value();
          closed.wait();
        }
        return true;
      },
      testing::HeldWrite::kSearchRows);
  auto writing = std::async(std::launch::async, [this] {
    std::vector<MessageSegment> segments;
    for (int i = 0; i < 300; ++i) {
      segments.push_back(testing::make_segment("m" + std::to_string(i), static_cast<std::uint64_t>(i),
                                               MessageRole::User, "a heron by the water " + std::to_string(i)));
    }
    return repo().replace_session_search_index(testing::make_session("long:1"), "rev-1", segments);
  });
  const testing::Gate::OpenOnExit let_go{closed};
  inside.get_future().wait();
  std::optional<DatabaseConnectionGuard> reading;
  {
    auto read = lock_database_reader(*database_);
    ASSERT_TRUE(read.has_value());
    reading.emplace(std::move(*read));
  }

  const auto asked = Clock::now();
  EXPECT_FALSE(database_->close(asked + 1s));
  EXPECT_LT(Clock::now() - asked, 5s) << "the close waited past its deadline";
  std::printf("state.sqlite3 alone: %ju bytes, favourites %s, settings rows %s\n",
              static_cast<std::uintmax_t>(fs::file_size(state_path())),
              scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM favorites").c_str(),
              scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM settings").c_str());
  EXPECT_EQ(scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM favorites"), "8");
  EXPECT_EQ(scalar_of_file_alone(state_path(), "SELECT value_json FROM settings WHERE key = 'appearance.theme'"),
            "\"dark\"");
  EXPECT_EQ(scalar_of_file_alone(state_path(), "SELECT value_json FROM settings WHERE key = 'sidebar.recent_limit'"),
            "5");
  EXPECT_TRUE(fs::exists(index_path().string() + "-wal"));

  reading.reset();
  closed.open();
  EXPECT_TRUE(writing.get().has_value()) << "the write under way was cut off";
}

// A quick read of the state file (a favourite looked at, a page of the
// list) holds a snapshot older than the last favourites as the close
// begins, and another read holds its connection past the deadline. The
// state file's copy is tried again while the close waits for the readers:
// once the first read is done it goes through, and state.sqlite3 alone
// holds every favourite. While the snapshot lasts a try copies nothing, so
// that, when it outlasts the deadline, the file alone is still what the
// last whole copy left: a copy cut short at the snapshot would copy the
// pages that changed only before it and leave those changed after it too
// as they were, side by side.
TEST_F(DatabaseClose, TheStateFileIsCopiedWholeOnceAReadsOldSnapshotIsDone) {
  struct Case {
    const char* read;
    bool ends_before_the_deadline;
    const char* favourites_alone;
  };
  for (const Case& c : {Case{"ends meanwhile", true, "204"}, Case{"outlasts the deadline", false, "100"}}) {
    SCOPED_TRACE(c.read);
    reopen();
    exec_on(&lock_state_writer, "DELETE FROM favorites");
    favourite(100);
    exec_on(&lock_state_writer, "PRAGMA main.wal_checkpoint(TRUNCATE)");
    for (int i = 100; i < 200; ++i) {
      ASSERT_TRUE(repo().set_favorite_flag("session:" + std::to_string(i), true).has_value());
    }
    std::optional<DatabaseConnectionGuard> snapshot = hold_reader();
    ASSERT_TRUE(snapshot.has_value());
    struct EndRead {
      std::optional<DatabaseConnectionGuard>& read;
      void now() {
        if (read) (void)read->connection().execute_script("COMMIT");
        read.reset();
      }
      ~EndRead() { now(); }
    };
    EndRead end_read{snapshot};
    ASSERT_TRUE(snapshot->connection().execute_script("BEGIN; SELECT COUNT(*) FROM favorites"));
    ASSERT_TRUE(repo().set_favorite_flag("session:150", false).has_value());
    for (int i = 200; i < 205; ++i) {
      ASSERT_TRUE(repo().set_favorite_flag("session:" + std::to_string(i), true).has_value());
    }
    std::optional<DatabaseConnectionGuard> held_on = hold_reader();
    ASSERT_TRUE(held_on.has_value());

    auto closing = std::async(std::launch::async, [this] { return database_->close(Clock::now() + 2s); });
    // The close has tried the state file once, under the snapshot, and
    // waits for the readers.
    EXPECT_TRUE(testing::comes_true([&] { return database_->reader_use().waiting_for_a_lock > 0; }));
    if (c.ends_before_the_deadline) end_read.now();
    ASSERT_TRUE(testing::arrives(closing));
    EXPECT_FALSE(closing.get()) << "the index was closed under a held reader";
    end_read.now();
    held_on.reset();
    const std::string check = scalar_of_file_alone(state_path(), "PRAGMA integrity_check");
    const std::string count = scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM favorites");
    std::printf("%s: state.sqlite3 alone: integrity %s, favourites %s\n", c.read, check.c_str(),
                count.c_str());
    EXPECT_EQ(check, "ok");
    EXPECT_EQ(count, c.favourites_alone);
  }
}

// The tests take every reader at once (to trace their statements), and a
// close may come meanwhile: a read holds a reader as both begin, the one
// taking every reader waits for it, and so does the close. As the read
// lets go, neither waits for a lock that the other holds: the close ends
// whole, and the taking, which came after it, is refused.
TEST_F(DatabaseClose, EndsBesideATakingOfEveryReader) {
  std::optional<DatabaseConnectionGuard> read = hold_reader();
  ASSERT_TRUE(read.has_value());
  auto taking = std::async(std::launch::async, [this] { return lock_every_database_reader(*database_); });
  ASSERT_TRUE(testing::comes_true([&] { return database_->reader_use().waiting == 1; }));
  auto closing = std::async(std::launch::async, [this] { return database_->close(Clock::now() + 10s); });
  ASSERT_TRUE(testing::comes_true([&] { return database_->reader_use().waiting_for_a_lock > 0; }));
  read.reset();
  ASSERT_TRUE(testing::arrives(closing));
  EXPECT_TRUE(closing.get()) << "the close and the taking each waited for what the other held";
  ASSERT_TRUE(testing::arrives(taking));
  const auto taken = taking.get();
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().code, "storage.database_lock_failed");
  EXPECT_EQ(database_->reader_use().taken, 0u);
}

// A cancel answered while a write held the index's writer is noted for the
// writer's next holder to write: when that is the close, the close writes
// it, and index.sqlite3 alone has the run as cancelling.
TEST_F(DatabaseClose, WritesTheCancelsNotedWhileTheWriterWasHeld) {
  ProcessingRun run;
  run.processing_run_id = "run";
  run.status = ProcessingRunStatus::Running;
  ASSERT_TRUE(repo().save_processing_run(run).has_value());
  std::future<bool> closing;
  {
    auto writing = lock_database_connection(*database_);
    ASSERT_TRUE(writing.has_value());
    EXPECT_EQ(repo().request_processing_run_cancel("run"), CancelRunOutcome::Requested);
    closing = std::async(std::launch::async, [this] { return database_->close(Clock::now() + 20s); });
    ASSERT_TRUE(testing::comes_true([&] { return database_->writers_waiting() > 0; }));
  }
  ASSERT_TRUE(testing::arrives(closing));
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(scalar_of_file_alone(index_path(), "SELECT status || ' ' || cancel_requested FROM processing_runs"),
            "cancelling 1");
}

// Cancels asked while the close takes the writer over from a write: every
// cancel answered "requested" is in index.sqlite3 alone once the close has
// ended, whichever came first; one that came too late is refused.
TEST_F(DatabaseClose, NoCancelAnsweredRequestedIsLostToTheClose) {
  int requested = 0;
  int refused = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    reopen();
    ProcessingRun run;
    run.processing_run_id = "run-" + std::to_string(round);
    run.status = ProcessingRunStatus::Running;
    ASSERT_TRUE(repo().save_processing_run(run).has_value());
    std::future<bool> closing;
    std::future<Result<CancelRunOutcome>> cancel;
    {
      auto writing = lock_database_connection(*database_);
      ASSERT_TRUE(writing.has_value());
      closing = std::async(std::launch::async, [this] { return database_->close(Clock::now() + 20s); });
      ASSERT_TRUE(testing::comes_true([&] { return database_->writers_waiting() > 0; }));
      cancel = std::async(std::launch::async, [this, id = run.processing_run_id] {
        return repo().request_processing_run_cancel(id);
      });
      std::this_thread::sleep_for(std::chrono::microseconds(round * 37 % 400));
    }
    ASSERT_TRUE(testing::arrives(closing));
    ASSERT_TRUE(testing::arrives(cancel));
    const Result<CancelRunOutcome> outcome = cancel.get();
    const std::string stored =
        scalar_of_file_alone(index_path(), "SELECT status || ' ' || cancel_requested FROM processing_runs "
                                           "WHERE processing_run_id = '" + run.processing_run_id + "'");
    if (outcome && *outcome == CancelRunOutcome::Requested) {
      ++requested;
      EXPECT_EQ(stored, "cancelling 1") << "a cancel answered requested was recorded nowhere";
    } else {
      ++refused;
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().code, "storage.database_lock_failed");
      EXPECT_EQ(stored, "running 0");
    }
  }
  std::printf("cancels answered requested: %d, refused: %d\n", requested, refused);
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

// Another process's reader keeps the state file's WAL from being copied
// for the whole close, and one of the index lets go only for a moment: the
// index's copy gets its turn in that moment rather than waiting behind the
// state file's retries until the deadline.
TEST_F(DatabaseClose, EachFileGetsItsTurnWhileTheOtherIsKeptBusy) {
  favourite(2);
  write_index_rows(20);
  RawDatabase state_reader(state_path(), SQLITE_OPEN_READONLY);
  state_reader.exec("BEGIN");
  EXPECT_EQ(state_reader.scalar("SELECT COUNT(*) FROM favorites"), "2");
  RawDatabase index_reader(index_path(), SQLITE_OPEN_READONLY);
  index_reader.exec("BEGIN");
  EXPECT_EQ(index_reader.scalar("SELECT COUNT(*) FROM scratch"), "20");
  favourite(5);
  write_index_rows(200);
  std::thread index_reads([&] {
    std::this_thread::sleep_for(300ms);
    index_reader.exec("COMMIT");
    std::this_thread::sleep_for(700ms);
    index_reader.exec("BEGIN");
    index_reader.scalar("SELECT COUNT(*) FROM scratch");
  });
  const bool whole = database_->close(Clock::now() + 1500ms);
  index_reads.join();
  EXPECT_FALSE(whole) << "the state file's WAL was copied under a reader's old snapshot";
  EXPECT_EQ(scalar_of_file_alone(index_path(), "SELECT COUNT(*) FROM scratch"), "220");
  index_reader.exec("COMMIT");
  state_reader.exec("COMMIT");
}

// The checkpointer is busy copying the index's WAL past the deadline: the
// state file, which holds what cannot be rebuilt, is copied whole all the
// same, on the writer, without waiting for it.
TEST_F(DatabaseClose, TheStateFileIsCopiedWhileTheCheckpointerIsBusy) {
  HeldIndexFile::open_through([this] { reopen(); });
  favourite(6);
  write_index_rows(100);
  HeldIndexFile::hold_syncs = true;
  ThreadBesideTheHeldFile checkpointing([&] { database_->checkpoint_index_wal(); });
  for (int i = 0; i < 2000 && !HeldIndexFile::sync_held.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(HeldIndexFile::sync_held.load()) << "the checkpointer never synced the index";

  const auto asked = Clock::now();
  EXPECT_FALSE(database_->close(asked + 1s)) << "the index was copied while the checkpointer was busy";
  EXPECT_LT(Clock::now() - asked, 5s) << "the close waited past its deadline";
  EXPECT_EQ(scalar_of_file_alone(state_path(), "SELECT COUNT(*) FROM favorites"), "6");
  EXPECT_FALSE(fs::exists(state_path().string() + "-wal"));
  HeldIndexFile::hold_syncs = false;
  checkpointing.join();
}

// The restart's two write-outs share one deadline: when the state file's
// has waited out most of it (a favourite's commit syncing on a loaded
// disk), the index's has what is left for the checkpointer, which a copy
// of the index's WAL holds through its last sync of index.sqlite3 (a cut
// does not shorten a sync). A write-out that has not had the checkpointer
// by its deadline holds nothing, and the restart is called off: one that
// held the writer all the same would let the exec cut that copy in its
// sync, and the new image would copy the whole WAL again.
TEST_F(DatabaseClose, TheIndexWriteOutHoldsNothingWhileTheCheckpointersSyncOutlastsItsDeadline) {
  HeldIndexFile::open_through([this] { reopen(); });
  write_index_rows(200);
  HeldIndexFile::hold_syncs = true;
  std::thread checkpointing([&] { database_->checkpoint_index_wal(); });
  ASSERT_TRUE(testing::comes_true([] { return HeldIndexFile::sync_held.load(); }))
      << "the checkpointer never synced the index";

  bool holds = false;
  bool emptied = false;
  bool still_syncing = false;
  {
    const auto written = database_->write_out_index_journal(Clock::now() + 100ms);
    holds = written.writer.holds();
    emptied = written.emptied;
    still_syncing = HeldIndexFile::sync_held.load();
  }
  HeldIndexFile::hold_syncs = false;
  checkpointing.join();
  std::printf("index write-out with 100 ms of the restart's patience left, the checkpointer in its last sync: "
              "holding the writer %d, emptied %d, the checkpointer still in its sync %d\n",
              holds, emptied, still_syncing);
  EXPECT_FALSE(holds && still_syncing)
      << "the write-out answered holding the index's writer while the checkpointer's copy was still in its sync: "
         "the restart execs on that answer and cuts the copy";
}

// The share of a WAL-mode database's shared-memory file that tells how far
// its WAL was copied: the frames in it (the header's mxFrame), those copied
// into the file (nBackfill), and those a copy set out to copy
// (nBackfillAttempted), at the offsets SQLite's file format gives them.
struct WalCopied {
  std::uint32_t frames = 0;
  std::uint32_t copied = 0;
  std::uint32_t attempted = 0;
};
WalCopied wal_copied(const fs::path& database) {
  std::ifstream shm(database.string() + "-shm", std::ios::binary);
  const auto at = [&shm](std::streamoff offset) {
    std::uint32_t value = 0;
    shm.seekg(offset);
    shm.read(reinterpret_cast<char*>(&value), sizeof value);
    return value;
  };
  return {at(16), at(96), at(128)};
}

// A scan's end is saved (the restart's gate then sees no work) and its
// thread empties the index's WAL (finish_index_writes), whose copy has ended
// and now syncs the index on a loaded disk past what the restart's
// write-outs used to wait (500 ms). That sync cannot be cut: the restart's
// write-out of the index, asked with the restart's patience, waits for it,
// rather than answering holding nothing, on which the restart would have
// gone to its exec and cut the copy off, leaving the new image the whole
// WAL to copy; then it holds the writer, the WAL empty, the file whole alone.
TEST_F(DatabaseClose, TheIndexWriteOutWaitsForTheLastSyncOfTheScansRestart) {
  HeldIndexFile::open_through([this] { reopen(); });
  favourite(3);
  write_index_rows(200);
  HeldIndexFile::hold_syncs = true;
  ThreadBesideTheHeldFile finishing([&] { repo().finish_index_writes(); });
  for (int i = 0; i < 2000 && !HeldIndexFile::sync_held.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(HeldIndexFile::sync_held.load()) << "the scan's restart never synced the index";

  // As write_out_before_restart asks them, with its patience (ten seconds).
  const auto asked = Clock::now();
  const auto deadline = asked + 10s;
  const auto state = database_->write_out_state_journal(deadline);
  EXPECT_TRUE(state.writer.holds());
  auto index = std::async(std::launch::async, [&] { return database_->write_out_index_journal(deadline); });
  std::this_thread::sleep_until(asked + 600ms);
  const bool answered = index.wait_for(0s) == std::future_status::ready;
  const bool still_copying = HeldIndexFile::sync_held.load();
  const auto wal_bytes = fs::file_size(index_path().string() + "-wal");
  HeldIndexFile::hold_syncs = false;
  auto written = index.get();
  finishing.join();
  std::printf("index write-out answered 600 ms into the scan's restart's last sync: %d, holding the writer: %d, "
              "the restart still copying: %d, index WAL then %ju bytes; once the sync ended: emptied %d, "
              "holding %d, WAL %ju bytes\n",
              answered, answered && written.writer.holds(), still_copying, static_cast<std::uintmax_t>(wal_bytes),
              written.emptied, written.writer.holds(),
              static_cast<std::uintmax_t>(fs::file_size(index_path().string() + "-wal")));
  EXPECT_FALSE(answered && !written.writer.holds() && still_copying)
      << "the write-out answered holding nothing while the scan's restart of the index's WAL was still "
         "copying it: the restart execs on that answer, cutting the copy, and the new image finds "
      << wal_bytes << " bytes of WAL";
  EXPECT_TRUE(written.writer.holds());
  EXPECT_TRUE(written.emptied);
  EXPECT_EQ(fs::file_size(index_path().string() + "-wal"), 0u);
  EXPECT_EQ(scalar_of_file_alone(index_path(), "SELECT COUNT(*) FROM scratch"), "200");
}

// The scan's thread empties the index's WAL (finish_index_writes) and is in
// its copy, at its first page, when the restart's write-out of the index, or
// the end's close, queues for the writer that the restart holds: the copy
// ends at that page rather than running through the WAL, which a loaded disk
// may take longer over than the end has (the exec, or the exit, would cut it
// there all the same). What a cut copy leaves: the WAL whole and none of it
// counted as copied, the file alone holding the page copied beside older
// ones; the write-out's or the close's own copy then makes every page again,
// and the file is whole alone.
TEST_F(DatabaseClose, TheScansRestartOfTheIndexWalEndsAtThePageItIsAtForTheWriteOutOrTheClose) {
  struct Case {
    std::string_view name;
    bool close;
  };
  constexpr Case kCases[] = {{"the restart's write-out", false}, {"the end's close", true}};
  int written_rows = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    written_rows += 400;
    HeldIndexFile::open_through([this] { reopen(); });
    write_index_rows(400);
    const std::uint32_t frames = wal_copied(index_path()).frames;
    HeldIndexFile::reset_writes();
    HeldIndexFile::hold_writes = true;
    ThreadBesideTheHeldFile finishing([&] { repo().finish_index_writes(); });
    ASSERT_TRUE(testing::comes_true([] { return HeldIndexFile::writes_begun.load() == 1; }))
        << "the scan's restart never copied a page";

    std::future<LocalDatabase::JournalWrittenOut> written_out;
    std::future<bool> closed;
    if (c.close) {
      closed = std::async(std::launch::async, [&] { return database_->close(Clock::now() + 10s); });
    } else {
      written_out = std::async(std::launch::async, [&] { return database_->write_out_index_journal(Clock::now() + 10s); });
    }
    ASSERT_TRUE(testing::comes_true([&] { return database_->writer_waits().index == 1; }))
        << "the " << c.name << " never queued for the writer";
    // The page under way is written; the next write waits, whoever makes it.
    HeldIndexFile::writes_let_through = 1;
    ASSERT_TRUE(testing::comes_true([] { return HeldIndexFile::writes_begun.load() == 2; }));
    const WalCopied cut = wal_copied(index_path());
    const std::string alone_after_cut = integrity_of_file_alone(index_path());
    HeldIndexFile::hold_writes = false;
    finishing.join();
    bool whole = false;
    bool holds = false;
    if (c.close) {
      whole = closed.get();
    } else {
      const auto written = written_out.get();
      whole = written.emptied;
      holds = written.writer.holds();
    }
    const int restart_pages = HeldIndexFile::writes_of_the_first_writer.load();
    const std::string alone = integrity_of_file_alone(index_path());
    const std::string rows = scalar_of_file_alone(index_path(), "SELECT COUNT(*) FROM scratch");
    std::printf("%s: the scan's restart copied %d pages of %u frames, %d after the first; then the WAL "
                "held %u frames, %u counted copied (%u set out), the file alone \"%s\"; %s: %s, holding the "
                "writer %d; the file alone \"%s\" with %s rows\n",
                std::string(c.name).c_str(), restart_pages, frames, restart_pages - 1, cut.frames, cut.copied,
                cut.attempted, alone_after_cut.c_str(), c.close ? "closed whole" : "emptied", whole ? "yes" : "no",
                holds, alone.c_str(), rows.c_str());
    EXPECT_EQ(restart_pages, 1) << "the restart's copy ran on past the page it was at";
    EXPECT_EQ(cut.frames, frames) << "the cut copy changed the WAL";
    EXPECT_EQ(cut.copied, 0u) << "the cut copy counted frames as copied";
    EXPECT_TRUE(whole);
    EXPECT_EQ(holds, !c.close);
    EXPECT_EQ(alone, "ok");
    EXPECT_EQ(rows, std::to_string(written_rows));
  }
}

// An interrupt that another thread sends just as a copy ends stays on the
// connection and would cut its next copy at the first page; dropped, it
// cuts nothing.
TEST_F(DatabaseClose, AnInterruptLeftFromACopyThatEndedIsDroppedBeforeTheNextCopy) {
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "left");
    TempDir folder;
    const fs::path file = folder / "copies.sqlite3";
    {
      RawDatabase raw(file);
      raw.exec("PRAGMA journal_mode = WAL");
      raw.exec("PRAGMA wal_autocheckpoint = 0");
      raw.exec("CREATE TABLE rows(body BLOB)");
      for (int i = 0; i < 50; ++i) raw.exec("INSERT INTO rows VALUES (randomblob(3000))");
      auto connection = SqliteConnection::open(file.string(), SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(connection.has_value());
      // As the checkpointer, which has read the file since it opened it.
      ASSERT_TRUE(connection->execute_script("SELECT COUNT(*) FROM rows").has_value());
      sqlite3_interrupt(connection->handle());
      if (dropped) connection->drop_interrupt();
      const auto whole = connection->checkpoint_wal_whole("main", 1s);
      ASSERT_TRUE(whole.has_value()) << whole.error().message;
      std::printf("an interrupt left from a copy that ended, %s: the next copy emptied the WAL: %d, %ju bytes left\n",
                  dropped ? "dropped" : "not dropped", *whole,
                  static_cast<std::uintmax_t>(fs::file_size(file.string() + "-wal")));
      EXPECT_EQ(*whole, dropped);
      EXPECT_EQ(fs::file_size(file.string() + "-wal") == 0, dropped);
      EXPECT_EQ(scalar_of_file_alone(file, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'rows'"),
                dropped ? "1" : "0");
    }
  }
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
