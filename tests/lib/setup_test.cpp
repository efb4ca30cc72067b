// The setup hook over real databases in a temporary application data folder:
// what a first start makes, where the transcript roots are, which database
// problems hand over to an alert, and which end the start.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_shell_app.h"
#include "lib/setup.h"
#include "platform/threads/background_threads.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;

// Alert threads run inline here, and their names are kept. The start-up
// update check is only recorded: it would wait and then ask the network.
std::mutex g_spawned_mutex;
// Names go in at the moment a thread is asked for, before any refusal, so a refused thread is
// listed here too. Tests compare the whole list, which makes an unexpected extra thread a failure.
std::vector<std::string> g_spawned;
bool g_refuse_threads = false;
std::string g_refused_thread;  // refused alone when set

// The body runs to its end on the caller's thread, so an alert's dialogs and its exit code are
// already there when setup_application returns and can be checked without waiting. False stands
// for a thread that could not be started.
bool inline_spawner(std::string name, std::function<void()> body) {
  {
    // The lock covers only the push and is released before the body runs: a body that asks for
    // another thread comes back in here, and the mutex is not recursive.
    std::lock_guard lock(g_spawned_mutex);
    g_spawned.push_back(name);
  }
  if (g_refuse_threads || name == g_refused_thread) return false;
  // The skipped update check still answers true, so setup carries on as if it were running.
  if (name != kUpdaterStartupCheckThread) body();
  return true;
}

class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three globals outlive the fixture, which is built anew for each test, so what an earlier
    // test left in them is cleared here.
    g_spawned.clear();
    g_refuse_threads = false;
    g_refused_thread.clear();
    set_thread_spawner_for_testing(inline_spawner);
    // The folder functions read the fixture's members when called, so copies of environment_ work
    // too as long as the fixture lives.
    environment_.app_data_folder = [this] { return FolderResult(data_); };
    environment_.profile_folder = [this] { return FolderResult(home_); };
  }
  void TearDown() override { set_thread_spawner_for_testing(nullptr); }

  // A SQLite file with the given header numbers and one table.
  void write_database(const fs::path& file, int user_version, int application_id) {
    // SQLite creates a missing file but not the folders above it.
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    // A failed ASSERT in this helper returns from the helper alone; the failure is recorded and
    // the calling test goes on.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string script = "CREATE TABLE t(x); PRAGMA user_version = " + std::to_string(user_version) +
                               "; PRAGMA application_id = " + std::to_string(application_id) + ";";
    ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Reads the bytes unchanged, for comparing a file before and after a start. A file that cannot
  // be opened reads as an empty string.
  static std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Must stay the first member: home_ and data_ are initialised from it, and members are
  // initialised in the order they are declared.
  testing::TempTree tree_;
  fs::path home_ = tree_.mkdir("home");
  // Only a path at this point. Several of its levels are missing, so a first start has to make the
  // whole chain and not just the last folder.
  fs::path data_ = tree_.path("xdg/share/deeper/com.quendrel.desktop");
  SetupEnvironment environment_;
};

TEST_F(SetupHook, FirstStartMakesTheFolderAndBothDatabasesAndNoMarker) {
  testing::FakeShellApp app;
  ASSERT_FALSE(fs::exists(data_.parent_path()));
  auto done = setup_application(app, environment_);
  ASSERT_TRUE(done.has_value()) << done.error();

  EXPECT_TRUE(fs::is_directory(data_));
  EXPECT_TRUE(fs::is_regular_file(data_ / "state.sqlite3"));
  EXPECT_TRUE(fs::is_regular_file(data_ / "index.sqlite3"));
  EXPECT_FALSE(fs::exists(data_ / "scan-authorized"));
  EXPECT_EQ(g_spawned, std::vector<std::string>{"updater-startup-check"});
  EXPECT_TRUE(app.hidden_windows().empty());

  auto core = app.state().get<ApplicationCore>();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->roots.codex_root, home_ / ".codex/sessions");
  EXPECT_EQ(core->roots.antigravity_root, home_ / ".gemini/antigravity-cli");
  EXPECT_EQ(core->roots.claude_code_root, home_ / ".claude/projects");
  EXPECT_EQ(core->scan_marker_path, data_ / "scan-authorized");
  EXPECT_FALSE(core->index_rebuilt);
  // The transcript folders do not exist, which is the scan's business.
  EXPECT_FALSE(fs::exists(core->roots.codex_root));

  auto service = app.state().get<UpdaterService>();
  ASSERT_NE(service, nullptr);
  // Still Idle because inline_spawner recorded the check without running it.
  UpdaterStatus status = updater_status_snapshot(*service);
  EXPECT_EQ(status.current_version, "0.8.0");
  EXPECT_EQ(status.phase, UpdaterPhase::Idle);
}

