/*
 * Turns errors and record texts into the values and texts a reply carries, and reads a written
 * reply back. Depth is limited both ways by kResultDepthLimit: checked_record_text applies it to
 * written text, ordered_json_value to parsing.
 */
#include "commands/command_reply.h"

namespace quendrel::commands {

JsonValue structured_error_to_invoke_error(const StructuredError& error) {
  auto value = structured_error_to_json_value(error);
  if (!value) return JsonValue(std::move(value.error()));
  return std::move(*value);
}

std::string json_error_text(std::string_view reason) {
  return "JSON error: " + std::string(reason);
}

std::string missing_state_text(std::string_view parameter, std::string_view command) {
  std::string text = "The state object `";
  text += parameter;
  text += "` of command `";
  text += command;
  text += "` must be registered before the command is used";
  return text;
}

tl::expected<JsonValue, std::string> ordered_json_value(std::string_view record_text) {
  JsonParseOptions options;
  options.order = JsonObjectOrder::document;
  options.max_depth = kResultDepthLimit;
  return parse_json_text(record_text, options);
}

JsonValue CommandReply::value() const {
  auto value = ordered_json_value(json);
  // Text that does not parse reads back as a default JsonValue; the parse error is dropped.
  return value ? std::move(*value) : JsonValue();
}

tl::expected<std::string, std::string> checked_record_text(std::string text, std::size_t nesting) {
  // A bound of 255 returns at once; from 256 on the text itself is scanned and may still pass.
  if (nesting < kResultDepthLimit) return text;
  if (auto error = compact_json_depth_error(text, kResultDepthLimit)) return tl::unexpected(std::move(*error));
  return text;
}

}  // namespace quendrel::commands
