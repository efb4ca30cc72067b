// The updater's commands, over the `service` state.
#pragma once

#include <string_view>

#include "commands/command_table.h"

namespace quendrel::commands {

// get_updater_status, check_for_updates (asynchronous), download_update
// (asynchronous), install_update (asynchronous), open_desktop_download_page.
void add_updater_commands(CommandTable& table);

// The maker's desktop download page (a build setting).
std::string_view desktop_download_page();

// "application.desktop_session_browser_open_failed".
StructuredError browser_open_failed_error();

}  // namespace quendrel::commands
