// The application started from the desktop over a damaged state database:
// nobody reads stderr there, so the window says why it stops.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "lib/run_application.h"
#include "lib/setup.h"
#include "window_probe.h"
#include "platform/shell/shell_host.h"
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

  shell::ShellConfig config = application_shell_config();
  config.end_process_when_done = false;
  SetupEnvironment environment;
  environment.app_data_folder = [&] { return FolderResult(tree.path("data")); };
  environment.profile_folder = [&] { return FolderResult(tree.mkdir("home")); };
  std::string title;
  std::string text;
  bool main_hidden = false;
  config.setup = [&](shell::ShellApp& app) {
    // The user reads the dialog and presses its button.
    shell::testing::poll_on_main([&] {
      GtkWindow* dialog = shell::testing::shown_message_dialog();
      if (dialog == nullptr) return false;
      main_hidden = !app.has_window(shell::kMainWindowLabel) ||
                    shell::testing::find_window([](GtkWindow* w) {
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
  EXPECT_NE(text.find("storage.schema_version_read_failed"), std::string::npos) << text;
  EXPECT_TRUE(main_hidden);
  EXPECT_TRUE(read_file_bytes(state) == before) << "the damaged file was changed";
}

}  // namespace
}  // namespace quendrel
