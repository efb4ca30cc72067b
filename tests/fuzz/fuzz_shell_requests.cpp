// What the page and the network can send the shell: bridge messages, request
// targets, header values, whole HTTP requests and HTML to inject into. None
// may crash it, a decoded request always names a command, a decoded path
// says no more than its text, and a request reads the same in any pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "domain/utf8.h"
#include "platform/shell/bridge.h"
#include "platform/shell/http_request.h"
#include "platform/shell/loopback_server.h"
#include "platform/shell/percent_encoding.h"
#include "platform/shell/http_request_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quendrel::shell;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = decode_window_message(text, "token");
  if (request && request->arguments() == nullptr && request->bytes() == nullptr) std::abort();
  (void)command_from_target(text);
  if (auto path = decode_request_path(text)) {
    if (path->empty() || path->front() != '/' || !quendrel::is_valid_utf8(*path)) std::abort();
    if (path->find('\\') != std::string::npos || path->find('\0') != std::string::npos) std::abort();
    if (path->find("/./") != std::string::npos || path->find("/../") != std::string::npos) std::abort();
    if (path->ends_with("/.") || path->ends_with("/..")) std::abort();
  }
  {
    // The whole text at once, and byte by byte, read the same request.
    HttpRequestReader::Limits limits;
    limits.max_head_bytes = 512;
    limits.max_headers = 16;
    limits.max_body_bytes = 1024;
    const auto read = [&](std::size_t step) {
      const auto fed = testing::feed_request(limits, text, step);
      if (fed.body.size() > limits.max_body_bytes) std::abort();
      return std::tuple(fed.state, fed.status, fed.body, fed.consumed);
    };
    if (read(text.size() + 1) != read(1)) std::abort();
  }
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
