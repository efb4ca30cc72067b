// The command groups over the application core, each appended to the table
// in the table's order.
#pragma once

#include "commands/command_table.h"

namespace quendrel::commands {

// scan_all_sources, scan_claude_code, scan_antigravity, scan_codex,
// start_authorized_scan, start_core_task, get_core_task, cancel_core_task,
// list_recent_runs.
void add_scan_and_task_commands(CommandTable& table);
// list_sessions, count_sessions_by_product, list_working_directories,
// list_sidebar_recent_filters, set_session_favorite, is_session_favorite,
// count_favorite_sessions.
void add_library_commands(CommandTable& table);
// get_session_view, search_sessions (asynchronous).
void add_session_commands(CommandTable& table);
// get_ui_preferences, update_ui_preferences.
void add_ui_preference_commands(CommandTable& table);

// How many runs list_recent_runs answers at most.
inline constexpr std::uint64_t kRecentRunCount = 10;
// The per-kind limit of list_sidebar_recent_filters when none is given.
inline constexpr std::uint64_t kSidebarRecentLimitWhenAbsent = 3;

}  // namespace quendrel::commands
