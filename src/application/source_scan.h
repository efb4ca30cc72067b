// The body of every scan: discover each requested product, fold its
// sessions, replace the catalogue, build the search index, report.
#pragma once

#include <vector>

#include "application/application_core.h"
#include "application/detection_candidates.h"
#include "domain/structured_error.h"
#include "infrastructure/parsing/source_read_limits.h"

namespace quendrel {

// A discovery error ends a scan of one product. In a scan of all sources it
// is recorded as that source's error (its details name the root and, for a
// limit, the limit and its kind), the source's catalogue stays as it was and
// the other sources are scanned: the run ends partially succeeded.
Status run_source_scan(const ProcessingRunHandle& run, SourceCatalogStore& catalog, SearchIndexStore& search,
                       const SourceRoots& roots, const std::vector<SupportedProduct>& products, bool all_sources);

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
std::vector<Session> fold_sessions(std::vector<DiscoveredSession> discovered);

// Discovery of one product into its candidate (no store is touched).
Result<DetectionCandidate> discover_product(SupportedProduct product, const SourceRoots& roots,
                                            const SourceReadLimits& limits, bool all_sources);

}  // namespace quendrel
