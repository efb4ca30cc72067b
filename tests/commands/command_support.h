// Running one command of the table the way the shell does, over a core.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "domain/json_value.h"

namespace quendrel::commands::testing {

inline const CommandTable& table() {
  static const CommandTable built = build_command_table();
  return built;
}

inline SharedObjects shared_core(std::shared_ptr<const ApplicationCore> core) {
  SharedObjects shared;
  shared.application = [core] { return core; };
  return shared;
}

// `arguments` is the JSON text the page sent; "bytes" sends raw bytes.
inline CommandReply call(std::string_view command, std::string_view arguments, const SharedObjects& shared) {
  const CommandDescriptor* descriptor = table().find(command);
  if (descriptor == nullptr) {
    ADD_FAILURE() << "no command " << command;
    return {};
  }
  if (arguments == "bytes") return run_command(*descriptor, CommandPayload::bytes(), shared);
  auto parsed = parse_json_text(arguments);
  if (!parsed) {
    ADD_FAILURE() << parsed.error();
    return {};
  }
  return run_command(*descriptor, CommandPayload::json(*parsed), shared);
}

}  // namespace quendrel::commands::testing
