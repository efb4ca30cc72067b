/*
 * Turns a parsed JSON document into a typed rule package through nested readers: document,
 * package, rule, fingerprint, matcher. A record reader lists its field names in a fixed table, and
 * StructReader calls back with an index into that table, which picks the member to fill. The list
 * of required fields uses the same indexes, so table order, callback cases and required list have
 * to change together. A failure at any depth ends the read and is returned in place of the record,
 * so callers do not see a half-filled one.
 */
#include "infrastructure/adapter_runtime/rule_package.h"

#include <algorithm>
#include <limits>

namespace quendrel {
namespace {

// A list reserves room once, but never for more than 1 MiB of elements: the
// length of an array in a document says nothing about what is sensible.
template <class T, class F>
ReadResult<std::vector<T>> read_record_list(const JsonValue& value, F&& read_one) {
  // Anything but an array is an error; it does not read as an empty list.
  if (!value.is_array()) return tl::unexpected(invalid_type(value, "a sequence"));
  const auto& items = value.as_array();
  std::vector<T> out;
  // Caps only the first reservation, not the length. For a 64-byte element the cap is 1048576 / 64
  // = 16384 elements; a longer list still loads in full and grows as it goes.
  out.reserve(std::min<std::size_t>(items.size(), (std::size_t{1} << 20) / sizeof(T)));
  for (const auto& item : items) {
    auto element = read_one(item);
    // One bad element fails the whole list, and the elements already read are discarded.
    if (!element) return tl::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  return out;
}

// Separates a number out of range from a value of the wrong type: 255 is accepted, 256 and -1 are
// invalid values, and a string such as "7" is an invalid type.
ReadResult<std::uint8_t> read_u8(const JsonValue& value) {
  if (value.is_unsigned()) {
    // Checked before the cast, which would otherwise turn 256 into 0.
    if (value.as_unsigned() > std::numeric_limits<std::uint8_t>::max()) {
      return tl::unexpected(invalid_value(describe_json_value(value), "u8"));
    }
    return static_cast<std::uint8_t>(value.as_unsigned());
  }
  if (value.is_negative()) return tl::unexpected(invalid_value(describe_json_value(value), "u8"));
  return tl::unexpected(invalid_type(value, "u8"));
}

// Stores one result into `target`, or passes its failure on.
template <class T, class R>
ReadStatus assign(T& target, R&& result) {
  // Lets a field callback be a single return statement. On failure the target keeps the value it
  // had.
  if (!result) return tl::unexpected(std::move(result.error()));
  target = std::move(*result);
  return {};
}

// Keeps each member's value as raw JSON, whatever its type. The entries are copies, so the map
// does not depend on the document staying alive.
ReadResult<std::map<std::string, JsonValue>> read_required_values(const JsonValue& value) {
  auto object = read_json_object(value);
  if (!object) return tl::unexpected(std::move(object.error()));
  std::map<std::string, JsonValue> out;
  // emplace does not overwrite: should a key come twice, the first value stays.
  for (const auto& [key, member] : object->members()) out.emplace(key, member);
  return out;
}

// Maps each key to a list of texts. A single member that is not such a list fails the whole map.
ReadResult<std::map<std::string, std::vector<std::string>>> read_required_tables(const JsonValue& value) {
  auto object = read_json_object(value);
  if (!object) return tl::unexpected(std::move(object.error()));
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, member] : object->members()) {
    auto columns = read_text_list(member);
    if (!columns) return tl::unexpected(std::move(columns.error()));
    out.emplace(key, std::move(*columns));
  }
  return out;
}

// Where a matcher's fields come from: the members left beside its tag, or
// the array elements after it.
struct MatcherFields {
  // Exactly one of the two is set, and read_variant tells the forms apart by testing this one.
  // Both are borrowed from read_fingerprint_matcher, which keeps them alive until the variant has
  // been read.
  const std::vector<JsonMember>* members = nullptr;
  const JsonArray* elements = nullptr;
};

// Reads one variant `V` through `on_field(variant, index, value)` and checks
// its required fields.
template <class V, std::size_t N, class F>
ReadResult<FingerprintMatcher> read_variant(std::string_view name,
                                            const std::array<std::string_view, N>& fields,
                                            std::initializer_list<std::size_t> required,
                                            const MatcherFields& from, F&& on_field) {
  // deny_unknown_fields is not called for matcher variants, whereas the fingerprint, rule, package
  // and document readers do call it.
  StructReader reader(name, fields);
  V variant;
  const auto each = [&](std::size_t i, const JsonValue& value) { return on_field(variant, i, value); };
  // The array form is wrapped in a temporary JSON value to go through the reader's general entry.
  // That value is gone after this statement, so on_field must copy what it keeps.
  auto status = from.members != nullptr ? reader.read_members(*from.members, each)
                                        : reader.read(JsonValue(*from.elements), each);
  if (!status) return tl::unexpected(std::move(status.error()));
  // Runs after the read, once the reader has seen which fields came. An index left out of the
  // required list leaves that member at its default.
  if (auto missing = reader.require_all(required); !missing)
    return tl::unexpected(std::move(missing.error()));
  FingerprintMatcher out;
  out.value = std::move(variant);
  return out;
}

// The ordinal is a position in kFingerprintMatcherTags, so the cases must stay in the order of
// that table. Inserting a tag in the middle shifts the ones after it.
ReadResult<FingerprintMatcher> read_matcher_variant(std::size_t ordinal, const MatcherFields& from) {
  using M = FingerprintMatcher;
  switch (ordinal) {
    case 0: {
      static constexpr std::array<std::string_view, 1> fields = {"relative_path"};
      return read_variant<M::FileExists>(
          "FileExists", fields, {0}, from,
          [](auto& v, std::size_t, const JsonValue& f) { return assign(v.relative_path, read_text(f)); });
    }
    case 1: {
      // Only the first two are required; a JsonShape without "required_values" is accepted and
      // keeps the default for it.
      static constexpr std::array<std::string_view, 3> fields = {"relative_path", "root", "required_values"};
      return read_variant<M::JsonShape>("JsonShape", fields, {0, 1}, from,
                                        [](auto& v, std::size_t i, const JsonValue& f) {
                                          if (i == 0) return assign(v.relative_path, read_text(f));
                                          if (i == 1) return assign(v.root, read_enum<JsonShapeRoot>(f));
                                          return assign(v.required_values, read_required_values(f));
                                        });
    }
    case 2: {
      // Here "required_values" must be given, unlike in JsonShape.
      static constexpr std::array<std::string_view, 2> fields = {"relative_path", "required_values"};
      return read_variant<M::JsonlRecord>("JsonlRecord", fields, {0, 1}, from,
                                          [](auto& v, std::size_t i, const JsonValue& f) {
                                            if (i == 0) return assign(v.relative_path, read_text(f));
                                            return assign(v.required_values, read_required_values(f));
                                          });
    }
    case 3: {
      static constexpr std::array<std::string_view, 2> fields = {"relative_path", "required_entries"};
      return read_variant<M::ZipEntries>("ZipEntries", fields, {0, 1}, from,
                                         [](auto& v, std::size_t i, const JsonValue& f) {
                                           if (i == 0) return assign(v.relative_path, read_text(f));
                                           return assign(v.required_entries, read_text_list(f));
                                         });
    }
    // Takes ordinal 4 and anything above it, which also gives the function a return on every path.
    // A new tag at the end of the table needs its own case, or it would be read as this variant.
    default: {
      static constexpr std::array<std::string_view, 2> fields = {"relative_path", "required_tables"};
      return read_variant<M::SqliteSchema>("SqliteSchema", fields, {0, 1}, from,
                                           [](auto& v, std::size_t i, const JsonValue& f) {
                                             if (i == 0) return assign(v.relative_path, read_text(f));
                                             return assign(v.required_tables, read_required_tables(f));
                                           });
    }
  }
}

}  // namespace

