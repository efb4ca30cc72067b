/*
 * Turns an adapter rule package from a JSON value into a ValidatedRulePackage, or stops at the
 * first fault with a structured error. validate_rule_package reads the document, then tests its
 * schema version, its type and the package's identity before it looks at the rules, so an early
 * fault hides later ones. Each rule then passes its own tests, with check_fingerprints covering
 * ids, weights and paths. Rules that pass compete for one place per adapter and format. Path and
 * blank-text tests are shared helpers that keep no state.
 */
#include "infrastructure/adapter_runtime/rule_validation.h"

#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "platform/fs/windows_path.h"

namespace quendrel {
namespace {

StructuredError invalid_rule(std::string_view message) {
  return adapter_runtime_error("adapter_rule.invalid", ErrorCategory::InvalidInput, message);
}

// Shared by the package, adapter code and rule versions, so the message does not tell which of
// them failed to parse. The format version is not parsed; it only has to be non-blank and serves
// as a key.
constexpr std::string_view kVersionsMessage = "Rule versions must use semantic versioning";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The scalar value starting at text[i] (valid UTF-8 assumed; a broken
// sequence yields a value that is not white space).
char32_t decode_at(std::string_view text, std::size_t& i) {
  // Reads past the end give 0, so a sequence cut short at the end of the text stays within bounds.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(k < text.size() ? text[k] : 0); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if (b0 >= 0xC0 && b0 < 0xE0) {
    // Two bytes: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    const char32_t c = ((b0 & 0x1FU) << 6) | (byte(i + 1) & 0x3FU);
    i += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 < 0xF0) {
    // Three bytes: E3 80 80 gives 0x3 << 12 = 0x3000, the ideographic space.
    const char32_t c = ((b0 & 0x0FU) << 12) | ((byte(i + 1) & 0x3FU) << 6) | (byte(i + 2) & 0x3FU);
    i += 3;
    return c;
  }
  const char32_t c = ((b0 & 0x07U) << 18) | ((byte(i + 1) & 0x3FU) << 12) | ((byte(i + 2) & 0x3FU) << 6) |
                     (byte(i + 3) & 0x3FU);
  i += 4;
  return c;
}

// Uniqueness holds within one rule, because the set is local; another rule may use the same id. An
// empty list passes here, so the caller refuses it beforehand.
Status check_fingerprints(const AdapterRule& rule) {
  std::set<std::string> ids;
  for (const auto& fingerprint : rule.fingerprints) {
    // The insert comes last and does two jobs: it records the id and, when the id is already
    // there, reports the duplicate.
    if (is_blank_text(fingerprint.fingerprint_id) || fingerprint.weight == 0 ||
        !ids.insert(fingerprint.fingerprint_id).second) {
      return fail(invalid_rule("Fingerprint ids must be unique and weights must be positive"));
    }
    if (auto status = check_rule_path(fingerprint.matcher.relative_path()); !status) return status;
    if (const auto* zip = std::get_if<FingerprintMatcher::ZipEntries>(&fingerprint.matcher.value)) {
      if (zip->required_entries.empty()) return fail(invalid_rule("A ZIP fingerprint must declare an entry"));
      for (const auto& entry : zip->required_entries) {
        if (auto status = check_rule_path(entry); !status) return status;
        // check_rule_path accepts "." as the source itself, which is fine for the archive's own
        // path but names no entry inside it.
        if (entry == ".") return fail(invalid_rule("A ZIP entry fingerprint must name an entry"));
      }
    }
  }
  return {};
}

}  // namespace

StructuredError adapter_runtime_error(std::string_view code, ErrorCategory category,
                                      std::string_view message) {
  return new_structured_error(code, kAdapterRuntimeComponent, category, message, false);
}

bool is_blank_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // decode_at moves i past the whole character, so the loop steps by characters and not by
    // bytes. It may leave i beyond the end, which the loop test allows for.
    if (!is_white_space(decode_at(text, i))) return false;
  }
  return true;
}

Status check_rule_path(std::string_view path) {
  // Answered first, so the single dot is accepted before any component is examined.
  if (path == ".") return {};
  const auto refuse = [] {
    return fail(invalid_rule("Rule paths must be normalized relative paths within the selected source"));
  };
  if (path.empty()) return refuse();
  if (path.find('\\') != std::string_view::npos) return refuse();
  // Catches drive-relative forms such as "C:name", which carry a drive without being absolute.
  if (path.size() > 1 && path[1] == ':') return refuse();
  if (fs::is_windows_absolute_path(path)) return refuse();
  for (const auto& component : fs::windows_path_components(path)) {
    if (component.kind != fs::WindowsPathComponentKind::normal) return refuse();
  }
  return {};
}

