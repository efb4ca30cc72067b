// The real executable's start over database files it must not touch now
// (another program holds them locked, or left a transaction in them) and the
// modes of the data folder and the files it makes.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/demo_process.h"
#include "support/database_files_snapshot.h"
#include "support/database_holder.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using shell::testing::DemoProcess;
using testing::DatabaseHolder;
using namespace std::chrono_literals;

std::vector<std::string> serve_environment(const fs::path& data_home) {
  // The variable of whoever runs the tests must not move the Claude Code root.
  ::unsetenv("CLAUDE_CONFIG_DIR");
  return {"XDG_DATA_HOME=" + data_home.string()};
}

// Each start ends (status 101) with one line on standard error that names
// the file and says why, and nothing of the file or its companions changed:
// no deletion, no rollback, no index written over it. The starts run side by
// side; the locked ones wait out the busy timeout.
TEST(ServedDatabaseFiles, AStartOverABusyDatabaseOfAnotherProgramEndsAndChangesNothing) {
  struct Case {
    const char* name;
    const char* file;
    DatabaseHolder::Mode hold;
    const char* said;
  };
  const Case kCases[] = {
      {"index locked", "index.sqlite3", DatabaseHolder::Mode::lock, "is locked by another program"},
      {"index with a hot journal", "index.sqlite3", DatabaseHolder::Mode::crash,
       "holds an unfinished transaction of another program"},
      {"state locked inside a transaction", "state.sqlite3", DatabaseHolder::Mode::transaction,
       "is locked by another program"},
      {"state with a hot journal", "state.sqlite3", DatabaseHolder::Mode::crash,
       "holds an unfinished transaction of another program"},
  };
  struct Run {
    testing::TempTree data_home;
    fs::path file;
    std::unique_ptr<DatabaseHolder> holder;
    testing::DatabaseFilesSnapshot before;
    std::unique_ptr<DemoProcess> app;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : kCases) {
    auto run = std::make_unique<Run>();
    run->file = run->data_home.path("com.quendrel.desktop") / c.file;
    testing::write_other_program_database(run->file);
    run->holder = std::make_unique<DatabaseHolder>(c.hold, run->file);
    run->before = testing::snapshot_database_files(run->file);
    run->app = std::make_unique<DemoProcess>(std::vector<std::string>{"--serve"},
                                             serve_environment(run->data_home.root()));
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = kCases[i];
    Run& run = *runs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run.app->wait_for_exit(60s), 101);
    const std::string said = run.app->stderr_text();
    const std::string line =
        "failed to run Quendrel: the setup hook failed: storage.database_busy: "
        "The local database " +
        run.file.string() + " " + c.said + "; nothing was changed\n";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    const auto after = testing::snapshot_database_files(run.file);
    EXPECT_TRUE(after == run.before) << "before: " << describe(run.before) << "\nafter: " << describe(after);
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The library holds the text of every transcript: under the usual umask a
// first start makes the data folder and its missing parents 0700 and the
// database files with their WAL and shared-memory files 0600. A data folder
// that exists keeps its mode.
TEST(ServedDatabaseFiles, TheLibraryIsTheUsersAlone) {
  ::unsetenv("CLAUDE_CONFIG_DIR");
  const mode_t previous = ::umask(022);
  DemoProcess first({"--serve"}, {});
  ::umask(previous);
  ASSERT_TRUE(first.wait_until_serving()) << first.stderr_text();
  const fs::path home = first.home();
  const fs::path data = home / ".local/share/com.quendrel.desktop";
  for (const fs::path& folder : {home / ".local", home / ".local/share", data}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(mode_of(folder), 0700u);
  }
  for (const char* name : {"state.sqlite3", "state.sqlite3-wal", "state.sqlite3-shm", "index.sqlite3",
                           "index.sqlite3-wal", "index.sqlite3-shm"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(data / name));
    EXPECT_EQ(mode_of(data / name), 0600u);
  }
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_for_exit(), 0);

  testing::TempTree data_home;
  const fs::path existing = data_home.mkdir("com.quendrel.desktop");
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  DemoProcess again({"--serve"}, serve_environment(data_home.root()));
  ASSERT_TRUE(again.wait_until_serving()) << again.stderr_text();
  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(mode_of(existing / "state.sqlite3"), 0600u);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_for_exit(), 0);
}

}  // namespace
}  // namespace quendrel
