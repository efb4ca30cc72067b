// Feeds a request to the loopback bridge's request reader a few bytes at a
// time, as a socket would hand them over, taking the body once the head is in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/shell/http_request.h"

namespace quendrel::shell::testing {

struct FedRequest {
  HttpRequestReader::State state = HttpRequestReader::State::head;
  int status = 0;  // of a refusal
  std::string body;
  std::size_t consumed = 0;  // bytes of the text the reader took
};

inline FedRequest feed_request(const HttpRequestReader::Limits& limits, std::string_view text, std::size_t step) {
  HttpRequestReader reader(limits);
  std::string pending;
  std::size_t at = 0;
  while (at < text.size() || !pending.empty()) {
    if (at < text.size()) {
      pending.append(text.substr(at, step));
      at += step;
    }
    const std::size_t used = reader.feed(pending);
    pending.erase(0, used);
    if (reader.state() == HttpRequestReader::State::head_ready) {
      reader.accept_body();
      continue;
    }
    if (reader.state() == HttpRequestReader::State::done || reader.state() == HttpRequestReader::State::failed) {
      break;
    }
    if (used == 0 && at >= text.size()) break;
  }
  FedRequest out;
  out.state = reader.state();
  out.status = reader.state() == HttpRequestReader::State::failed ? reader.refusal().status : 0;
  out.body = reader.body();
  out.consumed = std::min(at, text.size()) - pending.size();
  return out;
}

}  // namespace quendrel::shell::testing
