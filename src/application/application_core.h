// The one shared object behind the commands, the scan threads and the
// services, and the bookkeeping that keeps a stored processing run current.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/poisonable_mutex.h"
#include "application/work_start_gate.h"
#include "domain/adapter_receipt.h"
#include "domain/processing_run.h"
#include "domain/structured_error.h"
#include "infrastructure/adapter_runtime/builtin_rules.h"
#include "infrastructure/sqlite/store_interfaces.h"
#include "platform/threads/work_stop.h"

namespace quendrel {

// Batch exports live only in memory; the export fills this registry in.
struct BatchExportRegistry;
// What one scan's discovery keeps for the next (source_scan.h).
class KeptScanSummaries;

// Runs whose thread has ended but whose end could not be saved (a full
// disk): each as it should have been stored, failed with the storage error.
// Until one of its saves succeeds, the core answers such a run from here, so
// that no run stays queued or running in anyone's eyes once nothing works on
// it.
class UnsavedRunEndings {
 public:
  void remember(ProcessingRun run);
  // Never waits for a save under way.
  std::optional<ProcessingRun> find(std::string_view processing_run_id) const;
  // Whether a save may wait for the writing connection. The reads of the
  // page's lane and the cancels never do: they answer the run from here
  // while a scan holds the writer, as well as once it is saved.
  enum class Wait { for_the_writer, never };
  // Saves every remembered end again and forgets those saved, and those
  // whose run is gone or already finished in the store. One at a time: one
  // that may never wait leaves the ends to a save under way, and saves
  // only those it finds the writer free for. An end remembered again while
  // a save is under way stays remembered for the next one.
  void save_again(ProcessingRunStore& store, Wait wait = Wait::for_the_writer);

 private:
  struct Kept {
    ProcessingRun run;
    std::uint64_t remembered = 0;  // which remember() kept it
  };
  // Held to look at the ends and change them, never across a store's call.
  mutable std::mutex mutex_;
  std::map<std::string, Kept, std::less<>> runs_;  // guarded by mutex_
  std::uint64_t remembered_ = 0;                   // guarded by mutex_
  std::mutex saving_;                              // held by a save again
};

// The cancels of the runs whose work goes on in this process, as flags that
// the work looks at between its small steps (a file listed, a row of the
// catalogue written), where asking the run store each time would cost more
// than the step. A cancel raises its run's flag once the store has answered
// it; the store stays what says whether a cancel was requested.
class RunCancelFlags {
 public:
  // The run's flag, which its work holds for as long as it works.
  WorkStop watch(std::string_view processing_run_id);
  // Raises the run's flag, when its work holds one.
  void raise(std::string_view processing_run_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::atomic<bool>>, std::less<>> flags_;  // guarded by mutex_
};

// The run store, the per-process run sequence (first run: 1), the ends of
// runs that could not be saved and the cancel flags of the runs at work.
struct ProcessingRunTracker {
  explicit ProcessingRunTracker(std::shared_ptr<ProcessingRunStore> s) : store(std::move(s)) {}
  std::shared_ptr<ProcessingRunStore> store;
  std::atomic<std::uint64_t> next_sequence{1};
  UnsavedRunEndings unsaved_endings;
  RunCancelFlags cancel_flags;
};

// The scan lock and the run the last scan start handed out.
struct ScanSlot {
  PoisonableMutex lock;
  std::optional<ProcessingRun> current_scan;  // only touched under `lock`
};

struct SourceRoots {
  std::filesystem::path codex_root;
  std::filesystem::path antigravity_root;
  std::filesystem::path claude_code_root;

