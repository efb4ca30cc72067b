// The bridge's memory and its one thread, in this process: a long body is
// parsed away from the thread that serves the connections and within what
// its size allows, requests with the commands count against the bodies'
// budget, and large answers that nobody takes are held to a budget of their
// own.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "demo_process.h"
#include "patience.h"
#include "platform/shell/bridge.h"
#include "platform/shell/frontend_files.h"
#include "platform/shell/loopback_server.h"

namespace quendrel::shell {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using Clock = std::chrono::steady_clock;

using testing::kPatience;

std::string numbers_text(std::size_t count) {
  std::string text = R"({"numbers":[)";
  text.reserve(2 * count + 16);
  for (std::size_t i = 0; i < count; ++i) text += "1,";
  text += "1]}";
  return text;
}

// A JSON string of about `bytes` bytes.
std::string string_text(std::size_t bytes) {
  return "\"" + std::string(bytes, 'a') + "\"";
}

std::string status_line(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

TEST(ArgumentsText, AValueFarLargerThanItsTextIsRefusedOnBothRoads) {
  const std::string numbers = numbers_text(3'000'000);
  auto parsed = parse_arguments_text("x", numbers);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(
      parsed.error().starts_with("invalid JSON arguments for command `x`: the value would take more memory "
                                 "than allowed at line 1 column "))
      << parsed.error();

  // The window's message and the arguments it carries as text.
  std::string args;
  write_json_string(numbers, args);
  auto message = decode_window_message(R"({"token":"t","cmd":"x","args":)" + args + "}", "t");
  ASSERT_FALSE(message.has_value());
  EXPECT_TRUE(
      message.error().starts_with("invalid JSON arguments for command `x`: the value would take more "
                                  "memory than allowed"))
      << message.error();

  // A long text, and many short ones, are well within the bound.
  const std::string long_text = R"({"text":)" + string_text(20'000'000) + "}";
  EXPECT_TRUE(parse_arguments_text("x", long_text).has_value());
  std::string long_args;
  write_json_string(long_text, long_args);
  auto long_message =
      decode_window_message(R"({"token":"t","cmd":"x","headers":{},"args":)" + long_args + "}", "t");
  EXPECT_TRUE(long_message.has_value()) << long_message.error();
  std::string ids = R"({"ids":[)";
  for (int i = 0; i < 175'000; ++i) ids += "\"p" + std::to_string(100000 + i) + "\",";
  ids.back() = ']';
  ids += "}";
  EXPECT_TRUE(parse_arguments_text("x", ids).has_value());

  // A stop ends a parse under way.
  const std::atomic<bool> stopped{true};
  auto given_way = parse_arguments_text("x", numbers_text(100'000), &stopped);
  ASSERT_FALSE(given_way.has_value());
  EXPECT_NE(given_way.error().find("the parse was stopped"), std::string::npos) << given_way.error();
}

class LoopbackMemory : public ::testing::Test {
 protected:
  void start(LoopbackServer::Settings settings) {
    settings.token = "t";
    settings.files = &frontend_files();
    auto bound =
        LoopbackServer::bind(std::move(settings), [this](InvokeRequest request, InvokeResponder responder) {
          if (request.command == "hold") {
            const std::lock_guard<std::mutex> lock(mutex_);
            held_.push_back(std::move(responder));
          } else if (request.command == "large") {
            // Written as a command writes an answer, on a thread of its
            // own: one text.
            const std::lock_guard<std::mutex> lock(mutex_);
            writers_.emplace_back([responder = std::move(responder)]() mutable {
              responder.answer_json(true, string_text(24u << 20));
            });
          } else {
            responder.resolve(JsonValue(request.command));
          }
        });
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = std::move(*bound);
    server_->start();
  }
  void TearDown() override {
    if (server_) server_->stop();
    for (auto& writer : writers_) writer.join();
  }

  std::string invoke(std::string_view command, const std::string& body = "") const {
    return "POST /invoke/" + std::string(command) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
           "\r\nX-Quendrel-Token: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Seconds until a "ping" on a new connection is answered.
  double ping_seconds() const {
    const auto start = Clock::now();
    RawConnection client(server_->port());
    EXPECT_TRUE(client.send(invoke("ping")));
    const std::string got = client.read(120s, "\"ping\"");
    EXPECT_NE(got.find("\r\n\r\n\"ping\""), std::string::npos) << got;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::size_t held() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }

  std::unique_ptr<LoopbackServer> server_;
  std::mutex mutex_;
  std::vector<InvokeResponder> held_;
  std::vector<std::thread> writers_;
};

// 60 MB of numbers, under the 64 MiB cap, would take 1.2 GB as values; it
// was parsed on the bridge's thread, which served nobody meanwhile.
TEST_F(LoopbackMemory, ALongBodyIsParsedAwayFromTheBridgeAndWithinItsBound) {
  start({});
  const std::string body = numbers_text(30'000'000);
  for (const bool stop_during : {false, true}) {
    SCOPED_TRACE(stop_during ? "stopped during its parse" : "answered");
    RawConnection heavy(server_->port());
    ASSERT_TRUE(heavy.send(invoke("x", body)));
    if (stop_during) {
      std::this_thread::sleep_for(100ms);
      const auto start = Clock::now();
      server_->stop();
      EXPECT_LT(Clock::now() - start, kPatience + 1s);
      // Refused as the stop came, or cut off while it still arrived.
      const std::string got = heavy.read(5s, "\r\n");
      EXPECT_TRUE(got.empty() ? heavy.closed() : got.starts_with("HTTP/1.1 503 ")) << got.substr(0, 200);
      break;
    }
    // Pings for a second, so that some of them come while the body is read
    // and parsed.
    for (int i = 0; i < 4; ++i) {
      EXPECT_LT(ping_seconds(), std::chrono::duration<double>(kPatience).count());
      std::this_thread::sleep_for(250ms);
    }
    const std::string answer = heavy.read(120s, "allowed");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 422 Unprocessable Content");
    EXPECT_NE(
        answer.find("\r\n\r\n\"invalid JSON arguments for command `x`: the value would take more memory "
                    "than allowed at line 1 column "),
        std::string::npos)
        << answer.substr(0, 400);
  }
}

// The arguments of requests that wait with a command stay in memory: they
// count against the budget of the bodies being read (four bodies of the
// largest size), and a body past it is refused until they are answered.
TEST_F(LoopbackMemory, RequestsWithTheCommandsCountAgainstTheBodiesBudget) {
  LoopbackServer::Settings settings;
  settings.max_body_bytes = 1u << 20;
  start(std::move(settings));
  // Each of them takes 0.9 MiB as a value: four fit in the budget, five do not.
  const std::string body = R"({"text":)" + string_text((9u << 20) / 10) + "}";
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(clients.back()->send(invoke("hold", body)));
  }
  for (int i = 0; i < 500 && held() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held(), 4u);

  RawConnection refused(server_->port());
  ASSERT_TRUE(refused.send(invoke("hold", body)));
  const std::string busy = refused.read(5s, "requests\"");
  EXPECT_EQ(status_line(busy), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(busy.find("\"The server is busy reading other requests\""), std::string::npos) << busy;
  // A request without a body still goes.
  EXPECT_LT(ping_seconds(), std::chrono::duration<double>(kPatience).count());

  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto& responder : held_) responder.resolve(JsonValue(1));
    held_.clear();
  }
  for (auto& client : clients) EXPECT_TRUE(client->read(5s, "\r\n\r\n1").starts_with("HTTP/1.1 200 "));
  RawConnection again(server_->port());
  ASSERT_TRUE(again.send(invoke("x", body)));
  EXPECT_TRUE(again.read(5s, "\"x\"").starts_with("HTTP/1.1 200 "));
}

// Large answers that their callers do not read stay until their time is up;
// past the budget a large answer is refused, while small ones still go, and
// once a caller has taken its answer the next large one goes again.
TEST_F(LoopbackMemory, LargeAnswersNobodyReadsKeepToTheirBudget) {
  LoopbackServer::Settings settings;
  settings.max_answer_bytes = 56u << 20;  // two answers of 24 MiB
  start(std::move(settings));
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(clients.back()->send(invoke("large")));
    // In turn, so that the order of the answers is known.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(ping_seconds(), std::chrono::duration<double>(kPatience).count());
  // Which two get their answers depends on which answer is written first.
  std::vector<std::string> got;
  int answered = 0;
  int refused = 0;
  for (auto& client : clients) {
    got.push_back(client->read(5s, "\r\n"));
    answered += got.back().starts_with("HTTP/1.1 200 OK\r\n");
    refused += got.back().starts_with("HTTP/1.1 503 Service Unavailable\r\n");
  }
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(refused, 2);

  // A caller takes its whole answer: the next large one goes.
  const std::size_t first = static_cast<std::size_t>(
      std::find_if(got.begin(), got.end(),
                   [](const std::string& g) { return g.starts_with("HTTP/1.1 200 "); }) -
      got.begin());
  ASSERT_LT(first, got.size());
  const std::string whole = got[first] + clients[first]->read_until(60s, [](std::string_view text) {
    return text.ends_with("aaa\"");
  });
  EXPECT_TRUE(whole.ends_with("aaa\"")) << whole.size();
  RawConnection next(server_->port());
  ASSERT_TRUE(next.send(invoke("large")));
  EXPECT_EQ(status_line(next.read(5s, "\r\n")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace quendrel::shell
