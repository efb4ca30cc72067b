/*
 * Pins down which JSON values the rule package readers take and which they refuse, from the whole
 * document down to matchers, capabilities and schema versions. Most tests are tables: a built-in
 * document is changed at one place, or a small value is written by hand, and the outcome is
 * compared with the expected flag. The text goes through the JSON parser first, and a syntax error
 * there is a test failure of its own, so a refusal in a table comes from the reader. Separate
 * tests look at the values that were read, because the tables only tell success from failure.
 */
#include "infrastructure/adapter_runtime/rule_package.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/adapter_runtime/builtin_rules.h"
#include "rule_document.h"

namespace quendrel {
namespace {

using quendrel::testing::base_rule_document;
using quendrel::testing::changed;
using quendrel::testing::json;

TEST(RulePackageDocument, BuiltInDocumentsReadWithTheDefaultExpectation) {
  for (const auto product : kSupportedProducts) {
    SCOPED_TRACE(product_id(product));
    auto document = read_rule_package_document(json(builtin_rule_package_text(product)));
    ASSERT_TRUE(document.has_value()) << document.error();
    EXPECT_EQ(document->schema_version, (SchemaVersion{1, 0}));
    EXPECT_EQ(document->document_type, "adapter_rule_package");
    // The sizes are asserted before the first element is used, here and for the fingerprints,
    // since indexing an empty vector is undefined.
    ASSERT_EQ(document->payload.rules.size(), 1U);
    const AdapterRule& rule = document->payload.rules[0];
    ASSERT_EQ(rule.fingerprints.size(), 1U);
    EXPECT_EQ(rule.fingerprints[0].expectation, FingerprintExpectation::present);
    EXPECT_TRUE(rule.fingerprints[0].required);
    EXPECT_EQ(rule.fingerprints[0].weight, 100);
    EXPECT_EQ(rule.minimum_confidence, 100);
    // The matcher holds one of several kinds, and the pointer is null if a built-in document uses
    // another kind than jsonl_record.
    const auto* matcher = std::get_if<FingerprintMatcher::JsonlRecord>(&rule.fingerprints[0].matcher.value);
    ASSERT_NE(matcher, nullptr);
    EXPECT_EQ(matcher->relative_path, ".");
    ASSERT_EQ(matcher->required_values.size(), 1U);
    // The lookup throws when the key is absent, which also fails the test.
    EXPECT_TRUE(matcher->required_values.at("/type").is_string());
  }
}

// A document changed at one place, and whether it still reads.
TEST(RulePackageDocument, WhatReadsAndWhatFails) {
  struct Case {
    const char* name;
    // The helper expands the short names, so {"fingerprint", "weight"} becomes payload, rules, 0,
    // fingerprints, 0, weight.
    std::vector<std::string> path;
    std::optional<std::string> value;  // JSON text; none removes the member
    // Reading judges form and not meaning: an empty document_type, an empty rules list and a
    // confidence of 255 all read.
    bool reads;
  };
  // Unknown keys are refused at the top, in the payload, in a rule and in a fingerprint. "Payload"
  // is added beside the real payload, so it fails as such a key. Confidence must be an integer
  // from 0 to 255: 256 and -1 are out of range, and 100.0 is refused for its notation although its
  // value is whole, as is a weight of 1e2. A record may also be an array of its fields in fixed
  // order, and then the count must match: 3 for a payload, 5 for a fingerprint, with the otherwise
  // optional expectation in fourth place.
  const Case kCases[] = {
      {"unknown key at the top", {"extra"}, "1", false},
      {"unknown key in the payload", {"payload", "extra"}, "null", false},
      {"unknown key in a rule", {"rule", "notes"}, "\"x\"", false},
      {"unknown key in a fingerprint", {"fingerprint", "comment"}, "\"x\"", false},
      {"key in another letter case", {"Payload"}, "{}", false},
      {"no schema_version", {"schema_version"}, std::nullopt, false},
      {"no document_type", {"document_type"}, std::nullopt, false},
      {"no payload", {"payload"}, std::nullopt, false},
      {"no package_id", {"payload", "package_id"}, std::nullopt, false},
      {"no package_version", {"payload", "package_version"}, std::nullopt, false},
      {"no rules", {"payload", "rules"}, std::nullopt, false},
      {"no adapter_id", {"rule", "adapter_id"}, std::nullopt, false},
      {"no adapter_code_version", {"rule", "adapter_code_version"}, std::nullopt, false},
      {"no rule_id", {"rule", "rule_id"}, std::nullopt, false},
      {"no rule_version", {"rule", "rule_version"}, std::nullopt, false},
      {"no format_version", {"rule", "format_version"}, std::nullopt, false},
      {"no minimum_confidence", {"rule", "minimum_confidence"}, std::nullopt, false},
      {"no capabilities", {"rule", "capabilities"}, std::nullopt, false},
      {"no fingerprints", {"rule", "fingerprints"}, std::nullopt, false},
      {"no fingerprint_id", {"fingerprint", "fingerprint_id"}, std::nullopt, false},
      {"no required", {"fingerprint", "required"}, std::nullopt, false},
      {"no weight", {"fingerprint", "weight"}, std::nullopt, false},
      {"no matcher", {"fingerprint", "matcher"}, std::nullopt, false},
      {"no expectation", {"fingerprint", "expectation"}, std::nullopt, true},
      {"confidence 255", {"rule", "minimum_confidence"}, "255", true},
      {"confidence 0", {"rule", "minimum_confidence"}, "0", true},
      {"confidence 256", {"rule", "minimum_confidence"}, "256", false},
      {"confidence -1", {"rule", "minimum_confidence"}, "-1", false},
      {"confidence 100.0", {"rule", "minimum_confidence"}, "100.0", false},
      {"confidence as a string", {"rule", "minimum_confidence"}, "\"100\"", false},
      {"weight 0", {"fingerprint", "weight"}, "0", true},
      {"weight 1e2", {"fingerprint", "weight"}, "1e2", false},
      {"required true", {"fingerprint", "required"}, "true", true},
      {"required false", {"fingerprint", "required"}, "false", true},
      {"required 1", {"fingerprint", "required"}, "1", false},
      {"required null", {"fingerprint", "required"}, "null", false},
      {"required as a string", {"fingerprint", "required"}, "\"true\"", false},
      {"document_type null", {"document_type"}, "null", false},
      {"document_type 5", {"document_type"}, "5", false},
      {"document_type empty", {"document_type"}, "\"\"", true},
      {"package_id null", {"payload", "package_id"}, "null", false},
      {"rules empty", {"payload", "rules"}, "[]", true},
      {"rules an object", {"payload", "rules"}, "{}", false},
      {"rules null", {"payload", "rules"}, "null", false},
      {"fingerprints a single record", {"rule", "fingerprints"}, R"({"fingerprint_id":"a"})", false},
      {"expectation absent", {"fingerprint", "expectation"}, "\"absent\"", true},
      {"expectation null", {"fingerprint", "expectation"}, "null", false},
      {"payload as three values", {"payload"}, R"(["p", "1.0.0", []])", true},
      {"payload as two values", {"payload"}, R"(["p", "1.0.0"])", false},
      {"payload as four values", {"payload"}, R"(["p", "1.0.0", [], 1])", false},
      {"fingerprint as five values",
       {"rule", "fingerprints", "0"},
       R"(["a", true, 1, "present", ["file_exists", "."]])",
       true},
      {"fingerprint as four values", {"rule", "fingerprints", "0"}, R"(["a", true, 1, "present"])", false},
      {"fingerprint as three values", {"rule", "fingerprints", "0"}, R"(["a", true, 1])", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // No value removes the member, while the text "null" sets it to a JSON null. The two differ
    // for expectation, which may be left out but may not be null.
    auto value = changed(c.path, c.value ? std::optional<JsonValue>(json(*c.value)) : std::nullopt);
    auto document = read_rule_package_document(std::move(value));
    // The error may only be read when there is no value, hence the condition in the message.
    EXPECT_EQ(document.has_value(), c.reads) << (document ? "" : document.error());
  }
}

TEST(RulePackageDocument, TopLevelForms) {
  struct Case {
    std::string text;
    bool reads;
  };
  // The array form works for the document too and may mix with object forms inside it. In the last
  // row each of the first three values is acceptable by itself, so the fourth is what gets it
  // refused.
  const Case kCases[] = {
      {"\"adapter_rule_package\"", false},
      {"5", false},
      {"null", false},
      {"[]", false},
      {R"([{"major":1,"minor":0}, "adapter_rule_package", ["p", "1.0.0", []]])", true},
      {R"([[1,0], "adapter_rule_package", ["p", "1.0.0", []], 4])", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_rule_package_document(json(c.text)).has_value(), c.reads);
  }
}

TEST(RulePackageDocument, RepeatedKeyInTheTextKeepsTheLastValue) {
  std::string text(builtin_rule_package_text(SupportedProduct::codex));
  // This must match the built-in text to the character, spaces and comma included.
  const std::string needle = "\"package_id\": \"builtin.codex-cli\",";
  // If the needle is not found, replace gets npos as its position and throws, so a reworded
  // document fails here instead of passing unchanged. After the edit the key stands twice in a
  // row, with "second" as the later value.
  text.replace(text.find(needle), needle.size(), needle + " \"package_id\": \"second\",");
  auto document = read_rule_package_document(json(text));
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->payload.package_id, "second");
}

// Parses the text and hands it to the matcher reader alone, so the rows need no document around
// them.
ReadResult<FingerprintMatcher> matcher(std::string_view text) {
  return read_fingerprint_matcher(json(text));
}

// The type tag selects which fields are needed. It may stand anywhere in an object but must come
// first in an array, and both the key and its value are compared with letter case.
TEST(FingerprintMatcherReader, TagsFieldsAndForms) {
  struct Case {
    const char* text;
    bool reads;
  };
  // Unlike a fingerprint, a matcher object may carry extra keys. The required_values field may be
  // left out of json_shape but not out of jsonl_record, and where it is written it must be an
  // object, so null is not the same as absent. A root may be a plain name or an object with that
  // name as key and null as value. In array form file_exists takes exactly 2 elements, while
  // json_shape takes 3 or 4 because its last field is optional. Empty lists and repeated column
  // names read.
  constexpr Case kCases[] = {
      {R"({"type":"file_exists","relative_path":"a"})", true},
      {R"({"relative_path":"a","type":"file_exists"})", true},
      {R"({"type":"File_exists","relative_path":"a"})", false},
      {R"({"Type":"file_exists","relative_path":"a"})", false},
      {R"({"relative_path":"a"})", false},
      {R"({"type":5,"relative_path":"a"})", false},
      {R"({"type":"file_exists"})", false},
      {R"({"type":"file_exists","relative_path":5})", false},
      {R"({"type":"file_exists","relative_path":null})", false},
      {R"({"type":"file_exists","relative_path":"a","anything":[1,{}]})", true},
      {R"({"type":"json_shape","relative_path":"a","root":"array"})", true},
      {R"({"type":"json_shape","relative_path":"a","root":{"object":null}})", true},
      {R"({"type":"json_shape","relative_path":"a","root":{"object":1}})", false},
      {R"({"type":"json_shape","relative_path":"a","root":"Object"})", false},
      {R"({"type":"json_shape","relative_path":"a"})", false},
      {R"({"type":"json_shape","relative_path":"a","root":"object","required_values":null})", false},
      {R"({"type":"json_shape","relative_path":"a","root":"object","required_values":[]})", false},
      {R"({"type":"jsonl_record","relative_path":"."})", false},
      {R"({"type":"jsonl_record","relative_path":".","required_values":{"type":1,"":[null]}})", true},
      {R"({"type":"zip_entries","relative_path":".","required_entries":[]})", true},
      {R"({"type":"zip_entries","relative_path":".","required_entries":["a",1]})", false},
      {R"({"type":"zip_entries","relative_path":"."})", false},
      {R"({"type":"sqlite_schema","relative_path":".","required_tables":{"t":["a","a"]}})", true},
      {R"({"type":"sqlite_schema","relative_path":".","required_tables":{"t":"a"}})", false},
      {R"({"type":"sqlite_schema","relative_path":".","required_tables":{"t":[1]}})", false},
      {R"({"type":"sqlite_schema","relative_path":"."})", false},
      {R"(["file_exists","a"])", true},
      {R"(["file_exists"])", false},
      {R"(["file_exists","a","b"])", false},
      {R"(["json_shape","a","array"])", true},
      {R"(["json_shape","a","array",{"/x":1}])", true},
      {R"(["json_shape","a"])", false},
      {R"(["jsonl_record","."])", false},
      {R"([])", false},
      {R"([5,"a"])", false},
      {R"("file_exists")", false},
      {R"(null)", false},
      {R"(true)", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto read = matcher(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << (read ? "" : read.error());
  }
}

TEST(FingerprintMatcherReader, KeepsValuesAsGiven) {
  // The type comes after fields that depend on it, so the reader cannot rely on having seen the
  // tag first. The ignored key must not disturb the others.
  auto shape =
      matcher(R"({"required_values":{"/b":[1],"/a":{"y":1,"x":2}},"root":"array","type":"json_shape",)"
              R"("relative_path":"x.json","ignored":1})");
  ASSERT_TRUE(shape.has_value());
  const auto& v = std::get<FingerprintMatcher::JsonShape>(shape->value);
  EXPECT_EQ(v.relative_path, "x.json");
  EXPECT_EQ(v.root, JsonShapeRoot::array);
  ASSERT_EQ(v.required_values.size(), 2U);
  // The map is ordered by key, so "/a" comes first although "/b" was written first.
  EXPECT_EQ(v.required_values.begin()->first, "/a");
  // Keys of a nested object come out sorted as well: y before x in the input, x before y in the
  // output.
  EXPECT_EQ(to_json_text(v.required_values.at("/a")), R"({"x":2,"y":1})");

  auto tables = matcher(R"(["sqlite_schema","db",{"t":["b","a","b"]}])");
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(tables->relative_path(), "db");
  // Column names keep their order and repeats, so b, a, b stays three entries and is not reduced
  // to a set.
  EXPECT_EQ(std::get<FingerprintMatcher::SqliteSchema>(tables->value).required_tables.at("t"),
            (std::vector<std::string>{"b", "a", "b"}));

  auto empty_shape = matcher(R"({"type":"json_shape","relative_path":"a","root":"object"})");
  ASSERT_TRUE(empty_shape.has_value());
  // A left-out required_values becomes an empty map, so code that uses the shape needs no separate
  // case for it.
  EXPECT_TRUE(std::get<FingerprintMatcher::JsonShape>(empty_shape->value).required_values.empty());
}

TEST(AdapterCapabilitiesReader, NineRequiredAspects) {
  // This holds eight of the nine aspects. Each object row adds its own version of the ninth,
  // tool_calls, so that key alone decides the outcome.
  const std::string all =
      R"("message_roles":"complete","accurate_timestamps":"partial","edit_history":"unsupported",)"
      R"("conversation_branches":"unknown","attachments":"complete","generated_files":"complete",)"
      R"("system_and_reasoning_content":"complete","restorable_session_structure":"complete")";
  struct Case {
    std::string text;
    bool reads;
  };
  // A tenth key in an object is ignored, but a tenth array element is refused, as an array of
  // eight is. "Tool_calls" counts as an extra key and leaves the real aspect missing. Names are
  // matched exactly, so the trailing space in "complete " makes it unknown to the reader.
  const Case kCases[] = {
      {"{" + all + R"(,"tool_calls":"complete"})", true},
      {"{" + all + R"(,"tool_calls":"complete","tenth":"whatever"})", true},
      {"{" + all + R"(,"tool_calls":{"partial":null}})", true},
      {"{" + all + R"(,"Tool_calls":"complete"})", false},
      {"{" + all + R"(,"tool_calls":"complete "})", false},
      {"{" + all + R"(,"tool_calls":null})", false},
      {"{" + all + "}", false},
      {R"(["complete","complete","complete","complete","complete","complete","complete","complete","unknown"])",
       true},
      {R"(["complete","complete","complete","complete","complete","complete","complete","complete"])", false},
      {R"(["complete","complete","complete","complete","complete","complete","complete","complete","unknown","x"])",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_adapter_capabilities(json(c.text)).has_value(), c.reads);
  }
  // The aspects checked here have different values, partial and unknown, so a reader that mixed up
  // those fields would be noticed.
  auto read = read_adapter_capabilities(json("{" + all + R"(,"tool_calls":"partial"})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->tool_calls, CapabilitySupport::partial);
  EXPECT_EQ(read->accurate_timestamps, CapabilitySupport::partial);
  EXPECT_EQ(read->conversation_branches, CapabilitySupport::unknown);
}

TEST(RuleDocumentParts, ExpectationAndSchemaVersion) {
  struct Case {
    std::vector<std::string> path;
    const char* value;
    bool reads;
  };
  // An expectation written as an object must have exactly one key, with null as its value. The
  // schema version numbers are integers from 0 to 65535, the range of an unsigned 16-bit number,
  // so 65536 and -1 fail, and so does 1.0. The version object tolerates an extra key such as
  // patch, unlike the document around it, but its array form must have exactly two elements.
  const Case kCases[] = {
      {{"fingerprint", "expectation"}, R"({"absent":null})", true},
      {{"fingerprint", "expectation"}, R"({"absent":1})", false},
      {{"fingerprint", "expectation"}, R"({"absent":null,"present":null})", false},
      {{"fingerprint", "expectation"}, R"("Present")", false},
      {{"schema_version"}, R"({"major":65535,"minor":0})", true},
      {{"schema_version"}, R"({"major":65536,"minor":0})", false},
      {{"schema_version"}, R"({"major":-1,"minor":0})", false},
      {{"schema_version"}, R"({"major":1.0,"minor":0})", false},
      {{"schema_version"}, R"({"major":"1","minor":0})", false},
      {{"schema_version"}, R"({"major":1})", false},
      {{"schema_version"}, R"({"major":1,"minor":0,"patch":3})", true},
      {{"schema_version"}, R"([1,0])", true},
      {{"schema_version"}, R"([1])", false},
      {{"schema_version"}, R"([1,0,0])", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    // Each row starts from a fresh built-in document, so no change carries over to the next.
    auto document = read_rule_package_document(changed(c.path, json(c.value)));
    EXPECT_EQ(document.has_value(), c.reads);
  }
  auto absent =
      read_rule_package_document(changed({"fingerprint", "expectation"}, json(R"({"absent":null})")));
  ASSERT_TRUE(absent.has_value());
  // Reading without an error is not enough here: the object form could be accepted and still leave
  // the default, present, in place.
  EXPECT_EQ(absent->payload.rules[0].fingerprints[0].expectation, FingerprintExpectation::absent);
}

}  // namespace
}  // namespace quendrel
