/*
 * Shows GTK message boxes and file choosers and blocks the caller until there is an answer. Each
 * public call packs its dialog into a function that ask() runs on the loop thread. A response
 * handler reads the result, lets go of the dialog and passes the value to a heap-allocated
 * Pending, which is freed with that. On the loop thread the wait is a nested main loop; on other
 * threads it is a condition variable, which shut_down() also wakes.
 */
#include "platform/shell/gtk_dialogs.h"

#include <filesystem>

#include <gtk/gtk.h>

namespace quendrel::shell {
namespace {

// Positive, because GTK's own response ids are negative and the two must not collide.
constexpr int kFirstButton = 1;
constexpr int kSecondButton = 2;

// Carries a caller's callback through the untyped user data of a GTK signal.
template <class R>
struct Pending {
  std::function<void(R)> done;
};

// Frees the Pending, so it may run once for each. R must be the type it was allocated with, since
// the void pointer no longer tells.
template <class R>
void finish(gpointer data, R value) {
  auto* pending = static_cast<Pending<R>*>(data);
  pending->done(std::move(value));
  delete pending;
}

// Closing the box by its window frame gives another response id, which counts as not-first.
void on_message_response(GtkDialog* dialog, int response, gpointer data) {
  bool first = response == kFirstButton || response == GTK_RESPONSE_OK;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  finish<bool>(data, first);
}

// Extensions come without a dot: "txt" becomes the pattern "*.txt". The chooser takes over the
// floating reference of each filter, so none is released here.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

// The chosen files as texts; a name that is not UTF-8 cannot travel to the
// page as JSON, so such a choice counts as cancelled.
std::optional<std::vector<std::string>> chosen_files(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  bool clean = true;
  for (GSList* item = names; item != nullptr; item = item->next) {
    auto* name = static_cast<char*>(item->data);
    if (g_utf8_validate(name, -1, nullptr)) {
      paths.emplace_back(name);
    } else {
      clean = false;
    }
  }
  // The list and its names belong to the caller of GTK; paths holds copies, so both can go.
  g_slist_free_full(names, g_free);
  if (!clean || paths.empty()) return std::nullopt;
  return paths;
}

void on_open_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::optional<std::vector<std::string>> paths;
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_files(GTK_FILE_CHOOSER(dialog));
  // The names are read before this, as the chooser may end with its last reference.
  g_object_unref(dialog);
  finish<std::optional<std::vector<std::string>>>(data, std::move(paths));
}

// The filters are needed again once the user has answered, so they travel beside the Pending,
// which is held untyped and gets its type back in on_save_response.
struct PendingSave {
  void* pending;
  std::vector<FileFilter> filters;
};

void on_save_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* save = static_cast<PendingSave*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A name typed without an extension gets the one the page asked for.
    if (auto paths = chosen_files(GTK_FILE_CHOOSER(dialog))) {
      // front() exists: chosen_files answers nothing rather than an empty list.
      path = path_with_default_extension(paths->front(), save->filters);
    }
  }
  g_object_unref(dialog);
  // Copied out first, because save is deleted before the Pending is used.
  void* pending = save->pending;
  delete save;
  finish<std::optional<std::string>>(pending, std::move(path));
}

// When saving, "/home/u/a.txt" opens the folder "/home/u" and proposes the name "a.txt"; an
// existing folder is only opened, and a relative "a.txt" gives just the name. The error code keeps
// is_directory from throwing, so a path that cannot be examined is treated as a file.
void place_default_path(GtkFileChooser* chooser, const std::string& default_path, bool saving) {
  if (default_path.empty()) return;
  std::filesystem::path path(default_path);
  std::error_code error;
  if (path.is_absolute() && std::filesystem::is_directory(path, error)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  if (path.is_absolute() && path.has_parent_path()) {
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  }
  if (saving) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
}

}  // namespace

