// The one answer of a command call, and how results and failures become it.
//
// A call is resolved with its result as JSON, or rejected with a rejection
// value: a StructuredError in its value form, or a JSON string of plain text
// (the refusals sent before a body runs, and the texts used when a value
// cannot be written). Records are written with their members in declaration
// order; the JSON values they hold keep their members in key order. A result
// is written once, straight from the record into the text that is sent.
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

// The answer holds its value as compact JSON text, written once from the
// result; the shell sends that text as it is.
struct CommandReply {
  bool resolved = false;
  std::string json = "null";

  static CommandReply resolve(const JsonValue& value) { return {true, to_json_text(value)}; }
  static CommandReply reject(const JsonValue& value) { return {false, to_json_text(value)}; }
  static CommandReply reject_text(std::string_view text) { return reject(JsonValue(text)); }
  // `json` is valid compact JSON, as the writers write it.
  static CommandReply resolve_json(std::string json) { return {true, std::move(json)}; }
  // The value read back, members in the order written.
  JsonValue value() const;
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

// A record's text as its writer wrote it, or the reason it is not sent (the
// "JSON error" refusal): nested kResultDepthLimit deep or deeper. `nesting`
// is the writer's bound; the text is looked at only when it is that deep.
tl::expected<std::string, std::string> checked_record_text(std::string text, std::size_t nesting);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A result as the JSON text it resolves with: null for nothing, booleans and
// counts as themselves, an absent optional as null, records in declaration
// order.
template <class T>
tl::expected<std::string, std::string> result_to_json_text(const T& result) {
  if constexpr (std::is_same_v<T, JsonValue>) {
    return to_json_text(result);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return std::string("null");
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint64_t>) {
    return to_json_text(JsonValue(result));
  } else if constexpr (IsOptional<T>::value) {
    if (!result) return std::string("null");
    return result_to_json_text(*result);
  } else {
    std::size_t nesting = 0;
    std::string text = record_to_json_text(result, nesting);
    return checked_record_text(std::move(text), nesting);
  }
}

// A record's text held as a JSON value, members in declaration order (for an
// event's payload). Failure: the reason, for the "JSON error" refusal.
tl::expected<JsonValue, std::string> ordered_json_value(std::string_view record_text);

template <class T>
tl::expected<JsonValue, std::string> result_to_json_value(const T& result) {
  auto text = result_to_json_text(result);
  if (!text) return tl::unexpected(std::move(text.error()));
  return ordered_json_value(*text);
}

// The answer to a body's outcome: its result resolved, or its failure
// rejected; a result that cannot be written is refused with "JSON error: {}".
template <class T>
CommandReply reply_from_result(Result<T> outcome) {
  if (!outcome) return CommandReply::reject(structured_error_to_invoke_error(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return CommandReply::resolve(JsonValue());
  } else {
    auto text = result_to_json_text(*outcome);
    if (!text) return CommandReply::reject_text(json_error_text(text.error()));
    return CommandReply::resolve_json(std::move(*text));
  }
}

}  // namespace quendrel::commands
