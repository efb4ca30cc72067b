/*
 * Reads typed values out of parsed JSON and words the refusals. The read functions test a value's
 * kind and return either the converted value or an error text built by the small message
 * functions, which rest on describe_json_value and expected_variants. For records, StructReader
 * maps keys to field indexes and marks the ones seen; its require calls make sense only after a
 * read has filled those marks. Tagged objects are split into a tag index and the remaining members
 * for a later record read.
 */
#include "domain/json_read.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quendrel {
namespace {

// A float as people read it: plain decimal digits, never an exponent, always
// with a fraction ("2.0", "0.0000001", "18446744073709551616.0").
std::string plain_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double,
  // which fit the buffer easily.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  // from_chars does not accept a leading plus sign, so the one in "1e+20" is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // The sign is already in the output, so negative zero reads "-0.0".
  if (digits == "0") return out + "0.0";
  // For 1.5e-07 the digits are "15" and the point is -6, giving "0." plus six zeros plus "15". For
  // 1.25e+01 the digits are "125" and the point is 2, giving "12.5". For 2e+01 the point exceeds
  // the one digit, so a zero is added: "20.0".
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char b[12];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          out += b;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string describe_json_value(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::unsigned_integer: return "integer `" + std::to_string(value.as_unsigned()) + "`";
    case JsonKind::negative_integer: return "integer `" + std::to_string(value.as_negative()) + "`";
    case JsonKind::floating: return "floating point `" + plain_float_text(value.as_float()) + "`";
    case JsonKind::string: return "string " + debug_quoted(value.as_string());
    case JsonKind::array: return "sequence";
    case JsonKind::object: return "map";
  }
  return "value";
}

ReadError invalid_type(const JsonValue& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

ReadError invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

ReadError missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

ReadError duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// With exactly two texts the wording is "or"; from three on it is a list, so the cases must be
// told apart before the loop.
std::string expected_variants(std::span<const std::string_view> texts) {
  const auto quoted = [](std::string_view t) { return "`" + std::string(t) + "`"; };
  if (texts.empty()) return "no variants";
  if (texts.size() == 1) return quoted(texts[0]);
  if (texts.size() == 2) return quoted(texts[0]) + " or " + quoted(texts[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(texts[i]);
  }
  return out;
}

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> texts) {
  return "unknown variant `" + std::string(text) + "`, expected " + expected_variants(texts);
}

ReadResult<std::uint64_t> read_u64(const JsonValue& value) {
  if (value.is_unsigned()) return value.as_unsigned();
  if (value.is_negative()) return tl::unexpected(invalid_value(describe_json_value(value), "u64"));
  return tl::unexpected(invalid_type(value, "u64"));
}

ReadResult<std::uint16_t> read_u16(const JsonValue& value) {
  if (value.is_unsigned()) {
    // 65535 is still accepted and 65536 is refused; without this test the cast would silently wrap
    // it to 0.
    if (value.as_unsigned() > std::numeric_limits<std::uint16_t>::max()) {
      return tl::unexpected(invalid_value(describe_json_value(value), "u16"));
    }
    return static_cast<std::uint16_t>(value.as_unsigned());
  }
  if (value.is_negative()) return tl::unexpected(invalid_value(describe_json_value(value), "u16"));
  return tl::unexpected(invalid_type(value, "u16"));
}

ReadResult<std::string> read_text(const JsonValue& value) {
  if (value.is_string()) return value.as_string();
  return tl::unexpected(invalid_type(value, "a string"));
}

ReadResult<bool> read_bool(const JsonValue& value) {
  if (value.is_bool()) return value.as_bool();
  return tl::unexpected(invalid_type(value, "a boolean"));
}

ReadResult<JsonObject> read_json_object(const JsonValue& value) {
  if (!value.is_object()) return tl::unexpected(invalid_type(value, "a map"));
  // The caller's value stays as it is: its copy is put in canonical order, and the members are
  // then moved out of that copy.
  JsonValue copy = canonicalized(value);
  return std::move(copy.as_object());
}

JsonValue read_json_value(const JsonValue& value) { return canonicalized(value); }

ReadResult<std::vector<std::string>> collect_text_list(const JsonArray& elements) {
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const auto& element : elements) {
    if (!element.is_string()) return tl::unexpected(invalid_type(element, "a string"));
    out.push_back(element.as_string());
  }
  return out;
}

