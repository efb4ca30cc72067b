// Writing records as compact JSON: members in declaration order, absent
// optional values as null, lists as arrays ([] when empty).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/enum_text.h"
#include "domain/json_value.h"

namespace quendrel {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // A member name; the value follows with one of the value calls.
  void key(std::string_view name) {
    separate();
    write_json_string(name, out_);
    out_.push_back(':');
    after_key_ = true;
  }

  void null() { scalar("null"); }
  void boolean(bool b) { scalar(b ? "true" : "false"); }
  void u64(std::uint64_t v) {
    separate();
    out_ += std::to_string(v);
  }
  void string(std::string_view text) {
    separate();
    write_json_string(text, out_);
  }
  void value(const JsonValue& v) {
    separate();
    deepen(first_.size() + json_nesting(v));
    write_json(v, out_);
  }
  template <class E>
  void enumeration(E e) {
    string(enum_text(e));
  }

  void optional_u64(const std::optional<std::uint64_t>& v) { v ? u64(*v) : null(); }
  void optional_string(const std::optional<std::string>& v) { v ? string(*v) : null(); }
  void string_list(const std::vector<std::string>& items) {
    begin_array();
    for (const auto& item : items) string(item);
    end_array();
  }
  template <class E>
  void enum_list(const std::vector<E>& items) {
    begin_array();
    for (const auto& item : items) enumeration(item);
    end_array();
  }

  // For a value the caller appends itself (already valid JSON), nested
  // `nesting` deep (unknown unless told): places the separator and hands out
  // the buffer.
  std::string& raw_value(std::size_t nesting = kUnknownNesting) {
    separate();
    deepen(nesting == kUnknownNesting ? nesting : first_.size() + nesting);
    return out_;
  }

  // How deep containers are nested in what was written, at most: 0 for a
  // scalar, 1 for a flat object. kUnknownNesting after a raw value of unknown
  // nesting.
  static constexpr std::size_t kUnknownNesting = static_cast<std::size_t>(-1);
  std::size_t nesting() const { return deepest_; }

 private:
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_.push_back(',');
      first_.back() = false;
    }
  }
  void scalar(std::string_view text) {
    separate();
    out_ += text;
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    first_.push_back(true);
    deepen(first_.size());
  }
  void deepen(std::size_t nesting) { deepest_ = nesting > deepest_ ? nesting : deepest_; }
  void close(char c) {
    out_.push_back(c);
    first_.pop_back();
  }

  std::string& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
  std::size_t deepest_ = 0;
};

// A list of records as a JSON array, each by its own writer.
template <class T>
void write_json(JsonWriter& out, const std::vector<T>& items) {
  out.begin_array();
  for (const auto& item : items) write_json(out, item);
  out.end_array();
}

// Writes any record that has a `write_json(JsonWriter&, const T&)` overload;
// a record that can guess its size (`json_text_size_hint`) is written into
// one buffer reserved for it.
// `nesting` receives the writer's bound of how deep containers are nested.
template <class T>
std::string record_to_json_text(const T& record, std::size_t& nesting) {
  std::string out;
  if constexpr (requires { json_text_size_hint(record); }) out.reserve(json_text_size_hint(record));
  JsonWriter writer(out);
  write_json(writer, record);
  nesting = writer.nesting();
  return out;
}

template <class T>
std::string record_to_json_text(const T& record) {
  std::size_t nesting = 0;
  return record_to_json_text(record, nesting);
}

}  // namespace quendrel
