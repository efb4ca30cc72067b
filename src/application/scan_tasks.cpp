#include "application/scan_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "application/source_scan.h"
#include "domain/identifiers.h"
#include "platform/fs/file_descriptor.h"
#include "platform/threads/background_threads.h"

namespace quendrel {
namespace {

StructuredError scan_lock_failed_error() {
  return new_structured_error("application.scan_task_lock_failed", "storage", ErrorCategory::Storage,
                              "The local scan status is temporarily unavailable", false);
}

StructuredError marker_create_failed_error() {
  return new_structured_error("storage.scan_authorization_create_failed", "storage", ErrorCategory::Storage,
                              "Automatic local-session updates could not be enabled", false);
}

ProcessingRun new_processing_run(ProcessingRunTracker& tracker, ProcessingRunKind kind,
                                 std::vector<ProcessingReference> inputs) {
  const std::uint64_t sequence = tracker.next_sequence.fetch_add(1);
  const std::uint64_t nanos = unix_time_ns();
  ProcessingRun run;
  run.processing_run_id = "boundary-" + std::to_string(nanos) + "-" + std::to_string(::getpid()) + "-" +
                          std::to_string(sequence);
  run.schema_version = SchemaVersion{1, 0};
  run.kind = kind;
  run.status = ProcessingRunStatus::Queued;
  run.component_versions.push_back({"application", std::string(kApplicationVersion)});
  run.inputs = std::move(inputs);
  return run;
}

// After a thread could not be started: the run is failed and read back.
ProcessingRun fail_unstarted_run(ProcessingRunTracker& tracker, ProcessingRun run) {
  end_processing_run(tracker, run, thread_spawn_failed_error());
  if (auto kept = tracker.unsaved_endings.find(run.processing_run_id)) return std::move(*kept);
  auto read = tracker.store->get_processing_run(run.processing_run_id);
  if (read && read->has_value()) return std::move(**read);
  return run;
}

}  // namespace

StructuredError boundary_task_panicked_error() {
  return application_internal_error("application.boundary_task_panicked",
                                    "The background task stopped unexpectedly", false);
}

StructuredError thread_spawn_failed_error() {
  return application_internal_error("application.thread_spawn_failed", "The background task could not be started",
                                    true);
}

Status create_scan_authorization_marker(const std::filesystem::path& marker_path) {
  // Readable and writable by its owner alone, as every file of the data
  // folder, whatever the umask took from it.
  constexpr mode_t kOwnerAlone = 0600;
  fs::UniqueFd made(
      ::open(marker_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerAlone));
  if (made) {
    if (::fchmod(made.get(), kOwnerAlone) == 0) return {};
    made.reset();
    ::unlink(marker_path.c_str());
    return fail(marker_create_failed_error());
  }
  if (errno != EEXIST) return fail(marker_create_failed_error());
  // There already: an older build made it 0644, so it is made the owner's
  // alone as well. A link there is not followed, and anything else but a
  // regular file is left as it is (it is not opened).
  struct stat found {};
  if (::lstat(marker_path.c_str(), &found) != 0) return fail(marker_create_failed_error());
  if (!S_ISREG(found.st_mode) || (found.st_mode & 07777) == kOwnerAlone) return {};
  fs::UniqueFd existing(
      ::open(marker_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!existing || ::fstat(existing.get(), &opened) != 0) return fail(marker_create_failed_error());
  if (!S_ISREG(opened.st_mode)) return {};
  if (::fchmod(existing.get(), kOwnerAlone) != 0) return fail(marker_create_failed_error());
  return {};
}

namespace {

Result<ProcessingRun> start_with_marker(const ApplicationCore& core, std::vector<SupportedProduct> products,
                                        bool all_sources, std::string thread_name) {
  // Under way before the marker is made: a start refused here leaves none,
  // so no later start-up scans what the user was told was not begun.
  auto start = core.work_starts->enter();
  if (!start) return fail(std::move(start.error()));
  if (core.scan_marker_path) {
    if (auto made = create_scan_authorization_marker(*core.scan_marker_path); !made) {
      return fail(std::move(made.error()));
    }
  }
  return start_scan_task(core, std::move(*start), std::move(products), all_sources, std::move(thread_name));
}

}  // namespace

Result<ProcessingRun> start_all_sources_scan(const ApplicationCore& core) {
  return start_with_marker(core, {SupportedProduct::antigravity, SupportedProduct::claude_code, SupportedProduct::codex},
                           true, "scan-all-sources-task");
}
Result<ProcessingRun> start_codex_scan(const ApplicationCore& core) {
  return start_with_marker(core, {SupportedProduct::codex}, false, "codex-scan-task");
}
Result<ProcessingRun> start_claude_code_scan(const ApplicationCore& core) {
  return start_with_marker(core, {SupportedProduct::claude_code}, false, "claude-code-scan-task");
}
Result<ProcessingRun> start_antigravity_scan(const ApplicationCore& core) {
  return start_with_marker(core, {SupportedProduct::antigravity}, false, "antigravity-scan-task");
}

Result<ProcessingRun> start_scan_task(const ApplicationCore& core, [[maybe_unused]] WorkStartGate::Start start,
                                      std::vector<SupportedProduct> products, bool all_sources,
                                      std::string thread_name) {
  // Held by being here: `start` was taken before the scan lock, and goes
  // after it.
  ScanSlot& slot = *core.scan_slot;
  PoisonableMutex::Guard guard(slot.lock);
  if (guard.poisoned()) return fail(scan_lock_failed_error());
  ProcessingRunTracker& tracker = *core.processing_runs;
  ProcessingRunStore& store = *tracker.store;

  // A scan whose end could not be saved has ended all the same: it holds the
  // slot no longer.
  tracker.unsaved_endings.save_again(store);
  if (slot.current_scan && !tracker.unsaved_endings.find(slot.current_scan->processing_run_id)) {
    auto stored = store.get_processing_run(slot.current_scan->processing_run_id);
    if (!stored) return fail(std::move(stored.error()));
    if (stored->has_value() && is_active_status((*stored)->status)) return std::move(**stored);
  }

  ScanTask task;
  task.roots = core.roots;
  task.source_catalog = core.source_catalog;
  task.search_index = core.search_index;
  task.scan_summaries = core.scan_summaries;
  task.all_sources = all_sources;
  ProcessingRun run = new_processing_run(*core.processing_runs, ProcessingRunKind::ScanSource,
                                         scan_input_references(products));
  task.products = std::move(products);
  // Watched before anyone can learn of the run, so no cancel comes first.
  task.stop = tracker.cancel_flags.watch(run.processing_run_id);
  if (auto saved = store.save_processing_run(run); !saved) return fail(std::move(saved.error()));

  task.processing_run_id = run.processing_run_id;
  task.run = ProcessingRunHandle{run.processing_run_id, core.processing_runs->store};
  task.tracker = core.processing_runs;
  task.as_created = clone_processing_run(run);
  const bool started = spawn_named_thread(std::move(thread_name), [task = std::move(task)]() mutable {
    run_scan_boundary_task(std::move(task));
  });
  if (!started) run = fail_unstarted_run(tracker, std::move(run));
  slot.current_scan = clone_processing_run(run);
  return run;
}

Result<StartupScanResult> start_authorized_scan(const ApplicationCore& core) {
  StartupScanResult result;
  result.index_rebuilt = core.index_rebuilt;
  if (!core.scan_marker_path) return result;
  struct stat st;
  if (::stat(core.scan_marker_path->c_str(), &st) != 0) return result;
  auto start = core.work_starts->enter();
  if (!start) return fail(std::move(start.error()));
  auto run = start_scan_task(core, std::move(*start),
                             {SupportedProduct::antigravity, SupportedProduct::claude_code, SupportedProduct::codex},
                             true, "scan-all-sources-task");
  if (!run) return fail(std::move(run.error()));
  result.run = std::move(*run);
  return result;
}

Result<ProcessingRun> start_core_boundary_task(const ApplicationCore& core) {
  auto start = core.work_starts->enter();
  if (!start) return fail(std::move(start.error()));
  ProcessingRunStore& store = *core.processing_runs->store;
  ProcessingRun run = new_processing_run(*core.processing_runs, ProcessingRunKind::BoundaryProbe, {});
  if (auto saved = store.save_processing_run(run); !saved) return fail(std::move(saved.error()));
  ProbeTask task{run.processing_run_id,
                 ProcessingRunHandle{run.processing_run_id, core.processing_runs->store},
                 core.processing_runs, clone_processing_run(run)};
  const bool started = spawn_named_thread("core-boundary-task", [task = std::move(task)]() mutable {
    run_core_boundary_probe(std::move(task));
  });
  if (!started) run = fail_unstarted_run(*core.processing_runs, std::move(run));
  return run;
}

void run_scan_boundary_task(ScanTask task) {
  ProcessingRunStore& store = *task.run.store;
  set_processing_run_status(store, task.processing_run_id, ProcessingRunStatus::Running);
  Result<ScanEnd> outcome = ScanEnd::completed;
  std::optional<ScanProgress> reached;
  bool panicked = false;
  try {
    outcome = run_source_scan(task.run, *task.source_catalog, *task.search_index, task.roots, task.products,
                              task.all_sources, task.scan_summaries.get(), &reached, task.stop);
  } catch (...) {
    panicked = true;
  }
  // Cut short by the end of the process: the run keeps its status, as it
  // would had the process been killed, and the next start marks it
  // interrupted.
  if (background_stop_requested()) return;
  if (panicked) {
    end_processing_run(*task.tracker, task.as_created, boundary_task_panicked_error());
  } else if (outcome) {
    end_processing_run(*task.tracker, task.as_created, std::nullopt,
                       *outcome == ScanEnd::stopped ? TaskEnd::cancelled : TaskEnd::done);
  } else {
    // The run's last saved progress may fall short of where the work
    // stopped: the save that failed may have been that progress.
    end_processing_run(*task.tracker, task.as_created, std::move(outcome.error()), TaskEnd::done,
                       reached ? &*reached : nullptr);
  }
}

void run_core_boundary_probe(ProbeTask task) {
  ProcessingRunStore& store = *task.run.store;
  set_processing_run_status(store, task.processing_run_id, ProcessingRunStatus::Running);
  Result<bool> checkpoint = true;
  bool panicked = false;
  try {
    checkpoint = record_checkpoint(task.run, "boundary_started", 1, JsonValue(JsonObject{}));
  } catch (...) {
    panicked = true;
  }
  // Cut short by the end of the process: the run keeps its status, as it
  // would had the process been killed, and the next start marks it
  // interrupted.
  if (background_stop_requested()) return;
  if (panicked) {
    end_processing_run(*task.tracker, task.as_created, boundary_task_panicked_error());
  } else if (!checkpoint) {
    end_processing_run(*task.tracker, task.as_created, std::move(checkpoint.error()));
  } else {
    // A cancel seen at the checkpoint stops the probe; one asked for after
    // it comes too late to stop anything.
    std::this_thread::yield();
    end_processing_run(*task.tracker, task.as_created, std::nullopt,
                       *checkpoint ? TaskEnd::done : TaskEnd::cancelled);
  }
}

}  // namespace quendrel
