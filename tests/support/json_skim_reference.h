// What skimming a text must give, computed the long way: the whole parse,
// the depth check, then the shape applied to the parsed value. Shared by the
// skim's tests and its fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "domain/json_value.h"
#include "infrastructure/parsing/json_skim.h"
#include "infrastructure/parsing/jsonl_reader.h"

namespace quendrel::testing {

inline JsonValue apply_skim_shape(const JsonValue& value, const JsonSkimShape& shape) {
  if (shape.whole) return value;
  if (value.is_string() && shape.strings) return value;
  if (value.is_object() && shape.objects) {
    JsonObject kept;
    for (const auto& [name, member] : shape.members) {
      if (const JsonValue* found = value.find(name))
        kept.set(std::string(name), apply_skim_shape(*found, *member));
    }
    return JsonValue(std::move(kept));
  }
  if (value.is_array() && shape.elements) {
    JsonArray kept;
    for (const auto& element : value.as_array()) kept.push_back(apply_skim_shape(element, *shape.elements));
    return JsonValue(std::move(kept));
  }
  return JsonValue();
}

inline tl::expected<JsonValue, JsonSkimFailure> skim_reference(std::string_view text,
                                                               const JsonSkimShape& shape,
                                                               std::uint64_t max_depth) {
  auto parsed = parse_json_text(text);
  if (!parsed) return tl::unexpected(JsonSkimFailure::invalid);
  if (!check_json_depth(*parsed, max_depth)) return tl::unexpected(JsonSkimFailure::too_deep);
  return apply_skim_shape(*parsed, shape);
}

// A record shape with every kind of keeping: whole members, an object of
// members, strings, and elements that are objects in turn.
struct RecordShapes {
  JsonSkimShape whole, block, content, message, record, nothing;

  RecordShapes() {
    whole.whole = true;
    block.objects = true;
    block.members = {{"type", &whole}, {"text", &whole}};
    content.strings = true;
    content.elements = &block;
    message.objects = true;
    message.members = {{"content", &content}};
    record.objects = true;
    record.members = {{"type", &whole}, {"sessionId", &whole}, {"isMeta", &whole}, {"message", &message}};
  }
  RecordShapes(const RecordShapes&) = delete;
  RecordShapes& operator=(const RecordShapes&) = delete;
};

}  // namespace quendrel::testing
