/*
 * Checks that the built-in rule package of a supported product reads correctly, both as raw
 * package text and as a loaded rule, and that text which is not a single JSON value is refused.
 * The first test follows a product from its names through the parsed package and the loaded rule
 * to a receipt made from that rule. The second hands damaged copies of one package to the same
 * parser and expects one fixed error for them.
 */
#include "infrastructure/adapter_runtime/builtin_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/adapter_receipt.h"

namespace quendrel {
namespace {

TEST(BuiltinRules, EachProductLoadsItsRule) {
  using S = CapabilitySupport;
  struct Case {
    SupportedProduct product;
    std::string_view product_id;
    std::string_view display_name;
    std::string_view package_id;
    std::string_view adapter_id;
    std::string_view rule_id;
    std::string_view format_version;
    std::string_view fingerprint_id;
    // Filled by position from nine values in each row, so a change in the order of the capability
    // members shifts the meaning of the rows without a compile error.
    AdapterCapabilities capabilities;
  };
  const Case kCases[] = {
      {SupportedProduct::antigravity,
       "antigravity",
       "Antigravity",
       "builtin.antigravity-cli",
       "antigravity_cli",
       "antigravity-transcript-jsonl-v1",
       "transcript-jsonl-v1",
       "user-input-record",
       {S::complete, S::complete, S::unsupported, S::unknown, S::complete, S::partial, S::partial,
        S::complete, S::unsupported}},
      {SupportedProduct::claude_code,
       "claude_code",
       "Claude Code",
       "builtin.claude-code",
       "claude_code_jsonl",
       "claude-code-transcript-jsonl-v1",
       "transcript-jsonl-v1",
       "user-record",
       {S::complete, S::complete, S::unsupported, S::unsupported, S::complete, S::unsupported, S::unsupported,
        S::partial, S::unsupported}},
      {SupportedProduct::codex,
       "codex",
       "Codex",
       "builtin.codex-cli",
       "codex_cli",
       "codex-rollout-jsonl-v1",
       "rollout-jsonl-v1",
       "session-meta-record",
       {S::complete, S::complete, S::unsupported, S::unknown, S::complete, S::partial, S::partial, S::partial,
        S::unsupported}},
  };
  // A product added to the supported list without a row here fails at once, rather than going
  // unchecked.
  ASSERT_EQ(std::size(kCases), kSupportedProducts.size());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.product_id);
    // The row's address less the start of the array is its index, so the rows must stand in enum
    // order: antigravity is 0, claude_code 1 and codex 2.
    EXPECT_EQ(static_cast<int>(c.product), &c - kCases);
    EXPECT_EQ(product_id(c.product), c.product_id);
    EXPECT_EQ(display_name(c.product), c.display_name);
    EXPECT_EQ(source_product(c.product),
              (SourceProduct{std::string(c.product_id), std::string(c.display_name)}));

    auto package = parse_builtin_rule_package(builtin_rule_package_text(c.product));
    ASSERT_TRUE(package.has_value()) << package.error().message;
    EXPECT_EQ(package->package_id, c.package_id);
    EXPECT_EQ(semantic_version_text(package->package_version), "1.0.0");
    // Must hold before rules[0] is read below.
    ASSERT_EQ(package->rules.size(), 1U);
    EXPECT_EQ(package->rules[0].minimum_confidence, 100);

    auto rule = load_builtin_adapter_rule(c.product);
    ASSERT_TRUE(rule.has_value()) << rule.error().message;
    EXPECT_EQ(rule->adapter_id, c.adapter_id);
    EXPECT_EQ(rule->adapter_code_version, "1.0.0");
    EXPECT_EQ(rule->rule_id, c.rule_id);
    EXPECT_EQ(rule->rule_version, "1.0.0");
    EXPECT_EQ(rule->format_version, c.format_version);
    EXPECT_EQ(rule->fingerprint_ids, std::vector<std::string>{std::string(c.fingerprint_id)});
    EXPECT_EQ(rule->capabilities, c.capabilities);
    EXPECT_EQ(rule->confidence, 100);
    EXPECT_TRUE(rule->errors.empty());

    // A receipt starts from the loaded rule's identity.
    const AdapterReceipt receipt = new_adapter_receipt(c.product_id, "source:test", *rule);
    EXPECT_EQ(receipt.adapter_id, c.adapter_id);
    EXPECT_EQ(receipt.rule_id, c.rule_id);
    EXPECT_EQ(receipt.rule_version, "1.0.0");
  }
}

TEST(BuiltinRules, TextThatIsNotOneJsonValueIsInvalidJson) {
  const std::string document(builtin_rule_package_text(SupportedProduct::codex));
  // In turn: a stray letter after the document, two documents in a row, nothing at all, a UTF-8
  // byte order mark in front, and a document cut off halfway.
  for (const std::string& text : {document + "x", document + document, std::string(),
                                  "\xEF\xBB\xBF" + document, document.substr(0, document.size() / 2)}) {
    SCOPED_TRACE(text.substr(0, 20));
    auto package = parse_builtin_rule_package(text);
    ASSERT_FALSE(package.has_value());
    EXPECT_EQ(package.error().code, "adapter_rule.invalid_document");
    EXPECT_EQ(package.error().component, "adapter_runtime");
    EXPECT_EQ(package.error().category, ErrorCategory::InvalidInput);
    EXPECT_EQ(package.error().message, "The built-in adapter rule package is invalid JSON");
  }
  // White space after the value is still legal JSON, so the refusals above concern further content
  // and not further bytes.
  EXPECT_TRUE(parse_builtin_rule_package(document + " \n\t").has_value());
}

}  // namespace
}  // namespace quendrel
