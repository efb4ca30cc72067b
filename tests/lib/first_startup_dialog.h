// The application started in its window until the first message dialog of
// its start, which the user reads and closes with its button: what it said
// and whether the main window was out of sight meanwhile.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "lib/run_application.h"
#include "lib/setup.h"
#include "platform/shell/shell_host.h"
#include "window_probe.h"

namespace quendrel::testing {

struct StartupDialog {
  std::string title;
  std::string text;
  bool main_hidden = false;
};

// Runs the shell in this process over `environment`; answers the exit
// status (2 when no dialog came within a minute).
inline int run_until_first_startup_dialog(const SetupEnvironment& environment, StartupDialog& shown) {
  shell::ShellConfig config = application_shell_config();
  config.end_process_when_done = false;
  // The whole setup runs in the test's own hook, on the main thread.
  config.prepare = nullptr;
  config.setup = [&](shell::ShellApp& app) {
    shell::testing::poll_on_main([&] {
      GtkWindow* dialog = shell::testing::shown_message_dialog();
      if (dialog == nullptr) return false;
      shown.main_hidden = shell::testing::find_window([](GtkWindow* w) {
                            return !GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w));
                          }) == nullptr;
      shown.title = gtk_window_get_title(dialog);
      gchar* message = nullptr;
      g_object_get(dialog, "text", &message, nullptr);
      shown.text = message != nullptr ? message : "";
      g_free(message);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      return true;
    });
    shell::testing::after_on_main(60000, [&app] { app.exit(2); });
    return setup_application(app, environment);
  };
  char name[] = "quendrel";
  char* argv[] = {name, nullptr};
  const int status =
      shell::run_shell(shell::ShellOptions{}, shell::capture_process_image(1, argv), std::move(config));
  shell::testing::stop_main_polls();
  return status;
}

}  // namespace quendrel::testing
