/*
 * Keeps the state of each batch export task and lets a new one in only while no other is active. A
 * task is registered as queued, then the worker reports running, one outcome per session and a
 * final status, while other threads read copies or ask for a cancel. Reports go through one locked
 * lookup-and-change helper. The cancel flag is shared with the worker, which acts on it between
 * steps.
 */
#include "application/batch_export_registry.h"

#include <algorithm>

#include "domain/adapter_receipt.h"
#include "domain/identifiers.h"

namespace quendrel {

StructuredError batch_export_already_running_error() {
  return application_input_error("application.batch_export_already_running",
                                 "Another batch export is already running");
}

// The change runs with the mutex held, and std::mutex is not recursive, so it must not call
// another registry operation. It must also not keep the task reference, since the entry may be
// erased once the lock is released.
template <class Change>
void BatchExportRegistry::update(std::string_view task_id, Change&& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(task_id);
  if (found != entries_.end()) change(found->second.task);
}

std::optional<BatchExportTask> BatchExportRegistry::get_batch_export_task(std::string_view task_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(task_id);
  if (found == entries_.end()) return std::nullopt;
  return found->second.task;
}

std::vector<BatchExportTask> BatchExportRegistry::list_batch_export_tasks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BatchExportTask> tasks;
  tasks.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) tasks.push_back(entry.task);
  return tasks;
}

bool BatchExportRegistry::has_active_batch_export() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const auto& item) { return is_active_status(item.second.task.status); });
}

bool BatchExportRegistry::request_batch_export_cancel(std::string_view task_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(task_id);
  if (found == entries_.end() || !is_active_status(found->second.task.status)) return false;
  // This only asks: the task still counts as active while cancelling, so no new batch can register
  // until the worker reports a final status.
  found->second.cancel->store(true, std::memory_order_relaxed);
  found->second.task.status = BatchExportStatus::Cancelling;
  return true;
}

Result<BatchExportTask> BatchExportRegistry::register_batch_export_task(
    BatchExportTask task, std::shared_ptr<BatchExportCancelFlag> cancel) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The scan is written out here because has_active_batch_export would lock the same mutex again.
  // Dropping the lock between the scan and the insert would let two starts both find the registry
  // idle.
  const bool busy = std::any_of(entries_.begin(), entries_.end(),
                                [](const auto& item) { return is_active_status(item.second.task.status); });
  if (busy) return fail(batch_export_already_running_error());
  // The entry takes a copy of the task, so the original is still intact for the return.
  entries_.insert_or_assign(task.task_id, Entry{task, std::move(cancel)});
  return task;
}

void BatchExportRegistry::remove_batch_export_task(std::string_view task_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(task_id);
  if (found != entries_.end()) entries_.erase(found);
}

void BatchExportRegistry::mark_batch_export_running(std::string_view task_id) {
  // The clock is read before the lock is taken, which keeps the hold short.
  const std::uint64_t now = unix_time_ms();
  update(task_id, [&](BatchExportTask& task) {
    task.status = BatchExportStatus::Running;
    task.started_at = now;
  });
}

namespace {

void count_data_source(BatchExportTask& task, ExportDataSource data_source) {
  if (data_source == ExportDataSource::Indexed) {
    ++task.indexed_sessions;
  } else {
    ++task.on_demand_sessions;
  }
}

}  // namespace

void BatchExportRegistry::record_batch_export_written(std::string_view task_id, ExportDataSource data_source,
                                                      std::uint64_t bytes) {
  update(task_id, [&](BatchExportTask& task) {
    ++task.completed_files;
    ++task.succeeded;
    task.written_bytes = saturating_add(task.written_bytes, bytes);
    count_data_source(task, data_source);
  });
}

void BatchExportRegistry::record_batch_export_skipped(std::string_view task_id,
                                                      ExportDataSource data_source) {
  update(task_id, [&](BatchExportTask& task) {
    ++task.completed_files;
    ++task.skipped;
    // A skipped session was already exported when its target was refused, so its data source is
    // known and counted.
    count_data_source(task, data_source);
  });
}

void BatchExportRegistry::record_batch_export_failure(std::string_view task_id, StructuredError error) {
  update(task_id, [&](BatchExportTask& task) {
    // No data source is counted for a failure, so indexed plus on-demand sessions equal succeeded
    // plus skipped, not completed files.
    ++task.completed_files;
    ++task.failed;
    task.errors.push_back(std::move(error));
  });
}

void BatchExportRegistry::finish_batch_export(std::string_view task_id) {
  const std::uint64_t now = unix_time_ms();
  update(task_id, [&](BatchExportTask& task) {
    // Seven written, two skipped and one failed give partially succeeded; skips alone leave the
    // batch succeeded. A batch whose sessions all failed also ends as partially succeeded, because
    // failed is kept for a worker that unwound.
    task.status = task.failed != 0 ? BatchExportStatus::PartiallySucceeded : BatchExportStatus::Succeeded;
    task.finished_at = now;
  });
}

void BatchExportRegistry::mark_batch_export_cancelled(std::string_view task_id) {
  const std::uint64_t now = unix_time_ms();
  update(task_id, [&](BatchExportTask& task) {
    task.status = BatchExportStatus::Cancelled;
    task.finished_at = now;
  });
}

void BatchExportRegistry::mark_batch_export_failed(std::string_view task_id, StructuredError error) {
  const std::uint64_t now = unix_time_ms();
  update(task_id, [&](BatchExportTask& task) {
    task.status = BatchExportStatus::Failed;
    task.finished_at = now;
    // This error belongs to the whole batch and is not added to the failed counter, so the error
    // list can be one longer than that count.
    task.errors.push_back(std::move(error));
  });
}

}  // namespace quendrel
