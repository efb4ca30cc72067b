// The loopback bridge under load, as the demo process meets it: bodies that
// add up.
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
using testing::send_http;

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
  const std::string head = "POST /invoke/demo_bytes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(demo.port()) +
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

}  // namespace
}  // namespace quendrel::shell
