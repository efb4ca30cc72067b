// Rule package documents from arbitrary bytes: nothing may crash or throw,
// every failure is one of the validation's errors, and a package that
// validates keeps one rule per adapter and format, in byte order, each with
// valid versions and safe paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "domain/json_read.h"
#include "domain/semantic_version.h"
#include "infrastructure/adapter_runtime/builtin_rules.h"
#include "infrastructure/adapter_runtime/rule_validation.h"

using namespace quendrel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_result(const Result<ValidatedRulePackage>& package) {
  if (!package) {
    check(package.error().component == "adapter_runtime");
    check(package.error().code.rfind("adapter_rule.", 0) == 0);
    check(!package.error().retryable);
    return;
  }
  check(!is_blank_text(package->package_id));
  check(!package->rules.empty());
  for (std::size_t i = 0; i < package->rules.size(); ++i) {
    const AdapterRule& rule = package->rules[i];
    if (i > 0) {
      const AdapterRule& before = package->rules[i - 1];
      check(std::tie(before.adapter_id, before.format_version) <
            std::tie(rule.adapter_id, rule.format_version));
    }
    check(parse_semantic_version(rule.rule_version).has_value());
    check(parse_semantic_version(rule.adapter_code_version).has_value());
    check(rule.minimum_confidence >= 1 && rule.minimum_confidence <= 100);
    bool positive = false;
    for (const auto& fingerprint : rule.fingerprints) {
      check(fingerprint.weight > 0);
      check(check_rule_path(fingerprint.matcher.relative_path()).has_value());
      positive = positive || fingerprint.expectation == FingerprintExpectation::present;
    }
    check(positive);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_result(parse_builtin_rule_package(text));
  // In document order a record reader also meets repeated members.
  if (auto document = parse_json_document(text)) check_result(validate_rule_package(std::move(*document)));
  (void)check_rule_path(text);
  (void)is_blank_text(text);
  return 0;
}
