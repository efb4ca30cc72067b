/*
 * Keeps the stored processing runs in step with the work done for them, and answers the commands
 * that read, list and cancel runs. A change to a run reads it from the store, alters that copy and
 * saves it whole. When the last save of a task fails, its end is kept in memory, and from then on
 * it takes precedence over what the store says. Cancels go to the store first and then raise an
 * in-memory flag, which the work can look at without a query.
 */
#include "application/application_core.h"

#include "application/batch_export_registry.h"
#include "application/source_scan.h"
#include "domain/identifiers.h"

namespace quendrel {

const std::filesystem::path& SourceRoots::root_of(SupportedProduct product) const {
  switch (product) {
    case SupportedProduct::antigravity: return antigravity_root;
    case SupportedProduct::claude_code: return claude_code_root;
    case SupportedProduct::codex: break;
  }
  // Codex leaves the switch to end here, so a value outside the enumerators still gets a path.
  return codex_root;
}

StructuredError task_interrupted_error() {
  return application_internal_error("application.task_interrupted",
                                    "The previous scan stopped when the application exited", true);
}

StructuredError processing_run_missing_error() {
  return application_internal_error("application.processing_run_missing", "The scan task record is missing", false);
}

Status mark_interrupted_processing_runs(ProcessingRunStore& runs) {
  auto active = runs.list_active_processing_runs();
  if (!active) return fail(std::move(active.error()));
  // Starts as a success, and the test below replaces it only while it still is one: if the second
  // and fourth of five saves fail, the second's error is returned.
  Status first_failure;
  for (auto& run : *active) {
    run.status = ProcessingRunStatus::Failed;
    run.finished_at = unix_time_ms();
    run.errors.push_back(task_interrupted_error());
    // A failed save leaves the run as stored; the next runs are still tried.
    if (auto saved = runs.save_processing_run(run); !saved && first_failure) first_failure = std::move(saved);
  }
  return first_failure;
}

// Must run before any task starts on this store, since the marking fails every active run it
// finds. It comes first also because `runs` is moved into the tracker further down.
ApplicationCore build_application_core(std::shared_ptr<ProcessingRunStore> runs,
                                       std::shared_ptr<SourceCatalogStore> catalog,
                                       std::shared_ptr<SessionQueryStore> queries,
                                       std::shared_ptr<UiPreferencesStore> preferences,
                                       std::shared_ptr<SearchIndexStore> search, SourceRoots roots) {
  (void)mark_interrupted_processing_runs(*runs);
  ApplicationCore core;
  core.roots = std::move(roots);
  core.batch_export_registry = std::make_shared<BatchExportRegistry>();
  core.processing_runs = std::make_shared<ProcessingRunTracker>(std::move(runs));
  core.source_catalog = std::move(catalog);
  core.session_queries = std::move(queries);
  core.ui_preferences = std::move(preferences);
  core.search_index = std::move(search);
  core.scan_slot = std::make_shared<ScanSlot>();
  core.scan_summaries = std::make_shared<KeptScanSummaries>();
  core.work_starts = WorkStartGate::make();
  // The scan marker path and index_rebuilt are still at their defaults here, empty and false.
  return core;
}

namespace {

void apply_processing_run_status(ProcessingRun& run, ProcessingRunStatus status) {
  // A success is downgraded by what the run already holds, so counts and errors must be in place
  // before this call: 9 succeeded and 1 failed is stored as partially succeeded.
  if (status == ProcessingRunStatus::Succeeded && (run.counts.failed != 0 || !run.errors.empty())) {
    status = ProcessingRunStatus::PartiallySucceeded;
  }
  run.status = status;
  switch (status) {
    case ProcessingRunStatus::Running:
      run.started_at = unix_time_ms();
      break;
    case ProcessingRunStatus::Succeeded:
    case ProcessingRunStatus::PartiallySucceeded:
    case ProcessingRunStatus::Failed:
    case ProcessingRunStatus::Cancelled:
      run.finished_at = unix_time_ms();
      break;
    // Neither status starts or finishes the work, so both times stay as they were.
    case ProcessingRunStatus::Queued:
    case ProcessingRunStatus::Cancelling:
      break;
  }
}

void apply_processing_run_failure(ProcessingRun& run, StructuredError error) {
  run.status = ProcessingRunStatus::Failed;
  run.finished_at = unix_time_ms();
  run.errors.push_back(std::move(error));
}

// The receipt's tallies replace those of the run and are not added to them, so applying a receipt
// twice counts nothing twice. The run's errors are replaced too, hence an error of the task itself
// must be appended afterwards.
void apply_scan_progress(ProcessingRun& run, const AdapterReceipt& receipt, std::uint64_t completed_units,
                         std::uint64_t total_units, bool indexed) {
  run.progress.completed_units = completed_units;
  run.progress.total_units = total_units;
  run.progress.phase = indexed ? "indexed" : "indexing";
  run.counts.succeeded = receipt.succeeded;
  run.counts.failed = receipt.failed;
  run.counts.duplicates = receipt.duplicates;
  run.counts.unknown = receipt.unknown;
  run.counts.missing_attachments = receipt.missing_attachments;
  run.counts.skipped = receipt.skipped;
  run.errors = receipt.errors;
  if (indexed) {
    // The receipt is referenced once per run: a later call with `indexed` set finds the entry and
    // adds no second one.
    bool present = false;
    for (const auto& output : run.outputs) present = present || output.reference_type == "adapter_receipt";
    if (!present) {
      run.outputs.push_back(
          {"adapter_receipt", receipt.adapter_id + ":" + receipt.rule_id + ":" + receipt.rule_version});
    }
  }
}

}  // namespace

void set_processing_run_status(ProcessingRunStore& store, std::string_view processing_run_id,
                               ProcessingRunStatus status) {
  auto read = store.get_processing_run(processing_run_id);
  // A failed read and a run that is gone both end here silently; the caller is not told.
  if (!read || !read->has_value()) return;
  ProcessingRun run = std::move(**read);
  apply_processing_run_status(run, status);
  (void)store.save_processing_run(run);
}

void fail_processing_run(ProcessingRunStore& store, std::string_view processing_run_id, StructuredError error) {
  auto read = store.get_processing_run(processing_run_id);
  if (!read || !read->has_value()) return;
  ProcessingRun run = std::move(**read);
  apply_processing_run_failure(run, std::move(error));
  (void)store.save_processing_run(run);
}

void end_processing_run(ProcessingRunTracker& tracker, const ProcessingRun& as_created,
                        std::optional<StructuredError> failure, TaskEnd end, const ScanProgress* reached) {
  ProcessingRunStore& store = *tracker.store;
  auto read = store.get_processing_run(as_created.processing_run_id);
  if (read && !read->has_value()) return;  // the run is gone: nothing to end
  // When the read itself failed, the copy from the start stands in, so that there is still a run
  // to keep as ended.
  ProcessingRun stored = read ? std::move(**read) : clone_processing_run(as_created);
  // `stored` stays untouched while `run` takes the new end, because the fallback below goes back
  // to the stored progress, counts and errors.
  ProcessingRun run = clone_processing_run(stored);
  // Goes before the status: it replaces the errors, which would wipe out the failure appended
  // below, and its failed count decides whether a success is only partial.
  if (reached) {
    apply_scan_progress(run, reached->receipt, reached->completed_units, reached->total_units,
                        reached->indexed);
  }
  // A copy is set aside because the original is moved into the run, whose errors are reset if the
  // save fails.
  std::optional<StructuredError> failure_error = failure;
  if (failure) {
    apply_processing_run_failure(run, std::move(*failure));
  } else {
    apply_processing_run_status(
        run, end == TaskEnd::cancelled ? ProcessingRunStatus::Cancelled : ProcessingRunStatus::Succeeded);
  }
  // After a failed read no save is tried; the read's error takes the place of the save's.
  Status recorded = read ? store.save_processing_run(run) : Status(fail(std::move(read.error())));
  if (recorded) return;
  // The end cannot be recorded: the run failed, for the storage error, and
  // the core answers it so until a save goes through. Its progress and
  // counts stay those last stored, which is what a later start finds when
  // no save ever goes through: the page is never told of work that no
  // record keeps.
  run.progress = stored.progress;
  run.counts = stored.counts;
  // The errors are rebuilt in order: those stored, then the task's own failure, then the storage
  // error. One stored error and a failed task thus give three.
  run.errors = std::move(stored.errors);
  if (failure_error) run.errors.push_back(std::move(*failure_error));
  // A run that already failed has its finish time; one that was to end as succeeded or cancelled
  // is turned into a failure here.
  if (run.status != ProcessingRunStatus::Failed) {
    run.status = ProcessingRunStatus::Failed;
    run.finished_at = unix_time_ms();
  }
  run.errors.push_back(std::move(recorded.error()));
  tracker.unsaved_endings.remember(std::move(run));
}

void UnsavedRunEndings::remember(ProcessingRun run) {
  const std::lock_guard<std::mutex> guard(mutex_);
  // The key is copied out first, since the run is moved away in the next statement.
  std::string id = run.processing_run_id;
  // The number tells two ends of the same run apart, so that save_again does not erase one that
  // replaced the end it saved.
  runs_.insert_or_assign(std::move(id), Kept{std::move(run), ++remembered_});
}

std::optional<ProcessingRun> UnsavedRunEndings::find(std::string_view processing_run_id) const {
  const std::lock_guard<std::mutex> guard(mutex_);
  auto it = runs_.find(processing_run_id);
  if (it == runs_.end()) return std::nullopt;
  // A clone is handed out, so nothing refers into the map once the lock is released.
  return clone_processing_run(it->second.run);
}

// Works in three steps: copy the ends under mutex_, call the store without it, then take it again
// briefly to erase each end dealt with. Thus find() and remember() are not held up by a slow save.
// saving_ is taken while mutex_ is free, and that order must stay to rule out a deadlock.
void UnsavedRunEndings::save_again(ProcessingRunStore& store, Wait wait) {
  std::unique_lock<std::mutex> saving(saving_, std::defer_lock);
  std::vector<std::pair<std::string, Kept>> ends;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    // With nothing kept, the call returns without touching saving_ or the store.
    if (runs_.empty()) return;
  }
  if (wait == Wait::never) {
    if (!saving.try_lock()) return;
  } else {
    saving.lock();
  }
  {
    // Copied only once saving_ is held, so ends that the previous holder saved are no longer among
    // them.
    const std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [id, kept] : runs_)
      ends.emplace_back(id, Kept{clone_processing_run(kept.run), kept.remembered});
  }
  for (const auto& [id, kept] : ends) {
    auto stored = store.get_processing_run(id);
    // A failed read does not count as settled, and no save follows it, so the end is kept for a
    // later call.
    const bool settled = stored && (!stored->has_value() || !is_active_status((*stored)->status));
    bool saved = false;
    if (!settled && stored) {
      if (wait == Wait::never) {
        auto tried = store.save_processing_run_if_free(kept.run);
        // An error and a writer that is not free both count as not saved.
        saved = tried && *tried;
      } else {
        saved = store.save_processing_run(kept.run).has_value();
      }
    }
    if (!settled && !saved) continue;
    const std::lock_guard<std::mutex> guard(mutex_);
    // If the run was remembered again meanwhile, say as number 2 while number 1 was being saved,
    // the numbers differ and the newer end stays.
    if (auto it = runs_.find(id); it != runs_.end() && it->second.remembered == kept.remembered)
      runs_.erase(it);
  }
}

