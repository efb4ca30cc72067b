// The two alerts shown instead of starting when the local databases must not
// be opened by this version. Each runs on a thread of its own while the main
// window is hidden and ends the process: with status 1, or by a restart after
// the state database was reset.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell/dialogs.h"
#include "platform/shell/shell_app.h"

namespace quendrel {

inline constexpr std::string_view kNewerStateAlertThread = "newer-state-database-alert";
inline constexpr std::string_view kCompatibilityAlertThread = "database-compatibility-alert";

// The status the process ends with after an alert.
inline constexpr int kStartupAlertExitCode = 1;

shell::MessageDialog newer_state_choice_dialog();
shell::MessageDialog newer_state_confirmation_dialog();
shell::MessageDialog newer_state_failure_dialog();
shell::MessageDialog database_compatibility_dialog(std::string_view error_code);
// Start-up failed for another reason (a damaged state database, a full disk):
// the reason, shown in the window before the process ends; nothing deleted.
shell::MessageDialog startup_failure_dialog(std::string_view failure);

// A state database written by a newer version: quit (status 1), or reset it
// (the file, then its "-wal" and "-shm" companions) and restart. A failed
// reset shows the failure dialog and quits. Returns after an exit request.
void show_newer_state_dialog(shell::ShellApp& app, const std::filesystem::path& state_path);
void newer_state_alert_thread_main(shell::ShellApp& app, const std::filesystem::path& state_path);

// A database of another application, of a newer version or in need of a
// migration: tells the code and quits (status 1); nothing is deleted.
void database_compatibility_alert_thread_main(shell::ShellApp& app, const std::string& error_code);

}  // namespace quendrel
