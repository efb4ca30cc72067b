// The body of every scan: discover each requested product, fold its
// sessions, replace the catalogue, build the search index, report.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/application_core.h"
#include "application/detection_candidates.h"
#include "domain/structured_error.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_adapter.h"
#include "infrastructure/parsing/source_read_limits.h"
#include "platform/threads/work_stop.h"

namespace quendrel {

// What one scan's discovery leaves for the next: the Claude Code summary of
// each transcript with the stamp of its file (length, last-write time,
// device and inode), so that the next scan does not read again a transcript
// whose file is as it was. The summaries hold under one version of the
// adapter's code and rule: a discovery under another drops them all. Scans
// run one at a time; the lock only keeps two callers apart.
class KeptScanSummaries {
 public:
  // The Claude Code discovery with the kept summaries; `rule_version` names
  // the adapter's code and rule it runs under.
  Result<std::vector<ClaudeCodeSessionSummary>> discover_claude_code(const std::filesystem::path& root,
                                                                     const SourceReadLimits& limits,
                                                                     std::string_view rule_version,
                                                                     const WorkStop& stop = {});
  // Paths whose summary is kept.
  std::vector<std::string> kept_paths() const;

 private:
  mutable std::mutex lock_;
  std::string rule_version_;
  KeptClaudeCodeSummaries claude_code_;
};

// How a scan that met no error of its own ended: every session indexed, or
// stopped part-way by a cancel (or by the end of the process).
enum class ScanEnd { completed, stopped };

// A discovery error ends a scan of one product. In a scan of all sources it
// is recorded as that source's error (its details name the root and, for a
// limit, the limit and its kind), the source's catalogue stays as it was and
// the other sources are scanned: the run ends partially succeeded. With
// `kept`, the Claude Code discovery takes the summaries it holds and leaves
// this scan's there. The run counts as added only the sessions the index
// build made searchable, and every save of its progress says what is done so
// far; a stopped scan's run keeps the progress where the build stopped.
// `reached`, when given, learns how far a scan that ends in an error once its
// index build began came, for the run's end to record.
//
// A raised `stop` (a cancel of the run) stops the scan between two files of
// its discovery or two blocks of a file it reads, which then writes nothing
// and saves no progress, or between two rows of its catalogue write, which
// leaves what it wrote and saves the progress of an index build that did not
// begin; the index build itself stops at its checkpoint, where it asks the
// run store. The end of the process stops it the same way, but ends it with
// the error of an interrupted task, so that the run is left as a killed
// process leaves it.
Result<ScanEnd> run_source_scan(const ProcessingRunHandle& run, SourceCatalogStore& catalog,
                                SearchIndexStore& search, const SourceRoots& roots,
                                const std::vector<SupportedProduct>& products, bool all_sources,
                                KeptScanSummaries* kept = nullptr,
                                std::optional<ScanProgress>* reached = nullptr, const WorkStop& stop = {});

// Component "application", category io, not retryable.
StructuredError scan_application_error(std::string_view code, std::string message);

// One discovered session with whether it is the main transcript of its id
// (a Claude Code transcript named after its own session id), which wins a fold.
struct DiscoveredSession {
  Session session;
  bool main_transcript = false;
};

// Sessions of one id fold into one: a main transcript wins over the others;
// otherwise the most recently updated wins, the first seen on a tie, and one
// without an update time never replaces another. The result is in id order.
// `stop` is looked at before each session: once it is requested the fold
// ends with source_read_stopped_error.
Result<std::vector<Session>> fold_sessions(std::vector<DiscoveredSession> discovered,
                                           const WorkStop& stop = {});

// Discovery of one product into its candidate (no store is touched). Once
// `stop` is requested, between two files or two blocks of one, or between
// two steps of a pass over what was found, it ends with
// source_read_stopped_error.
Result<DetectionCandidate> discover_product(SupportedProduct product, const SourceRoots& roots,
                                            const SourceReadLimits& limits, bool all_sources,
                                            KeptScanSummaries* kept = nullptr, const WorkStop& stop = {});

}  // namespace quendrel
