// The application started from the desktop over a damaged state database:
// nobody reads stderr there, so the window says why it stops.
#include <gtest/gtest.h>

#include "first_startup_dialog.h"
#include "platform/shell/x_server.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;

using testing::read_file_bytes;

TEST(StartupWindow, AFailedStartShowsItsReasonInTheWindowAndEndsWithTheFatalStatus) {
  if (!shell::testing::ensure_x_display()) GTEST_SKIP() << "no X server can be started here";
  testing::TempTree tree;
  const fs::path state = tree.write("data/state.sqlite3", std::string(8192, 'x') + "not a database");
  const std::string before = read_file_bytes(state);

  SetupEnvironment environment;
  environment.app_data_folder = [&] { return FolderResult(tree.path("data")); };
  environment.profile_folder = [&] { return FolderResult(tree.mkdir("home")); };
  testing::StartupDialog shown;
  EXPECT_EQ(testing::run_until_first_startup_dialog(environment, shown), shell::kExitStatusFatal);
  EXPECT_EQ(shown.title, "无法启动 Quendrel");
  EXPECT_NE(shown.text.find("storage.schema_version_read_failed"), std::string::npos) << shown.text;
  EXPECT_TRUE(shown.main_hidden);
  EXPECT_TRUE(read_file_bytes(state) == before) << "the damaged file was changed";
}

}  // namespace
}  // namespace quendrel
