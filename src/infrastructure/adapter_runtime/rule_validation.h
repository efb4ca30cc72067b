// Checking a rule package before use: the document's version and type, the
// package's identity, and every rule's identifiers, versions, confidence
// threshold, fingerprints and paths. Of the revisions of one rule (one
// adapter and format) only the newest is kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/json_value.h"
#include "domain/semantic_version.h"
#include "domain/structured_error.h"
#include "infrastructure/adapter_runtime/rule_package.h"

namespace quendrel {

inline constexpr std::string_view kAdapterRuntimeComponent = "adapter_runtime";

// Component "adapter_runtime", severity error, never retryable.
StructuredError adapter_runtime_error(std::string_view code, ErrorCategory category,
                                      std::string_view message);

struct ValidatedRulePackage {
  std::string package_id;
  SemanticVersion package_version;
  // One rule per (adapter_id, format_version), the one with the highest
  // rule_version, ordered by adapter_id, then format_version, as bytes.
  std::vector<AdapterRule> rules;
};

// The first fault found, in a fixed order; nothing partial is returned.
Result<ValidatedRulePackage> validate_rule_package(JsonValue document);

// A path inside the selected source: "." or a relative path of plain names,
// safe by Windows path rules as well (no drive, no UNC or device prefix, no
// backslash, no root, no "." or ".." component).
Status check_rule_path(std::string_view path);

// Nothing but Unicode White_Space, or empty.
bool is_blank_text(std::string_view text);

}  // namespace quendrel
