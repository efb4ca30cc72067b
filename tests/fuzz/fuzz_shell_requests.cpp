// What the page and the network can send the shell: bridge messages, request
// targets, header values and HTML to inject into. None may crash it, and a
// decoded request always names a command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/shell/bridge.h"
#include "platform/shell/loopback_server.h"
#include "platform/shell/percent_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quendrel::shell;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = decode_window_message(text, "token");
  if (request && request->arguments() == nullptr && request->bytes() == nullptr) std::abort();
  (void)command_from_target(text);
  if (auto decoded = percent_decode(text)) {
    if (percent_decode(percent_encode(*decoded)).value_or("") != *decoded) std::abort();
  }
  (void)decode_base64(text);
  (void)is_allowed_host(text, 8123);
  (void)is_allowed_origin(text, 8123);
  std::string injected = inject_loopback_bridge(text);
  if (injected.size() != text.size() + 45) std::abort();
  return 0;
}
