/*
 * Finds windows by walking GTK's toplevel list with a predicate, and wraps asynchronous web view
 * calls and main-loop timers so that plain std::function callbacks can be used. The web view
 * helpers return at once, and their callbacks run later from the main loop. Timers go through
 * poll_on_main, which records each source id in a list shared with stop_main_polls. The callables
 * live on the heap until the completion or the timer's destroy notify deletes them.
 */
#include "window_probe.h"

#include <algorithm>
#include <vector>

#include <cairo.h>

namespace quendrel::shell::testing {

GtkWindow* find_window(const std::function<bool(GtkWindow*)>& is_wanted) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
    if (is_wanted(GTK_WINDOW(item->data))) found = GTK_WINDOW(item->data);
  }
  // Frees just the list cells; the windows in them belong to GTK, so the found pointer stays
  // usable but holds no reference.
  g_list_free(windows);
  return found;
}

GtkWindow* shown_message_dialog() {
  return find_window([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)); });
}

GtkWindow* shown_file_chooser() {
  return find_window(
      [](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)); });
}

GtkWindow* main_window() {
  // A window without a child yields null here, which the type check answers with false.
  return find_window([](GtkWindow* window) { return WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))); });
}

WebKitWebView* main_web_view() {
  GtkWindow* window = main_window();
  return window != nullptr ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
}

void evaluate_in_view(WebKitWebView* view, const std::string& script,
                      std::function<void(std::optional<std::string>)> done) {
  // The call returns before the script has finished, so the callback must outlive this frame; the
  // completion deletes it after its one call.
  auto* held = new std::function<void(std::optional<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* callback = static_cast<std::function<void(std::optional<std::string>)>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<std::string> text;
        if (value != nullptr) {
          char* json = jsc_value_to_json(value, 0);
          // Copies the text, so the GLib string can be freed before the callback runs.
          if (json != nullptr) text = json;
          g_free(json);
          g_object_unref(value);
        }
        g_clear_error(&error);
        (*callback)(std::move(text));
        delete callback;
      },
      held);
}

void save_view_snapshot(WebKitWebView* view, const std::string& path, std::function<void(int, int)> done) {
  struct Job {
    std::string path;
    std::function<void(int, int)> done;
  };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* job = static_cast<Job*>(data);
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Both stay 0 if no surface comes back, and the callback still runs with them.
        int width = 0;
        int height = 0;
        if (surface != nullptr) {
          width = cairo_image_surface_get_width(surface);
          height = cairo_image_surface_get_height(surface);
          cairo_surface_write_to_png(surface, job->path.c_str());
          cairo_surface_destroy(surface);
        }
        g_clear_error(&error);
        job->done(width, height);
        delete job;
      },
      new Job{path, std::move(done)});
}

namespace {
// The polls still attached to the main context. A poll outlives the loop
// that ran it otherwise, and the next test's loop would call it with what
// the previous test had captured.
std::vector<guint>& live_polls() {
  static std::vector<guint> polls;
  return polls;
}
}  // namespace

void poll_on_main(std::function<bool()> act, unsigned interval_ms) {
  auto* held = new std::function<bool()>(std::move(act));
  const guint id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, interval_ms,
      [](gpointer data) -> gboolean {
        if (!(*static_cast<std::function<bool()>*>(data))()) return G_SOURCE_CONTINUE;
        auto& polls = live_polls();
        // The id is known only after g_timeout_add_full has returned, too late to capture, so the
        // running source is asked for it.
        GSource* current = g_main_current_source();
        const guint own = current != nullptr ? g_source_get_id(current) : 0;
        polls.erase(std::remove(polls.begin(), polls.end(), own), polls.end());
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
  // The first call comes one full interval after this, not at once: after_on_main with 90000 acts
  // after about 90 seconds.
  live_polls().push_back(id);
}

void after_on_main(unsigned delay_ms, std::function<void()> act) {
  poll_on_main(
      [act = std::move(act)] {
        act();
        return true;
      },
      delay_ms);
}

void stop_main_polls() {
  for (guint id : live_polls()) {
    // A lookup that finds no source is skipped. Destroying one runs its notify, which deletes the
    // callable but leaves the list alone, so the loop's iterators stay valid.
    if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
  }
  live_polls().clear();
}

}  // namespace quendrel::shell::testing
