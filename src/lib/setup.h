// The setup hook: turns the started shell into the application. It opens the
// local databases in the application data folder, hands a database that this
// version must not open to a start-up alert, builds the application core over
// the databases and the transcript folders and the updater service over the
// core, starts the delayed start-up update check, and registers the two for
// the commands as `application` and `service`.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "application/application_core.h"
#include "infrastructure/sqlite/repository.h"
#include "lib/updater_setup.h"
#include "platform/shell/shell_app.h"

namespace quendrel {

inline constexpr std::string_view kScanMarkerFileName = "scan-authorized";
// The note of the one Quendrel that uses the data folder: its process id.
// The lock itself is on the folder (see hold_instance_lock).
inline constexpr std::string_view kInstanceLockFileName = "quendrel.lock";
inline constexpr std::string_view kClaudeConfigVariable = "CLAUDE_CONFIG_DIR";

using FolderResult = tl::expected<std::filesystem::path, std::string>;

// Where the hook finds its folders; tests give their own.
struct SetupEnvironment {
  std::function<FolderResult()> app_data_folder;
  std::function<FolderResult()> profile_folder;
  // The value of CLAUDE_CONFIG_DIR, when the variable is present.
  std::optional<std::string> claude_config_dir;
  UpdaterBuildSettings updater = default_updater_build_settings();

  // The shell's known folders and this process's environment.
  static SetupEnvironment from_process();
};

// The Claude Code projects folder: the variable's value joined with
// "projects" whatever the value, else the profile folder joined with
// ".claude/projects".
FolderResult claude_projects_dir(const std::optional<std::string>& claude_config_dir,
                                 const std::function<FolderResult()>& profile_folder);

// The three transcript roots, unchecked.
tl::expected<SourceRoots, std::string> resolve_source_roots(const SetupEnvironment& environment);

// The start-up work that may wait for another program (a database file it
// holds): the data folder and its lock, the databases opened and the runs
// of the previous process marked interrupted. Nothing is registered yet;
// the databases are closed whole as the shell ends.
struct PreparedStart {
  std::filesystem::path folder;
  // Why the databases could not be opened, or the repository over them.
  std::optional<StructuredError> open_failure;
  std::shared_ptr<SqliteRepository> repository;
  bool index_rebuilt = false;
  SourceRoots roots;
};
tl::expected<PreparedStart, std::string> prepare_application(shell::ShellApp& app,
                                                             const SetupEnvironment& environment);
// The rest, on the main thread: the start-up alert of a database this
// version must not open, or the core and the updater service registered.
tl::expected<void, std::string> finish_application_setup(shell::ShellApp& app, const SetupEnvironment& environment,
                                                         PreparedStart prepared);

// Both, on the calling thread. Runs once before any command is served.
// Success also when a start-up alert took over (nothing is registered then);
// a failure's text ends the process.
tl::expected<void, std::string> setup_application(shell::ShellApp& app, const SetupEnvironment& environment);

}  // namespace quendrel
