// What one command call carries, as the argument readers see it: the JSON
// arguments the page sent, or raw bytes sent in their place.
#pragma once

#include "domain/json_value.h"

namespace quendrel::commands {

// A view; the request it describes outlives it.
class CommandPayload {
 public:
  static CommandPayload json(const JsonValue& arguments) { return CommandPayload(&arguments); }
  static CommandPayload bytes() { return CommandPayload(nullptr); }

  // The JSON arguments (an object as a rule, but any JSON value may come), or
  // null for a bytes payload.
  const JsonValue* arguments() const { return arguments_; }
  bool is_bytes() const { return arguments_ == nullptr; }

 private:
  explicit CommandPayload(const JsonValue* arguments) : arguments_(arguments) {}
  const JsonValue* arguments_;
};

}  // namespace quendrel::commands
