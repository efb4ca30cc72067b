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
//
// A save either completes or leaves nothing: the shell's end and a restart
// wait for the saves under way, a save that the end's deadline overtakes
// is given up, and the end removes its temporary file and its note even
// while its worker still sits in a slow disk's call; what the end cannot
// remove before the process is gone (a slow disk's removal, or a save
// still in the making of its file), and the temporary file of a process
// killed while saving, a later start removes (save_notes.h). A save is
// answered with what was done: written, or given up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "platform/shell/dialogs.h"
#include "platform/shell/invoke.h"
#include "platform/shell/save_notes.h"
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

  // Notes each later save in `folder` (see save_notes.h), after removing
  // what the saves of ended processes left. Before that, saves are made
  // without notes.
  void note_saves_in(const std::filesystem::path& folder);
  // Waits until no save is queued or being written, or until `deadline`;
  // answers true when none is.
  bool wait_for_saves(std::chrono::steady_clock::time_point deadline);
  // Whether a save is queued or being written now.
  bool saves_under_way();
  // A save still being written at `moment` gives up there and removes its
  // temporary file (the process ends right after); later ones are refused.
  void give_up_saves_at(std::chrono::steady_clock::time_point moment);
  // Waits for the saves under way until `deadline`, then gives up every one
  // that has not put its file in place and answers it "failed to write
  // PATH: Operation canceled" (one whose file is in place is answered
  // done); later saves are refused. What the saves given up made is
  // removed by the removal answered, on a thread of its own. For the end.
  [[nodiscard]] SaveRemoval end_saves_by(std::chrono::steady_clock::time_point deadline);

 private:
  void open_dialog(InvokeRequest request, InvokeResponder responder);
  void save_dialog(InvokeRequest request, InvokeResponder responder);
  void write_file(InvokeRequest request, InvokeResponder responder);

  // One save counted as under way for as long as it lives, whatever way
  // the save ends (answered, never run, or an exception on the way).
  class SaveUnderWay {
   public:
    explicit SaveUnderWay(ShellPlugins& plugins);
    ~SaveUnderWay();
    SaveUnderWay(SaveUnderWay&& other) noexcept : plugins_(std::exchange(other.plugins_, nullptr)) {}
    SaveUnderWay(const SaveUnderWay&) = delete;
    SaveUnderWay& operator=(const SaveUnderWay&) = delete;
    SaveUnderWay& operator=(SaveUnderWay&&) = delete;

   private:
    ShellPlugins* plugins_;
  };

  std::optional<std::filesystem::path> save_notes_folder();

  ShellDialogs& dialogs_;
  TaskRuntime& tasks_;
  WriteGrant grant_;
  std::atomic<std::uint64_t> next_listener_id_{1};

  // Shared with each save's job, which may outlive these plugins.
  std::shared_ptr<LiveSaves> live_saves_ = std::make_shared<LiveSaves>();
  std::mutex saves_mutex_;
  std::condition_variable saves_ended_;
  std::size_t saves_ = 0;                                // guarded by saves_mutex_
  std::optional<std::filesystem::path> notes_folder_;   // guarded by saves_mutex_
  // Steady-clock ticks; the largest value: never.
  std::atomic<std::chrono::steady_clock::rep> give_up_at_{std::chrono::steady_clock::time_point::max()
                                                               .time_since_epoch()
                                                               .count()};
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

struct WholeFileWrite {
  // Asked between slices of the bytes and before the sync: true abandons
  // the write (the target as it was, the temporary file removed).
  std::function<bool()> give_up;
  // Where the temporary file is noted while it exists (none: no note).
  std::optional<std::filesystem::path> notes_folder;
  // The save as the end sees it: the temporary file is made and put in
  // place only while the end has not given the save up (none: no end
  // does).
  std::shared_ptr<LiveSaves::Save> live;
};

// "failed to write PATH: " and the system's text for the error.
std::string write_failure_text(std::string_view path, int error);

// Writes the whole file through a temporary file beside it, synced and renamed
// over it: on failure the file is as it was (or absent) and nothing is left.
tl::expected<void, std::string> write_whole_file(const std::string& path, std::string_view bytes,
                                                 const WholeFileWrite& how = {});

}  // namespace quendrel::shell
