// The one JSON value type of the program and its text entry point.
//
// A value read from outside keeps what the reader saw: integers as unsigned
// 64-bit (or signed when negative), any number written with a fraction or an
// exponent as a double, and objects as a list of members. An object built by
// the canonical reader holds its members in ascending byte order of their keys
// with one member per key (a repeated key keeps its last value); that is the
// form every JSON value inside a record takes, and the writer writes members in
// the order they are held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace quendrel {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;

// An object: a list of members plus whether that list is canonical (sorted by
// key bytes, keys unique). Objects built in code through `set` stay canonical.
class JsonObject {
 public:
  JsonObject() = default;

  // Defined below JsonValue, which members need complete.
  inline const std::vector<JsonMember>& members() const;
  inline std::size_t size() const;
  inline bool empty() const;
  bool canonical() const { return canonical_; }

  // The member of that key (the last one when the object holds it twice), or null.
  const JsonValue* find(std::string_view key) const;
  // Inserts or replaces the member of that key, keeping the order canonical.
  void set(std::string key, JsonValue value);
  // Appends in document order; the object is no longer canonical. Used by the
  // document-order reader, which must see repeated keys.
  void append(std::string key, JsonValue value);
  // Sorts by key and keeps the last value of a repeated key (not recursive).
  void canonicalize();
  // Room for this many members in all.
  void reserve(std::size_t count);

  bool operator==(const JsonObject& other) const;

 private:
  std::vector<JsonMember> members_;
  bool canonical_ = true;
};

enum class JsonKind { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

class JsonValue {
 public:
  JsonValue() : data_(nullptr) {}
  JsonValue(std::nullptr_t) : data_(nullptr) {}
  JsonValue(bool b) : data_(b) {}
  JsonValue(std::uint64_t u) : data_(u) {}
  JsonValue(unsigned u) : data_(static_cast<std::uint64_t>(u)) {}
  // Non-negative signed values are held as unsigned, like the reader does.
  JsonValue(std::int64_t i);
  JsonValue(int i) : JsonValue(static_cast<std::int64_t>(i)) {}
  JsonValue(double d) : data_(d) {}
  JsonValue(std::string s) : data_(std::move(s)) {}
  JsonValue(std::string_view s) : data_(std::string(s)) {}
  JsonValue(const char* s) : data_(std::string(s)) {}
  JsonValue(JsonArray a) : data_(std::move(a)) {}
  JsonValue(JsonObject o) : data_(std::move(o)) {}

  JsonKind kind() const { return static_cast<JsonKind>(data_.index()); }
  bool is_null() const { return kind() == JsonKind::null; }
  bool is_bool() const { return kind() == JsonKind::boolean; }
  bool is_unsigned() const { return kind() == JsonKind::unsigned_integer; }
  bool is_negative() const { return kind() == JsonKind::negative_integer; }
  bool is_float() const { return kind() == JsonKind::floating; }
  bool is_number() const { return is_unsigned() || is_negative() || is_float(); }
  bool is_string() const { return kind() == JsonKind::string; }
  bool is_array() const { return kind() == JsonKind::array; }
  bool is_object() const { return kind() == JsonKind::object; }

  // Accessors; calling one of the wrong kind is a programming error.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(data_); }
  JsonArray& as_array() { return std::get<JsonArray>(data_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(data_); }
  JsonObject& as_object() { return std::get<JsonObject>(data_); }

  // Object member lookup; null when this is not an object or has no such key.
  const JsonValue* find(std::string_view key) const;
  // The string of that member, or null when absent or not a string.
  const std::string* find_string(std::string_view key) const;

  bool operator==(const JsonValue& other) const { return data_ == other.data_; }

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray, JsonObject>
      data_;
};

inline const std::vector<JsonMember>& JsonObject::members() const { return members_; }
inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }

// Sorts every object inside the value by key, last repeated key winning.
void canonicalize(JsonValue& value);
JsonValue canonicalized(JsonValue value);

enum class JsonObjectOrder {
  canonical,  // members sorted by key, a repeated key keeps its last value
  document,   // members in the order written, repeated keys kept
};

struct JsonParseOptions {
  JsonObjectOrder order = JsonObjectOrder::canonical;
  // Containers nested this deep or deeper are refused.
  std::size_t max_depth = 128;
  // The memory the parsed value may take, counted as json_value_bytes counts
  // it; a text whose value would take more is refused as soon as it would,
  // before that memory is taken. None: no bound. A short number or an empty
  // container costs more than ten times its text in memory, so a text under
  // a size cap can still hold a value many times its size.
  std::optional<std::size_t> max_value_bytes;
  // Looked at every few thousand values: once it is set, the text is refused
  // without being read further, so that a long parse gives way to a stop.
  const std::atomic<bool>* stop = nullptr;
};

// Parses one JSON text (surrounding JSON white space allowed, nothing else).
// Refuses a byte-order mark, invalid UTF-8, lone surrogate escapes and numbers
// out of the double range. Never throws for bad input; the failure is a text.
tl::expected<JsonValue, std::string> parse_json_text(std::string_view text, JsonParseOptions options = {});

// How deep containers are nested in the value: 0 for a scalar, 1 for a flat
// array or object.
std::size_t json_nesting(const JsonValue& value);

// The memory the value holds: its own size, the room its arrays and objects
// took for their elements, and the buffers of the strings that do not fit
// in place (the allocator's own bookkeeping not counted).
std::size_t json_value_bytes(const JsonValue& value);

// What parse_json_text would refuse in a compact text that the writers wrote
// (valid JSON, no white space): containers nested `max_depth` deep or deeper,
// with the same reason text. Looks at brackets only; strings are skipped.
std::optional<std::string> compact_json_depth_error(std::string_view text, std::size_t max_depth);

// Compact form: no white space, members in held order, floats in the shortest
// form that reads back, always with a fraction or an exponent.
void write_json(const JsonValue& value, std::string& out);
std::string to_json_text(const JsonValue& value);
// A JSON string literal for the text, escaped as the records are written.
void write_json_string(std::string_view text, std::string& out);
// The float as JSON writes it: 1.0, 1.5, 1000.0, 1e16, 1.5e-7.
void write_json_float(double value, std::string& out);

// Pretty form: two blanks per level, one member or element per line.
std::string render_json_pretty(const JsonValue& value);

}  // namespace quendrel
