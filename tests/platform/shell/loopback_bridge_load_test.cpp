// The loopback bridge under load, as the demo process meets it: more
// clients than it keeps open, a client that pipelines without end, bodies
// that add up, and a descriptor limit that the connections must share.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "demo_process.h"

namespace quendrel::shell {
namespace {

using namespace std::chrono_literals;
using testing::DemoProcess;
using testing::invoke_request;
using testing::RawConnection;
using testing::send_http;

// The demo under a descriptor limit of its own, so that the number of
// connections it keeps open is known whatever this process may open.
std::unique_ptr<DemoProcess> demo_with_descriptor_limit(int limit,
                                                        std::vector<std::string> environment = {}) {
  return std::make_unique<DemoProcess>(
      std::vector<std::string>{"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" --serve",
                               QUENDREL_SHELL_DEMO},
      std::move(environment), "/bin/sh");
}

std::string page_request(std::uint16_t port, std::string_view path, bool close) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// How many whole answers (each with a Content-Length) `text` holds, and
// how many of them are 200.
struct AnswerCount {
  std::size_t complete = 0;
  std::size_t ok = 0;
  std::size_t used = 0;  // bytes of the whole answers
};
AnswerCount count_answers(std::string_view text) {
  AnswerCount count;
  for (;;) {
    const std::size_t end = text.find("\r\n\r\n", count.used);
    if (end == std::string_view::npos) return count;
    const std::string_view head = text.substr(count.used, end - count.used);
    const std::size_t at = head.find("Content-Length: ");
    if (at == std::string_view::npos) return count;
    const std::size_t length = std::strtoull(std::string(head.substr(at + 16, 20)).c_str(), nullptr, 10);
    if (text.size() < end + 4 + length) return count;
    ++count.complete;
    if (testing::status_of(head) == 200) ++count.ok;
    count.used = end + 4 + length;
  }
}

// What comes on `connection` until one whole answer has, or 10 s pass.
AnswerCount read_answer(RawConnection& connection) {
  return count_answers(
      connection.read_until(10s, [](std::string_view text) { return count_answers(text).complete > 0; }));
}

// `count` connections, opened one after the other, each having sent
// `request` and, when `answered`, had its answer before the next opens.
std::vector<std::unique_ptr<RawConnection>> open_connections(std::uint16_t port, int count,
                                                             const std::string& request, bool answered) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port));
    EXPECT_TRUE(connections.back()->connected() && connections.back()->send(request));
    if (answered) {
      EXPECT_EQ(read_answer(*connections.back()).ok, 1u);
    }
  }
  return connections;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The peak resident memory of a process, in bytes.
std::uint64_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

std::size_t open_sockets(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("socket:")) ++count;
  }
  return count;
}

TEST(LoopbackBridgeLoad, AnArrivalAtTheCapTakesThePlaceOfOneIdleConnectionOnly) {
  // 1024 descriptors: 256 connections at most.
  auto demo = demo_with_descriptor_limit(1024);
  ASSERT_TRUE(demo->wait_until_serving()) << demo->stderr_text();
  // Each answered once and kept open, one after the other.
  auto idle =
      open_connections(demo->port(), 255, page_request(demo->port(), "/__quendrel/bridge.js", false), true);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The 256th fills the last place: it is answered, and nobody makes way.
  RawConnection last(demo->port());
  ASSERT_TRUE(last.send(page_request(demo->port(), "/__quendrel/bridge.js", false)));
  EXPECT_EQ(read_answer(last).ok, 1u);
  std::size_t dropped = 0;
  for (auto& connection : idle) dropped += connection->readable() ? 1 : 0;
  EXPECT_EQ(dropped, 0u);

  // One more takes the place of the one idle the longest, and of no other.
  RawConnection newcomer(demo->port());
  ASSERT_TRUE(newcomer.send(page_request(demo->port(), "/__quendrel/bridge.js", true)));
  EXPECT_EQ(count_answers(newcomer.read(10s)).ok, 1u);
  EXPECT_TRUE(idle.front()->readable());
  dropped = 0;
  for (auto& connection : idle) dropped += connection->readable() ? 1 : 0;
  EXPECT_EQ(dropped, 1u);
  EXPECT_FALSE(last.readable());
  demo->signal(SIGTERM);
  EXPECT_EQ(demo->wait_for_exit(), 0);
}

