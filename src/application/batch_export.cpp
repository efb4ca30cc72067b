#include "application/batch_export.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "application/export_service.h"
#include "domain/adapter_receipt.h"
#include "domain/identifiers.h"
#include "infrastructure/export/docx_document.h"
#include "infrastructure/export/export_file_names.h"
#include "infrastructure/export/export_file_writer.h"
#include "infrastructure/export/markdown_export.h"
#include "platform/fs/file_system.h"
#include "platform/threads/background_threads.h"

namespace quendrel {

StructuredError batch_export_directory_invalid_error() {
  return application_input_error("application.batch_export_directory_invalid",
                                 "The batch export output directory must be an existing absolute directory");
}

StructuredError batch_export_thread_failed_error() {
  return application_input_error("application.batch_export_thread_failed",
                                 "The batch export task could not start");
}

StructuredError batch_export_worker_panicked_error() {
  return application_internal_error("application.batch_export_worker_panicked",
                                    "The batch export worker stopped unexpectedly", false);
}

namespace {

// A session is judged by the source's update time, else its creation time.
std::optional<std::uint64_t> session_time(const SessionSummary& session) {
  return session.updated_at ? session.updated_at : session.created_at;
}

bool filter_keeps(const BatchExportFilter& filter, const SessionSummary& session) {
  if (filter.source_product_id && *filter.source_product_id != session.source_product_id) return false;
  const std::optional<std::uint64_t> time = session_time(session);
  if (filter.updated_after && (!time || *time < *filter.updated_after)) return false;
  if (filter.updated_before && (!time || *time > *filter.updated_before)) return false;
  return true;
}

bool selects(const std::optional<std::vector<DisplayField>>& fields, DisplayField field) {
  if (!fields) return true;
  for (const DisplayField f : *fields) {
    if (f == field) return true;
  }
  return false;
}

// The bytes of an indexed session's text that the scope and the display
// fields keep.
std::uint64_t kept_text_bytes(const BatchExportFilter& filter, const IndexedTextSizes& sizes) {
  const bool users = selects(filter.display_fields, DisplayField::User);
  const bool assistants = selects(filter.display_fields, DisplayField::Assistant);
  switch (filter.scope) {
    case ExportScope::FullConversation:
      return saturating_add(users ? sizes.user_bytes : 0, assistants ? sizes.assistant_bytes : 0);
    case ExportScope::PersonalOnly:
      return users ? sizes.user_bytes : 0;
    case ExportScope::QuestionAnswerPairs:
      return assistants ? saturating_add(sizes.assistant_bytes, sizes.question_bytes) : 0;
  }
  return 0;
}

// Absolute by the host's rules (on Linux a leading "/") and naming a folder,
// links followed; otherwise which of the two it fails, for the page to say
// beside the field. A NUL byte would end the path early for the system and
// send the files somewhere else than the text the task shows, so such a
// text names no folder.
std::optional<std::string_view> folder_refusal(const std::string& text) {
  if (text.find('\0') != std::string::npos) return "missing";
  const std::filesystem::path path(text);
  if (!path.is_absolute()) return "not_absolute";
  const auto info = fs::metadata(path);
  if (!info) return "missing";
  if (info->kind != fs::FileKind::directory) return "not_a_folder";
  return std::nullopt;
}

struct SessionWritten {
  ExportDataSource data_source;
  std::uint64_t bytes;
};
struct SessionSkipped {
  ExportDataSource data_source;
};
struct SessionCancelled {};
using SessionOutcome = std::variant<SessionWritten, SessionSkipped, SessionCancelled>;

bool cancel_requested(const BatchExportJob& job) {
  return job.cancel->load(std::memory_order_relaxed) || background_stop_requested();
}

// One session: export, choose the target, render, write. The session is
// exported before the existence test, so its export errors are reported
// even when its file would have been skipped.
Result<SessionOutcome> export_batch_session(const BatchExportJob& job, const SessionSummary& summary,
                                            BatchExportNames& names) {
  SessionExportQuery query;
  query.session_id = summary.session_id;
  query.scope = job.filter.scope;
  query.display_fields = job.filter.display_fields;
  auto exported = export_session_markdown(*job.source_catalog, *job.search_index, job.roots, query);
  if (!exported) return fail(std::move(exported.error()));

  const std::string name = export_file_name(summary.title, job.filter.scope, job.filter.format);
  auto target = names.resolve(job.output_directory, name, job.conflict_policy);
  if (!target) return fail(std::move(target.error()));
  if (!*target) return SessionOutcome(SessionSkipped{exported->data_source});

  std::string document;
  if (job.filter.format == BatchExportFormat::Word) {
    // A long conversation takes a while to lay out: a cancel or the end of
    // the process stops it between two blocks.
    auto bytes = render_markdown_to_docx(exported->markdown, [&job] { return cancel_requested(job); });
    if (!bytes && cancel_requested(job)) return SessionOutcome(SessionCancelled{});
    if (!bytes) return fail(std::move(bytes.error()));
    document = std::move(*bytes);
  } else {
    document = std::move(exported->markdown);
  }
  // A cancel that came during the export or the render stops the batch
  // before anything of this session reaches the folder.
  if (cancel_requested(job)) return SessionOutcome(SessionCancelled{});

  if (auto written = write_export_file(**target, document); !written) return fail(std::move(written.error()));
  return SessionOutcome(SessionWritten{exported->data_source, document.size()});
}

}  // namespace

Result<std::vector<SessionSummary>> collect_batch_export_sessions(SessionQueryStore& queries,
                                                                  const BatchExportFilter& filter) {
  return queries.list_sessions_in_list_order(
      [&](const SessionSummary& session) { return filter_keeps(filter, session); });
}

Result<BatchExportPreview> preview_batch_export_counts(const ApplicationCore& core,
                                                       const BatchExportFilter& filter) {
  auto sessions = collect_batch_export_sessions(*core.session_queries, filter);
  if (!sessions) return fail(std::move(sessions.error()));

  BatchExportPreview preview;
  preview.session_count = sessions->size();
  preview.file_count = sessions->size();
  const std::uint64_t overhead =
      filter.format == BatchExportFormat::Word ? kWordFileOverhead : kMarkdownFileOverhead;
  const bool needs_source = display_fields_need_source(filter.display_fields);
  std::vector<std::string_view> ids;
  ids.reserve(sessions->size());
  for (const SessionSummary& session : *sessions) ids.push_back(session.session_id);
  auto sizes = core.search_index->read_indexed_text_sizes(ids);
  if (!sizes) return fail(std::move(sizes.error()));
  for (const IndexedTextSizes& session : *sizes) {
    if (session.rows == 0 || needs_source) {
      ++preview.on_demand_sessions;
      preview.estimated_bytes = saturating_add(preview.estimated_bytes, overhead);
    } else {
      ++preview.indexed_sessions;
      preview.estimated_bytes =
          saturating_add(preview.estimated_bytes, saturating_add(kept_text_bytes(filter, session), overhead));
    }
  }
  return preview;
}

Result<BatchExportTask> launch_batch_export(const ApplicationCore& core, const BatchExportRequest& request) {
  // Under way from here, through the walk of the library, until the task is
  // registered, where the restart's gate looks, or the start is refused.
  auto start = core.work_starts->enter();
  if (!start) return fail(std::move(start.error()));
  if (const auto refusal = folder_refusal(request.output_directory))
    return fail(batch_export_directory_invalid_error().with_detail("reason", std::string(*refusal)));
  auto sessions = collect_batch_export_sessions(*core.session_queries, request.filter);
  if (!sessions) return fail(std::move(sessions.error()));

  BatchExportRegistry& registry = *core.batch_export_registry;
  // The number is used up even when the start is refused below.
  const std::uint64_t sequence = registry.next_batch_export_sequence();
  BatchExportTask task;
  task.task_id = "export-" + std::to_string(unix_time_ms()) + "-" + std::to_string(sequence);
  task.status = BatchExportStatus::Queued;
  task.filter = request.filter;
  task.output_directory = request.output_directory;
  task.total_files = sessions->size();
  auto cancel = std::make_shared<BatchExportCancelFlag>(false);

  auto registered = registry.register_batch_export_task(std::move(task), cancel);
  if (!registered) return fail(std::move(registered.error()));

  BatchExportJob job;
  job.task_id = registered->task_id;
  job.sessions = std::move(*sessions);
  job.filter = request.filter;
  job.output_directory = std::filesystem::path(request.output_directory);
  job.conflict_policy = request.conflict_policy;
  job.registry = core.batch_export_registry;
  job.cancel = std::move(cancel);
  job.source_catalog = core.source_catalog;
  job.search_index = core.search_index;
  job.roots = core.roots;

  bool started = false;
  try {
    started = spawn_named_thread("batch-export-task",
                                 [job = std::move(job)]() mutable { run_batch_export_task(std::move(job)); });
  } catch (...) {
    // A task left registered without a worker would hold the one-batch
    // guard until the application exits.
    started = false;
  }
  if (!started) {
    registry.remove_batch_export_task(registered->task_id);
    return fail(batch_export_thread_failed_error());
  }
  return registered;
}

std::optional<BatchExportTask> get_batch_export_task(const ApplicationCore& core, std::string_view task_id) {
  return core.batch_export_registry->get_batch_export_task(task_id);
}

std::vector<BatchExportTask> list_batch_export_tasks(const ApplicationCore& core) {
  return core.batch_export_registry->list_batch_export_tasks();
}

bool request_batch_export_cancel(const ApplicationCore& core, std::string_view task_id) {
  return core.batch_export_registry->request_batch_export_cancel(task_id);
}

bool is_batch_export_running(const ApplicationCore& core) {
  return core.batch_export_registry->has_active_batch_export();
}

void run_batch_export(const BatchExportJob& job) {
  BatchExportRegistry& registry = *job.registry;
  registry.mark_batch_export_running(job.task_id);
  // Temporary files of batches that were killed while writing: nobody else
  // will ever remove them, whatever this batch writes.
  remove_leftover_export_temporaries(job.output_directory);
  BatchExportNames names;
  for (const SessionSummary& summary : job.sessions) {
    if (cancel_requested(job)) {
      registry.mark_batch_export_cancelled(job.task_id);
      return;
    }
    auto outcome = export_batch_session(job, summary, names);
    if (!outcome) {
      StructuredError error = std::move(outcome.error());
      error.with_detail("session_id", summary.session_id);
      registry.record_batch_export_failure(job.task_id, std::move(error));
    } else if (const auto* written = std::get_if<SessionWritten>(&*outcome)) {
      registry.record_batch_export_written(job.task_id, written->data_source, written->bytes);
    } else if (const auto* skipped = std::get_if<SessionSkipped>(&*outcome)) {
      registry.record_batch_export_skipped(job.task_id, skipped->data_source);
    } else {
      registry.mark_batch_export_cancelled(job.task_id);
      return;
    }
  }
  registry.finish_batch_export(job.task_id);
}

void run_batch_export_task(BatchExportJob job) {
  // Held outside the part that can unwind, so the task can always be told.
  const std::shared_ptr<BatchExportRegistry> registry = job.registry;
  const std::string task_id = job.task_id;
  try {
    run_batch_export(job);
  } catch (...) {
    registry->mark_batch_export_failed(task_id, batch_export_worker_panicked_error());
  }
}

}  // namespace quendrel
