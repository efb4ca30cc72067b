// A second start from the desktop, while another Quendrel holds the data
// folder: nobody reads stderr there, so the window says why it stops, and
// nothing is written into the folder.
#include <unistd.h>

#include <gtest/gtest.h>

#include "first_startup_dialog.h"
#include "platform/fs/folder_lock.h"
#include "platform/shell/x_server.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstanceWindow, ASecondStartSaysInTheWindowThatAnotherQuendrelRuns) {
  if (!shell::testing::ensure_x_display()) GTEST_SKIP() << "no X server can be started here";
  testing::TempTree tree;
  const fs::path data = tree.mkdir("data");
  // The other Quendrel, as far as the folder can tell.
  auto other = quendrel::fs::FolderLock::acquire(data, "quendrel.lock");
  ASSERT_TRUE(other.has_value());

  SetupEnvironment environment;
  environment.app_data_folder = [&] { return FolderResult(data); };
  environment.profile_folder = [&] { return FolderResult(tree.mkdir("home")); };
  testing::StartupDialog shown;
  EXPECT_EQ(testing::run_until_first_startup_dialog(environment, shown), shell::kExitStatusFatal);
  EXPECT_EQ(shown.title, "无法启动 Quendrel");
  EXPECT_NE(shown.text.find("another Quendrel (process " + std::to_string(::getpid()) +
                            ") is already running on the data folder " + data.string()),
            std::string::npos)
      << shown.text;
  EXPECT_TRUE(shown.main_hidden);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(data)) files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"quendrel.lock"});
}

}  // namespace
}  // namespace quendrel
