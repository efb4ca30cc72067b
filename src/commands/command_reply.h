// The one answer of a command call, and how results and failures become it.
//
// A call is resolved with its result as JSON, or rejected with a rejection
// value: a StructuredError in its value form, or a JSON string of plain text
// (the refusals sent before a body runs, and the texts used when a value
// cannot be written). Records are written with their members in declaration
// order; the JSON values they hold keep their members in key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "domain/invoke_texts.h"
#include "domain/json_value.h"
#include "domain/json_write.h"
#include "domain/structured_error.h"

namespace quendrel::commands {

struct CommandReply {
  bool resolved = false;
  JsonValue value;

  static CommandReply resolve(JsonValue value) { return {true, std::move(value)}; }
  static CommandReply reject(JsonValue value) { return {false, std::move(value)}; }
  static CommandReply reject_text(std::string text) { return {false, JsonValue(std::move(text))}; }
  bool operator==(const CommandReply&) const = default;
};

// The rejection value of a body's failure: the error's value form, or a JSON
// string of the writer's message when it cannot be written.
JsonValue structured_error_to_invoke_error(const StructuredError& error);

// "JSON error: {}".
std::string json_error_text(std::string_view reason);
// The refusal of a command whose state object was never registered.
std::string missing_state_text(std::string_view parameter, std::string_view command);

// Records are nested deeper than the JSON they hold by a few levels only; a
// result deeper than this is not sent.
inline constexpr std::size_t kResultDepthLimit = 256;

// A record written by its writer, held with its members in declaration order.
// Failure: the reason, for the "JSON error" refusal.
tl::expected<JsonValue, std::string> ordered_json_value(std::string_view record_text);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A result as the JSON value it resolves with: null for nothing, booleans and
// counts as themselves, an absent optional as null, records in declaration
// order.
template <class T>
tl::expected<JsonValue, std::string> result_to_json_value(const T& result) {
  if constexpr (std::is_same_v<T, JsonValue>) {
    return result;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return JsonValue();
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint64_t>) {
    return JsonValue(result);
  } else if constexpr (IsOptional<T>::value) {
    if (!result) return JsonValue();
    return result_to_json_value(*result);
  } else {
    return ordered_json_value(record_to_json_text(result));
  }
}

// The answer to a body's outcome: its result resolved, or its failure
// rejected; a result that cannot be written is refused with "JSON error: {}".
template <class T>
CommandReply reply_from_result(Result<T> outcome) {
  if (!outcome) return CommandReply::reject(structured_error_to_invoke_error(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return CommandReply::resolve(JsonValue());
  } else {
    auto value = result_to_json_value(*outcome);
    if (!value) return CommandReply::reject_text(json_error_text(value.error()));
    return CommandReply::resolve(std::move(*value));
  }
}

}  // namespace quendrel::commands