// A read of the page's lane: it never waits for the writer.
Result<std::optional<ProcessingRun>> get_core_task(const ApplicationCore& core,
                                                   std::string_view processing_run_id) {
  ProcessingRunTracker& tracker = *core.processing_runs;
  tracker.unsaved_endings.save_again(*tracker.store, UnsavedRunEndings::Wait::never);
  // Asked before the store, which may still show the run as active.
  if (auto kept = tracker.unsaved_endings.find(processing_run_id))
    return std::optional<ProcessingRun>(std::move(*kept));
  return tracker.store->get_processing_run(processing_run_id);
}

// A cancel never waits for the writer either: what a scan's write holds
// back is noted, and an end not saved yet is answered from what is kept.
Result<CancelRunOutcome> cancel_core_task(const ApplicationCore& core, std::string_view processing_run_id) {
  ProcessingRunTracker& tracker = *core.processing_runs;
  tracker.unsaved_endings.save_again(*tracker.store, UnsavedRunEndings::Wait::never);
  if (tracker.unsaved_endings.find(processing_run_id)) return CancelRunOutcome::AlreadyFinished;
  auto outcome = tracker.store->request_processing_run_cancel(processing_run_id);
  // A repeated cancel raises the flag too, which reaches work that began watching only after the
  // first request.
  if (outcome && (*outcome == CancelRunOutcome::Requested || *outcome == CancelRunOutcome::AlreadyRequested)) {
    tracker.cancel_flags.raise(processing_run_id);
  }
  return outcome;
}

