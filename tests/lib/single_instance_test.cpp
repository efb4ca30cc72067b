// One Quendrel per data folder: the setup hook takes the folder's lock before
// it opens a database, so a second start on the folder is refused having
// written and marked nothing, whatever the first one is doing; the folder is
// free again once its holder has gone. A start that hands over to an alert
// serves nothing.
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_shell_app.h"
#include "lib/setup.h"
#include "platform/threads/background_threads.h"
#include "support/file_bytes.h"
#include "support/newer_state_database.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;

// Alert threads run inline; the start-up update check is only recorded.
std::mutex g_started_mutex;
std::vector<std::string> g_started;

bool run_inline(std::string name, std::function<void()> body) {
  {
    std::lock_guard lock(g_started_mutex);
    g_started.push_back(name);
  }
  if (name != kUpdaterStartupCheckThread) body();
  return true;
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = testing::read_file_bytes(entry.path());
  }
  return files;
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    g_started.clear();
    set_thread_spawner_for_testing(run_inline);
    environment_.app_data_folder = [this] { return FolderResult(data_); };
    environment_.profile_folder = [this] { return FolderResult(home_); };
  }
  void TearDown() override { set_thread_spawner_for_testing(nullptr); }

  // What the refused start says, naming this process (the holder).
  std::string refusal_text() const {
    return "another Quendrel (process " + std::to_string(::getpid()) + ") is already running on the data folder " +
           data_.string() + "; only one Quendrel at a time can use a data folder";
  }

  // Saves a scan run in the state of a running scan through the core's store.
  static void save_running_scan(const ApplicationCore& core, const std::string& id) {
    ProcessingRun run;
    run.processing_run_id = id;
    run.kind = ProcessingRunKind::ScanSource;
    run.status = ProcessingRunStatus::Running;
    ASSERT_TRUE(core.processing_runs->store->save_processing_run(run).has_value());
  }

  testing::TempTree tree_;
  fs::path home_ = tree_.mkdir("home");
  fs::path data_ = tree_.path("share/com.quendrel.desktop");
  SetupEnvironment environment_;
};

TEST_F(SingleInstance, ASecondStartIsRefusedHavingWrittenAndMarkedNothing) {
  testing::FakeShellApp first;
  ASSERT_TRUE(setup_application(first, environment_).has_value());
  EXPECT_FALSE(first.serving_withheld());
  auto core = first.state().get<ApplicationCore>();
  ASSERT_NE(core, nullptr);
  save_running_scan(*core, "run-of-the-first");
  const auto before = folder_bytes(data_);
  ASSERT_TRUE(before.contains("quendrel.lock"));
  g_started.clear();

  testing::FakeShellApp second;
  auto done = setup_application(second, environment_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), refusal_text());
  EXPECT_EQ(second.state().get<ApplicationCore>(), nullptr);
  EXPECT_EQ(second.state().get<UpdaterService>(), nullptr);
  EXPECT_TRUE(second.dialog_calls().empty());
  EXPECT_TRUE(second.hidden_windows().empty());
  EXPECT_TRUE(g_started.empty());
  EXPECT_TRUE(folder_bytes(data_) == before) << "the refused start wrote into the data folder";

  // The first one's scan goes on as it was.
  auto run = core->processing_runs->store->get_processing_run("run-of-the-first");
  ASSERT_TRUE(run && run->has_value());
  EXPECT_EQ((*run)->status, ProcessingRunStatus::Running);
  EXPECT_TRUE((*run)->errors.empty());
}

// A first start in its alert (its dialog up, about to reset the state
// database) holds the folder as well: the second one does not reach the
// alert, nor touch the file.
TEST_F(SingleInstance, AStartInItsAlertHoldsTheFolderAndServesNothing) {
  testing::write_newer_state_database(data_ / "state.sqlite3");
  ASSERT_FALSE(HasFatalFailure());

  testing::FakeShellApp first;  // every dialog answers its default: quit
  ASSERT_TRUE(setup_application(first, environment_).has_value());
  EXPECT_EQ(g_started, std::vector<std::string>{"newer-state-database-alert"});
  EXPECT_EQ(first.exit_code(), 1);
  EXPECT_TRUE(first.serving_withheld());
  const auto before = folder_bytes(data_);
  g_started.clear();

  testing::FakeShellApp second;
  auto done = setup_application(second, environment_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), refusal_text());
  EXPECT_TRUE(second.dialog_calls().empty());
  EXPECT_FALSE(second.exit_code().has_value());
  EXPECT_TRUE(g_started.empty());
  EXPECT_TRUE(folder_bytes(data_) == before);
}

// The note stays behind and holds nothing once its holder has gone: the
// next start runs, and marks the runs the gone one left active.
TEST_F(SingleInstance, TheFolderIsFreeOnceItsHolderHasGone) {
  {
    testing::FakeShellApp first;
    ASSERT_TRUE(setup_application(first, environment_).has_value());
    save_running_scan(*first.state().get<ApplicationCore>(), "run-of-the-gone");
  }
  ASSERT_TRUE(fs::exists(data_ / "quendrel.lock"));
  testing::FakeShellApp next;
  auto done = setup_application(next, environment_);
  ASSERT_TRUE(done.has_value()) << done.error();
  auto core = next.state().get<ApplicationCore>();
  ASSERT_NE(core, nullptr);
  auto run = core->processing_runs->store->get_processing_run("run-of-the-gone");
  ASSERT_TRUE(run && run->has_value());
  EXPECT_EQ((*run)->status, ProcessingRunStatus::Failed);
  ASSERT_EQ((*run)->errors.size(), 1u);
  EXPECT_EQ((*run)->errors[0].code, "application.task_interrupted");
}

TEST_F(SingleInstance, ALockThatCannotBeTakenEndsTheStartBeforeAnyDatabase) {
  testing::FakeShellApp app;
  quendrel::fs::FolderLockRefusal refusal;
  refusal.system_code = ENOLCK;
  app.instance_lock_refusal = refusal;
  auto done = setup_application(app, environment_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "the lock of the data folder " + data_.string() + " cannot be taken: No locks available");
  EXPECT_FALSE(fs::exists(data_ / "state.sqlite3"));
  EXPECT_FALSE(fs::exists(data_ / "index.sqlite3"));
}

// Anything at the note's name (here a folder, which no note can replace)
// keeps no start from the data folder: the lock is the folder's own.
TEST_F(SingleInstance, AFolderAtTheNotesNameStopsNoStart) {
  fs::create_directories(data_ / "quendrel.lock");
  testing::FakeShellApp first;
  auto done = setup_application(first, environment_);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_NE(first.state().get<ApplicationCore>(), nullptr);
  testing::FakeShellApp second;
  auto refused = setup_application(second, environment_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), refusal_text());
}

}  // namespace
}  // namespace quendrel