// The explicit return type matters: without it the lambda would return a copy, and the reference
// handed back would dangle. Each variant must have a relative_path member for this to compile.
const std::string& FingerprintMatcher::relative_path() const {
  return std::visit([](const auto& v) -> const std::string& { return v.relative_path; }, value);
}

// Accepts two forms: an object with the tag among its members, or an array with the tag first and
// the fields after it in table order. Both are reduced to an ordinal and the remaining fields,
// then read by the same code.
ReadResult<FingerprintMatcher> read_fingerprint_matcher(const JsonValue& value) {
  if (value.is_object()) {
    auto tagged = deserialize_tagged_map_value(value.as_object(), kFingerprintMatcherTags);
    if (!tagged) return tl::unexpected(std::move(tagged.error()));
    return read_matcher_variant(tagged->ordinal, MatcherFields{&tagged->rest, nullptr});
  }
  if (value.is_array()) {
    const auto& items = value.as_array();
    // An empty array has no tag, so it is reported as a missing "type", and items[0] is not
    // touched.
    if (items.empty()) return tl::unexpected(missing_field("type"));
    const JsonValue& tag = items[0];
    if (!tag.is_string()) return tl::unexpected(invalid_type(tag, "variant identifier"));
    const auto found =
        std::find(kFingerprintMatcherTags.begin(), kFingerprintMatcherTags.end(), tag.as_string());
    if (found == kFingerprintMatcherTags.end()) {
      return tl::unexpected(unknown_variant(tag.as_string(), kFingerprintMatcherTags));
    }
    // A copy without the tag, so positions match the field table again: in ["<tag>", "a.json"] the
    // path is element 1 of the input but element 0 here, which is relative_path. The array is not
    // empty at this point, so begin() + 1 is valid.
    const JsonArray rest(items.begin() + 1, items.end());
    // The distance from the start of the tag table is the ordinal that read_matcher_variant
    // switches on.
    return read_matcher_variant(static_cast<std::size_t>(found - kFingerprintMatcherTags.begin()),
                                MatcherFields{nullptr, &rest});
  }
  return tl::unexpected(invalid_type(value, "internally tagged enum FingerprintMatcher"));
}

