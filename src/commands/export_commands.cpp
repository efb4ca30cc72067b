#include "commands/export_commands.h"

#include "application/batch_export.h"
#include "application/export_service.h"
#include "domain/export_records.h"

namespace quendrel::commands {

void add_export_commands(CommandTable& table) {
  table.add(async_command(
      "export_session", export_task_failed_error,
      [](const ApplicationCore& core, const SessionExportQuery& query) { return export_session_markdown(core, query); },
      record_argument("query", read_session_export_query)));
  table.add(async_command(
      "export_session_word", export_task_failed_error,
      [](const ApplicationCore& core, const SessionExportQuery& query) { return export_session_to_word(core, query); },
      record_argument("query", read_session_export_query)));
  table.add(async_command(
      "preview_batch_export", export_task_failed_error,
      [](const ApplicationCore& core, const BatchExportFilter& filter) {
        return preview_batch_export_counts(core, filter);
      },
      record_argument("filter", read_batch_export_filter)));
  // The start walks the whole library for the sessions the filter keeps, a
  // long read that waits while the searches hold every connection long
  // reads may take: on a blocking worker, as the preview's walk, never on
  // the thread that answers the other commands.
  table.add(async_command(
      "start_batch_export", export_task_failed_error,
      [](const ApplicationCore& core, const BatchExportRequest& request) {
        return launch_batch_export(core, request);
      },
      record_argument("request", read_batch_export_request)));
  table.add(sync_command(
      "get_batch_export",
      [](const ApplicationCore& core, const std::string& task_id) { return get_batch_export_task(core, task_id); },
      text_argument("taskId")));
  table.add(sync_command("list_batch_exports",
                         [](const ApplicationCore& core) { return list_batch_export_tasks(core); }));
  table.add(sync_command(
      "cancel_batch_export",
      [](const ApplicationCore& core, const std::string& task_id) {
        return request_batch_export_cancel(core, task_id);
      },
      text_argument("taskId")));
}

}  // namespace quendrel::commands
