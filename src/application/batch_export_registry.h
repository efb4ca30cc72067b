// The registry of batch exports: every batch of the running process, held in
// memory only and empty at every start. One mutex guards the map and every
// task in it; each operation holds it for a lookup and a few field writes or
// a copy, never during file or database work. Each batch has a cancel flag
// that its worker reads without the mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/export_records.h"
#include "domain/structured_error.h"

namespace quendrel {

// Set under the registry's mutex, read by the worker without it: the flag
// only ends work early, every status change goes through the mutex, so
// relaxed loads and stores are enough.
using BatchExportCancelFlag = std::atomic<bool>;

// "application.batch_export_already_running".
StructuredError batch_export_already_running_error();

struct BatchExportRegistry {
 public:
  // A copy of the task, or none for an unknown id.
  std::optional<BatchExportTask> get_batch_export_task(std::string_view task_id) const;
  // Copies of every task, ascending by the bytes of their ids.
  std::vector<BatchExportTask> list_batch_export_tasks() const;
  // Whether any task is queued, running or cancelling.
  bool has_active_batch_export() const;
  // Sets the cancel flag and the status cancelling of an active task; false
  // for a finished or unknown task, which stays as it is.
  bool request_batch_export_cancel(std::string_view task_id);
  // The one-batch-at-a-time guard: refuses while any task is active, else
  // inserts the task, both in one hold of the mutex.
  Result<BatchExportTask> register_batch_export_task(BatchExportTask task,
                                                     std::shared_ptr<BatchExportCancelFlag> cancel);
  // Only for a task whose worker never started.
  void remove_batch_export_task(std::string_view task_id);

  // The worker's reports; each is one hold of the mutex, so a reader never
  // sees `completed_files` without the counter that goes with it. Unknown
  // ids are ignored, and none of these looks at the current status.
  void mark_batch_export_running(std::string_view task_id);
  void record_batch_export_written(std::string_view task_id, ExportDataSource data_source,
                                   std::uint64_t bytes);
  void record_batch_export_skipped(std::string_view task_id, ExportDataSource data_source);
  void record_batch_export_failure(std::string_view task_id, StructuredError error);
  // Partially succeeded when any session failed, else succeeded.
  void finish_batch_export(std::string_view task_id);
  void mark_batch_export_cancelled(std::string_view task_id);
  void mark_batch_export_failed(std::string_view task_id, StructuredError error);

  // The per-process task sequence (first value 1), outside the mutex.
  std::uint64_t next_batch_export_sequence() { return sequence_.fetch_add(1, std::memory_order_relaxed); }

 private:
  struct Entry {
    BatchExportTask task;
    std::shared_ptr<BatchExportCancelFlag> cancel;
  };

  // Runs `change` on the task of that id under the mutex; nothing when the
  // id is unknown.
  template <class Change>
  void update(std::string_view task_id, Change&& change);

  // A std::mutex is not poisoned by a holder that unwinds: the operations go
  // on with the data as it was left.
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::atomic<std::uint64_t> sequence_{1};
};

}  // namespace quendrel