ReadResult<FingerprintExpectation> read_fingerprint_expectation(const JsonValue& value) {
  return read_enum<FingerprintExpectation>(value);
}

// The nine fields have one type, so a table of pointers replaces the switch used by the other
// readers.
ReadResult<AdapterCapabilities> read_adapter_capabilities(const JsonValue& value) {
  static constexpr std::array<std::string_view, 9> fields = {"message_roles",
                                                             "accurate_timestamps",
                                                             "edit_history",
                                                             "conversation_branches",
                                                             "tool_calls",
                                                             "attachments",
                                                             "generated_files",
                                                             "system_and_reasoning_content",
                                                             "restorable_session_structure"};
  StructReader reader("AdapterCapabilities", fields);
  AdapterCapabilities out;
  // Must list the members in the same order as the names above, because one index serves both: 4
  // is "tool_calls" there and &out.tool_calls here. A swap would compile and quietly cross two
  // capabilities.
  CapabilitySupport* targets[] = {&out.message_roles,
                                  &out.accurate_timestamps,
                                  &out.edit_history,
                                  &out.conversation_branches,
                                  &out.tool_calls,
                                  &out.attachments,
                                  &out.generated_files,
                                  &out.system_and_reasoning_content,
                                  &out.restorable_session_structure};
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& f) {
    return assign(*targets[i], read_enum<CapabilitySupport>(f));
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  // Each capability has to be stated; there is no default for one that is left out.
  if (auto req = reader.require_all({0, 1, 2, 3, 4, 5, 6, 7, 8}); !req)
    return tl::unexpected(std::move(req.error()));
  return out;
}

