/*
 * Decodes single named arguments of a call, giving back either the value or finished refusal text.
 * The required readers go through read_argument_with, which calls look_up_argument, runs a value
 * reader on what it finds and wraps a failure of either step. The optional reader does both steps
 * itself, because an absent key is no failure there. The factories at the end pair a key with one
 * of these readers, to be called once a payload arrives.
 */
#include "commands/command_arguments.h"

#include "domain/identifiers.h"

namespace quendrel::commands {

tl::expected<const JsonValue*, std::string> look_up_argument(std::string_view command, std::string_view key,
                                                             const CommandPayload& payload) {
  // Must come before the look-up: arguments() is null for a bytes payload, so the next line would
  // dereference null.
  if (payload.is_bytes()) return tl::unexpected(bytes_payload_text(command, key));
  const JsonValue* found = payload.arguments()->find(key);
  if (found == nullptr) return tl::unexpected(missing_key_text(command, key));
  // Points into the payload's JSON and owns nothing, so it is good only as long as those arguments
  // live.
  return found;
}

ArgumentResult<std::string> read_text_argument(std::string_view command, std::string_view key,
                                               const CommandPayload& payload) {
  return read_argument_with<std::string>(command, key, payload, read_text);
}

ArgumentResult<std::string> read_kept_session_id_argument(std::string_view command, std::string_view key,
                                                          std::string_view kept_when,
                                                          const CommandPayload& payload) {
  return read_argument_with<std::string>(
      command, key, payload, [&](const JsonValue& value) -> ReadResult<std::string> {
        auto text = read_text(value);
        // The length is in bytes, and exactly kSessionIdLength still passes. A text that fits
        // returns before the flag is looked at, so a missing or malformed flag goes unnoticed by
        // this reader.
        if (!text || text->size() <= kSessionIdLength) return text;
        // Taken when it is not kept: a row an earlier build stored under such
        // an id can still go. A flag that cannot be read refuses the call
        // with its own text, as its key comes next.
        auto kept = read_bool_argument(command, kept_when, payload);
        if (!kept || !*kept) return text;
        return tl::unexpected(invalid_length(
            text->size(), "a session id of at most " + std::to_string(kSessionIdLength) + " bytes"));
      });
}

ArgumentResult<bool> read_bool_argument(std::string_view command, std::string_view key,
                                        const CommandPayload& payload) {
  return read_argument_with<bool>(command, key, payload, read_bool);
}

ArgumentResult<std::optional<std::uint64_t>> read_optional_u64_argument(std::string_view command,
                                                                        std::string_view key,
                                                                        const CommandPayload& payload) {
  // Not look_up_argument, which would turn an absent key into a refusal.
  if (payload.is_bytes())
    return tl::unexpected(invalid_args_text(key, command, bytes_payload_text(command, key)));
  const JsonValue* found = payload.arguments()->find(key);
  if (found == nullptr) return std::optional<std::uint64_t>();
  auto value = read_optional<std::uint64_t>(*found, read_u64);
  if (!value) return tl::unexpected(invalid_args_text(key, command, value.error()));
  // Takes off the ReadResult only; the inner optional stays. A JSON 5 gives 5, while null gives an
  // empty optional, the same as a key left out.
  return *value;
}

CommandArgument<std::string> text_argument(std::string key) {
  return {std::move(key), read_text_argument};
}
CommandArgument<std::string> kept_session_id_argument(std::string key, std::string kept_when) {
  // The closure owns its copy of kept_when, since the reader receives it as a view and runs long
  // after this factory has returned.
  return {std::move(key), [kept_when = std::move(kept_when)](std::string_view command, std::string_view key,
                                                             const CommandPayload& payload) {
            return read_kept_session_id_argument(command, key, kept_when, payload);
          }};
}
CommandArgument<bool> bool_argument(std::string key) {
  return {std::move(key), read_bool_argument};
}
CommandArgument<std::optional<std::uint64_t>> optional_u64_argument(std::string key) {
  return {std::move(key), read_optional_u64_argument};
}

}  // namespace quendrel::commands
