/*
 * Embeds one JSON rule document per supported assistant and turns the one picked by a product
 * value into the rule its adapter receives. The path is product to text, text to JSON value, value
 * to validated package, and then the package's first rule, field by field, into the loaded rule.
 * The file-level data is constant and no result is cached here, so a load needs no earlier call. A
 * parse or validation failure travels back through Result, and no partly filled rule is returned.
 */
#include "infrastructure/adapter_runtime/builtin_rules.h"

namespace quendrel {
namespace {

// The adapter_id has to stay equal to kAntigravityAdapterId, because the parse face fails the call
// for a rule of another adapter. The one required fingerprint weighs 100, which is exactly
// minimum_confidence, so the two numbers belong together. Inside the raw string quotes need no
// escaping; the text ends at the first closing parenthesis followed by the json delimiter and a
// quote.
constexpr std::string_view kAntigravityRules = R"json({
  "schema_version": {"major": 1, "minor": 0},
  "document_type": "adapter_rule_package",
  "payload": {
    "package_id": "builtin.antigravity-cli",
    "package_version": "1.0.0",
    "rules": [
      {
        "adapter_id": "antigravity_cli",
        "adapter_code_version": "1.0.0",
        "rule_id": "antigravity-transcript-jsonl-v1",
        "rule_version": "1.0.0",
        "format_version": "transcript-jsonl-v1",
        "minimum_confidence": 100,
        "capabilities": {
          "message_roles": "complete",
          "accurate_timestamps": "complete",
          "edit_history": "unsupported",
          "conversation_branches": "unknown",
          "tool_calls": "complete",
          "attachments": "partial",
          "generated_files": "partial",
          "system_and_reasoning_content": "complete",
          "restorable_session_structure": "unsupported"
        },
        "fingerprints": [
          {
            "fingerprint_id": "user-input-record",
            "required": true,
            "weight": 100,
            "matcher": {"type": "jsonl_record", "relative_path": ".", "required_values": {"/type": "USER_INPUT"}}
          }
        ]
      }
    ]
  }
}
)json";

// The adapter_id "claude_code_jsonl" is not the product_id "claude_code", so neither can be used
// to look up the other. The format_version text is the same as in the Antigravity document;
// telling the two apart takes adapter_id or rule_id as well.
constexpr std::string_view kClaudeCodeRules = R"json({
  "schema_version": {"major": 1, "minor": 0},
  "document_type": "adapter_rule_package",
  "payload": {
    "package_id": "builtin.claude-code",
    "package_version": "1.0.0",
    "rules": [
      {
        "adapter_id": "claude_code_jsonl",
        "adapter_code_version": "1.0.0",
        "rule_id": "claude-code-transcript-jsonl-v1",
        "rule_version": "1.0.0",
        "format_version": "transcript-jsonl-v1",
        "minimum_confidence": 100,
        "capabilities": {
          "message_roles": "complete",
          "accurate_timestamps": "complete",
          "edit_history": "unsupported",
          "conversation_branches": "unsupported",
          "tool_calls": "complete",
          "attachments": "unsupported",
          "generated_files": "unsupported",
          "system_and_reasoning_content": "partial",
          "restorable_session_structure": "unsupported"
        },
        "fingerprints": [
          {
            "fingerprint_id": "user-record",
            "required": true,
            "weight": 100,
            "matcher": {"type": "jsonl_record", "relative_path": ".", "required_values": {"/type": "user"}}
          }
        ]
      }
    ]
  }
}
)json";