// A restart writes the library out one file at a time, the state file
// first, so that it can look for a stop between the two; each write-out
// empties its own file's journal and holds its writer, until the restart
// lets it go.
TEST_F(SetupHook, ARestartWritesTheLibraryOutOneFileAtATimeTheStateFileFirst) {
  // Size of the write-ahead log beside the database. file_size throws when the log is missing, so
  // a reading of 0 means a file that is there and has been emptied.
  const auto journal = [this](std::string_view file) {
    return fs::file_size(data_ / (std::string(file) + "-wal"));
  };
  testing::FakeShellApp app;
  auto done = setup_application(app, environment_);
  ASSERT_TRUE(done.has_value()) << done.error();
  auto core = app.state().get<ApplicationCore>();
  ASSERT_NE(core, nullptr);
  // Puts a change in the state file's journal, so that the first write-out has something to empty.
  ASSERT_TRUE(core->session_queries->set_favorite_flag("session:a", true).has_value());
  ASSERT_GT(journal("state.sqlite3"), 0u);
  // Measured after the favourite is set, so that a difference seen later could only come from the
  // write-outs.
  const auto index_before = journal("index.sqlite3");
  ASSERT_GT(index_before, 0u);

  const auto write_outs = app.restart_write_outs();
  ASSERT_EQ(write_outs.size(), 2u);
  // One point in time shared by both write-outs: 10 seconds for the two together, not for each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  {
    // The returned pointer is the hold on the writer. It stays alive while the index is written
    // out, and the end of this block releases both.
    const std::shared_ptr<void> state = write_outs[0](deadline);
    EXPECT_NE(state, nullptr) << "the state file's writer is not held";
    EXPECT_EQ(journal("state.sqlite3"), 0u);
    EXPECT_EQ(journal("index.sqlite3"), index_before);
    const std::shared_ptr<void> index = write_outs[1](deadline);
    EXPECT_NE(index, nullptr) << "the index's writer is not held";
    EXPECT_EQ(journal("index.sqlite3"), 0u);
  }
  // Let go: the library goes on.
  EXPECT_TRUE(core->session_queries->set_favorite_flag("session:b", true).has_value());
  EXPECT_GT(journal("state.sqlite3"), 0u);
}

TEST_F(SetupHook, AStartUpCheckThatCannotStartEndsTheStartWithNothingRegistered) {
  // Refuses this one thread and leaves others startable, unlike g_refuse_threads.
  g_refused_thread = std::string(kUpdaterStartupCheckThread);
  testing::FakeShellApp app;
  auto done = setup_application(app, environment_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "the thread updater-startup-check could not be started");
  EXPECT_EQ(app.state().get<ApplicationCore>(), nullptr);
  EXPECT_EQ(app.state().get<UpdaterService>(), nullptr);
}

TEST_F(SetupHook, ClaudeConfigDirMovesTheClaudeCodeRoot) {
  struct Case {
    std::optional<std::string> variable;
    fs::path expected;
  };
  const Case kCases[] = {
      {std::nullopt, home_ / ".claude/projects"},
      {"/opt/claude-config", "/opt/claude-config/projects"},
      // Taken as it is: not tested for being empty, absolute or existing.
      {"", "projects"},
      {"relative/config", "relative/config/projects"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variable.value_or("(absent)"));
    environment_.claude_config_dir = c.variable;
    // Resolving the roots needs no database and no application, so the cases can run one after
    // another on the same environment.
    auto roots = resolve_source_roots(environment_);
    ASSERT_TRUE(roots.has_value());
    EXPECT_EQ(roots->claude_code_root, c.expected);
    EXPECT_EQ(roots->codex_root, home_ / ".codex/sessions");
  }
  // The loop left the last case's relative folder in the environment. A full start with an
  // absolute one then shows that setup takes its root from the same variable.
  environment_.claude_config_dir = "/opt/claude-config";
  testing::FakeShellApp app;
  ASSERT_TRUE(setup_application(app, environment_).has_value());
  EXPECT_EQ(app.state().get<ApplicationCore>()->roots.claude_code_root,
            fs::path("/opt/claude-config/projects"));
}

TEST_F(SetupHook, AReplacedIndexIsReportedAsRebuilt) {
  // This is data_ spelled relative to the tree's root, and has to change along with it.
  tree_.write("xdg/share/deeper/com.quendrel.desktop/index.sqlite3", "this is not a database at all");
  testing::FakeShellApp app;
  ASSERT_TRUE(setup_application(app, environment_).has_value());
  auto core = app.state().get<ApplicationCore>();
  ASSERT_NE(core, nullptr);
  // Contrast with the first start, where the index was merely absent and the flag stayed false.
  EXPECT_TRUE(core->index_rebuilt);
}

