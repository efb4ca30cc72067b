// Starting scans and the diagnostic probe, and what their threads run.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "application/application_core.h"
#include "domain/processing_run.h"
#include "domain/structured_error.h"

namespace quendrel {

// An existing marker counts as success.
Status create_scan_authorization_marker(const std::filesystem::path& marker_path);

// Each makes the marker, then starts its scan as start_scan_task does.
// While the restart after an install is under way: refused with
// "application.updater_restarting", before the marker is made.
Result<ProcessingRun> start_all_sources_scan(const ApplicationCore& core);
Result<ProcessingRun> start_codex_scan(const ApplicationCore& core);
Result<ProcessingRun> start_claude_code_scan(const ApplicationCore& core);
Result<ProcessingRun> start_antigravity_scan(const ApplicationCore& core);

// One scan at a time: while the remembered scan is active, answers it as
// stored; otherwise saves a new queued run and starts `thread_name`.
// `start` is the caller's entry through the core's gate of work starts,
// held until the run is saved or the start is answered (the caller enters
// before anything it does for the scan, so that a start the restart
// refuses with "application.updater_restarting" leaves nothing).
Result<ProcessingRun> start_scan_task(const ApplicationCore& core, WorkStartGate::Start start,
                                      std::vector<SupportedProduct> products, bool all_sources,
                                      std::string thread_name);

// Scans all sources only when the marker exists; never creates it. Refused
// with "application.updater_restarting" as the scans above are.
Result<StartupScanResult> start_authorized_scan(const ApplicationCore& core);

Result<ProcessingRun> start_core_boundary_task(const ApplicationCore& core);

// What a scan thread owns.
struct ScanTask {
  std::string processing_run_id;
  SourceRoots roots;
  std::shared_ptr<SourceCatalogStore> source_catalog;
  std::shared_ptr<SearchIndexStore> search_index;
  std::shared_ptr<KeptScanSummaries> scan_summaries;
  std::vector<SupportedProduct> products;
  bool all_sources = false;
  ProcessingRunHandle run;
  std::shared_ptr<ProcessingRunTracker> tracker;
  // The run as the starter saved it: it stands in for the stored run only
  // when that cannot be read at the end.
  ProcessingRun as_created;
  // Raised by a cancel of the run.
  WorkStop stop;
};

struct ProbeTask {
  std::string processing_run_id;
  ProcessingRunHandle run;
  std::shared_ptr<ProcessingRunTracker> tracker;
  ProcessingRun as_created;
};

void run_scan_boundary_task(ScanTask task);
void run_core_boundary_probe(ProbeTask task);

StructuredError boundary_task_panicked_error();
StructuredError thread_spawn_failed_error();

}  // namespace quendrel