constexpr std::string_view kCodexRules = R"json({
  "schema_version": {"major": 1, "minor": 0},
  "document_type": "adapter_rule_package",
  "payload": {
    "package_id": "builtin.codex-cli",
    "package_version": "1.0.0",
    "rules": [
      {
        "adapter_id": "codex_cli",
        "adapter_code_version": "1.0.0",
        "rule_id": "codex-rollout-jsonl-v1",
        "rule_version": "1.0.0",
        "format_version": "rollout-jsonl-v1",
        "minimum_confidence": 100,
        "capabilities": {
          "message_roles": "complete",
          "accurate_timestamps": "complete",
          "edit_history": "unsupported",
          "conversation_branches": "unknown",
          "tool_calls": "complete",
          "attachments": "partial",
          "generated_files": "partial",
          "system_and_reasoning_content": "partial",
          "restorable_session_structure": "unsupported"
        },
        "fingerprints": [
          {
            "fingerprint_id": "session-meta-record",
            "required": true,
            "weight": 100,
            "matcher": {"type": "jsonl_record", "relative_path": ".", "required_values": {"/type": "session_meta"}}
          }
        ]
      }
    ]
  }
}
)json";

}  // namespace

// The views point at string literals, so callers may hold them for the life of the program.
std::string_view product_id(SupportedProduct product) {
  switch (product) {
    case SupportedProduct::antigravity:
      return "antigravity";
    case SupportedProduct::claude_code:
      return "claude_code";
    case SupportedProduct::codex:
      return "codex";
  }
  // Reached only by a number cast to the enum that matches no enumerator. With no default label
  // above, compilers can warn when a new product lacks its case.
  return "";
}

std::string_view display_name(SupportedProduct product) {
  switch (product) {
    case SupportedProduct::antigravity:
      return "Antigravity";
    case SupportedProduct::claude_code:
      return "Claude Code";
    case SupportedProduct::codex:
      return "Codex";
  }
  return "";
}

// Copies both literals into strings that the returned value owns.
SourceProduct source_product(SupportedProduct product) {
  return SourceProduct{std::string(product_id(product)), std::string(display_name(product))};
}

std::string_view builtin_rule_package_text(SupportedProduct product) {
  switch (product) {
    case SupportedProduct::antigravity:
      return kAntigravityRules;
    case SupportedProduct::claude_code:
      return kClaudeCodeRules;
    case SupportedProduct::codex:
      return kCodexRules;
  }
  return "";
}

// The parser's own error is dropped for one fixed code, while an error from validate_rule_package
// passes through unchanged.
Result<ValidatedRulePackage> parse_builtin_rule_package(std::string_view text) {
  auto value = parse_json_text(text);
  if (!value) {
    return fail(adapter_runtime_error("adapter_rule.invalid_document", ErrorCategory::InvalidInput,
                                      "The built-in adapter rule package is invalid JSON"));
  }
  return validate_rule_package(std::move(*value));
}

Result<LoadedAdapterRule> load_builtin_adapter_rule(SupportedProduct product) {
  auto package = parse_builtin_rule_package(builtin_rule_package_text(product));
  if (!package) return fail(std::move(package.error()));
  // Has to come before front(), which is undefined on an empty vector.
  if (package->rules.empty()) {
    return fail(new_structured_error_owned_message(
        "application.adapter_rule_missing", "storage", ErrorCategory::Storage,
        "The built-in " + std::string(display_name(product)) + " rule is unavailable", false));
  }
  // Later rules in the package are ignored. The reference is non-const so that the strings below
  // can be moved out of the local package, which is discarded on return.
  AdapterRule& rule = package->rules.front();
  LoadedAdapterRule out;
  out.adapter_id = std::move(rule.adapter_id);
  out.adapter_code_version = std::move(rule.adapter_code_version);
  out.rule_id = std::move(rule.rule_id);
  out.rule_version = std::move(rule.rule_version);
  out.format_version = std::move(rule.format_version);
  // Only the ids are carried over; weights and matchers stay behind in the package.
  out.fingerprint_ids.reserve(rule.fingerprints.size());
  for (auto& fingerprint : rule.fingerprints)
    out.fingerprint_ids.push_back(std::move(fingerprint.fingerprint_id));
  out.capabilities = rule.capabilities;
  // A fixed value: no fingerprint is matched against a source here. It equals the
  // minimum_confidence of all three embedded documents.
  out.confidence = 100;
  return out;
}

}  // namespace quendrel