ReadResult<std::vector<std::string>> read_text_list(const JsonValue& value) {
  if (!value.is_array()) return tl::unexpected(invalid_type(value, "a sequence"));
  return collect_text_list(value.as_array());
}

// The result is a position in `texts`, which read_enum casts straight to the enumeration. The
// texts must therefore stand in the order of enumerators numbered from 0.
ReadResult<std::size_t> read_variant_index(const JsonValue& value, std::span<const std::string_view> texts) {
  const auto lookup = [&](const std::string& text) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) return i;
    }
    return tl::unexpected(unknown_variant(text, texts));
  };
  if (value.is_string()) return lookup(value.as_string());
  if (value.is_object()) {
    const auto& members = value.as_object().members();
    // Members are counted as held, so in document order a key given twice counts as two and is
    // refused here.
    if (members.size() != 1) return tl::unexpected(invalid_value("map", "map with a single key"));
    // The key is judged before its value, so an unknown name is reported even when the value is
    // wrong too.
    auto index = lookup(members[0].first);
    if (!index) return index;
    if (!members[0].second.is_null()) return tl::unexpected(invalid_type(members[0].second, "unit variant"));
    return index;
  }
  return tl::unexpected(invalid_type(value, "string or map"));
}

// Both arguments are kept as views, so the name and the field table must outlive the reader. Field
// indexes become bit positions in a 64-bit mask, which limits a record to 64 fields.
StructReader::StructReader(std::string_view name, std::span<const std::string_view> fields)
    : name_(name), fields_(fields) {}

std::size_t StructReader::field_index(std::string_view key) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == key) return i;
  }
  // A sentinel no field can have; read_members must test for it before shifting by the index.
  return kUnknown;
}

ReadError StructReader::unknown_field(std::string_view key) const {
  if (fields_.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
  return "unknown field `" + std::string(key) + "`, expected " + expected_variants(fields_);
}

std::string StructReader::expected_struct() const { return "struct " + std::string(name_); }

ReadStatus StructReader::require(std::size_t index) const {
  if (has(index)) return {};
  // The index doubles as the count of elements given, which holds when fields are required in
  // ascending order. An array of 2 elements for a record of 3 fields passes indexes 0 and 1, then
  // fails at 2 with "invalid length 2".
  if (array_form_) {
    return tl::unexpected(invalid_length(
        index, expected_struct() + " with " + std::to_string(fields_.size()) + " elements"));
  }
  return tl::unexpected(missing_field(fields_[index]));
}

ReadStatus StructReader::require_all(std::initializer_list<std::size_t> indexes) const {
  for (const std::size_t index : indexes) {
    // Stops at the first field not seen, so the order of the list decides which one the error
    // names.
    auto status = require(index);
    if (!status) return status;
  }
  return {};
}

ReadResult<TaggedMembers> deserialize_tagged_map_value(const JsonObject& object,
                                                       std::span<const std::string_view> tags) {
  TaggedMembers out;
  bool have_tag = false;
  for (const auto& member : object.members()) {
    if (member.first == "type") {
      if (have_tag) return tl::unexpected(duplicate_field("type"));
      have_tag = true;
      // A tag is checked as soon as it is met, so a bad one is reported before a later repeat of
      // "type" is noticed.
      if (!member.second.is_string()) return tl::unexpected(invalid_type(member.second, "variant identifier"));
      const std::string& tag = member.second.as_string();
      bool found = false;
      for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == tag) {
          out.ordinal = i;
          found = true;
          break;
        }
      }
      if (!found) return tl::unexpected(unknown_variant(tag, tags));
      continue;
    }
    // Repeated members are kept as they are, leaving it to the record reader to refuse them.
    out.rest.push_back(member);
  }
  if (!have_tag) return tl::unexpected(missing_field("type"));
  return out;
}

tl::expected<JsonValue, std::string> parse_json_document(std::string_view text) {
  JsonParseOptions options;
  // Canonical order would quietly drop all but the last of a repeated key, and duplicate_field
  // could then never be reported.
  options.order = JsonObjectOrder::document;
  return parse_json_text(text, options);
}

}  // namespace quendrel