  const std::filesystem::path& root_of(SupportedProduct product) const;
};

// Copies share the stores, the scan slot, the kept scan summaries, the
// registry and the gate of the work starts, and copy the paths and the flag.
struct ApplicationCore {
  SourceRoots roots;
  std::optional<std::filesystem::path> scan_marker_path;
  std::shared_ptr<BatchExportRegistry> batch_export_registry;
  std::shared_ptr<ProcessingRunTracker> processing_runs;
  std::shared_ptr<SourceCatalogStore> source_catalog;
  std::shared_ptr<SessionQueryStore> session_queries;
  std::shared_ptr<UiPreferencesStore> ui_preferences;
  std::shared_ptr<SearchIndexStore> search_index;
  std::shared_ptr<ScanSlot> scan_slot;
  std::shared_ptr<KeptScanSummaries> scan_summaries;
  // Every start of a scan, the probe or a batch export goes through it, and
  // the restart after an install closes it.
  std::shared_ptr<WorkStartGate> work_starts;
  bool index_rebuilt = false;
};

// What a background task passes to the bookkeeping.
struct ProcessingRunHandle {
  std::string processing_run_id;
  std::shared_ptr<ProcessingRunStore> store;
};

// Marks every run left queued, running or cancelling by the previous process
// as failed with "application.task_interrupted"; the first storage error when
// the runs cannot be listed or one of them cannot be saved (the others are
// still tried).
Status mark_interrupted_processing_runs(ProcessingRunStore& runs);

// Marks the interrupted runs as above, dropping a storage error; never fails.
ApplicationCore build_application_core(std::shared_ptr<ProcessingRunStore> runs,
                                       std::shared_ptr<SourceCatalogStore> catalog,
                                       std::shared_ptr<SessionQueryStore> queries,
                                       std::shared_ptr<UiPreferencesStore> preferences,
                                       std::shared_ptr<SearchIndexStore> search, SourceRoots roots);

// Storage failures are dropped by these two.
void set_processing_run_status(ProcessingRunStore& store, std::string_view processing_run_id,
                               ProcessingRunStatus status);
void fail_processing_run(ProcessingRunStore& store, std::string_view processing_run_id, StructuredError error);

// How a task's work came out when it met no error: done, or stopped by a
// cancel before it was done.
enum class TaskEnd { done, cancelled };

// How far a scan came, as its run records it: the receipt's tallies and
// `completed_units` of `total_units` sessions through the index build
// (`indexed` once every one of them was).
struct ScanProgress {
  AdapterReceipt receipt;
  std::uint64_t completed_units = 0;
  std::uint64_t total_units = 0;
  bool indexed = false;
};

// The end of a task's thread: failed with `failure`, or else succeeded when
// the work was done (stored as partially succeeded as the run says; a cancel
// asked for too late to stop anything does not change it) and cancelled
// when a cancel stopped it. When the run cannot be read or the end cannot be
// saved, the end is kept in the tracker instead: failed, with the storage
// error added (`as_created`, the run as the starter saved it, stands in for
// a run that cannot be read). With `reached`, the run first takes the
// progress its work reached, which the last save of its progress may not
// have recorded (the save that failed, on a full disk).
void end_processing_run(ProcessingRunTracker& tracker, const ProcessingRun& as_created,
                        std::optional<StructuredError> failure, TaskEnd end = TaskEnd::done,
                        const ScanProgress* reached = nullptr);

// What the commands read of runs: the stored runs, with the kept end in place
// of a run whose end could not be saved; each first tries to save kept ends.
Result<std::optional<ProcessingRun>> get_core_task(const ApplicationCore& core,
                                                   std::string_view processing_run_id);
// A run whose end is kept has finished: nothing is asked of the store. A
// cancel the store records (or found recorded) raises the run's flag.
Result<CancelRunOutcome> cancel_core_task(const ApplicationCore& core, std::string_view processing_run_id);
Result<std::vector<ProcessingRun>> list_recent_runs(const ApplicationCore& core, std::uint64_t limit);
// The runs still going: a run whose end could not be saved (a full disk) has
// ended, whatever the store still says.
Result<std::vector<ProcessingRun>> list_active_runs(const ApplicationCore& core);

// Writes the checkpoint; true when the task may go on, false once a cancel
// of the run was requested.
Result<bool> record_checkpoint(const ProcessingRunHandle& run, std::string_view checkpoint_key,
                               std::uint64_t sequence, JsonValue payload);

// Copies the receipt's counts and errors and the progress into the run.
Status update_scan_progress(const ProcessingRunHandle& run, const AdapterReceipt& receipt,
                            std::uint64_t completed_units, std::uint64_t total_units, bool indexed);

// The stored run with the progress update_scan_progress would save, for a
// caller that saves it together with the work it counts.
Result<ProcessingRun> run_with_scan_progress(const ProcessingRunHandle& run, const AdapterReceipt& receipt,
                                             std::uint64_t completed_units, std::uint64_t total_units,
                                             bool indexed);

std::vector<ProcessingReference> scan_input_references(const std::vector<SupportedProduct>& products);

StructuredError processing_run_missing_error();
StructuredError task_interrupted_error();

}  // namespace quendrel
