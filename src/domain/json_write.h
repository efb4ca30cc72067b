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

  // For a value the caller appends itself (already valid JSON): places the
  // separator and hands out the buffer.
  std::string& raw_value() {
    separate();
    return out_;
  }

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
  }
  void close(char c) {
    out_.push_back(c);
    first_.pop_back();
  }

  std::string& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// A list of records as a JSON array, each by its own writer.
template <class T>
void write_json(JsonWriter& out, const std::vector<T>& items) {
  out.begin_array();
  for (const auto& item : items) write_json(out, item);
  out.end_array();
}

// Writes any record that has a `write_json(JsonWriter&, const T&)` overload.
template <class T>
std::string record_to_json_text(const T& record) {
  std::string out;
  JsonWriter writer(out);
  write_json(writer, record);
  return out;
}

}  // namespace quendrel
