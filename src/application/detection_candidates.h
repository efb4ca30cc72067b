// What one scan found for one product, and the product table it uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/session.h"
#include "domain/source_catalog.h"
#include "infrastructure/adapter_runtime/builtin_rules.h"

namespace quendrel {

struct DetectionCandidate {
  SourceLocation location;
  std::vector<SourceArtifact> artifacts;  // one per transcript, discovery order
  std::vector<Session> sessions;          // one per session id, ascending by id
  SupportedProduct product = SupportedProduct::codex;
};

// The product's location with no artifacts and no sessions.
DetectionCandidate product_source_descriptor(SupportedProduct product);
SourceProduct product_name_pair(SupportedProduct product);
// "antigravity_cli", "claude_code_jsonl", "codex_cli".
std::string_view product_adapter_key(SupportedProduct product);
// The catalogue's artifact id: it depends on where the file lies, not on its content.
std::string catalogued_artifact_id(SupportedProduct product, std::string_view relative_path);

}  // namespace quendrel
