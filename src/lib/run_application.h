// The start of the program: the shell's configuration, built on a thread of
// its own with an 8 MiB stack, then the shell's run with the setup hook and
// the invoke handler.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lib/setup.h"
#include "lib/updater_setup.h"
#include "platform/shell/shell_host.h"

namespace quendrel {

inline constexpr std::size_t kConfigurationThreadStack = 8u << 20;

// The window, the embedded front end, the setup hook and the invoke handler
// over the command table.
shell::ShellConfig application_shell_config();
// The same, the updater taking `updater`, and with a test build's pauses
// (ShellConfig::pause_at, made by the command lanes too).
shell::ShellConfig application_shell_config_with(const UpdaterBuildSettings& updater,
                                                 std::function<void(std::string_view moment)> pause_at = nullptr);
// The same over the folders and settings of `environment`. The start-up work
// that may wait (prepare_application) runs as the shell's prepare hook, the
// rest (finish_application_setup) as its setup hook.
shell::ShellConfig application_shell_config_for(SetupEnvironment environment,
                                                std::function<void(std::string_view moment)> pause_at = nullptr);

// Runs `build` on a new thread created with a stack of `stack_bytes` and
// waits for it. Failure: the text of what went wrong ("unable to create
// thread with 8MiB stack: ..." when the thread cannot be made).
tl::expected<shell::ShellConfig, std::string> build_on_configuration_thread(
    const std::function<shell::ShellConfig()>& build, std::size_t stack_bytes = kConfigurationThreadStack);

// The whole run; answers the process exit status: the code of the exit
// request that ended the loop, 1 after a start-up alert, 101 after a fatal
// failure (its message on stderr).
int run_application(int argc, char** argv);
// The same with other update settings (a test build's).
int run_application(int argc, char** argv, const UpdaterBuildSettings& updater);
// The same with a test build's pauses too (ShellConfig::pause_at, made by
// the command lanes too).
int run_application(int argc, char** argv, const UpdaterBuildSettings& updater,
                    std::function<void(std::string_view moment)> pause_at);

}  // namespace quendrel
