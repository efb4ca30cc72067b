// The application handle: what the setup hook and the commands receive from
// the shell. Every member may be called from any thread unless it says
// otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "domain/json_value.h"
#include "platform/fs/folder_lock.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/invoke.h"
#include "platform/shell/shared_state.h"
#include "platform/shell/task_runtime.h"

namespace quendrel::shell {

// The label of the one window.
inline constexpr std::string_view kMainWindowLabel = "main";

class ShellApp {
 public:
  virtual ~ShellApp() = default;

  // Sends an event to the page's listeners of that name. Names hold letters,
  // digits and - / : _ ("updater://status"); others are dropped.
  virtual void emit(std::string_view event, const JsonValue& payload) = 0;

  // The native dialogs; each call blocks until answered.
  virtual ShellDialogs& dialogs() = 0;

  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
  // Starts the executable anew with its arguments, in place of this process.
  // The loopback bridge's port and token carry over to the new start, so an
  // open page goes on working. Returns only once this process is ending
  // instead: a stop came first and ends it with its own status, or the new
  // start could not be made and it ends with status 101 (a fake may return
  // otherwise).
  virtual void restart() = 0;

  enum class RestartRefusal {
    called_off,  // `may_restart` answered null, or a write-out held nothing
    failed,      // the new start could not be made; the shell goes on as before
  };
  // What a restart's gate answers: null calls the restart off; anything else
  // the restart holds until the process is replaced, and lets go, on the
  // loop, as soon as the restart is given up (what it holds back goes on).
  using RestartGate = std::function<std::shared_ptr<void>()>;
  // Like restart, for a caller that goes on when it does not happen: on the
  // event loop, right before the new start and after anything the loop was
  // doing, `may_restart` is asked, and its null calls the restart off. The
  // saves under way are waited for first, up to ten seconds, beside the loop
  // (a save that does not end by then calls the restart off, as does a
  // write-out that could not hold its writer: see before_restart); the
  // end, once begun, ends the wait with `failed`. Blocks until then;
  // answers only when this process was not replaced. `may_restart` is copied, and may be asked
  // after this call has answered `failed`: what it uses, it owns.
  virtual RestartRefusal restart_if(const RestartGate& may_restart) = 0;

  // Holds an exclusive lock on `folder` itself from now to the end of the
  // process, restarts included, with this process's id in the note
  // `note_name` in it: a restart hands the very lock to the new start, which
  // takes it over, so no other process can take it in between. Failure:
  // another process holds it, or it cannot be taken.
  virtual tl::expected<void, fs::FolderLockRefusal> hold_instance_lock(const std::filesystem::path& folder,
                                                                       std::string_view note_name) = 0;

  // The setup hook has handed the process to a start-up alert, which ends
  // it: nothing will be served, so the loopback bridge does not begin and its
  // "Serving Quendrel at ..." line, which scripts wait for, is not printed.
  // (The window is hidden apart, through hide_window.)
  virtual void withhold_serving() = 0;

  // Whether a window of that label exists ("main"; none in the loopback mode).
  virtual bool has_window(std::string_view label) const = 0;
  // Hides the window of that label; a missing window is ignored.
  virtual void hide_window(std::string_view label) = 0;

  // Opens an http, https or mailto address in the user's browser or mail
  // program. Failure: a text (a refused address, or the launcher failing).
  virtual tl::expected<void, std::string> open_in_system_browser(std::string_view url) = 0;

  // Runs `close` once as the shell ends, on the main thread, with the
  // deadline of the whole end: after the stop was asked of everything (the
  // bridge, the background threads, the blocking workers' jobs) and that
  // work has ended, or the end's patience for it has run out. It closes
  // what must be closed whole (the databases) by that deadline; callbacks
  // run in the order given. One given once the end has run the others
  // runs at once, with the same deadline.
  virtual void at_end(std::function<void(std::chrono::steady_clock::time_point deadline)> close) = 0;

  // A restart's write-out of what the new image would otherwise have to
  // finish before it could end whole (one database's journal): its waits
  // for others end by `deadline`, or as soon as the end has begun (its disk
  // work takes what the disk takes), and what it answers (the hold of that
  // file's writer, so that nothing is written after the copy) the restart
  // keeps until the process is replaced, and lets go, on the loop, as soon
  // as the restart is given up (the exec failed, or a stop came first).
  // Null: the hold was not had, and the restart is called off (or given
  // up, for the end that has begun).
  using RestartWriteOut = std::function<std::shared_ptr<void>(std::chrono::steady_clock::time_point deadline)>;
  // Runs `write_out` on the event loop each time a restart is about to
  // replace the process (its gate has said yes and the bridge has stopped),
  // while a stop still ends this image, the write-outs in the order given,
  // with one deadline for their waits; a stop that comes during one keeps
  // the rest from being run, and so does one that answers null, which calls
  // the restart off. A write-out closes nothing: a restart that fails or is
  // called off goes on with everything as it was, once its holds go.
  virtual void before_restart(RestartWriteOut write_out) = 0;

  // Keeps the notes of the single saves under way in `folder` (the data
  // folder, held by this process alone), so that a later start removes what
  // a save cut off by a kill left in the user's folder; removes now what
  // the saves of ended processes left.
  virtual void note_saves_in(const std::filesystem::path& folder) = 0;

  // The blocking workers of the asynchronous commands.
  virtual TaskRuntime& tasks() = 0;
  // Shared objects by type; the setup hook registers, commands look up.
  virtual SharedState& state() = 0;
};

// The one handler of the application's commands (every name that does not
// begin with "plugin:"). Called on the event-loop thread, one request after
// the other. It answers true when it knows the command: the responder is then
// its business (it answers now, or moves the responder into a task that
// answers later). It answers false, leaving the responder alone, for a name it
// does not know; the shell then rejects with "Command {} not found".
using InvokeHandler = std::function<bool(ShellApp& app, InvokeRequest& request, InvokeResponder& responder)>;

// Run once on the main thread when the event loop is ready: after the window
// exists, before any command is served. A failure's text ends the process.
using SetupHook = std::function<tl::expected<void, std::string>(ShellApp& app)>;

// Start-up work that may wait (for a database another program holds): run
// once on a thread of its own as the loop starts, before the setup hook,
// while the loop answers the window, its closing and the stop signals. A
// failure's text ends the process as the setup hook's does; a stop that
// comes meanwhile ends it with the stop's own status, and the setup hook
// never runs.
using PrepareHook = std::function<tl::expected<void, std::string>(ShellApp& app)>;

}  // namespace quendrel::shell
