// Requests as the loopback bridge reads them: fed in any pieces, framed by
// length or chunks under the body cap while they are read, and refused when
// anything is unclear.
#include "platform/shell/http_request.h"

#include <gtest/gtest.h>

#include "http_request_feed.h"

namespace quendrel::shell {
namespace {

using Read = testing::FedRequest;

// Feeds `text` `step` bytes at a time under small limits.
Read read(std::string_view text, std::size_t step = 1, std::uint64_t max_body = 64) {
  // Small enough for short texts to pass them: nine headers, a head of 300 letters or a body of 65
  // bytes is too much.
  HttpRequestReader::Limits limits;
  limits.max_head_bytes = 256;
  limits.max_headers = 8;
  limits.max_body_bytes = max_body;
  return testing::feed_request(limits, text, step);
}

constexpr auto kDone = HttpRequestReader::State::done;
constexpr auto kFailed = HttpRequestReader::State::failed;
constexpr auto kHead = HttpRequestReader::State::head;
constexpr auto kBody = HttpRequestReader::State::body;

// Each text must end in the same state however it is cut up. A refusal is known by its status: 413
// for the body, 431 for the head, 501 for an unknown coding, 505 for the version and 400 for the
// rest.
TEST(HttpRequestReader, FramesEveryBodyAndRefusesWhatIsUnclear) {
  // Stops before the blank line, so that each case can add its own framing headers.
  const std::string head = "POST /invoke/x HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    const char* name;
    std::string text;
    HttpRequestReader::State state;
    int status;
    std::string body;
  };
  // Chunk sizes are hexadecimal: 20 and 21 are 32 and 33 bytes, together 65 and one over the cap,
  // and 41 is 65 in a single chunk. Both are refused at the size line, with none of the excess
  // sent. Eighteen f's need 72 bits and must be refused as too large, not wrap round to a small
  // number.
  const Case kCases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", kDone, 0, ""},
      {"line feeds alone", "GET / HTTP/1.0\nHost: h\n\n", kDone, 0, ""},
      {"blank lines before the request", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", kDone, 0, ""},
      {"by length", head + "Content-Length: 5\r\n\r\nhello", kDone, 0, "hello"},
      {"by chunks",
       head + "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nX-T: 1\r\n\r\n", kDone, 0,
       "hello!"},
      {"chunk sizes in either case", head + "Transfer-Encoding: Chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
       kDone, 0, "0123456789"},
      {"body still coming", head + "Content-Length: 10\r\n\r\nhello", kBody, 0, "hello"},
      {"head still coming", "GET / HTTP/1.1\r\nHost: h\r\n", kHead, 0, ""},
      // The cap holds however the body is framed, before its bytes are read.
      {"length past the cap", head + "Content-Length: 65\r\n\r\n", kFailed, 413, ""},
      {"chunks past the cap",
       head + "Transfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') + "\r\n21\r\n", kFailed, 413,
       ""},
      {"one chunk past the cap", head + "Transfer-Encoding: chunked\r\n\r\n41\r\n", kFailed, 413, ""},
      {"a chunk size too long for 64 bits", head + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       kFailed, 413, ""},
      {"framed two ways", head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", kFailed, 400, ""},
      {"two lengths", head + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", kFailed, 400, ""},
      {"a signed length", head + "Content-Length: +5\r\n\r\n", kFailed, 400, ""},
      {"another coding", head + "Transfer-Encoding: gzip, chunked\r\n\r\n", kFailed, 501, ""},
      {"chunks for HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", kFailed, 400, ""},
      {"a chunk longer than it says", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", kFailed, 400,
       ""},
      {"a chunk size that is no number", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", kFailed, 400, ""},
      {"HTTP/2 here", "GET / HTTP/2.0\r\n\r\n", kFailed, 505, ""},
      {"no version", "GET /\r\n\r\n", kFailed, 400, ""},
      {"a folded header", "GET / HTTP/1.1\r\nHost: h\r\n more\r\n\r\n", kFailed, 400, ""},
      {"white space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", kFailed, 400, ""},
      {"a NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), kFailed, 400, ""},
      {"a stray carriage return", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", kFailed, 400, ""},
      {"too many headers",
       "GET / HTTP/1.1\r\n" + std::string("A: 1\r\n") +
           "B: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\n"
           "F: 1\r\nG: 1\r\nH: 1\r\nI: 1\r\n\r\n",
       kFailed, 431, ""},
      {"a head past its limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", kFailed, 431,
       ""},
  };
  for (const auto& c : kCases) {
    // Single bytes split every line end and chunk size, seven cuts at odd places, and 4096 hands
    // over each of these texts at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      const Read got = read(c.text, step);
      EXPECT_EQ(got.state, c.state);
      EXPECT_EQ(got.status, c.status);
      if (c.state == kDone) {
        EXPECT_EQ(got.body, c.body);
      }
    }
  }
}

TEST(HttpRequestReader, StopsAtTheEndOfItsRequestAndReadsItsHead) {
  HttpRequestReader reader({});
  // Two requests in one text, as a client may send them without waiting for the first answer.
  const std::string two =
      "POST /a?b HTTP/1.1\r\nHost: 127.0.0.1:1\r\nx-quendrel-token:  t \r\nConnection: close\r\n"
      "Content-Length: 2\r\n\r\n{}GET / HTTP/1.1\r\n\r\n";
  // The reader stops behind the head although the body is already there, so that the caller can
  // look at the head before it takes any body.
  std::size_t used = reader.feed(two);
  ASSERT_EQ(reader.state(), HttpRequestReader::State::head_ready);
  const HttpRequestHead& head = reader.head();
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/a?b");
  ASSERT_NE(head.header("X-Quendrel-Token"), nullptr);
  // The name is found whatever its case, and the blanks around the value are gone.
  EXPECT_EQ(*head.header("X-Quendrel-Token"), "t");
  EXPECT_EQ(head.header_count("HOST"), 1u);
  EXPECT_FALSE(head.keeps_alive());
  EXPECT_EQ(reader.declared_length(), 2u);
  reader.accept_body();
  // `used` counts from the start of the text, so this call begins at "{}". The reader must take
  // those two bytes and no more.
  used += reader.feed(std::string_view(two).substr(used));
  EXPECT_EQ(reader.state(), HttpRequestReader::State::done);
  EXPECT_EQ(reader.body(), "{}");
  // The second request is left over for the caller to feed to a reader.
  EXPECT_EQ(std::string_view(two).substr(used), "GET / HTTP/1.1\r\n\r\n");

  // The first byte marks a request as begun, which tells a quiet connection from one that stopped
  // halfway.
  HttpRequestReader idle({});
  EXPECT_FALSE(idle.started());
  idle.feed("G");
  EXPECT_TRUE(idle.started());
}

TEST(DecodeRequestPath, DecodesOnceAndRefusesWhatWouldSayOtherwise) {
  struct Case {
    std::string_view target;
    std::optional<std::string> path;
  };
  // An escape is fine where it changes only the spelling: %2D is a hyphen. An escaped slash, dot,
  // backslash or control character is refused, the dot even in a harmless name such as
  // index%2Ehtml. A query is cut off, but a fragment, a full URL or a target without a leading
  // slash is refused. %C3%A9 is good UTF-8, %ff is not.
  const Case kCases[] = {
      {"/", "/"},
      {"/events", "/events"},
      {"/%65vents", "/events"},
      {"/events?token=x", "/events"},
      {"/invoke/plugin%3Afs%7Cwrite_file", "/invoke/plugin:fs|write_file"},
      {"/assets/index%2Djs", "/assets/index-js"},
      {"/a%252F", "/a%2F"},  // decoded once only
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/events%2F", std::nullopt},
      {"/invoke%2fscan", std::nullopt},
      {"/%2e%2e/events", std::nullopt},
      {"/index%2Ehtml", std::nullopt},
      {"/a%5Cb", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/events%00", std::nullopt},
      {"/a%0A", std::nullopt},
      {"/./events", std::nullopt},
      {"/a/../events", std::nullopt},
      {"/a/..", std::nullopt},
      {"/events#x", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"/%ff", std::nullopt},
      {"http://127.0.0.1/events", std::nullopt},
      {"*", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto path = decode_request_path(c.target);
    // Drops the reason for a refusal, since the table only says whether there is a path.
    EXPECT_EQ(path ? std::optional<std::string>(*path) : std::nullopt, c.path);
  }
}

TEST(HttpRequestReader, ABodyOfADeclaredLengthHoldsNoMoreThanItsLength) {
  // What the bridge counts of a body is its buffer: one that doubled as the
  // bytes came would hold a good part more than the body.
  constexpr std::size_t kLength = 100000;
  HttpRequestReader reader{HttpRequestReader::Limits{}};
  // Only the head goes in here, so the declared length is known before the first byte of the body.
  reader.feed("POST /invoke/x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kLength) +
              "\r\n\r\n");
  ASSERT_EQ(reader.state(), HttpRequestReader::State::head_ready);
  reader.accept_body();
  const std::string piece(1000, 'a');
  // A hundred pieces of 1000 bytes. What feed returns is not looked at: were a piece not taken
  // whole, the size checked below would fall short.
  for (std::size_t sent = 0; sent < kLength; sent += piece.size()) reader.feed(piece);
  EXPECT_EQ(reader.state(), kDone);
  EXPECT_EQ(reader.body().size(), kLength);
  // Allows 110000 bytes. A buffer doubling from 1000 would pass through 64000 to 128000 and fail.
  EXPECT_LT(reader.body().capacity(), kLength + kLength / 10);
}

}  // namespace
}  // namespace quendrel::shell