// The map holds only a weak pointer, and the returned WorkStop carries the owning one, so a flag
// lives as long as its work. Watching the same run again replaces its entry, and raise() then
// reaches only the newer flag.
WorkStop RunCancelFlags::watch(std::string_view processing_run_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const std::lock_guard<std::mutex> guard(mutex_);
  // The flags of runs whose work has ended go as new ones come.
  for (auto it = flags_.begin(); it != flags_.end();) {
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
    it = it->second.expired() ? flags_.erase(it) : std::next(it);
  }
  flags_.insert_or_assign(std::string(processing_run_id), flag);
  return WorkStop(std::move(flag));
}

void RunCancelFlags::raise(std::string_view processing_run_id) {
  const std::lock_guard<std::mutex> guard(mutex_);
  auto it = flags_.find(processing_run_id);
  // A cancel that comes before watch() leaves no trace here; only the store has it.
  if (it == flags_.end()) return;
  if (auto flag = it->second.lock()) flag->store(true, std::memory_order_release);
}

// A read of the page's lane, as get_core_task.
Result<std::vector<ProcessingRun>> list_recent_runs(const ApplicationCore& core, std::uint64_t limit) {
  ProcessingRunTracker& tracker = *core.processing_runs;
  tracker.unsaved_endings.save_again(*tracker.store, UnsavedRunEndings::Wait::never);
  auto runs = core.session_queries->list_recent_processing_runs(limit);
  if (!runs) return fail(std::move(runs.error()));
  for (auto& run : *runs) {
    // Replaced in place, so the store's order and number of runs stay; a kept run outside the
    // listed ones is not added.
    if (auto kept = tracker.unsaved_endings.find(run.processing_run_id)) run = std::move(*kept);
  }
  return runs;
}

