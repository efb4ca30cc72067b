// Looks into the windows of this process from the window tests: finds them,
// runs a script in the page, saves what the web view shows. Main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

namespace quendrel::shell::testing {

// The first toplevel window for which `is_wanted` answers true, or null.
GtkWindow* find_window(const std::function<bool(GtkWindow*)>& is_wanted);

// The message dialog on the screen, or null.
GtkWindow* shown_message_dialog();

// The file chooser dialog on the screen, or null.
GtkWindow* shown_file_chooser();

// The window that holds the web view, or null.
GtkWindow* main_window();
WebKitWebView* main_web_view();

// Runs `script` in the page; `done` gets its value as JSON text, or nothing
// when it failed.
void evaluate_in_view(WebKitWebView* view, const std::string& script,
                      std::function<void(std::optional<std::string>)> done);

// Saves the visible part of the view as a PNG; `done` gets its width and
// height (0 when no picture was taken).
void save_view_snapshot(WebKitWebView* view, const std::string& path, std::function<void(int, int)> done);

// Calls `act` on the main thread every `interval_ms` until it answers true.
void poll_on_main(std::function<bool()> act, unsigned interval_ms = 50);
// Calls `act` once on the main thread after `delay_ms` (a poll that answers
// true at once).
void after_on_main(unsigned delay_ms, std::function<void()> act);
// Removes every poll still attached; a test calls it once its loop ended.
void stop_main_polls();

}  // namespace quendrel::shell::testing