// Reads one weighted check and its matcher. Names outside the five listed are refused, so a
// misspelt optional field is reported instead of being ignored.
ReadResult<Fingerprint> read_fingerprint(const JsonValue& value) {
  static constexpr std::array<std::string_view, 5> fields = {"fingerprint_id", "required", "weight",
                                                             "expectation", "matcher"};
  StructReader reader("Fingerprint", fields);
  reader.deny_unknown_fields();
  Fingerprint out;
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& f) -> ReadStatus {
    switch (i) {
      case 0:
        return assign(out.fingerprint_id, read_text(f));
      case 1:
        return assign(out.required, read_bool(f));
      case 2:
        // Limited only by the type, 0 to 255; no narrower range is applied here.
        return assign(out.weight, read_u8(f));
      case 3:
        return assign(out.expectation, read_fingerprint_expectation(f));
      default:
        return assign(out.matcher, read_fingerprint_matcher(f));
    }
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  // Index 3, "expectation", is left out on purpose of the list: without it the fingerprint keeps
  // the default set by its type.
  if (auto req = reader.require_all({0, 1, 2, 4}); !req) return tl::unexpected(std::move(req.error()));
  return out;
}

// Reads one rule, with its capabilities and fingerprints nested inside. Ids and versions are taken
// as plain text, and their form is not checked here.
ReadResult<AdapterRule> read_adapter_rule(const JsonValue& value) {
  static constexpr std::array<std::string_view, 8> fields = {
      "adapter_id",     "adapter_code_version", "rule_id",      "rule_version",
      "format_version", "minimum_confidence",   "capabilities", "fingerprints"};
  StructReader reader("AdapterRule", fields);
  reader.deny_unknown_fields();
  AdapterRule out;
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& f) -> ReadStatus {
    switch (i) {
      case 0:
        return assign(out.adapter_id, read_text(f));
      case 1:
        return assign(out.adapter_code_version, read_text(f));
      case 2:
        return assign(out.rule_id, read_text(f));
      case 3:
        return assign(out.rule_version, read_text(f));
      case 4:
        return assign(out.format_version, read_text(f));
      case 5:
        // As with a fingerprint's weight, any value from 0 to 255 passes.
        return assign(out.minimum_confidence, read_u8(f));
      case 6:
        return assign(out.capabilities, read_adapter_capabilities(f));
      default:
        // The element type is spelled out because it cannot be deduced from the arguments. One bad
        // fingerprint fails the rule.
        return assign(out.fingerprints, read_record_list<Fingerprint>(f, read_fingerprint));
    }
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  // Asks only that the fields are there. An empty "fingerprints" array satisfies it and gives a
  // rule with no fingerprints.
  if (auto req = reader.require_all({0, 1, 2, 3, 4, 5, 6, 7}); !req)
    return tl::unexpected(std::move(req.error()));
  return out;
}

// Reads the package's identity and its rules in document order. Rules are not compared with each
// other, so two with the same rule_id both stay in the list.
ReadResult<RulePackage> read_rule_package(const JsonValue& value) {
  static constexpr std::array<std::string_view, 3> fields = {"package_id", "package_version", "rules"};
  StructReader reader("RulePackage", fields);
  reader.deny_unknown_fields();
  RulePackage out;
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& f) -> ReadStatus {
    switch (i) {
      case 0:
        return assign(out.package_id, read_text(f));
      case 1:
        return assign(out.package_version, read_text(f));
      default:
        // A failure in one rule fails the package; the other rules are not kept.
        return assign(out.rules, read_record_list<AdapterRule>(f, read_adapter_rule));
    }
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  if (auto req = reader.require_all({0, 1, 2}); !req) return tl::unexpected(std::move(req.error()));
  return out;
}

// The outermost reader and the entry to the chain: the payload pulls in the package and all that
// is nested in it.
ReadResult<RulePackageDocument> read_rule_package_document(JsonValue value) {
  static constexpr std::array<std::string_view, 3> fields = {"schema_version", "document_type", "payload"};
  StructReader reader("RulePackageDocument", fields);
  reader.deny_unknown_fields();
  RulePackageDocument out;
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& f) -> ReadStatus {
    switch (i) {
      case 0:
        return assign(out.schema_version, read_schema_version(f));
      case 1:
        // Any text is accepted here; whether it names the expected kind of document is left to the
        // caller.
        return assign(out.document_type, read_text(f));
      default:
        return assign(out.payload, read_rule_package(f));
    }
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  // The three envelope fields are all needed, so a bare package without its envelope does not read
  // as a document.
  if (auto req = reader.require_all({0, 1, 2}); !req) return tl::unexpected(std::move(req.error()));
  return out;
}

}  // namespace quendrel
