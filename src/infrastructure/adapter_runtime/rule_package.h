// The adapter rule package document: who an adapter is, which versions of
// adapter and rule it carries, what its output supports and which
// fingerprints mark its sources; and the readers that take it from a JSON
// value.
//
// The four outer records (document, package, rule, fingerprint) refuse a
// member they do not declare; the matchers, the capability set and the
// schema version skip such members. Every record may also be written as an
// array of its field values in field order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/enum_text.h"
#include "domain/json_read.h"
#include "domain/json_value.h"
#include "domain/session.h"

namespace quendrel {

enum class JsonShapeRoot { object, array };
enum class FingerprintExpectation { present, absent };
enum class CapabilitySupport { complete, partial, unsupported, unknown };

template <>
struct EnumTexts<JsonShapeRoot> {
  static constexpr std::array<std::string_view, 2> texts = {"object", "array"};
};
template <>
struct EnumTexts<FingerprintExpectation> {
  static constexpr std::array<std::string_view, 2> texts = {"present", "absent"};
};
template <>
struct EnumTexts<CapabilitySupport> {
  static constexpr std::array<std::string_view, 4> texts = {"complete", "partial", "unsupported", "unknown"};
};

// How fully an adapter's output supports each aspect of a conversation.
struct AdapterCapabilities {
  CapabilitySupport message_roles = CapabilitySupport::unknown;
  CapabilitySupport accurate_timestamps = CapabilitySupport::unknown;
  CapabilitySupport edit_history = CapabilitySupport::unknown;
  CapabilitySupport conversation_branches = CapabilitySupport::unknown;
  CapabilitySupport tool_calls = CapabilitySupport::unknown;
  CapabilitySupport attachments = CapabilitySupport::unknown;
  CapabilitySupport generated_files = CapabilitySupport::unknown;
  CapabilitySupport system_and_reasoning_content = CapabilitySupport::unknown;
  CapabilitySupport restorable_session_structure = CapabilitySupport::unknown;
  bool operator==(const AdapterCapabilities&) const = default;
};

// One test of a source, tagged in JSON by "type". Matchers are carried data:
// they are validated, never evaluated.
struct FingerprintMatcher {
  struct FileExists {
    std::string relative_path;
    bool operator==(const FileExists&) const = default;
  };
  struct JsonShape {
    std::string relative_path;
    JsonShapeRoot root = JsonShapeRoot::object;
    std::map<std::string, JsonValue> required_values;  // JSON Pointer -> value
    bool operator==(const JsonShape&) const = default;
  };
  struct JsonlRecord {
    std::string relative_path;
    std::map<std::string, JsonValue> required_values;
    bool operator==(const JsonlRecord&) const = default;
  };
  struct ZipEntries {
    std::string relative_path;
    std::vector<std::string> required_entries;
    bool operator==(const ZipEntries&) const = default;
  };
  struct SqliteSchema {
    std::string relative_path;
    std::map<std::string, std::vector<std::string>> required_tables;
    bool operator==(const SqliteSchema&) const = default;
  };

  // In tag order: "file_exists", "json_shape", "jsonl_record", "zip_entries",
  // "sqlite_schema".
  std::variant<FileExists, JsonShape, JsonlRecord, ZipEntries, SqliteSchema> value;

  const std::string& relative_path() const;
  bool operator==(const FingerprintMatcher&) const = default;
};

inline constexpr std::array<std::string_view, 5> kFingerprintMatcherTags = {
    "file_exists", "json_shape", "jsonl_record", "zip_entries", "sqlite_schema"};

struct Fingerprint {
  std::string fingerprint_id;
  bool required = false;
  std::uint8_t weight = 0;
  FingerprintExpectation expectation = FingerprintExpectation::present;  // when the member is absent
  FingerprintMatcher matcher;
  bool operator==(const Fingerprint&) const = default;
};

struct AdapterRule {
  std::string adapter_id;
  std::string adapter_code_version;
  std::string rule_id;
  std::string rule_version;
  std::string format_version;
  std::uint8_t minimum_confidence = 0;
  AdapterCapabilities capabilities;
  std::vector<Fingerprint> fingerprints;
  bool operator==(const AdapterRule&) const = default;
};

struct RulePackage {
  std::string package_id;
  std::string package_version;
  std::vector<AdapterRule> rules;
  bool operator==(const RulePackage&) const = default;
};

struct RulePackageDocument {
  SchemaVersion schema_version;
  std::string document_type;
  RulePackage payload;
  bool operator==(const RulePackageDocument&) const = default;
};

// The whole document; the first fault ends the read.
ReadResult<RulePackageDocument> read_rule_package_document(JsonValue value);

// The readers of the nested parts, each on the JSON value in that place.
ReadResult<RulePackage> read_rule_package(const JsonValue& value);
ReadResult<AdapterRule> read_adapter_rule(const JsonValue& value);
ReadResult<Fingerprint> read_fingerprint(const JsonValue& value);
ReadResult<FingerprintMatcher> read_fingerprint_matcher(const JsonValue& value);
ReadResult<FingerprintExpectation> read_fingerprint_expectation(const JsonValue& value);
ReadResult<AdapterCapabilities> read_adapter_capabilities(const JsonValue& value);

}  // namespace quendrel
