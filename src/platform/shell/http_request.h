// Reading HTTP/1.x requests as they arrive on a connection, for the
// loopback bridge. The reader is fed whatever bytes came and never asks for
// more than one request: the head (request line and headers) under a size
// limit, then, once the caller has accepted the head, the body, framed by
// Content-Length or chunked, under the body limit while it is read. Anything
// unclear is refused with a status, never guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quendrel::shell {

struct HttpHeader {
  std::string name;   // as sent
  std::string value;  // without surrounding white space
};

struct HttpRequestHead {
  std::string method;
  std::string target;
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  std::vector<HttpHeader> headers;

  // The first value of that header (names compare without case), or null.
  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // Whether the connection may carry another request after this one.
  bool keeps_alive() const;
};

// A refusal: the status to answer and a text saying why.
struct HttpRefusal {
  int status = 400;
  std::string text;
};

class HttpRequestReader {
 public:
  struct Limits {
    std::size_t max_head_bytes = 65536;
    std::size_t max_headers = 100;
    std::uint64_t max_body_bytes = 64u << 20;
  };

  enum class State {
    head,        // reading the request line and headers
    head_ready,  // the head is read; accept_body() or refuse
    body,        // reading the body
    done,        // one whole request
    failed,      // refused; see refusal()
  };

  explicit HttpRequestReader(Limits limits) : limits_(limits) {}

  // Takes bytes from `input` and answers how many it used: it stops at the
  // end of the head and at the end of the request, so the bytes of a next
  // request stay with the caller.
  std::size_t feed(std::string_view input);

  // After the head: go on with the body (a request without one is done). A
  // body of a declared length gets its whole buffer now.
  void accept_body();

  State state() const { return state_; }
  // Whether any byte of this request has come (idle connections send none).
  bool started() const { return started_; }
  const HttpRequestHead& head() const { return head_; }
  // The length the head declares: Content-Length, or none when chunked or
  // without a body.
  std::optional<std::uint64_t> declared_length() const { return declared_length_; }
  // Whether the head announces a body: chunks, or a length above zero.
  bool has_body() const { return chunked_ || declared_length_.value_or(0) > 0; }
  std::string& body() { return body_; }
  const HttpRefusal& refusal() const { return refusal_; }

 private:
  enum class ChunkState { size_line, data, data_end, trailer };

  std::size_t feed_head(std::string_view input);
  std::size_t feed_body(std::string_view input);
  std::size_t feed_chunked(std::string_view input);
  void finish_head();
  void refuse(int status, std::string text);
  bool parse_head_line(std::string_view line);

  Limits limits_;
  State state_ = State::head;
  bool started_ = false;
  bool request_line_read_ = false;
  std::size_t head_bytes_ = 0;
  std::string line_;  // the head line being read
  HttpRequestHead head_;
  std::optional<std::uint64_t> declared_length_;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;  // of the body, or of the current chunk
  ChunkState chunk_state_ = ChunkState::size_line;
  std::size_t trailer_bytes_ = 0;
  std::string body_;
  HttpRefusal refusal_;
};

// The path of a request target in origin form ("/a/b?query"), percent
// escapes decoded. Refused: any other form, a malformed escape, a path that
// is not UTF-8, and every target whose decoded path would say something
// other than its text does: an encoded "/", "\" or ".", a NUL, a "." or ".."
// segment, a fragment.
tl::expected<std::string, std::string> decode_request_path(std::string_view target);

// Header names and the tokens of their values compare without case (ASCII).
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace quendrel::shell
