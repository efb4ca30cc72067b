// Starting and running the desktop shell: the window mode (GTK and WebKit)
// or, with --serve, the loopback bridge without a window. Both run the same
// setup hook and the same command handler.
//
// A stop signal ends the process with status 0 whenever it comes, a
// restart's last moments included (the program holds the signals blocked
// from its start, hold_stop_signals_first.h); a write to a closed standard
// output or error fails and ends nothing.
//
// The shell's options (the application itself reads none):
//   (none)                        the window, until it is closed, or SIGINT
//                                 or SIGTERM ends it as the close does
//                                 (status 0)
//   --serve [--port N] [--dialog-answers FILE]
//                                 the loopback bridge on 127.0.0.1; once the
//                                 setup hook has succeeded and the bridge
//                                 serves, prints
//                                 "Serving Quendrel at http://127.0.0.1:PORT/#token=TOKEN"
//                                 and runs until SIGINT or SIGTERM (status 0)
//   --version                     prints the version and ends; the program
//                                 answers it before anything of it starts
//                                 (asks_for_version), the shell never sees it
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/shell/embedded_files.h"
#include "platform/shell/process.h"
#include "platform/shell/shell_app.h"
#include "platform/shell/window_shell.h"

namespace quendrel::shell {

struct ShellOptions {
  enum class Mode { window, serve, version };
  Mode mode = Mode::window;
  std::optional<std::uint16_t> port;  // serve: none or 0 lets the system choose
  std::optional<std::filesystem::path> dialog_answers;
};

// The arguments after the program name. Failure: a text for the user.
tl::expected<ShellOptions, std::string> parse_shell_arguments(std::span<const std::string_view> arguments);

inline constexpr std::string_view kShellUsage =
    "usage: quendrel [--serve [--port N] [--dialog-answers FILE] | --version]";

// Whether the program's arguments are --version alone.
bool asks_for_version(int argc, char** argv);

struct ShellConfig {
  // The front end; its entry document is "index.html" at the root.
  const EmbeddedFiles* files = nullptr;
  InvokeHandler invoke_handler;
  // None: the setup hook runs at once.
  PrepareHook prepare;
  SetupHook setup;
  // In the window, a setup failure is shown in this dialog (given the hook's
  // text) before the process ends with status 101; none: stderr only.
  std::function<MessageDialog(std::string_view failure)> setup_failure_dialog;
  WindowSettings window;
  // The program that opens web and mail addresses; the address is appended.
  std::vector<std::string> browser_launcher = {"xdg-open"};
  std::size_t blocking_workers = 4;
  // The largest request body the loopback bridge reads.
  std::size_t max_body_bytes = 64u << 20;
  // Ends the process within two seconds of the loop's end (the window
  // closed, a stop signal, an exit request): everything is asked to stop at
  // once, what stops in time is waited for, the at_end callbacks close what
  // they hold, and what did not stop is cut off with the process (a scan is
  // marked interrupted at the next start). Tests that run the shell in their
  // own process turn this off and get the same end followed by a wait for
  // whatever still runs, and a return instead.
  bool end_process_when_done = true;
  // Test builds only: called at the named moments below, on the thread that
  // is there, and may wait there, which holds that moment open for a test
  // (a stop sent in it). None in the application.
  std::function<void(std::string_view moment)> pause_at;
};

// The moments of pause_at: on the loop, right before a restart asks its
// gate; right before it writes out what the new image would otherwise
// finish (the before_restart callbacks); right before the exec, after the
// restart's last look for a stop;
// after an exec that failed, once the process goes on as before (its bridge
// serving again); the start of the image a restart made, before its stop
// signals are taken; and, in any image, right before the window or the
// bridge is started, and on the start-up work's thread before it begins.
inline constexpr std::string_view kPauseBeforeRestartGate = "restart-gate";
inline constexpr std::string_view kPauseBeforeRestartWriteOut = "restart-write-out";
inline constexpr std::string_view kPauseBeforeRestartExec = "restart-exec";
inline constexpr std::string_view kPauseAfterFailedRestart = "restart-failed";
inline constexpr std::string_view kPauseAtRestartedStart = "restarted-start";
inline constexpr std::string_view kPauseBeforeFrontStart = "front-start";
inline constexpr std::string_view kPauseBeforeStartUpWork = "start-up";

// Exit statuses besides the code of an exit request.
inline constexpr int kExitStatusFatal = 101;
inline constexpr int kExitStatusUsage = 2;

// Takes the process image, parses the shell's options and runs; answers the
// process exit status: the code of the exit request that ended the loop (0
// when the window was closed or a signal ended the loopback bridge), 101
// after a fatal failure (its message on stderr, "failed to run Quendrel: ..."),
// 2 for options the shell does not know.
int run_shell(int argc, char** argv, ShellConfig config);
int run_shell(const ShellOptions& options, ProcessImage image, ShellConfig config);

}  // namespace quendrel::shell
