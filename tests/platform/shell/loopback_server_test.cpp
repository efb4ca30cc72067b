// The bridge's own clock, in this process with short times: a client that
// sends nothing, or sends its request too slowly, is cut off; one that keeps
// its answer waiting loses it; a stop answers what still waits.
#include "platform/shell/loopback_server.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "demo_process.h"
#include "large_answer.h"
#include "platform/shell/frontend_files.h"
#include "support/gate.h"

namespace quendrel::shell {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::read_by_the_server;

class LoopbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopbackServer::Settings settings;
    settings.token = "t";
    settings.files = &frontend_files();
    settings.timeouts = {300ms, 400ms, 800ms, 400ms};
    auto bound =
        LoopbackServer::bind(std::move(settings), [this](InvokeRequest request, InvokeResponder responder) {
          if (request.command == "wait") {
            const std::lock_guard<std::mutex> lock(mutex_);
            held_.push_back(std::move(responder));
            return;
          }
          // Holds the thread that dispatches it (the parser's, for a long
          // body) until the test lets it go.
          if (request.command == "hold") {
            holding_.open();
            let_go_.wait();
            responder.resolve(JsonValue("held"));
            return;
          }
          if (request.command == "large") {
            responder.answer_json(true, to_json_text(testing::large_answer()));
            return;
          }
          responder.resolve(JsonValue(request.command));
        });
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = std::move(*bound);
    server_->start();
    host_ = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  std::string invoke(std::string_view command) const {
    return "POST /invoke/" + std::string(command) + " HTTP/1.1\r\n" + host_ + "X-Quendrel-Token: t\r\n" +
           "Content-Length: 0\r\n\r\n";
  }

  std::unique_ptr<LoopbackServer> server_;
  std::string host_;
  std::mutex mutex_;
  std::vector<InvokeResponder> held_;
  quendrel::testing::Gate holding_;
  quendrel::testing::Gate let_go_;
};

TEST_F(LoopbackServerTest, SlowAndSilentClientsAreCutOffWhenTheirTimeIsUp) {
  RawConnection silent(server_->port());
  RawConnection slow_head(server_->port());
  RawConnection slow_body(server_->port());
  ASSERT_TRUE(silent.connected() && slow_head.connected() && slow_body.connected());
  ASSERT_TRUE(slow_body.send("POST /invoke/x HTTP/1.1\r\n" + host_ +
                             "X-Quendrel-Token: t\r\nContent-Length: 100\r\n\r\n"));
  // One header line every 100 ms: never idle, never done.
  std::thread trickle([&] {
    slow_head.send("GET / HTTP/1.1\r\n");
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      if (!slow_head.send("X-Slow: " + std::to_string(i) + "\r\n")) break;
      slow_body.send("a");
    }
  });
  const std::string silent_got = silent.read(2s);
  const std::string head_got = slow_head.read(2s);
  const std::string body_got = slow_body.read(2s);
  trickle.join();
  EXPECT_EQ(silent_got, "");
  EXPECT_TRUE(silent.closed());
  EXPECT_TRUE(head_got.starts_with("HTTP/1.1 408 ")) << head_got;
  EXPECT_TRUE(slow_head.closed());
  EXPECT_TRUE(body_got.starts_with("HTTP/1.1 408 ")) << body_got;

  // Meanwhile, and after, a normal request is answered.
  RawConnection normal(server_->port());
  ASSERT_TRUE(normal.send(invoke("ping")));
  EXPECT_NE(normal.read(300ms).find("\r\n\r\n\"ping\""), std::string::npos);
}

TEST_F(LoopbackServerTest, PipelinedRequestsAreAnsweredInTurn) {
  RawConnection client(server_->port());
  ASSERT_TRUE(client.send(invoke("one") + invoke("two") + "GET /__quendrel/bridge.js HTTP/1.1\r\n" + host_ +
                          "Connection: close\r\n\r\n"));
  const std::string got = client.read(2s);
  const std::size_t one = got.find("\"one\"");
  const std::size_t two = got.find("\"two\"");
  const std::size_t script = got.find("__QUENDREL_DESKTOP__");
  EXPECT_TRUE(one != std::string::npos && two != std::string::npos && script != std::string::npos) << got;
  EXPECT_LT(one, two);
  EXPECT_LT(two, script);
  EXPECT_TRUE(client.closed());
}

