// The rule packages built into the program, one per supported assistant, and
// the loaded rule that the adapters receive.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/adapter_receipt.h"
#include "domain/session.h"
#include "domain/structured_error.h"
#include "infrastructure/adapter_runtime/rule_package.h"
#include "infrastructure/adapter_runtime/rule_validation.h"

namespace quendrel {

// The number selects the built-in rule, the source root, the adapter and the
// default source location.
enum class SupportedProduct : std::uint8_t { antigravity = 0, claude_code = 1, codex = 2 };

inline constexpr std::array<SupportedProduct, 3> kSupportedProducts = {
    SupportedProduct::antigravity, SupportedProduct::claude_code, SupportedProduct::codex};

// "antigravity", "claude_code", "codex".
std::string_view product_id(SupportedProduct product);
// "Antigravity", "Claude Code", "Codex".
std::string_view display_name(SupportedProduct product);
SourceProduct source_product(SupportedProduct product);

// A built-in rule as the adapters receive it. The identity texts and the
// error list come from the base, which a new receipt copies.
struct LoadedAdapterRule : AdapterRuleIdentity {
  std::string format_version;
  std::vector<std::string> fingerprint_ids;  // in document order
  AdapterCapabilities capabilities;
  std::uint8_t confidence = 100;
};

// The embedded document text of a product.
std::string_view builtin_rule_package_text(SupportedProduct product);

// One JSON value (only white space after it), then validate_rule_package.
Result<ValidatedRulePackage> parse_builtin_rule_package(std::string_view text);

// Parses and validates the product's document anew on every call and hands
// on its first rule.
Result<LoadedAdapterRule> load_builtin_adapter_rule(SupportedProduct product);

}  // namespace quendrel
