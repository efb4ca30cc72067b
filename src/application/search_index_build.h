// Bringing the full-text index of every discovered session up to date.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application/application_core.h"
#include "application/detection_candidates.h"
#include "domain/adapter_receipt.h"
#include "infrastructure/adapter_runtime/adapter_contract.h"
#include "infrastructure/parsing/source_read_limits.h"
#include "platform/threads/work_stop.h"

namespace quendrel {

struct SearchSourceMetadata {
  std::uint64_t byte_length = 0;
  std::optional<std::uint64_t> modified_at_ms;  // absent before 1970
  bool operator==(const SearchSourceMetadata&) const = default;
};

// The path's metadata following links, or "application.search_source_metadata_failed".
Result<SearchSourceMetadata> inspect_search_source(const std::filesystem::path& path);

// "updated_at:length:modified:code version:rule version".
std::string source_revision(const Session& session, const SearchSourceMetadata& inspected,
                            const LoadedAdapterRule& rule);

// How a build that met no error of its own ended.
struct IndexBuildOutcome {
  // A cancel (or the end of the process) stopped it before every session
  // had its turn.
  bool stopped = false;
  // The sessions that had their turn, whatever came of each.
  std::uint64_t completed = 0;
  // Of those, the sessions whose rows now match their transcript (written
  // anew, or found up to date) and that a search finds.
  std::uint64_t searchable = 0;
};

// One checkpoint before each session (where a cancel stops the build), an
// unchanged revision skips the session, a changed one is parsed again and
// its rows replaced. Single sessions' problems go into the receipt; each
// session made searchable adds 1 to its succeeded count, and each whose
// transcript holds nothing to search 1 to its skipped count. The progress saved
// after each session says what is done so far: a session's rows and the
// progress that counts them are saved together. `reached`, when given,
// learns how far the build came, also when it ends in an error. `stop` (the
// run's cancel flag) is looked at as the build prepares to parse ahead,
// which reads every later session's stored revision: once it is raised the
// build prepares no further, and its next checkpoint stops it.
Result<IndexBuildOutcome> build_search_index(const ProcessingRunHandle& run, SearchIndexStore& search,
                                             const SourceRoots& roots,
                                             std::vector<DetectionCandidate> candidates,
                                             const SourceReadLimits& limits, AdapterReceipt& receipt,
                                             std::uint64_t total, IndexBuildOutcome* reached = nullptr,
                                             const WorkStop& stop = {});

// The product's parse face.
Result<ParseFaceResult> parse_product_source(SupportedProduct product, const std::filesystem::path& path,
                                             std::uint64_t now, const LoadedAdapterRule& rule,
                                             const SourceReadLimits& limits);

StructuredError search_source_changed_error();

// Tests change a transcript at a precise point of the build: after its
// re-parse, before the second look at its metadata. Calling thread only.
class ScopedAfterReparseHook {
 public:
  explicit ScopedAfterReparseHook(std::function<void(const std::filesystem::path&)> hook);
  ~ScopedAfterReparseHook();
  ScopedAfterReparseHook(const ScopedAfterReparseHook&) = delete;
  ScopedAfterReparseHook& operator=(const ScopedAfterReparseHook&) = delete;

 private:
  std::function<void(const std::filesystem::path&)> hook_;
  const std::function<void(const std::filesystem::path&)>* previous_;
};

}  // namespace quendrel
