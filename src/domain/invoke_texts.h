// The texts of a command call whose arguments cannot be read, shared by the
// application's commands and the shell's own.
#pragma once

#include <string>
#include <string_view>

namespace quendrel {

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a
// bytes payload".
std::string bytes_payload_text(std::string_view command, std::string_view key);

}  // namespace quendrel
