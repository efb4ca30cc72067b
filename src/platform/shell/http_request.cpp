/*
 * Parses one HTTP/1.x request from pieces that may be cut at any byte. Head lines gather in line_
 * until their line feed comes; the blank line ends the head and settles how the body is framed.
 * feed() then takes nothing more until accept_body() is called, after which the body is read by
 * its length or chunk by chunk. A refusal is final: no call leaves the failed state. A separate
 * function turns the request target into a decoded path.
 */
#include "platform/shell/http_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "domain/utf8.h"
#include "platform/shell/percent_encoding.h"

namespace quendrel::shell {
namespace {

// Holds for each size line with its extensions and for the line end after a chunk's data; trailer
// lines share the head's limit instead.
constexpr std::size_t kMaxChunkLineBytes = 4096;

// RFC 9110 token characters.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    // The cast matters: a negative char passed to isalnum is undefined behaviour.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

// Tab and bytes from 0x80 up pass; the other control characters, NUL among them, do not.
bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Takes bytes up to and including the next line feed into `line`; answers
// how many it took and whether the line is complete.
std::pair<std::size_t, bool> take_line(std::string_view input, std::string& line) {
  const std::size_t feed = input.find('\n');
  if (feed == std::string_view::npos) {
    line.append(input);
    return {input.size(), false};
  }
  line.append(input.substr(0, feed));
  // The line feed is counted but not stored: "ab\ncd" appends "ab" and takes 3.
  return {feed + 1, true};
}

// A complete line without its carriage return; none when a carriage return
// stands anywhere else in it.
std::optional<std::string_view> line_text(std::string_view line) {
  std::string_view text = line;
  // A bare line feed ends a line too, so the carriage return is optional.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.find('\r') != std::string_view::npos) return std::nullopt;
  return text;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The pointer leads into headers and holds only while that vector is unchanged.
const std::string* HttpRequestHead::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (equals_ignoring_case(header.name, name)) return &header.value;
  }
  return nullptr;
}

std::size_t HttpRequestHead::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(),
                    [&](const HttpHeader& header) { return equals_ignoring_case(header.name, name); }));
}

// HTTP/1.0 closes unless told "keep-alive"; HTTP/1.1 stays open unless told "close".
bool HttpRequestHead::keeps_alive() const {
  const std::string* connection = header("Connection");
  if (minor_version == 0) return connection != nullptr && equals_ignoring_case(*connection, "keep-alive");
  return connection == nullptr || !equals_ignoring_case(*connection, "close");
}

void HttpRequestReader::refuse(int status, std::string text) {
  state_ = State::failed;
  refusal_ = HttpRefusal{status, std::move(text)};
}

// One input may hold many lines or chunks, so the loop goes on until the input is used up or the
// state needs the caller. At head_ready it returns early, leaving the first body bytes in the
// caller's hands.
std::size_t HttpRequestReader::feed(std::string_view input) {
  if (!input.empty()) started_ = true;
  std::size_t used = 0;
  while (used < input.size()) {
    const std::string_view rest = input.substr(used);
    std::size_t taken = 0;
    switch (state_) {
      case State::head:
        taken = feed_head(rest);
        break;
      case State::body:
        taken = chunked_ ? feed_chunked(rest) : feed_body(rest);
        break;
      case State::head_ready:
      case State::done:
      case State::failed:
        return used;
    }
    used += taken;
    // Going round again without progress would offer the same bytes forever.
    if (taken == 0) break;
  }
  return used;
}

std::size_t HttpRequestReader::feed_head(std::string_view input) {
  // Cannot go below zero, as no more than the room is ever taken. With a limit of 65536 and 65530
  // bytes read, 6 are left: a line that does not end within them is refused with 431, while a head
  // of exactly 65536 bytes passes.
  const std::size_t room = limits_.max_head_bytes - head_bytes_;
  const auto [taken, complete] = take_line(input.substr(0, std::min(input.size(), room)), line_);
  head_bytes_ += taken;
  if (!complete) {
    if (head_bytes_ >= limits_.max_head_bytes) refuse(431, "The request head is too large");
    return taken;
  }
  if (!parse_head_line(line_)) return taken;
  // Cleared only after parsing, which works on a view of line_ and copies what it keeps.
  line_.clear();
  return taken;
}

