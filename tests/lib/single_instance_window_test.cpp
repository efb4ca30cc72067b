// A second start from the desktop, while another Quendrel holds the data
// folder: nobody reads stderr there, so the window says why it stops, and
// nothing is written into the folder.
#include <gtk/gtk.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/run_application.h"
#include "lib/setup.h"
#include "platform/fs/file_lock.h"
#include "platform/shell/shell_host.h"
#include "platform/shell/x_server.h"
#include "support/temp_tree.h"
#include "window_probe.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstanceWindow, ASecondStartSaysInTheWindowThatAnotherQuendrelRuns) {
  if (!shell::testing::ensure_x_display()) GTEST_SKIP() << "no X server can be started here";
  testing::TempTree tree;
  const fs::path data = tree.mkdir("data");
  // The other Quendrel, as far as the folder can tell.
  auto other = quendrel::fs::FileLock::acquire(data / "quendrel.lock");
  ASSERT_TRUE(other.has_value());

  shell::ShellConfig config = application_shell_config();
  config.end_process_when_done = false;
  SetupEnvironment environment;
  environment.app_data_folder = [&] { return FolderResult(data); };
  environment.profile_folder = [&] { return FolderResult(tree.mkdir("home")); };
  std::string title;
  std::string text;
  bool main_hidden = false;
  config.setup = [&](shell::ShellApp& app) {
    // The user reads the dialog and presses its button.
    shell::testing::poll_on_main([&] {
      GtkWindow* dialog = shell::testing::shown_message_dialog();
      if (dialog == nullptr) return false;
      main_hidden = shell::testing::find_window([](GtkWindow* w) {
                      return !GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w));
                    }) == nullptr;
      title = gtk_window_get_title(dialog);
      gchar* message = nullptr;
      g_object_get(dialog, "text", &message, nullptr);
      text = message != nullptr ? message : "";
      g_free(message);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      return true;
    });
    shell::testing::after_on_main(60000, [&app] { app.exit(2); });
    return setup_application(app, environment);
  };
  char name[] = "quendrel";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(shell::run_shell(shell::ShellOptions{}, shell::capture_process_image(1, argv), std::move(config)),
            shell::kExitStatusFatal);
  shell::testing::stop_main_polls();
  EXPECT_EQ(title, "无法启动 Quendrel");
  EXPECT_NE(text.find("another Quendrel (process " + std::to_string(::getpid()) +
                      ") is already running on the data folder " + data.string()),
            std::string::npos)
      << text;
  EXPECT_TRUE(main_hidden);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(data)) files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"quendrel.lock"});
}

}  // namespace
}  // namespace quendrel
