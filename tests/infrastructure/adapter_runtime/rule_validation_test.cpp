/*
 * Checks which adapter rule packages are accepted, which error a bad one gives, and which rules
 * remain after acceptance. Small helpers take a base JSON document, replace chosen parts of it and
 * hand the result to validate_rule_package, so a case differs from the base only where it says so.
 * The cases stand in tables that are run in loops, with the case name or text traced into
 * failures. Two further tables call check_rule_path and is_blank_text directly.
 */
#include "infrastructure/adapter_runtime/rule_validation.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/adapter_runtime/builtin_rules.h"
#include "rule_document.h"

namespace quendrel {
namespace {

using quendrel::testing::base_rule_document;
using quendrel::testing::changed;
using quendrel::testing::json;

// These texts are compared for equality, so rewording a message in the validator means changing it
// here as well. The schema version and document type messages are written out in the case table
// instead.
constexpr std::string_view kSchema = "The adapter rule package does not satisfy the rule schema";
constexpr std::string_view kPackage = "A rule package must have an id and at least one rule";
// Shared by the package version, the adapter code version and the rule version; the message alone
// does not tell which one was refused.
constexpr std::string_view kVersions = "Rule versions must use semantic versioning";
constexpr std::string_view kIdentifiers = "Rule identifiers and versions must not be empty";
// Expected for thresholds of 0 and 101 and also for an empty fingerprint list.
constexpr std::string_view kConfidence =
    "A rule must have fingerprints and a confidence threshold from 1 to 100";
// Covers a blank fingerprint id too, besides a repeated id and a weight of 0.
constexpr std::string_view kFingerprints = "Fingerprint ids must be unique and weights must be positive";
// Expected from check_rule_path itself, and from packages whose matcher path or ZIP entry is
// refused, such as the entry "../x".
constexpr std::string_view kPath = "Rule paths must be normalized relative paths within the selected source";
constexpr std::string_view kZipDeclare = "A ZIP fingerprint must declare an entry";
// The path "." passes check_rule_path, yet as a ZIP entry it is refused with this message rather
// than with kPath.
constexpr std::string_view kZipName = "A ZIP entry fingerprint must name an entry";
constexpr std::string_view kPositive = "A rule needs at least one positive fingerprint";
// Reaches the tests through kept_ids, which puts "error: " in front of it.
constexpr std::string_view kRevision = "A rule revision is declared more than once";

// The first rule with these fingerprints.
JsonValue with_fingerprints(std::string_view list) {
  // Replaces the whole list, so the text has to give the id, weight and matcher of every
  // fingerprint.
  return changed({"rule", "fingerprints"}, json(list));
}

// Replaces the matcher as a whole, including its type; the id, weight and expectation of the
// fingerprint stay as in the base document.
JsonValue with_matcher(std::string_view matcher) {
  return changed({"fingerprint", "matcher"}, json(matcher));
}

// Applies several changes to the base document in turn.
JsonValue with_changes(std::vector<std::pair<std::vector<std::string>, std::string>> changes) {
  JsonValue document = base_rule_document();
  // Each result is fed into the next change, so later changes build on earlier ones. Values are
  // JSON text: a string needs its own inner quotes, as in R"("1.0")", while 0 or [] stands bare.
  for (auto& [path, value] : changes) document = changed(std::move(document), path, json(value));
  return document;
}

// A case has one fault, or two where the order of checks matters, and expects the error of the
// check that comes first. The double faults fix this order: reader, schema version, document type;
// the presence of rules before the package version; blank identifiers before the confidence; the
// adapter code version before the paths; an archive path before its entries; and the need for a
// positive fingerprint before the rule version. The code version and the rule version are
// therefore checked at different points, although they share a message.
TEST(ValidateRulePackage, FirstFaultInCheckOrder) {
  struct Case {
    const char* name;
    JsonValue document;
    std::string_view code;
    ErrorCategory category;
    std::string_view message;
  };
  // Fills in the code and category common to faults in the payload. Faults found by the reader,
  // the schema version check or the document type check have other codes, so those cases spell out
  // all fields.
  const auto invalid = [](const char* name, JsonValue document, std::string_view message) {
    return Case{name, std::move(document), "adapter_rule.invalid", ErrorCategory::InvalidInput, message};
  };
  // Blank means more than empty: two spaces, a tab, U+00A0 and U+3000 are refused like "".
  // Versions need three numbers without a prefix or leading zero, so "1.0", "v1.0.0" and "01.0.0"
  // all fail. Only schema 1.0 is left unrefused here: both a higher minor (1.1) and a higher major
  // (2.0) are unsupported.
  const Case kCases[] = {
      {"reader failure", changed({"rule", "notes"}, json("1")), "adapter_rule.invalid_document",
       ErrorCategory::InvalidInput, kSchema},
      {"reader failure before the schema version",
       with_changes({{{"schema_version"}, R"({"major":2,"minor":0})"}, {{"extra"}, "1"}}),
       "adapter_rule.invalid_document", ErrorCategory::InvalidInput, kSchema},
      {"schema 1.1", changed({"schema_version"}, json(R"({"major":1,"minor":1})")),
       "adapter_rule.unsupported_schema_version", ErrorCategory::Unsupported,
       "The adapter rule package uses an unsupported schema version"},
      {"schema 2.0 with a wrong type too",
       with_changes({{{"schema_version"}, R"({"major":2,"minor":0})"}, {{"document_type"}, R"("other")"}}),
       "adapter_rule.unsupported_schema_version", ErrorCategory::Unsupported,
       "The adapter rule package uses an unsupported schema version"},
      {"wrong type", changed({"document_type"}, json(R"("Adapter_rule_package")")),
       "adapter_rule.invalid_document_type", ErrorCategory::InvalidInput,
       "The document is not an adapter rule package"},
      {"type with a blank", changed({"document_type"}, json(R"("adapter_rule_package ")")),
       "adapter_rule.invalid_document_type", ErrorCategory::InvalidInput,
       "The document is not an adapter rule package"},
      invalid("blank package id", changed({"payload", "package_id"}, json(R"("  ")")), kPackage),
      invalid("ideographic space package id", changed({"payload", "package_id"}, json("\"\xE3\x80\x80\"")),
              kPackage),
      invalid("no rules", changed({"payload", "rules"}, json("[]")), kPackage),
      invalid("no rules before a bad version",
              with_changes({{{"payload", "rules"}, "[]"}, {{"payload", "package_version"}, R"("1.0")"}}),
              kPackage),
      invalid("package version", changed({"payload", "package_version"}, json(R"("1.0")")), kVersions),
      invalid("blank adapter id", changed({"rule", "adapter_id"}, json(R"("")")), kIdentifiers),
      invalid("blank code version", changed({"rule", "adapter_code_version"}, json(R"(" ")")), kIdentifiers),
      invalid("blank rule id", changed({"rule", "rule_id"}, json("\"\\t\"")), kIdentifiers),
      invalid("blank rule version", changed({"rule", "rule_version"}, json(R"("")")), kIdentifiers),
      invalid("blank format version", changed({"rule", "format_version"}, json("\"\\u00a0\"")), kIdentifiers),
      invalid("blank id before a bad confidence",
              with_changes({{{"rule", "rule_id"}, R"("")"}, {{"rule", "minimum_confidence"}, "0"}}),
              kIdentifiers),
      invalid("code version", changed({"rule", "adapter_code_version"}, json(R"("v1.0.0")")), kVersions),
      invalid("code version before a bad path",
              with_changes({{{"rule", "adapter_code_version"}, R"("1")"},
                            {{"fingerprint", "matcher", "relative_path"}, R"("../x")"}}),
              kVersions),
      invalid("confidence 0", changed({"rule", "minimum_confidence"}, json("0")), kConfidence),
      invalid("confidence 101", changed({"rule", "minimum_confidence"}, json("101")), kConfidence),
      invalid("no fingerprints", changed({"rule", "fingerprints"}, json("[]")), kConfidence),
      invalid("weight 0", changed({"fingerprint", "weight"}, json("0")), kFingerprints),
      invalid("blank fingerprint id", changed({"fingerprint", "fingerprint_id"}, json(R"(" ")")),
              kFingerprints),
      invalid("repeated fingerprint id",
              with_fingerprints(R"([{"fingerprint_id":"a","required":true,"weight":1,)"
                                R"("matcher":{"type":"file_exists","relative_path":"."}},)"
                                R"({"fingerprint_id":"a","required":true,"weight":1,)"
                                R"("matcher":{"type":"file_exists","relative_path":"."}}])"),
              kFingerprints),
      invalid("path with a parent", with_matcher(R"({"type":"file_exists","relative_path":"../a"})"), kPath),
      invalid("absolute path", with_matcher(R"({"type":"json_shape","relative_path":"/a","root":"object"})"),
              kPath),
      invalid("zip without entries",
              with_matcher(R"({"type":"zip_entries","relative_path":"a.zip","required_entries":[]})"),
              kZipDeclare),
      invalid("zip entry naming the archive",
              with_matcher(R"({"type":"zip_entries","relative_path":"a.zip","required_entries":["x","."]})"),
              kZipName),
      invalid("zip entry with a parent",
              with_matcher(R"({"type":"zip_entries","relative_path":"a.zip","required_entries":["../x"]})"),
              kPath),
      invalid("zip archive path before its entries",
              with_matcher(R"({"type":"zip_entries","relative_path":"C:a.zip","required_entries":[]})"),
              kPath),
      invalid("every fingerprint absent", changed({"fingerprint", "expectation"}, json(R"("absent")")),
              kPositive),
      invalid("no positive fingerprint before a bad rule version",
              with_changes(
                  {{{"fingerprint", "expectation"}, R"("absent")"}, {{"rule", "rule_version"}, R"("x")"}}),
              kPositive),
      invalid("rule version", changed({"rule", "rule_version"}, json(R"("01.0.0")")), kVersions),
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = validate_rule_package(c.document);
    // Leaves the test if the package was accepted, because the lines below read error(), which
    // needs a failed result. Later cases do not run then.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().component, "adapter_runtime");
    EXPECT_EQ(result.error().category, c.category);
    EXPECT_EQ(result.error().message, c.message);
    // From here on the expectations are the same for every case: whichever check fails, the error
    // is not retryable, has severity Error and carries neither details nor evidence.
    EXPECT_FALSE(result.error().retryable);
    EXPECT_EQ(result.error().severity, ErrorSeverity::Error);
    EXPECT_TRUE(result.error().details.empty());
    EXPECT_FALSE(result.error().evidence.has_value());
  }
}

// A package of rules given as (adapter_id, format_version, rule_version, rule_id).
struct RuleLine {
  std::string adapter;
  std::string format;
  // Decides which rule wins among those with the same adapter and format.
  std::string version;
  // Serves to recognise the rule in the result. It is not part of the key: rules with different
  // ids still compete when adapter and format agree.
  std::string id;
};

// Fields not set here, such as the fingerprints, stay as in the base rule. The rules keep the
// order of the lines, so a case can put the newer revision first or second.
JsonValue package_of(const std::vector<RuleLine>& lines) {
  // Held as a copy, so it does not depend on the lifetime of the document it is taken from.
  const JsonValue base_rule = *base_rule_document().find("payload")->find("rules")->as_array().begin();
  JsonArray rules;
  for (const auto& line : lines) {
    // Each line needs its own copy, since the set calls below change the rule in place.
    JsonValue rule = base_rule;
    rule.as_object().set("adapter_id", line.adapter);
    rule.as_object().set("format_version", line.format);
    rule.as_object().set("rule_version", line.version);
    rule.as_object().set("rule_id", line.id);
    rules.push_back(std::move(rule));
  }
  return changed({"payload", "rules"}, JsonValue(std::move(rules)));
}

// Turns success and failure alike into a list of strings, so one column of the case table can
// state either. The ids keep the order of the rules in the package.
std::vector<std::string> kept_ids(const Result<ValidatedRulePackage>& package) {
  std::vector<std::string> out;
  // A failure becomes a single element, so an unexpected error shows up with its message in the
  // comparison instead of being read as a package.
  if (!package) return {"error: " + package.error().message};
  for (const auto& rule : package->rules) out.push_back(rule.rule_id);
  return out;
}

// Rules compete when adapter_id and format_version are equal; the highest rule_version is kept,
// and the survivors are sorted by that pair. Keys compare as bytes, not as numbers: "format-10"
// comes before "format-9" because '1' is less than '9'. Input order must not matter, hence the
// cases with the newer rule first and second.
TEST(ValidateRulePackage, KeepsTheNewestRevisionOfEachRuleInKeyOrder) {
  struct Case {
    const char* name;
    std::vector<RuleLine> rules;
    std::vector<std::string> kept;
  };
  // 2.0.0-beta beats 1.9.9 but loses to 2.0.0. Build metadata, which semantic versioning ignores
  // for precedence, breaks ties here: +b beats +a, and any build shown beats none. An exact repeat
  // is an error even when a newer revision would have replaced both, as with 1.0.0, 2.0.0, 1.0.0.
  const Case kCases[] = {
      {"newer second", {{"x", "f", "1.0.0", "old"}, {"x", "f", "1.2.0", "new"}}, {"new"}},
      {"newer first", {{"x", "f", "1.2.0", "new"}, {"x", "f", "1.0.0", "old"}}, {"new"}},
      {"pre-release above the older release",
       {{"x", "f", "2.0.0-beta", "beta"}, {"x", "f", "1.9.9", "old"}},
       {"beta"}},
      {"release above its pre-release",
       {{"x", "f", "2.0.0-beta", "beta"}, {"x", "f", "2.0.0", "final"}},
       {"final"}},
      {"build b above build a", {{"x", "f", "1.0.0+b", "b"}, {"x", "f", "1.0.0+a", "a"}}, {"b"}},
      {"build above none", {{"x", "f", "1.0.0", "plain"}, {"x", "f", "1.0.0+b", "b"}}, {"b"}},
      {"adapters in byte order",
       {{"b_adapter", "jsonl", "1.0.0", "b"}, {"a_adapter", "jsonl", "1.0.0", "a"}},
       {"a", "b"}},
      {"formats in byte order",
       {{"x", "format-9", "1.0.0", "nine"}, {"x", "format-10", "1.0.0", "ten"}},
       {"ten", "nine"}},
      {"same version, other format", {{"x", "f", "1.0.0", "f"}, {"x", "g", "1.0.0", "g"}}, {"f", "g"}},
      {"revision declared twice",
       {{"x", "f", "1.0.0", "one"}, {"x", "f", "1.0.0", "two"}},
       {"error: " + std::string(kRevision)}},
      {"revision declared twice among others",
       {{"x", "f", "1.0.0", "one"}, {"x", "f", "2.0.0", "two"}, {"x", "f", "1.0.0", "three"}},
       {"error: " + std::string(kRevision)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors checks the order and the number of kept rules as well as their ids.
    EXPECT_EQ(kept_ids(validate_rule_package(package_of(c.rules))), c.kept);
  }
}

// "a" and "a " count as two different ids, although an id of blanks alone is refused. The second
// fingerprint also shows that an absent expectation is fine beside a positive one, that a weight
// of 255 passes, and that a matcher may be written as an array instead of an object.
TEST(ValidateRulePackage, FingerprintIdsCompareUntrimmed) {
  auto result = validate_rule_package(
      with_fingerprints(R"([{"fingerprint_id":"a","required":true,"weight":1,)"
                        R"("matcher":{"type":"file_exists","relative_path":"."}},)"
                        R"({"fingerprint_id":"a ","required":false,"weight":255,"expectation":"absent",)"
                        R"("matcher":["zip_entries","x.zip",["logs/a.txt"]]}])"));
  // The message is only evaluated when the assertion fails, so error() is not called on an
  // accepted package.
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->package_id, "builtin.claude-code");
  EXPECT_EQ(semantic_version_text(result->package_version), "1.0.0");
}

// The check looks at the form of the text, and is looser than "normalized" suggests: empty and "."
// segments after the first are accepted, as in "a//b", "a/./b" and "a/".
TEST(CheckRulePath, NormalizedRelativePathsOnly) {
  struct Case {
    std::string_view path;
    bool passes;
  };
  // A leading "./" fails while "." alone passes. A ".." segment fails at the start, in the middle
  // or at the end, as do a leading slash and a backslash. One letter before a colon is refused
  // like a drive, so "a:b" and "x:" fail but "ab:c" passes.
  constexpr Case kCases[] = {
      {".", true},      {"logs/transcript.jsonl", true},
      {"a//b", true},   {"a/", true},
      {"a/./b", true},  {"a/.", true},
      {"ab:c", true},   {"", false},
      {"./a", false},   {"../a", false},
      {"..", false},    {"a/../b", false},
      {"a/..", false},  {"/a", false},
      {"C:a", false},   {"C:/a", false},
      {"a\\b", false},  {"//server/share", false},
      {"//./d", false}, {"x:", false},
      {"a:b", false},   {"./", false},
      {"//", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const Status status = check_rule_path(c.path);
    EXPECT_EQ(status.has_value(), c.passes);
    // Only a refused path has an error to inspect; the line above has already compared the outcome
    // with the table.
    if (!status) {
      EXPECT_EQ(status.error().code, "adapter_rule.invalid");
      EXPECT_EQ(status.error().message, kPath);
    }
  }
}

// Text is blank when it holds nothing but Unicode white space, which includes the empty string. A
// single other character is enough to make it not blank, as in " a ".
TEST(BlankText, UnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view text;
    bool blank;
  };
  // The escapes are UTF-8 bytes, so one character may take two or three of them: U+0085 is C2 85.
  // Testing single bytes would not do. The zero width U+200B and U+FEFF look empty on screen but
  // lack the White_Space property, so they are not blank.
  constexpr Case kCases[] = {
      {"", true},
      {" ", true},
      {"\t\n\v\f\r ", true},
      {"\xC2\x85", true},                  // U+0085
      {"\xC2\xA0", true},                  // U+00A0
      {"\xE1\x9A\x80", true},              // U+1680
      {"\xE2\x80\x80\xE2\x80\x8A", true},  // U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9", true},  // U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9F", true},  // U+202F, U+205F
      {"\xE3\x80\x80", true},              // U+3000
      {"\xE2\x80\x8B", false},             // U+200B is not white space
      {"\xEF\xBB\xBF", false},             // U+FEFF neither
      {" a ", false},
      {"a", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_blank_text(c.text), c.blank);
  }
}

}  // namespace
}  // namespace quendrel
