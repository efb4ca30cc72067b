// The one shared object behind the commands, the scan threads and the
// services, and the bookkeeping that keeps a stored processing run current.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/poisonable_mutex.h"
#include "domain/adapter_receipt.h"
#include "domain/processing_run.h"
#include "domain/structured_error.h"
#include "infrastructure/adapter_runtime/builtin_rules.h"
#include "infrastructure/sqlite/store_interfaces.h"

namespace quendrel {

// Batch exports live only in memory; the export fills this registry in.
struct BatchExportRegistry;

// The run store and the per-process run sequence (first run: 1).
struct ProcessingRunTracker {
  explicit ProcessingRunTracker(std::shared_ptr<ProcessingRunStore> s) : store(std::move(s)) {}
  std::shared_ptr<ProcessingRunStore> store;
  std::atomic<std::uint64_t> next_sequence{1};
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

// Copies share the stores, the scan slot and the registry, and copy the
// paths and the flag.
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
  bool index_rebuilt = false;
};

// What a background task passes to the bookkeeping.
struct ProcessingRunHandle {
  std::string processing_run_id;
  std::shared_ptr<ProcessingRunStore> store;
};

// Marks every run left queued, running or cancelling by the previous process
// as failed with "application.task_interrupted"; never fails.
ApplicationCore build_application_core(std::shared_ptr<ProcessingRunStore> runs,
                                       std::shared_ptr<SourceCatalogStore> catalog,
                                       std::shared_ptr<SessionQueryStore> queries,
                                       std::shared_ptr<UiPreferencesStore> preferences,
                                       std::shared_ptr<SearchIndexStore> search, SourceRoots roots);

// Storage failures are dropped by these two.
void set_processing_run_status(ProcessingRunStore& store, std::string_view processing_run_id,
                               ProcessingRunStatus status);
void fail_processing_run(ProcessingRunStore& store, std::string_view processing_run_id, StructuredError error);

// Writes the checkpoint; true when the task may go on, false once a cancel
// of the run was requested.
Result<bool> record_checkpoint(const ProcessingRunHandle& run, std::string_view checkpoint_key,
                               std::uint64_t sequence, JsonValue payload);

// Copies the receipt's counts and errors and the progress into the run.
Status update_scan_progress(const ProcessingRunHandle& run, const AdapterReceipt& receipt,
                            std::uint64_t completed_units, std::uint64_t total_units, bool indexed);

std::vector<ProcessingReference> scan_input_references(const std::vector<SupportedProduct>& products);

StructuredError processing_run_missing_error();
StructuredError task_interrupted_error();

}  // namespace quendrel
