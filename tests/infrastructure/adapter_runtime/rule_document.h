// Rule package documents for the tests: the built-in Claude Code document
// as a JSON value, changed at one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "domain/json_value.h"
#include "infrastructure/adapter_runtime/builtin_rules.h"

namespace quendrel::testing {

inline JsonValue json(std::string_view text) {
  auto value = parse_json_text(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : JsonValue();
}

inline JsonValue base_rule_document() {
  return json(builtin_rule_package_text(SupportedProduct::claude_code));
}

// The place a step list names: object keys, or array indexes written as
// digits. "rule" and "fingerprint" stand for the first of each.
inline std::vector<std::string> expand(std::vector<std::string> path) {
  std::vector<std::string> out;
  for (auto& step : path) {
    if (step == "rule") {
      out.insert(out.end(), {"payload", "rules", "0"});
    } else if (step == "fingerprint") {
      out.insert(out.end(), {"payload", "rules", "0", "fingerprints", "0"});
    } else {
      out.push_back(std::move(step));
    }
  }
  return out;
}

// Sets the member or element at `path` to `value`, or removes the member
// when `value` is none.
inline JsonValue changed(JsonValue document, std::vector<std::string> path, std::optional<JsonValue> value) {
  path = expand(std::move(path));
  JsonValue* at = &document;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (at->is_array()) {
      at = &at->as_array().at(std::stoul(path[i]));
    } else {
      at = const_cast<JsonValue*>(at->find(path[i]));
    }
    if (at == nullptr) {
      ADD_FAILURE() << "no member " << path[i];
      return document;
    }
  }
  const std::string& last = path.back();
  if (at->is_array()) {
    auto& items = at->as_array();
    if (value) {
      items.at(std::stoul(last)) = std::move(*value);
    } else {
      items.erase(items.begin() + static_cast<long>(std::stoul(last)));
    }
    return document;
  }
  JsonObject& object = at->as_object();
  if (value) {
    object.set(last, std::move(*value));
  } else {
    JsonObject rest;
    for (const auto& [key, member] : object.members()) {
      if (key != last) rest.set(key, member);
    }
    object = std::move(rest);
  }
  return document;
}

inline JsonValue changed(std::vector<std::string> path, std::optional<JsonValue> value) {
  return changed(base_rule_document(), std::move(path), std::move(value));
}

}  // namespace quendrel::testing
