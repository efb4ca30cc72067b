/*
 * Fetches resources over HTTPS with libcurl, holding the body in memory and keeping it under a
 * byte cap and a time limit. https_get sets up a handle and blocks in curl_easy_perform, during
 * which libcurl calls receive_body for arriving data and stop_when_asked for progress. Those
 * callbacks share one Transfer with https_get: they fill its response and set a flag before they
 * abort, and https_get turns the flag into the error text. The JSON helper builds on https_get and
 * adds the judgement of the HTTP status, which https_get leaves to its caller.
 */
#include "platform/updates/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/threads/background_threads.h"

namespace quendrel::updates {
namespace {

// Global setup has to be done before a handle is made, and call_once makes threads that arrive
// together wait until the first has finished it.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Lives on the stack of https_get and borrows the handle, the request and the callback, so it is
// valid just for that call. The callbacks run inside curl_easy_perform on the same thread, so the
// fields need no lock. The clock for the limit by size starts when this is constructed.
struct Transfer {
  CURL* handle = nullptr;
  const HttpsRequest* request = nullptr;
  const BodyChunkCallback* on_chunk = nullptr;
  HttpsResponse response;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool stopped_by_us = false;
  bool stopped_at_exit = false;
  bool out_of_time = false;
};

// libcurl reports -1 when the server gave no length, which becomes an empty optional here, so an
// unknown length stays distinct from a length of 0.
std::optional<std::uint64_t> announced_length(CURL* handle) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::size_t receive_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view chunk(data, length);
  auto& body = transfer->response.body;
  // The subtraction cannot wrap, because this check keeps the body at or below the cap. With a cap
  // of 100 and 90 bytes held, a chunk of 20 exceeds the 10 left and ends the transfer before it is
  // appended or shown to the callback.
  if (length > transfer->request->max_body_bytes - body.size()) {
    transfer->stopped_by_us = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const std::optional<std::uint64_t> announced = announced_length(transfer->handle);
  // A package of hundreds of MiB is not grown by doubling, which would copy
  // it over and over and hold it twice at the end.
  if (body.empty() && announced) body.reserve(std::min<std::uint64_t>(*announced, transfer->request->max_body_bytes));
  body.append(chunk);
  // An empty callback is skipped. Otherwise it sees the chunk after it was appended, and returning
  // false ends the transfer.
  if (*transfer->on_chunk && !(*transfer->on_chunk)(chunk, announced)) {
    transfer->stopped_by_us = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Whether the transfer has taken longer than its body's size allows.
bool past_sized_limit(const Transfer& transfer, curl_off_t announced_total) {
  const HttpsRequest& request = *transfer.request;
  if (!request.sized_time_limit) return false;
  std::optional<std::uint64_t> size = request.expected_body_bytes;
  // A total of 0 means libcurl does not know the size yet, so the expected size stands alone. When
  // both are known the larger counts: 500 expected and 800 announced gives time for 800. With
  // neither, time_for_body answers the ceiling.
  if (announced_total > 0) size = std::max(size.value_or(0), static_cast<std::uint64_t>(announced_total));
  return std::chrono::steady_clock::now() - transfer.started > time_for_body(*request.sized_time_limit, size);
}

// Called by libcurl while the transfer runs, about once a second even when
// nothing arrives. A transfer gives way when the process ends (a check or a
// download that waits on a stalled server must not hold the exit) and when
// it is past its limit by size.
int stop_when_asked(void* user, curl_off_t announced_total, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl abort with the same code for either reason, so the flag set
  // here is what tells them apart afterwards.
  if (background_stop_requested()) {
    transfer->stopped_at_exit = true;
    return 1;
  }
  if (past_sized_limit(*transfer, announced_total)) {
    transfer->out_of_time = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::chrono::milliseconds time_for_body(const SizedTimeLimit& limit, std::optional<std::uint64_t> bytes) {
  if (!bytes || limit.floor_bytes_per_second == 0) return limit.ceiling;
  // Whole milliseconds at the floor rate, rounded up; a size too large for
  // the arithmetic takes the ceiling.
  const std::uint64_t per_second = limit.floor_bytes_per_second;
  if (*bytes > std::numeric_limits<std::uint64_t>::max() / 1000) return limit.ceiling;
  // Adding per_second - 1 rounds up: 10 bytes at 3 bytes per second give (10000 + 2) / 3 = 3334
  // ms.
  const std::uint64_t body_ms = (*bytes * 1000 + per_second - 1) / per_second;
  const auto allowance = static_cast<std::uint64_t>(std::max<std::int64_t>(limit.allowance.count(), 0));
  const auto ceiling = static_cast<std::uint64_t>(std::max<std::int64_t>(limit.ceiling.count(), 0));
  // Comparing the allowance with what is left under the ceiling avoids a sum that could overflow;
  // the first test keeps that subtraction from wrapping. With an allowance of 1000 and a body time
  // of 3334, a ceiling of 4000 leaves 666, so the ceiling is returned; a ceiling of 5000 gives
  // 4334.
  if (body_ms >= ceiling || allowance >= ceiling - body_ms) return limit.ceiling;
  return std::chrono::milliseconds(static_cast<std::int64_t>(allowance + body_ms));
}

tl::expected<HttpsResponse, std::string> https_get(const HttpsRequest& request,
                                                   const BodyChunkCallback& on_chunk) {
  ensure_curl_initialised();
  EasyHandle handle(curl_easy_init());
  if (!handle) return tl::unexpected(std::string("libcurl could not make a transfer"));
  CURL* curl = handle.get();

  HeaderList headers;
  for (const auto& header : request.headers) {
    // On failure the append returns null and leaves the old list intact, still owned by headers.
    // On success it returns the head, which is the same pointer once the list is not empty, so
    // release must come before reset or the list would be freed while in use.
    curl_slist* extended = curl_slist_append(headers.get(), header.c_str());
    if (extended == nullptr) return tl::unexpected(std::string("the request headers could not be built"));
    headers.release();
    headers.reset(extended);
  }

  Transfer transfer;
  transfer.handle = curl;
  transfer.request = &request;
  transfer.on_chunk = &on_chunk;

  // The overall limit libcurl keeps (0: none): the request's own, and no
  // more than the ceiling of a limit by size, which the progress callback
  // holds to more closely.
  std::chrono::milliseconds overall_limit = request.total_timeout.value_or(std::chrono::milliseconds(0));
  if (request.sized_time_limit) {
    // At least 1 ms, because libcurl would read 0 as no limit.
    const std::chrono::milliseconds ceiling =
        std::max(request.sized_time_limit->ceiling, std::chrono::milliseconds(1));
    overall_limit = overall_limit.count() > 0 ? std::min(overall_limit, ceiling) : ceiling;
  }

  char error_text[CURL_ERROR_SIZE] = {};
  const auto cap = static_cast<curl_off_t>(request.max_body_bytes);
  // The chain stops at the first option that libcurl refuses, and then no request is sent.
  // Redirects are held to https like the first address, and NOPROGRESS must be 0 or
  // stop_when_asked would not be called. NOSIGNAL keeps libcurl from using signals for timeouts,
  // which does not suit a process with several threads.
  bool configured =
      curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count())) ==
          CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(overall_limit.count())) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT,
                       static_cast<long>(request.low_speed_bytes_per_second)) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_window.count())) ==
          CURLE_OK &&
      // An announced length over the cap is refused before the body.
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, cap) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive_body) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_when_asked) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
  // Without a file of its own the request uses libcurl's default certificate authorities; peer and
  // host verification stay on either way.
  if (configured && request.ca_file) {
    configured = curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str()) == CURLE_OK;
  }
  if (!configured) return tl::unexpected(std::string("libcurl refused the request's options"));

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    if (transfer.stopped_at_exit)
      return tl::unexpected(std::string("the transfer was stopped: the application is ending"));
    if (transfer.out_of_time)
      return tl::unexpected(std::string("the transfer was stopped: it took longer than its size allows"));
    std::string text = transfer.stopped_by_us
                           ? std::string("the transfer was stopped: the body is over its limit")
                           : std::string(curl_easy_strerror(code));
    if (!transfer.stopped_by_us && error_text[0] != '\0') text += std::string(": ") + error_text;
    return tl::unexpected(text);
  }
  // An HTTP error status such as 404 still counts as a completed transfer, so callers must look at
  // the status themselves.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  transfer.response.content_length = announced_length(curl);
  // The response is a member of a local, which a plain return would copy, body included.
  return std::move(transfer.response);
}

tl::expected<std::optional<JsonValue>, std::string> https_get_json_object(const HttpsRequest& request) {
  auto response = https_get(request);
  if (!response) return tl::unexpected(response.error());
  // Tested before the parse, since a 204 carries no body: it yields a success without a value,
  // distinct from an error.
  if (response->status == 204) return std::nullopt;
  if (response->status < 200 || response->status > 299) {
    return tl::unexpected(request.url + " answered " + std::to_string(response->status));
  }
  auto body = parse_json_text(response->body);
  if (!body || !body->is_object()) return tl::unexpected(request.url + " did not answer a JSON object");
  return std::move(*body);
}

// Returns a copy, so the result does not depend on the object's lifetime.
std::optional<std::string> text_member(const JsonValue& object, std::string_view key) {
  const std::string* text = object.find_string(key);
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// Escapes a slash too, so the text stays one segment: "a/b c" becomes "a%2Fb%20c". A failure in
// libcurl gives an empty string.
std::string escape_path_segment(std::string_view text) {
  ensure_curl_initialised();
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

}  // namespace quendrel::updates
