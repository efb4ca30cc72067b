// Reading the named arguments of one command call.
//
// Every reader looks its argument up by key in the call's JSON arguments and
// decodes it; any failure is the complete refusal text "invalid args `{key}`
// for command `{command}`: {reason}", where the reason is one of
//   "command {command} missing required key {key}"  (absent, or the
//       arguments are no JSON object),
//   "command {command} expected a value for key {key} but the IPC call used
//       a bytes payload"  (raw bytes were sent instead of JSON),
// or the record reader's own text ("missing field `x`", "invalid type: ...").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "commands/command_payload.h"
#include "commands/command_reply.h"
#include "domain/json_read.h"

namespace quendrel::commands {

// A decoded argument, or the refusal text of the call.
template <class T>
using ArgumentResult = tl::expected<T, std::string>;

// The argument's JSON value; failure: the look-up reason (not yet wrapped in
// the invalid-args text).
tl::expected<const JsonValue*, std::string> look_up_argument(std::string_view command, std::string_view key,
                                                             const CommandPayload& payload);

// Reads a required argument with a value reader; every failure is the
// invalid-args text.
template <class T>
ArgumentResult<T> read_argument_with(std::string_view command, std::string_view key,
                                     const CommandPayload& payload,
                                     const std::function<ReadResult<T>(const JsonValue&)>& reader) {
  auto found = look_up_argument(command, key, payload);
  if (!found) return tl::unexpected(invalid_args_text(key, command, found.error()));
  auto value = reader(**found);
  if (!value) return tl::unexpected(invalid_args_text(key, command, value.error()));
  return std::move(*value);
}

// A record argument (`query`, `filter`, `request`, `preferences`) read with
// its record reader: read_session_list_query, read_search_query,
// read_session_export_query, read_batch_export_filter,
// read_batch_export_request or read_ui_preferences.
template <class T>
ArgumentResult<T> read_record_argument(std::string_view command, std::string_view key,
                                       const CommandPayload& payload,
                                       ReadResult<T> (*reader)(const JsonValue&)) {
  return read_argument_with<T>(command, key, payload, reader);
}

// A JSON string ("sessionId", "taskId", "processingRunId").
ArgumentResult<std::string> read_text_argument(std::string_view command, std::string_view key,
                                               const CommandPayload& payload);
// A JSON string that is kept when the boolean argument `kept_when` is true
// ("sessionId" of set_session_favorite, kept when "isFavorite" is): then it
// must be no longer than any session id. Any text up to that length is
// taken, the id of a conversation not scanned yet among them, and any text
// at all when it is not kept, so that a longer one stored before can go.
ArgumentResult<std::string> read_kept_session_id_argument(std::string_view command, std::string_view key,
                                                          std::string_view kept_when,
                                                          const CommandPayload& payload);
// JSON true or false ("isFavorite").
ArgumentResult<bool> read_bool_argument(std::string_view command, std::string_view key,
                                        const CommandPayload& payload);
// A non-negative JSON integer, null, or the key left out ("limitPerKind").
// Arguments that are no JSON object leave it out; raw bytes are refused.
ArgumentResult<std::optional<std::uint64_t>> read_optional_u64_argument(std::string_view command,
                                                                        std::string_view key,
                                                                        const CommandPayload& payload);

// One parameter of a command: its key and how it is read.
template <class T>
struct CommandArgument {
  using Value = T;
  std::string key;
  std::function<ArgumentResult<T>(std::string_view command, std::string_view key,
                                  const CommandPayload& payload)>
      read;
};

CommandArgument<std::string> text_argument(std::string key);
CommandArgument<std::string> kept_session_id_argument(std::string key, std::string kept_when);
CommandArgument<bool> bool_argument(std::string key);
CommandArgument<std::optional<std::uint64_t>> optional_u64_argument(std::string key);

template <class T>
CommandArgument<T> record_argument(std::string key, ReadResult<T> (*reader)(const JsonValue&)) {
  return {std::move(key),
          [reader](std::string_view command, std::string_view argument_key, const CommandPayload& payload) {
            return read_record_argument<T>(command, argument_key, payload, reader);
          }};
}

}  // namespace quendrel::commands
