// GET over HTTPS through libcurl, for the update check and the download.
//
// Every hop is HTTPS (a redirect to anything else fails the request), at most
// five redirects are followed, certificates are checked against the system's
// store (or a given CA file), proxies come from the environment as libcurl
// reads them (https_proxy, no_proxy, ...). The body is bounded: an announced
// Content-Length over the cap is refused before any byte is read, and the
// transfer stops as soon as more bytes arrive than the cap or the chunk
// callback allows; a transfer that stays slower than the low-speed limit for
// its whole window is stopped, and so is one that takes longer than its
// limit by size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "domain/json_value.h"

namespace quendrel::updates {

// A limit on a whole transfer that grows with its body: `allowance`, plus
// the body's size at `floor_bytes_per_second`, and never more than
// `ceiling`.
struct SizedTimeLimit {
  std::uint64_t floor_bytes_per_second = 16 * 1024;
  std::chrono::milliseconds allowance{60'000};
  std::chrono::milliseconds ceiling{3'600'000};
};

// The time a body of `bytes` may take; the ceiling when its size is unknown.
std::chrono::milliseconds time_for_body(const SizedTimeLimit& limit, std::optional<std::uint64_t> bytes);

struct HttpsRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string user_agent;
  std::optional<std::string> ca_file;  // none: the system's store
  std::chrono::milliseconds connect_timeout{10'000};
  std::optional<std::chrono::milliseconds> total_timeout;  // none: no overall limit
  std::uint64_t low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_window{30};
  // A limit by the body's size, which is the larger of `expected_body_bytes`
  // and the announced length. A body that arrives just above the low-speed
  // limit would otherwise hold the transfer for as long as it lasts.
  std::optional<SizedTimeLimit> sized_time_limit;
  std::optional<std::uint64_t> expected_body_bytes;
  std::uint64_t max_body_bytes = 1u << 20;
  bool follow_redirects = true;
};

struct HttpsResponse {
  long status = 0;
  std::string body;
  std::optional<std::uint64_t> content_length;  // as announced
};

// Called after every chunk of the body with the chunk and the announced
// total; answering false stops the transfer (a failure).
using BodyChunkCallback =
    std::function<bool(std::string_view chunk, std::optional<std::uint64_t> announced_total)>;

// Any status is an answer; failure is a transport failure, a refused or
// stopped transfer, with a text for logs.
tl::expected<HttpsResponse, std::string> https_get(const HttpsRequest& request,
                                                   const BodyChunkCallback& on_chunk = {});

// A GET whose answer is a JSON object: none for 204, failure for another
// status outside 200 to 299 or a body that is not a JSON object.
tl::expected<std::optional<JsonValue>, std::string> https_get_json_object(const HttpsRequest& request);

// A member's text, or none when it is missing or not a text.
std::optional<std::string> text_member(const JsonValue& object, std::string_view key);

// Percent-encodes one path segment (everything but A-Z a-z 0-9 - . _ ~).
std::string escape_path_segment(std::string_view text);

}  // namespace quendrel::updates
