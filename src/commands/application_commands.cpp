/*
 * Binds command names to calls on the application core, in four groups that each append their
 * entries to the caller's table. An entry joins a name, a handler and, where the command takes
 * input, readers that turn named arguments into the handler's typed parameters. The handlers
 * capture nothing and get the core as a parameter, so building the table needs no core. The kind
 * of entry sets how a command is run: plain reads, ordered commands that name a lane, and
 * asynchronous ones that carry their own failure error.
 */
#include "commands/application_commands.h"

#include "application/scan_tasks.h"
#include "application/session_view.h"
#include "domain/library_query.h"
#include "domain/ui_preferences.h"

namespace quendrel::commands {

void add_scan_and_task_commands(CommandTable& table) {
  // A start saves its run with the index's writer, which a scan ending may
  // still hold.
  constexpr CommandLane runs = CommandLane::run_writes;
  table.add(ordered_command("scan_all_sources", runs,
                            [](const ApplicationCore& core) { return start_all_sources_scan(core); }));
  table.add(ordered_command("scan_claude_code", runs,
                            [](const ApplicationCore& core) { return start_claude_code_scan(core); }));
  table.add(ordered_command("scan_antigravity", runs,
                            [](const ApplicationCore& core) { return start_antigravity_scan(core); }));
  table.add(ordered_command("scan_codex", runs,
                            [](const ApplicationCore& core) { return start_codex_scan(core); }));
  table.add(ordered_command("start_authorized_scan", runs,
                            [](const ApplicationCore& core) { return start_authorized_scan(core); }));
  table.add(ordered_command("start_core_task", runs,
                            [](const ApplicationCore& core) { return start_core_boundary_task(core); }));
  table.add(read_command(
      "get_core_task",
      [](const ApplicationCore& core, const std::string& id) { return get_core_task(core, id); },
      text_argument("processingRunId")));
  // Cancelling changes a run but is not put in the starts' lane, so its order is kept apart from
  // theirs. The id is read from the same argument name as in get_core_task.
  table.add(ordered_command(
      "cancel_core_task", CommandLane::cancels,
      [](const ApplicationCore& core, const std::string& id) { return cancel_core_task(core, id); },
      text_argument("processingRunId")));
  // The caller cannot choose the limit: with 12 runs stored, at most 10 are answered.
  table.add(read_command("list_recent_runs", [](const ApplicationCore& core) {
    return list_recent_runs(core, kRecentRunCount);
  }));
}

void add_library_commands(CommandTable& table) {
  table.add(read_command(
      "list_sessions",
      [](const ApplicationCore& core, const SessionListQuery& query) {
        return core.session_queries->list_session_page(query);
      },
      record_argument("query", read_session_list_query)));
  table.add(read_command("count_sessions_by_product", [](const ApplicationCore& core) {
    return core.session_queries->count_indexed_sessions_by_product();
  }));
  table.add(read_command("list_working_directories", [](const ApplicationCore& core) {
    return core.session_queries->list_working_directory_counts();
  }));
  // Only an absent limit becomes 3. A given one is passed on as it is, so 0 reaches the query as 0
  // and not as the default.
  table.add(read_command(
      "list_sidebar_recent_filters",
      [](const ApplicationCore& core, const std::optional<std::uint64_t>& limit_per_kind) {
        return core.session_queries->list_recent_filter_groups(
            limit_per_kind.value_or(kSidebarRecentLimitWhenAbsent));
      },
      optional_u64_argument("limitPerKind")));
  // Readers match the handler's parameters by position after the core: the session id first, then
  // the flag. Swapping one list without the other breaks the binding. The new value is given
  // outright instead of toggled, so sending the same request twice asks for the same state.
  table.add(ordered_command(
      "set_session_favorite", CommandLane::state_writes,
      [](const ApplicationCore& core, const std::string& session_id, const bool& is_favorite) {
        return core.session_queries->set_favorite_flag(session_id, is_favorite);
      },
      kept_session_id_argument("sessionId", "isFavorite"), bool_argument("isFavorite")));
  table.add(read_command(
      "is_session_favorite",
      [](const ApplicationCore& core, const std::string& session_id) {
        return core.session_queries->is_favorite_session(session_id);
      },
      text_argument("sessionId")));
  table.add(read_command("count_favorite_sessions", [](const ApplicationCore& core) {
    return core.session_queries->count_indexed_favorites();
  }));
}

void add_session_commands(CommandTable& table) {
  // The roots go along with the catalogue because the view is reloaded from the session's source,
  // not answered from the catalogue alone.
  table.add(async_command(
      "get_session_view", session_parse_task_failed_error,
      [](const ApplicationCore& core, const std::string& session_id) {
        return reload_session_source(*core.source_catalog, core.roots, session_id);
      },
      text_argument("sessionId")));
  table.add(async_command(
      "search_sessions", search_task_failed_error,
      [](const ApplicationCore& core, const SearchQuery& query) {
        return core.search_index->search_indexed_messages(query);
      },
      record_argument("query", read_search_query)));
}

void add_ui_preference_commands(CommandTable& table) {
  table.add(read_command("get_ui_preferences", [](const ApplicationCore& core) {
    return core.ui_preferences->load_ui_preferences();
  }));
  // Shares the state_writes lane with set_session_favorite, so the two kinds of write are ordered
  // together, apart from run starts and cancels.
  table.add(ordered_command(
      "update_ui_preferences", CommandLane::state_writes,
      [](const ApplicationCore& core, const UiPreferences& preferences) {
        return core.ui_preferences->save_ui_preferences(preferences);
      },
      record_argument("preferences", read_ui_preferences)));
}

}  // namespace quendrel::commands
