// One command sent to a served process (DemoProcess) with its argument
// object (an empty one unless given), and its answer as the page would read
// it.
#pragma once

#include <string>
#include <string_view>

#include "domain/json_value.h"
#include "platform/shell/demo_process.h"

namespace quendrel::testing {

struct Answer {
  int status = 0;  // 0: no answer came
  JsonValue value;
};

inline Answer invoke(const shell::testing::DemoProcess& app, const std::string& command,
                     const std::string& arguments = "{}") {
  auto answer = shell::testing::send_http(
      app.port(), shell::testing::invoke_request(app.port(), command, app.token(), arguments));
  Answer out;
  if (answer) {
    out.status = answer->status;
    if (auto parsed = parse_json_text(answer->body)) out.value = *parsed;
  }
  return out;
}

// The text at `key`, or "(none)".
inline std::string text_of(const JsonValue& value, std::string_view key) {
  const std::string* text = value.find_string(key);
  return text != nullptr ? *text : "(none)";
}

}  // namespace quendrel::testing
