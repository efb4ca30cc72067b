// Every command's argument reading on arbitrary JSON: the arguments object as
// sent, and the value under each of the command's own keys. Nothing may
// crash, hang or throw; a refusal always names the argument and the command;
// a decoded record always writes back to a result value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/command_arguments.h"
#include "commands/command_table.h"
#include "domain/ui_preferences.h"

using namespace quendrel;
using namespace quendrel::commands;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const CommandTable& table() {
  static const CommandTable built = build_command_table();
  return built;
}

void decode_all(const JsonValue& arguments) {
  for (const auto& command : table().commands()) {
    auto body = command.decode(CommandPayload::json(arguments));
    if (body) continue;
    check(body.error().starts_with("invalid args `"));
    check(body.error().find("` for command `" + command.name + "`: ") != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json_text(text);
  if (!value) return 0;
  decode_all(*value);
  for (const auto& command : table().commands()) {
    for (const auto& key : command.parameters) {
      JsonObject arguments;
      arguments.set(key, *value);
      decode_all(JsonValue(std::move(arguments)));
    }
  }
  JsonObject wrapped;
  wrapped.set("preferences", *value);
  const JsonValue arguments(std::move(wrapped));
  auto preferences = read_record_argument("update_ui_preferences", "preferences",
                                          CommandPayload::json(arguments), read_ui_preferences);
  if (preferences) {
    auto written = result_to_json_value(*preferences);
    check(written.has_value());
    check(to_json_text(*written) == record_to_json_text(*preferences));
  }
  return 0;
}
