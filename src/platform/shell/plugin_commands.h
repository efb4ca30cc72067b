// The shell's own commands, the ones whose names begin with "plugin:". The
// page may call exactly these and nothing else of the shell:
//
//   "plugin:dialog|open"       {options?: {title?, defaultPath?, filters?: [{name, extensions}],
//                               directory?, multiple?}}
//                              -> a path text, a list of path texts when multiple, or null
//   "plugin:dialog|save"       {options?: {title?, defaultPath?, filters?}} -> a path text or null
//   "plugin:fs|write_file"     the file as raw bytes, header `path` (URI-component encoded),
//   "plugin:fs|write_text_file"  header `options` ignored -> null
//   "plugin:event|listen"      {event, handler: callback id, target?} -> the listener id
//   "plugin:event|unlisten"    {event, eventId} -> null
//   "plugin:os|locale"         no arguments -> a locale tag such as "zh-CN", or null
//
// A file write is accepted only for the exact path that the save dialog
// answered last in this process, once: the dialog is the user's consent to
// that one file, and nothing else on disk can be written from the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/shell/dialogs.h"
#include "platform/shell/invoke.h"
#include "platform/shell/task_runtime.h"

namespace quendrel::shell {

// The one file the page may write next.
class WriteGrant {
 public:
  void grant(std::string path);
  void clear();
  // True when `path` is the granted path, byte for byte; the grant is used up.
  bool consume(std::string_view path);

 private:
  std::mutex mutex_;
  std::optional<std::string> path_;
};

class ShellPlugins {
 public:
  ShellPlugins(ShellDialogs& dialogs, TaskRuntime& tasks) : dialogs_(dialogs), tasks_(tasks) {}

  static bool is_plugin_command(std::string_view command) { return command.starts_with("plugin:"); }

  // Answers a "plugin:" request: now, or from a worker for the dialogs and
  // the file writes, which block.
  void handle(InvokeRequest request, InvokeResponder responder);

 private:
  void open_dialog(InvokeRequest request, InvokeResponder responder);
  void save_dialog(InvokeRequest request, InvokeResponder responder);
  void write_file(InvokeRequest request, InvokeResponder responder);

  ShellDialogs& dialogs_;
  TaskRuntime& tasks_;
  WriteGrant grant_;
  std::atomic<std::uint64_t> next_listener_id_{1};
};

// "Command {} is not allowed": a shell command outside the list above.
std::string command_not_allowed_text(std::string_view command);
// "Command {} stopped unexpectedly": a job that ended abnormally.
std::string command_failed_text(std::string_view command);

// Event names: letters, digits and - / : _ ("updater://status").
bool is_valid_event_name(std::string_view name);

// The locale tag of a POSIX locale value ("zh_CN.UTF-8" -> "zh-CN"); nothing
// for an empty value, "C" or "POSIX".
std::optional<std::string> locale_tag_from_posix(std::string_view value);
// From LC_ALL, LC_MESSAGES or LANG, the first that is set and not empty.
std::optional<std::string> system_locale_tag();

// Writes the whole file through a temporary file beside it, synced and renamed
// over it: on failure the file is as it was (or absent) and nothing is left.
tl::expected<void, std::string> write_whole_file(const std::string& path, std::string_view bytes);

}  // namespace quendrel::shell