Result<ValidatedRulePackage> validate_rule_package(JsonValue document) {
  auto read = read_rule_package_document(std::move(document));
  // The reader's own fault is dropped here; callers see one fixed code and message for every
  // schema failure.
  if (!read) {
    return fail(adapter_runtime_error("adapter_rule.invalid_document", ErrorCategory::InvalidInput,
                                      "The adapter rule package does not satisfy the rule schema"));
  }
  RulePackageDocument& doc = *read;
  // Only 1.0 is accepted: 1.1 is refused just as 2.0 is. This comes before the type test, so a
  // document wrong in both reports its version.
  if (doc.schema_version.major != 1 || doc.schema_version.minor != 0) {
    return fail(adapter_runtime_error("adapter_rule.unsupported_schema_version", ErrorCategory::Unsupported,
                                      "The adapter rule package uses an unsupported schema version"));
  }
  if (doc.document_type != "adapter_rule_package") {
    return fail(adapter_runtime_error("adapter_rule.invalid_document_type", ErrorCategory::InvalidInput,
                                      "The document is not an adapter rule package"));
  }
  RulePackage& package = doc.payload;
  if (is_blank_text(package.package_id) || package.rules.empty()) {
    return fail(invalid_rule("A rule package must have an id and at least one rule"));
  }
  const auto package_version = parse_semantic_version(package.package_version);
  if (!package_version) return fail(invalid_rule(kVersionsMessage));

  struct Retained {
    SemanticVersion version;
    AdapterRule rule;
  };
  // Holds every revision seen, including those that lost their place in the retained map. With
  // 1.1.0, 1.2.0, 1.1.0 for one adapter and format, the retained map holds only 1.2.0 by the third
  // rule, so this set is what finds the repeat.
  std::set<std::tuple<std::string, std::string, std::string>> declared;
  // The rule id is not part of the key: two rules with different ids but the same adapter and
  // format compete for one place.
  std::map<std::pair<std::string, std::string>, Retained> retained;
  // Every revision is checked in full, even one that a newer revision will replace, so a fault in
  // an old revision refuses the whole package.
  for (auto& rule : package.rules) {
    if (is_blank_text(rule.adapter_id) || is_blank_text(rule.adapter_code_version) ||
        is_blank_text(rule.rule_id) || is_blank_text(rule.rule_version) ||
        is_blank_text(rule.format_version)) {
      return fail(invalid_rule("Rule identifiers and versions must not be empty"));
    }
    if (!parse_semantic_version(rule.adapter_code_version)) return fail(invalid_rule(kVersionsMessage));
    // An unsigned byte can hold 0 and 101 to 255, so both ends need testing.
    if (rule.minimum_confidence < 1 || rule.minimum_confidence > 100 || rule.fingerprints.empty()) {
      return fail(invalid_rule("A rule must have fingerprints and a confidence threshold from 1 to 100"));
    }
    if (auto status = check_fingerprints(rule); !status) return fail(std::move(status.error()));
    // At least one fingerprint must expect a presence; a rule made only of absences is refused.
    // Whether that fingerprint is marked required plays no part.
    bool positive = false;
    for (const auto& fingerprint : rule.fingerprints) {
      positive = positive || fingerprint.expectation == FingerprintExpectation::present;
    }
    if (!positive) return fail(invalid_rule("A rule needs at least one positive fingerprint"));
    auto rule_version = parse_semantic_version(rule.rule_version);
    if (!rule_version) return fail(invalid_rule(kVersionsMessage));
    // Two valid versions are equal exactly when their texts are, so the
    // texts key the declared revisions.
    if (!declared.emplace(rule.adapter_id, rule.format_version, rule.rule_version).second) {
      return fail(invalid_rule("A rule revision is declared more than once"));
    }
    // The key is copied out before the rule is moved into the map, since the move may leave the
    // rule's strings empty.
    auto key = std::make_pair(rule.adapter_id, rule.format_version);
    auto found = retained.find(key);
    if (found == retained.end()) {
      retained.emplace(std::move(key), Retained{std::move(*rule_version), std::move(rule)});
    } else if (found->second.version < *rule_version) {
      found->second = Retained{std::move(*rule_version), std::move(rule)};
    }
  }

  ValidatedRulePackage out;
  out.package_id = std::move(package.package_id);
  out.package_version = std::move(*package_version);
  out.rules.reserve(retained.size());
  // Walking the map in key order gives the output its order; an unordered container would lose it.
  for (auto& [key, entry] : retained) out.rules.push_back(std::move(entry.rule));
  return out;
}

}  // namespace quendrel
