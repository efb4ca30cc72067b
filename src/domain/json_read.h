// Reading records from JSON values.
//
// A reader failure is a text in the words every reader of the program uses:
// "missing field `x`", "duplicate field `x`", "unknown variant `x`, expected
// ...", "invalid type: <found>, expected <what>", "invalid value: <found>,
// expected <what>" and "invalid length <n>, expected <what>". Records are read
// from objects (members by name in any order, undeclared members skipped, a
// declared member given twice refused) or from arrays of their field values in
// field order; enumerations from their text or from a one-member object whose
// key is the text and whose value is null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "domain/enum_text.h"
#include "domain/json_value.h"

namespace quendrel {

using ReadError = std::string;
template <class T>
using ReadResult = tl::expected<T, ReadError>;
using ReadStatus = tl::expected<void, ReadError>;

// "null", "boolean `true`", "integer `-1`", "floating point `2.5`",
// "string \"abc\"", "sequence", "map".
std::string describe_json_value(const JsonValue& value);

ReadError invalid_type(const JsonValue& found, std::string_view expected);
ReadError invalid_value(std::string_view found, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
ReadError invalid_length(std::size_t length, std::string_view expected);
// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> texts);
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> texts);

// Unsigned integers: a negative integer is an invalid value; a float, a string,
// null or anything else is an invalid type (expected "u64" or "u16").
ReadResult<std::uint64_t> read_u64(const JsonValue& value);
ReadResult<std::uint16_t> read_u16(const JsonValue& value);
ReadResult<std::string> read_text(const JsonValue& value);
ReadResult<bool> read_bool(const JsonValue& value);
// A JSON object of any members, held canonical ("a map").
ReadResult<JsonObject> read_json_object(const JsonValue& value);
// Any JSON, held with its objects canonical.
JsonValue read_json_value(const JsonValue& value);

// Every element read as a text, in order; the first non-string fails.
ReadResult<std::vector<std::string>> collect_text_list(const JsonArray& elements);
// An array of texts ("a sequence" when not an array).
ReadResult<std::vector<std::string>> read_text_list(const JsonValue& value);

// An array read element by element with `read_one`.
template <class T, class F>
ReadResult<std::vector<T>> read_list(const JsonValue& value, F&& read_one) {
  if (!value.is_array()) return tl::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.as_array().size());
  for (const auto& element : value.as_array()) {
    auto item = read_one(element);
    if (!item) return tl::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Null reads as absent; anything else through `read_one`.
template <class T, class F>
ReadResult<std::optional<T>> read_optional(const JsonValue& value, F&& read_one) {
  if (value.is_null()) return std::optional<T>();
  auto item = read_one(value);
  if (!item) return tl::unexpected(std::move(item.error()));
  return std::optional<T>(std::move(*item));
}

// The variant named by a text among `texts` (in variant order).
ReadResult<std::size_t> read_variant_index(const JsonValue& value, std::span<const std::string_view> texts);

template <class E>
ReadResult<E> read_enum(const JsonValue& value) {
  auto index = read_variant_index(value, EnumTexts<E>::texts);
  if (!index) return tl::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// Reads the fields of one record. Field indexes follow the order of `fields`.
class StructReader {
 public:
  // `name` is the record's name ("SessionListQuery"); refusals say "struct <name>".
  StructReader(std::string_view name, std::span<const std::string_view> fields);

  // Calls on_field(index, value) for each declared member of an object (in the
  // order held) or each element of an array; undeclared members are skipped,
  // a declared member seen twice is refused. Other JSON is an invalid type.
  template <class F>
  ReadStatus read(const JsonValue& value, F&& on_field) {
    if (value.is_object()) return read_members(value.as_object().members(), on_field);
    if (value.is_array() && allow_array_) {
      const auto& items = value.as_array();
      array_form_ = true;
      for (std::size_t i = 0; i < items.size() && i < fields_.size(); ++i) {
        seen_ |= (std::uint64_t{1} << i);
        auto status = on_field(i, items[i]);
        if (!status) return status;
      }
      if (items.size() > fields_.size()) {
        return tl::unexpected(invalid_length(items.size(), "fewer elements in array"));
      }
      return {};
    }
    return tl::unexpected(invalid_type(value, expected_struct()));
  }

  template <class F>
  ReadStatus read_members(const std::vector<JsonMember>& members, F&& on_field) {
    for (const auto& [key, member_value] : members) {
      const std::size_t index = field_index(key);
      if (index == kUnknown) {
        if (deny_unknown_) return tl::unexpected(unknown_field(key));
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen_ & bit) return tl::unexpected(duplicate_field(fields_[index]));
      seen_ |= bit;
      auto status = on_field(index, member_value);
      if (!status) return status;
    }
    return {};
  }

  bool has(std::size_t index) const { return (seen_ >> index) & 1U; }
  // Refuses a required field that was not given: "missing field" for the
  // object form, "invalid length" for the array form.
  ReadStatus require(std::size_t index) const;
  // Requires each of the given fields, in the order given.
  ReadStatus require_all(std::initializer_list<std::size_t> indexes) const;

  // Readers of the built-in rule documents refuse undeclared members with
  // "unknown field `x`, expected ..." and take objects only.
  void deny_unknown_fields() { deny_unknown_ = true; }
  void refuse_arrays() { allow_array_ = false; }
  std::string expected_struct() const;

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  std::size_t field_index(std::string_view key) const;
  ReadError unknown_field(std::string_view key) const;

  std::string_view name_;
  std::span<const std::string_view> fields_;
  std::uint64_t seen_ = 0;
  bool array_form_ = false;
  bool allow_array_ = true;
  bool deny_unknown_ = false;
};

// The members of an object that is read as a variant tagged by "type": the
// index of its tag among `tags` and every other member in the order held.
struct TaggedMembers {
  std::size_t ordinal = 0;
  std::vector<JsonMember> rest;
};

// Finds "type" wherever it stands (a second "type" is refused as a duplicate),
// reads it as one of `tags` and keeps the other members.
ReadResult<TaggedMembers> deserialize_tagged_map_value(const JsonObject& object,
                                                       std::span<const std::string_view> tags);

// Parses a stored or received JSON text keeping members in document order, so
// that a record reader sees repeated members. Refusals are the parser's texts.
tl::expected<JsonValue, std::string> parse_json_document(std::string_view text);

// Reads a record from text: parse in document order, then `reader`.
template <class F>
auto read_from_json_text(std::string_view text, F&& reader) -> decltype(reader(std::declval<const JsonValue&>())) {
  auto value = parse_json_document(text);
  if (!value) return tl::unexpected(std::move(value.error()));
  return reader(*value);
}

}  // namespace quendrel
