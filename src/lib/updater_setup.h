// The updater as the application builds it: the settings built into the
// executable, the service over the application core, the shell's handle as
// the updater and its commands use it, and the delayed start-up check.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/application_core.h"
#include "commands/command_table.h"
#include "infrastructure/updater/updater_service.h"
#include "platform/shell/shell_app.h"
#include "platform/updates/https_client.h"

namespace quendrel {

inline constexpr std::string_view kUpdaterStartupCheckThread = "updater-startup-check";
inline constexpr std::string_view kUpdaterStatusEvent = "updater://status";

struct UpdaterBuildSettings {
  std::string current_version;
  std::string host;                               // the update service
  std::string public_key;                         // base64 of the minisign public key file
  std::optional<std::string> ca_file;             // none: the system's certificate store
  std::chrono::milliseconds startup_delay{5000};  // from the start to the check
  updates::SizedTimeLimit download_time_limit;    // of a whole package download
};

// This build's version, as its own bytes record it (what --version prints).
std::string application_version();

// The settings of this build: the application's version, and the host and
// key the build was configured with (a repository build: a host under
// ".invalid" and a key whose secret half nobody holds).
UpdaterBuildSettings default_updater_build_settings();

// The service over a copy of the core. Built in when the executable's folder
// takes updates (writable, outside /usr), else the website's way.
UpdaterService build_updater_service(const ApplicationCore& core, const UpdaterBuildSettings& settings);

// The shell's handle as the commands and the updater see it.
std::shared_ptr<commands::CommandHost> shell_command_host(shell::ShellApp& app);

// The start-up check on its own thread: waits, checks once, ends. False when
// the thread could not be started.
bool start_updater_startup_check(shell::ShellApp& app, const UpdaterService& service,
                                 std::chrono::milliseconds delay);

}  // namespace quendrel
