// Batch export of many sessions into a folder, one file per session.
//
// The preview counts what a filter takes and estimates the bytes; the start
// checks the folder, selects the sessions, registers the task (one batch at a
// time) and hands the work to the thread "batch-export-task"; the worker
// exports each session, writes its file through a temporary file and a
// rename, and reports every outcome into the registry, where the front end
// reads it by polling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/application_core.h"
#include "application/batch_export_registry.h"
#include "domain/export_records.h"
#include "domain/library_query.h"
#include "domain/structured_error.h"
#include "infrastructure/sqlite/store_interfaces.h"

namespace quendrel {

// Bytes a file takes beyond its messages' text, by format.
inline constexpr std::uint64_t kMarkdownFileOverhead = 512;
inline constexpr std::uint64_t kWordFileOverhead = 4608;

// What the worker owns: its own copies, nothing shared but the stores and
// the registry.
struct BatchExportJob {
  std::string task_id;
  std::vector<SessionSummary> sessions;  // in selection order
  BatchExportFilter filter;
  std::filesystem::path output_directory;
  ConflictPolicy conflict_policy = ConflictPolicy::Skip;
  std::shared_ptr<BatchExportRegistry> registry;
  std::shared_ptr<BatchExportCancelFlag> cancel;
  std::shared_ptr<SourceCatalogStore> source_catalog;
  std::shared_ptr<SearchIndexStore> search_index;
  SourceRoots roots;
};

// The sessions the filter selects, in the library's list order (the
// unfiltered list's pages of 100 one after another, which the store may read
// in one pass); a read error discards the whole selection.
Result<std::vector<SessionSummary>> collect_batch_export_sessions(SessionQueryStore& queries,
                                                                  const BatchExportFilter& filter);

// Counts and the byte estimate of a batch over the filter; errors are the
// selection's and the segment reads'.
Result<BatchExportPreview> preview_batch_export_counts(const ApplicationCore& core,
                                                       const BatchExportFilter& filter);

// Starts a batch and answers its task as registered (status queued).
// Errors: "application.updater_restarting" (while the restart after an
// install is under way; nothing is read),
// "application.batch_export_directory_invalid" (checked before any
// session is read; details.reason "not_absolute", "missing" or
// "not_a_folder"), the selection's storage errors,
// "application.batch_export_already_running" and
// "application.batch_export_thread_failed"; a failed start leaves no task.
Result<BatchExportTask> launch_batch_export(const ApplicationCore& core, const BatchExportRequest& request);

// The registry as the commands and the updater see it; none of these fails.
std::optional<BatchExportTask> get_batch_export_task(const ApplicationCore& core, std::string_view task_id);
std::vector<BatchExportTask> list_batch_export_tasks(const ApplicationCore& core);
bool request_batch_export_cancel(const ApplicationCore& core, std::string_view task_id);
// Whether a batch is queued, running or cancelling: the install gate waits
// for it.
bool is_batch_export_running(const ApplicationCore& core);

// The work of one batch; every effect goes to the registry and the folder.
void run_batch_export(const BatchExportJob& job);
// The thread body: runs the batch and turns anything that escapes it into
// "application.batch_export_worker_panicked" on the task.
void run_batch_export_task(BatchExportJob job);

StructuredError batch_export_directory_invalid_error();
StructuredError batch_export_thread_failed_error();
StructuredError batch_export_worker_panicked_error();

}  // namespace quendrel