// Runs show on the loop thread and waits for the value it passes to its callback. The answer is
// shared, so a callback that comes after a released caller has returned still writes to live
// memory.
template <class R>
R GtkShellDialogs::ask(std::function<void(std::function<void(R)>)> show, R cancelled) {
  struct Answer {
    std::optional<R> value;
  };
  auto answer = std::make_shared<Answer>();
  auto shared = shared_;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->shut_down) return cancelled;
  }
  if (loop_.on_loop_thread()) {
    // Called from the loop itself: wait in a nested loop so that the dialog
    // (and the rest of the window) keeps being served.
    GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
    show([answer, nested](R value) {
      answer->value = std::move(value);
      g_main_loop_quit(nested);
    });
    // The callback may already have run inside show. Its quit would then precede the run, and the
    // nested loop would wait for a quit that never comes.
    if (!answer->value) g_main_loop_run(nested);
    g_main_loop_unref(nested);
    return answer->value ? std::move(*answer->value) : cancelled;
  }
  // Captures answer and shared but not this, so the posted work does not depend on the dialogs
  // object still existing.
  MainLoop::post([show = std::move(show), answer, shared] {
    show([answer, shared](R value) {
      {
        // The value is set under the mutex the waiter tests it with; otherwise the wake could fall
        // between its test and its sleep and be lost.
        std::lock_guard lock(shared->mutex);
        answer->value = std::move(value);
      }
      shared->changed.notify_all();
    });
  });
  std::unique_lock lock(shared->mutex);
  shared->changed.wait(lock, [&] { return answer->value.has_value() || shared->shut_down; });
  // An answer that has arrived wins even if shut_down() came too.
  return answer->value ? std::move(*answer->value) : cancelled;
}

void GtkShellDialogs::shut_down() {
  {
    std::lock_guard lock(shared_->mutex);
    // Never reset, so later calls to ask() return at once.
    shared_->shut_down = true;
  }
  shared_->changed.notify_all();
}

bool GtkShellDialogs::show_message(const MessageDialog& dialog) {
  return ask<bool>(
      [dialog](std::function<void(bool)> done) {
        GtkMessageType type = dialog.kind == MessageDialogKind::error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING;
        // The text goes through "%s" so that a percent sign in it is shown and not read as a
        // format.
        GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                                   dialog.buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s",
                                                   dialog.text.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
        if (dialog.buttons) {
          gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons->first.c_str(), kFirstButton);
          gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons->second.c_str(), kSecondButton);
        }
        g_signal_connect(widget, "response", G_CALLBACK(on_message_response), new Pending<bool>{std::move(done)});
        gtk_window_present(GTK_WINDOW(widget));
      },
      false);
}

std::optional<std::vector<std::string>> GtkShellDialogs::choose_open(const OpenDialogOptions& options) {
  using Answer = std::optional<std::vector<std::string>>;
  return ask<Answer>(
      [options](std::function<void(Answer)> done) {
        GtkFileChooserAction action =
            options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        const char* title = options.title.empty() ? (options.directory ? "Choose a folder" : "Open") : options.title.c_str();
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title, nullptr, action, nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
        add_filters(GTK_FILE_CHOOSER(chooser), options.filters);
        // Opening proposes no name, so only the folder part of the default path is used.
        place_default_path(GTK_FILE_CHOOSER(chooser), options.default_path, false);
        g_signal_connect(chooser, "response", G_CALLBACK(on_open_response), new Pending<Answer>{std::move(done)});
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
      },
      std::nullopt);
}

std::optional<std::string> GtkShellDialogs::choose_save(const SaveDialogOptions& options) {
  using Answer = std::optional<std::string>;
  return ask<Answer>(
      [options](std::function<void(Answer)> done) {
        const char* title = options.title.empty() ? "Save" : options.title.c_str();
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(title, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        add_filters(GTK_FILE_CHOOSER(chooser), options.filters);
        place_default_path(GTK_FILE_CHOOSER(chooser), options.default_path, true);
        // Both allocations pass to on_save_response, which frees them when the dialog answers.
        auto* save = new PendingSave{new Pending<Answer>{std::move(done)}, options.filters};
        g_signal_connect(chooser, "response", G_CALLBACK(on_save_response), save);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
      },
      std::nullopt);
}

}  // namespace quendrel::shell