// Answers false only after refuse() has been called, so the caller needs no status of its own.
bool HttpRequestReader::parse_head_line(std::string_view raw) {
  auto text = line_text(raw);
  if (!text) {
    refuse(400, "A line of the request head holds a stray carriage return");
    return false;
  }
  std::string_view line = *text;
  if (!request_line_read_) {
    if (line.empty()) return true;  // blank lines before a request are ignored
    const std::size_t first = line.find(' ');
    // Without a first space this becomes npos as well, so one test covers both. In "GET /a
    // HTTP/1.1" the spaces are at 3 and 6, which makes the target the 2 characters from 4; a third
    // space is refused.
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
      refuse(400, "The request line is not METHOD TARGET VERSION");
      return false;
    }
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    // is_field_value lets a tab through, so the target is searched for one separately.
    if (!is_token(method) || target.empty() || !is_field_value(target) || target.find('\t') != target.npos) {
      refuse(400, "The request line is not METHOD TARGET VERSION");
      return false;
    }
    if (version == "HTTP/1.1") {
      head_.minor_version = 1;
    } else if (version == "HTTP/1.0") {
      head_.minor_version = 0;
    } else {
      // "HTTP/2.0" gets 505, a version that is not HTTP at all gets 400.
      refuse(version.starts_with("HTTP/") ? 505 : 400, "Only HTTP/1.0 and HTTP/1.1 are spoken here");
      return false;
    }
    head_.method = std::string(method);
    head_.target = std::string(target);
    request_line_read_ = true;
    return true;
  }
  if (line.empty()) {
    finish_head();
    return state_ != State::failed;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    refuse(400, "A header is folded over two lines");
    return false;
  }
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  // A space before the colon, as in "Host : x", fails the token test, so such a name is refused
  // and not trimmed.
  if (colon == std::string_view::npos || !is_token(name)) {
    refuse(400, "A header is not NAME: VALUE");
    return false;
  }
  const std::string_view value = trim_white_space(line.substr(colon + 1));
  if (!is_field_value(value)) {
    refuse(400, "A header value holds a control character");
    return false;
  }
  // Tested before adding, so with a limit of 100 the 101st header is the one refused.
  if (head_.headers.size() >= limits_.max_headers) {
    refuse(431, "The request has too many headers");
    return false;
  }
  head_.headers.push_back(HttpHeader{std::string(name), std::string(value)});
  return true;
}

// Chooses the framing from the whole set of headers. With neither header present, chunked_ stays
// false and the length unset, which accept_body() takes as no body.
void HttpRequestReader::finish_head() {
  const std::size_t codings = head_.header_count("Transfer-Encoding");
  const std::size_t lengths = head_.header_count("Content-Length");
  if (codings > 0) {
    // A body framed two ways could be read one way here and another way by
    // anything in between: refused.
    if (lengths > 0 || head_.minor_version == 0) {
      refuse(400, "The request body is framed both by length and by chunks");
      return;
    }
    if (codings > 1 || !equals_ignoring_case(*head_.header("Transfer-Encoding"), "chunked")) {
      refuse(501, "Only the chunked transfer coding is understood");
      return;
    }
    chunked_ = true;
  } else if (lengths > 0) {
    const std::string& text = *head_.header("Content-Length");
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    // from_chars is content with a leading number: "12, 12" reads as 12 but stops before the end
    // of the text, and a value over 64 bits sets the error. A repeated header is refused even when
    // the values agree.
    if (lengths > 1 || text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      refuse(400, "The Content-Length is not one decimal number");
      return;
    }
    declared_length_ = length;
  }
  // The length is not yet held against the body limit; accept_body() does that, so the caller can
  // judge the head first.
  state_ = State::head_ready;
}

// Does nothing outside head_ready. A chunked body has no total to check here, so feed_chunked
// applies the limit at each size line.
void HttpRequestReader::accept_body() {
  if (state_ != State::head_ready) return;
  if (chunked_) {
    state_ = State::body;
    chunk_state_ = ChunkState::size_line;
    line_.clear();
    return;
  }
  const std::uint64_t length = declared_length_.value_or(0);
  // Must come before the reserve below, or a declared length could demand memory beyond the limit.
  // A length equal to the limit passes.
  if (length > limits_.max_body_bytes) {
    refuse(413, "The request body is too large");
    return;
  }
  remaining_ = length;
  state_ = length == 0 ? State::done : State::body;
  // Taken at its length at once: a body grown as it came would hold a copy
  // and a half of itself at every step.
  body_.reserve(static_cast<std::size_t>(length));
}

std::size_t HttpRequestReader::feed_body(std::string_view input) {
  // Compared in 64 bits before narrowing; the result is at most input.size(), so the cast loses
  // nothing. With 5 bytes remaining and 8 offered, 5 are taken and 3 stay with the caller.
  const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
  body_.append(input.substr(0, taken));
  remaining_ -= taken;
  if (remaining_ == 0) state_ = State::done;
  return taken;
}

