// What the window tests do on the main thread of a running shell: find a
// toplevel window, and act once a condition holds.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <utility>

namespace quendrel::shell::testing {

// The first toplevel window `is_wanted` accepts, or null.
template <class Test>
GtkWindow* find_window(Test is_wanted) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
    if (is_wanted(GTK_WINDOW(item->data))) found = GTK_WINDOW(item->data);
  }
  g_list_free(windows);
  return found;
}

// The message dialog on the screen, or null.
inline GtkWindow* shown_message_dialog() {
  return find_window(
      [](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)); });
}

// Calls `act` on the main thread every 50 ms until it answers true.
inline void poll_on_main(std::function<bool()> act) {
  auto* held = new std::function<bool()>(std::move(act));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer data) {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      held, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

}  // namespace quendrel::shell::testing