TEST_F(LoopbackServerTest, ALargeAnswerArrivesAsWrittenAndTheNextRequestFollows) {
  // A large body is sent from its own buffer behind the head; the bytes are
  // the command's text, and the connection goes on with the next request.
  const std::string expected = to_json_text(testing::large_answer());
  RawConnection client(server_->port());
  ASSERT_TRUE(client.send(invoke("large") + invoke("one") + "GET /__quendrel/bridge.js HTTP/1.1\r\n" + host_ +
                          "Connection: close\r\n\r\n"));
  const std::string got = client.read(5s);
  const std::string head = "Content-Length: " + std::to_string(expected.size()) + "\r\n";
  ASSERT_NE(got.find(head), std::string::npos) << got.substr(0, 300);
  const std::size_t body = got.find("\r\n\r\n") + 4;
  EXPECT_EQ(got.substr(body, expected.size()), expected);
  const std::string rest = got.substr(body + expected.size());
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest.substr(0, 200);
  EXPECT_NE(rest.find("\"one\""), std::string::npos);
  EXPECT_NE(rest.find("__QUENDREL_DESKTOP__"), std::string::npos);
  EXPECT_TRUE(client.closed());
}

TEST_F(LoopbackServerTest, AStopAnswersWhatStillWaits) {
  RawConnection waiting(server_->port());
  ASSERT_TRUE(waiting.send(invoke("wait")));
  for (int i = 0; i < 100; ++i) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!held_.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  server_->stop();
  const std::string got = waiting.read(2s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
  // An answer given after the stop goes nowhere, and harms nothing.
  const std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(held_.size(), 1u);
  held_.front().resolve(JsonValue(1));
  server_.reset();
}

// A stop begun with its deadline leaves the commands under way their time:
// an answer that comes before the deadline reaches its caller as it is,
// and only what still waits at the deadline gets 503.
TEST_F(LoopbackServerTest, AStopWithItsDeadlineSendsTheAnswersThatComeInTime) {
  RawConnection answered(server_->port());
  RawConnection unanswered(server_->port());
  ASSERT_TRUE(answered.send(invoke("wait")));
  ASSERT_TRUE(unanswered.send(invoke("wait")));
  for (int i = 0; i < 500; ++i) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (held_.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  server_->begin_stop(std::chrono::steady_clock::now() + 4s);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answered.readable()) << "answered before its command did";
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(held_.size(), 2u);
    held_.front().resolve(JsonValue("done"));
  }
  const std::string got = answered.read(5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_NE(got.find("\"done\""), std::string::npos) << got;
  const std::string refused = unanswered.read(10s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_NE(refused.find("The server is stopping"), std::string::npos) << refused;
  server_->stop();
}

// A long body is parsed beside the bridge's thread. One whose parse ends
// after the stop began is refused there and then, as the stop refuses what
// still waits, instead of being left unanswered until the stop's deadline.
TEST_F(LoopbackServerTest, ARequestParsedAfterTheStopBeganIsRefusedAtOnce) {
  const std::string long_arguments = R"({"text":")" + std::string(100u << 10, 'p') + R"("})";
  // The first long request holds the parser in its command; the second one's
  // parse waits behind it.
  RawConnection holding(server_->port());
  const quendrel::testing::Gate::OpenOnExit let_go{let_go_};
  ASSERT_TRUE(holding.send(testing::invoke_request(server_->port(), "hold", "t", long_arguments)));
  holding_.wait();
  RawConnection parsed_late(server_->port());
  ASSERT_TRUE(parsed_late.send(testing::invoke_request(server_->port(), "late", "t", long_arguments)));
  bool read = false;
  for (int i = 0; i < 2000 && !read; ++i) {
    read = read_by_the_server(parsed_late);
    if (!read) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(read) << "the server never read the second request";

  server_->begin_stop(std::chrono::steady_clock::now() + 30s);
  let_go_.open();
  const std::string held = holding.read(10s, "\"held\"");
  EXPECT_TRUE(held.starts_with("HTTP/1.1 200 ")) << held.substr(0, 200);
  const std::string refused = parsed_late.read(10s, "The server is stopping");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused.substr(0, 200);
  EXPECT_NE(refused.find("The server is stopping"), std::string::npos) << refused.substr(0, 200);
}

}  // namespace
}  // namespace quendrel::shell