TEST(LoopbackBridgeLoad, AFloodOfClientsPastTheCapIsAnsweredInFull) {
  auto demo = demo_with_descriptor_limit(1024);
  ASSERT_TRUE(demo->wait_until_serving()) << demo->stderr_text();
  // All at once, each with its request sent before the bridge reads any:
  // those past the cap wait their turn, and none is dropped for another.
  constexpr std::size_t kClients = 1000;
  std::vector<int> fds;
  const std::string request = page_request(demo->port(), "/__quendrel/bridge.js", true);
  for (std::size_t i = 0; i < kClients; ++i) {
    const int fd = connect_to(demo->port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  std::vector<std::string> received(kClients);
  std::vector<bool> open(kClients, true);
  std::size_t still_open = kClients;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (still_open > 0 && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> waiting;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < kClients; ++i) {
      if (!open[i]) continue;
      waiting.push_back(pollfd{fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      const std::size_t i = which[k];
      char buffer[65536];
      const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, 0);
      if (n > 0) {
        received[i].append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      open[i] = false;
      --still_open;
    }
  }
  std::size_t answered = 0;
  for (std::size_t i = 0; i < kClients; ++i) {
    answered += count_answers(received[i]).ok;
    ::close(fds[i]);
  }
  EXPECT_EQ(answered, kClients);
  demo->signal(SIGTERM);
  EXPECT_EQ(demo->wait_for_exit(), 0);
}

TEST(LoopbackBridgeLoad, APipeliningClientLeavesTheBridgeFreeForOthers) {
  DemoProcess demo({"--serve"});
  ASSERT_TRUE(demo.wait_until_serving()) << demo.stderr_text();
  // The largest file of the page: its script bundle.
  auto page = send_http(demo.port(), page_request(demo.port(), "/", true));
  ASSERT_TRUE(page.has_value());
  std::smatch bundle;
  ASSERT_TRUE(std::regex_search(page->body, bundle, std::regex(R"re(src="(/assets/[^"]+\.js)")re")));

  constexpr std::size_t kPipelined = 300;
  std::string requests;
  for (std::size_t i = 0; i < kPipelined; ++i) requests += page_request(demo.port(), bundle[1].str(), false);
  RawConnection pipeliner(demo.port());
  ASSERT_TRUE(pipeliner.send(requests));
  // Read as fast as the answers come, counting them.
  std::atomic<std::size_t> answered{0};
  std::thread reader([&] {
    std::string text;
    std::size_t counted = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (counted < kPipelined && std::chrono::steady_clock::now() < until) {
      std::string piece = pipeliner.read(50ms);
      if (pipeliner.closed()) break;
      text += piece;
      const AnswerCount count = count_answers(text);
      counted += count.complete;
      text.erase(0, count.used);
      answered = counted;
    }
  });
  for (int i = 0; i < 1000 && answered == 0; ++i) std::this_thread::sleep_for(5ms);
  // A command sent meanwhile is answered long before the pipelined files.
  auto response = send_http(demo.port(), invoke_request(demo.port(), "demo_calls", demo.token(), ""));
  const std::size_t answered_before = answered;
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_LT(answered_before, kPipelined / 2);
  reader.join();
  EXPECT_EQ(answered, kPipelined);
  demo.signal(SIGTERM);
  EXPECT_EQ(demo.wait_for_exit(), 0);
}

TEST(LoopbackBridgeLoad, BodiesInFlightStayWithinTheirBudgetOfMemory) {
  // Bodies of 8 MiB at most: four of them, 32 MiB, may be read at once.
  constexpr std::size_t kCap = 8u << 20;
  DemoProcess demo({"--serve"}, {"QUENDREL_DEMO_MAX_BODY_BYTES=" + std::to_string(kCap)});
  ASSERT_TRUE(demo.wait_until_serving()) << demo.stderr_text();
  ASSERT_EQ(send_http(demo.port(), invoke_request(demo.port(), "demo_calls", demo.token(), ""))->status, 200);
  const std::uint64_t before = peak_resident_bytes(demo.pid());

  // Forty clients send a body just under the cap, all at once.
  constexpr std::size_t kClients = 40;
  constexpr std::size_t kBody = kCap - 1024;
  const std::string head =
      "POST /invoke/demo_bytes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(demo.port()) +
      "\r\nX-Quendrel-Token: " + demo.token() +
      "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kBody) +
      "\r\nConnection: close\r\n\r\n";
  const std::string chunk(65536, 'x');
  std::vector<int> fds;
  std::vector<std::size_t> sent(kClients, 0);
  for (std::size_t i = 0; i < kClients; ++i) {
    const int fd = connect_to(demo.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    fds.push_back(fd);
  }
  std::size_t busy = kClients;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (busy > 0 && std::chrono::steady_clock::now() < until) {
    busy = 0;
    std::vector<pollfd> waiting;
    for (std::size_t i = 0; i < kClients; ++i) {
      if (fds[i] < 0 || sent[i] >= kBody) continue;
      ++busy;
      waiting.push_back(pollfd{fds[i], POLLOUT, 0});
    }
    if (busy == 0 || ::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < kClients; ++i) {
      if (fds[i] < 0 || sent[i] >= kBody) continue;
      const ssize_t n =
          ::send(fds[i], chunk.data(), std::min(chunk.size(), kBody - sent[i]), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent[i] += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(fds[i]);  // refused and closed
        fds[i] = -1;
      }
    }
  }
  // The answers (accepted or refused) come, then the peak is read.
  for (int& fd : fds) {
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, 0);
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10000);
    ::close(fd);
    fd = -1;
  }
  const std::uint64_t grown = peak_resident_bytes(demo.pid()) - before;
  EXPECT_LT(grown, 4 * kCap + (16u << 20)) << grown / (1 << 20) << " MiB";
  demo.signal(SIGTERM);
  EXPECT_EQ(demo.wait_for_exit(), 0);
}

TEST(LoopbackBridgeLoad, ConnectionsLeaveDescriptorsForTheWorkOfCommands) {
  auto demo = demo_with_descriptor_limit(128);
  ASSERT_TRUE(demo->wait_until_serving()) << demo->stderr_text();
  // Two hundred clients that begin a request and never end it.
  auto slow = open_connections(demo->port(), 200, "GET / HTTP/1.1\r\n", false);
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto opened = send_http(demo->port(),
                          invoke_request(demo->port(), "demo_open_files", demo->token(), R"({"count":64})"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->body, "64");
  EXPECT_LE(open_sockets(demo->pid()), 128u / 4 + 8);
  demo->signal(SIGTERM);
  EXPECT_EQ(demo->wait_for_exit(), 0);
}

}  // namespace
}  // namespace quendrel::shell