// Filters out the runs with a kept end but, unlike the other reads, does not try to save those
// ends first.
Result<std::vector<ProcessingRun>> list_active_runs(const ApplicationCore& core) {
  const ProcessingRunTracker& tracker = *core.processing_runs;
  auto stored = tracker.store->list_active_processing_runs();
  if (!stored) return stored;
  std::vector<ProcessingRun> active;
  for (auto& run : *stored) {
    if (!tracker.unsaved_endings.find(run.processing_run_id)) active.push_back(std::move(run));
  }
  return active;
}

Result<bool> record_checkpoint(const ProcessingRunHandle& run, std::string_view checkpoint_key,
                               std::uint64_t sequence, JsonValue payload) {
  ProcessingCheckpoint checkpoint;
  checkpoint.processing_run_id = run.processing_run_id;
  checkpoint.checkpoint_key = std::string(checkpoint_key);
  checkpoint.sequence = sequence;
  checkpoint.payload = std::move(payload);
  checkpoint.updated_at = unix_time_ms();
  // Saved before the cancel is looked up, so the checkpoint is stored even when the answer is to
  // stop. An error from either call means neither go on nor stop.
  if (auto saved = run.store->save_processing_checkpoint(checkpoint); !saved) return fail(std::move(saved.error()));
  auto requested = run.store->is_processing_run_cancel_requested(run.processing_run_id);
  if (!requested) return fail(std::move(requested.error()));
  return !*requested;
}

// Saves nothing itself, and a run that is gone is an error here, whereas the status setters ignore
// it.
Result<ProcessingRun> run_with_scan_progress(const ProcessingRunHandle& handle, const AdapterReceipt& receipt,
                                             std::uint64_t completed_units, std::uint64_t total_units,
                                             bool indexed) {
  auto read = handle.store->get_processing_run(handle.processing_run_id);
  if (!read) return fail(std::move(read.error()));
  if (!read->has_value()) return fail(processing_run_missing_error());
  ProcessingRun run = std::move(**read);
  apply_scan_progress(run, receipt, completed_units, total_units, indexed);
  return run;
}

Status update_scan_progress(const ProcessingRunHandle& handle, const AdapterReceipt& receipt,
                            std::uint64_t completed_units, std::uint64_t total_units, bool indexed) {
  auto run = run_with_scan_progress(handle, receipt, completed_units, total_units, indexed);
  if (!run) return fail(std::move(run.error()));
  return handle.store->save_processing_run(*run);
}

std::vector<ProcessingReference> scan_input_references(const std::vector<SupportedProduct>& products) {
  std::vector<ProcessingReference> refs;
  refs.reserve(products.size());
  // One reference per product in the given order; a product listed twice gives two.
  for (const auto product : products) refs.push_back({"source_product", std::string(product_id(product))});
  return refs;
}

}  // namespace quendrel
