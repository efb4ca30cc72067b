// Re-reading one stored session from its transcript for viewing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "application/application_core.h"
#include "domain/library_query.h"
#include "domain/structured_error.h"

namespace quendrel {

// None when the index holds no session of that id; otherwise the session as
// its transcript gives it now, with its observation.
Result<std::optional<SessionView>> reload_session_source(SourceCatalogStore& catalog, const SourceRoots& roots,
                                                         std::string_view session_id);

// Component "application", category io, retryable.
StructuredError session_source_error(std::string_view code, std::string_view message);

// The first error an adapter recorded, else "application.session_parse_empty".
StructuredError claude_code_parse_empty_error(std::vector<StructuredError> recorded);
StructuredError codex_parse_empty_error(std::vector<StructuredError> recorded);
StructuredError antigravity_parse_empty_error(std::vector<StructuredError> recorded);

}  // namespace quendrel