// Goes from size_line to data to data_end and back, until a size of 0 leads to the trailer. For
// "3\r\nabc\r\n0\r\n\r\n" the size line sets remaining_ to 3, the data step takes "abc", data_end
// takes the empty line, and the 0 leaves only the blank line that ends the request.
std::size_t HttpRequestReader::feed_chunked(std::string_view input) {
  switch (chunk_state_) {
    case ChunkState::data: {
      const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
      body_.append(input.substr(0, taken));
      remaining_ -= taken;
      if (remaining_ == 0) chunk_state_ = ChunkState::data_end;
      return taken;
    }
    case ChunkState::size_line:
    case ChunkState::data_end:
    case ChunkState::trailer:
      break;
  }
  // A line is taken up to one byte past what it may hold, so that it is
  // refused at the same byte however its bytes come.
  const bool trailer = chunk_state_ == ChunkState::trailer;
  // Neither subtraction goes below zero, since a piece that passes the cap is refused at once. The
  // trailer cap covers all trailer lines together, the other one a single line.
  const std::size_t cap =
      trailer ? limits_.max_head_bytes - trailer_bytes_ : kMaxChunkLineBytes - line_.size();
  const auto [taken, complete] = take_line(input.substr(0, cap + 1), line_);
  if (trailer) trailer_bytes_ += taken;
  if (taken > cap) {
    refuse(trailer ? 431 : 400, "A line of the chunked body is too long");
    return taken;
  }
  if (!complete) return taken;
  // Moved to a local that the views below point into, which frees line_ for the next line.
  const std::string line = std::move(line_);
  line_.clear();
  auto text = line_text(line);
  if (!text) {
    refuse(400, "A line of the chunked body holds a stray carriage return");
    return taken;
  }
  switch (chunk_state_) {
    case ChunkState::data_end:
      if (!text->empty()) {
        refuse(400, "A chunk is longer than it says");
      } else {
        chunk_state_ = ChunkState::size_line;
      }
      return taken;
    case ChunkState::trailer:
      // Trailer lines with text in them are dropped unread; only the blank one matters.
      if (text->empty()) state_ = State::done;
      return taken;
    case ChunkState::size_line:
    case ChunkState::data:
      break;
  }
  // "HEX[;extensions]": the extensions mean nothing here.
  const std::string_view digits = text->substr(0, text->find(';'));
  std::uint64_t size = 0;
  if (digits.empty()) {
    refuse(400, "A chunk size is missing");
    return taken;
  }
  for (char c : digits) {
    const int value = hex_digit_value(c);
    if (value < 0) {
      refuse(400, "A chunk size is not hexadecimal");
      return taken;
    }
    // Tested before multiplying, so size cannot overflow however many digits come. With the
    // default limit of 0x4000000 the bound is 0x400000: "4000000" passes and equals the limit,
    // "4000010" is refused here at its last digit, and "4000001" by the check after the loop.
    if (size > (limits_.max_body_bytes >> 4)) {
      refuse(413, "The request body is too large");
      return taken;
    }
    size = size * 16 + static_cast<std::uint64_t>(value);
  }
  // The cap holds for the body however it is framed, and is checked before
  // the chunk's bytes are read.
  if (size > limits_.max_body_bytes - std::min<std::uint64_t>(body_.size(), limits_.max_body_bytes)) {
    refuse(413, "The request body is too large");
    return taken;
  }
  if (size == 0) {
    chunk_state_ = ChunkState::trailer;
  } else {
    remaining_ = size;
    chunk_state_ = ChunkState::data;
  }
  return taken;
}

tl::expected<std::string, std::string> decode_request_path(std::string_view target) {
  if (target.empty() || target.front() != '/')
    return tl::unexpected(std::string("the request target is not a path"));
  if (target.find('#') != std::string_view::npos) {
    return tl::unexpected(std::string("the request target holds a fragment"));
  }
  // Cut before decoding, so an encoded "?" stays part of the path. The query itself is dropped
  // undecoded.
  const std::string_view raw = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      const std::optional<char> escaped = percent_escape_at(raw, i);
      if (!escaped) return tl::unexpected(std::string("a percent escape is malformed"));
      c = *escaped;
      // Together with the loop's own step this passes the three characters of the escape: "/a%20b"
      // becomes "/a b".
      i += 2;
      // What changes the path's shape must be written as itself.
      if (c == '/' || c == '\\' || c == '.') {
        return tl::unexpected(std::string("the path encodes a separator or a dot"));
      }
    }
    // Sees plain and decoded bytes alike, so "%00" is refused just as a raw NUL is.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return tl::unexpected(std::string("the path holds a control character"));
    if (c == '\\') return tl::unexpected(std::string("the path holds a backslash"));
    path += c;
  }
  // Checked on the whole path because one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!is_valid_utf8(path)) return tl::unexpected(std::string("the decoded path is not UTF-8"));
  // Starts after the leading "/" and compares whole segments: "/a/../b" is refused at its second
  // one, while "/..." and the empty segment in "/a//b" pass. At the last segment find gives npos,
  // min turns it into the size, and start then moves past the end.
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    if (segment == "." || segment == "..") return tl::unexpected(std::string("the path has a dot segment"));
    start = end + 1;
  }
  return path;
}

}  // namespace quendrel::shell