TEST_F(SetupHook, DatabasesThisVersionMustNotOpenGoToAnAlert) {
  struct Case {
    std::string_view name;
    std::string_view file;
    int user_version;
    int application_id;
    std::string_view thread;
    std::string_view dialog_title;
    std::string_view code_in_text;
  };
  // The application id is judged before the version. State version 2 with id 0x51445354 gets the
  // newer-version alert, while version 7 with id 0 gets the compatibility alert although 7 is the
  // higher number.
  const Case kCases[] = {
      {"state of a newer version", "state.sqlite3", 2, 0x51445354, "newer-state-database-alert",
       "无法安全打开本地状态", ""},
      {"state of another application", "state.sqlite3", 1, 7, "database-compatibility-alert",
       "无法安全打开数据库", "错误代码：storage.state_database_identity_mismatch"},
      {"index of another application", "index.sqlite3", 1, 7, "database-compatibility-alert",
       "无法安全打开数据库", "错误代码：storage.index_database_identity_mismatch"},
      // Another program's versions are not newer versions of ours: no offer
      // to reset its file, no rebuild over it.
      {"state of another application at version 7", "state.sqlite3", 7, 0, "database-compatibility-alert",
       "无法安全打开数据库", "错误代码：storage.state_database_identity_mismatch"},
      {"index of another application at version 3", "index.sqlite3", 3, 7, "database-compatibility-alert",
       "无法安全打开数据库", "错误代码：storage.index_database_identity_mismatch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    g_spawned.clear();
    // Leaves the row's file as the only database in the folder, so the alert can be due to nothing
    // else.
    fs::remove_all(data_);
    write_database(data_ / c.file, c.user_version, c.application_id);
    const std::string before = contents(data_ / c.file);

    testing::FakeShellApp app;  // every dialog answers its default
    auto done = setup_application(app, environment_);
    // Handing over to an alert counts as a successful setup; the alert itself then ends the
    // application, with exit code 1.
    ASSERT_TRUE(done.has_value()) << done.error();

    // The exact list also shows that the update check was not asked for.
    EXPECT_EQ(g_spawned, std::vector<std::string>{std::string(c.thread)});
    EXPECT_EQ(app.hidden_windows(), std::vector<std::string>{"main"});
    EXPECT_EQ(app.state().get<ApplicationCore>(), nullptr);
    EXPECT_EQ(app.state().get<UpdaterService>(), nullptr);
    EXPECT_EQ(app.exit_code(), 1);
    EXPECT_EQ(app.restarts(), 0);
    auto calls = app.dialog_calls();
    ASSERT_FALSE(calls.empty());
    // std::get throws if the first dialog is of another kind, which fails the test.
    const auto& first = std::get<shell::MessageDialog>(calls.front());
    EXPECT_EQ(first.title, c.dialog_title);
    // An empty code means that the ending of the text is not checked for that row.
    if (!c.code_in_text.empty()) {
      EXPECT_TRUE(first.text.ends_with(c.code_in_text)) << first.text;
    }
    // Byte for byte the same: the refused file was neither reset nor rebuilt.
    EXPECT_EQ(contents(data_ / c.file), before);
  }
}

TEST_F(SetupHook, OtherFailuresEndTheStartWithTheirText) {
  struct Case {
    std::string_view name;
    // Spoils either the environment copy it is given or the tree on disk, before setup runs.
    std::function<void(SetupEnvironment&)> arrange;
    std::string_view text_start;
  };
  const Case kCases[] = {
      {"no application data folder",
       [](SetupEnvironment& e) {
         e.app_data_folder = [] { return FolderResult(tl::unexpected(std::string("no data folder"))); };
       },
       "no data folder"},
      {"a file where the folder belongs",
       [this](SetupEnvironment&) { tree_.write("xdg/share/deeper", "a file"); },
       "the application data folder "},
      {"a state database that cannot be opened",
       [this](SetupEnvironment&) { fs::create_directories(data_ / "state.sqlite3"); },
       "storage.database_open_failed: "},
      {"no profile folder",
       [](SetupEnvironment& e) {
         e.profile_folder = [] { return FolderResult(tl::unexpected(std::string("no home"))); };
       },
       "no home"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removes the tree from "xdg" down and not just data_, because one case puts a plain file at
    // "xdg/share/deeper", above data_.
    fs::remove_all(tree_.path("xdg"));
    // A copy for each case, so a folder function replaced in one does not reach the next.
    SetupEnvironment environment = environment_;
    c.arrange(environment);
    testing::FakeShellApp app;
    auto done = setup_application(app, environment);
    ASSERT_FALSE(done.has_value());
    // Only the start is compared, since the rest can hold a path or a message from the system.
    EXPECT_TRUE(done.error().starts_with(c.text_start)) << done.error();
    EXPECT_EQ(app.state().get<ApplicationCore>(), nullptr);
    EXPECT_TRUE(app.dialog_calls().empty());
    // The list is not cleared between cases, so this holds only while no case so far has asked for
    // a thread.
    EXPECT_TRUE(g_spawned.empty());
  }

  // An alert thread that cannot be started ends the start too.
  write_database(data_ / "state.sqlite3", 2, 0x51445354);
  // The database is the one that gets the newer-version alert above; with its thread refused,
  // setup returns an error instead of success.
  g_refuse_threads = true;
  testing::FakeShellApp app;
  auto done = setup_application(app, environment_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "the thread newer-state-database-alert could not be started");
}

}  // namespace
}  // namespace quendrel
