// The loopback bridge under many connecting clients: each client opens a
// connection, sends one command, reads its answer, closes and comes again,
// until the requests are all made or the time is up. Reported: the share of
// requests answered and the 95th percentile of the time from connecting to
// the answer, for 1,000 clients (four times the connections the bridge keeps
// open) beside the same for 250 (within them).
//
// QUENDREL_BENCH_REQUESTS   requests a run makes (default 20000)
// QUENDREL_BENCH_SECONDS    the longest a run may take (default 30)
//
// The bridge runs in this process, with a command that answers at once; the
// clients are driven from one thread of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/shell/loopback_server.h"

namespace {

using namespace quendrel;
using namespace quendrel::shell;
using Clock = std::chrono::steady_clock;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

struct Figures {
  std::uint64_t made = 0;
  std::uint64_t answered = 0;
  double p95_ms = 0;
  double seconds = 0;
};

// One client: a connection with its request on the way, or none yet.
struct Client {
  int fd = -1;
  Clock::time_point began;
  std::size_t sent = 0;
  std::string received;
};

class Clients {
 public:
  Clients(std::uint16_t port, std::string request) : port_(port), request_(std::move(request)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  }
  ~Clients() { ::close(epoll_); }

  Figures run(std::size_t count, std::uint64_t requests, std::chrono::seconds longest) {
    clients_.assign(count, Client{});
    const Clock::time_point start = Clock::now();
    const Clock::time_point until = start + longest;
    for (std::size_t i = 0; i < count && made_ < requests; ++i) begin(i);
    std::vector<epoll_event> ready(256);
    while (Clock::now() < until && (made_ < requests || open_ > 0)) {
      const int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 100);
      for (int k = 0; k < n; ++k) {
        const std::size_t i = ready[k].data.u64;
        step(i, ready[k].events, requests);
      }
    }
    Figures figures;
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // What is still under way when the time is up is not answered.
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      if (clients_[i].fd >= 0) end(i);
    }
    figures.made = made_;
    figures.answered = latencies_ms_.size();
    if (!latencies_ms_.empty()) {
      std::sort(latencies_ms_.begin(), latencies_ms_.end());
      figures.p95_ms = latencies_ms_[std::min(latencies_ms_.size() - 1, latencies_ms_.size() * 95 / 100)];
    }
    return figures;
  }

 private:
  void begin(std::size_t i) {
    Client& client = clients_[i];
    client = Client{};
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client.fd < 0) return;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port_);
    inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    client.began = Clock::now();
    ++made_;
    ++open_;
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
        errno != EINPROGRESS) {
      end(i);
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    event.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, client.fd, &event);
  }

  void end(std::size_t i) {
    Client& client = clients_[i];
    ::close(client.fd);
    client.fd = -1;
    --open_;
  }

  void step(std::size_t i, std::uint32_t events, std::uint64_t requests) {
    Client& client = clients_[i];
    if (client.fd < 0) return;
    if ((events & EPOLLOUT) && client.sent < request_.size()) {
      const ssize_t n =
          ::send(client.fd, request_.data() + client.sent, request_.size() - client.sent, MSG_NOSIGNAL);
      if (n > 0) client.sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINPROGRESS) return again(i, requests);
      if (client.sent == request_.size()) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = i;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
      }
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char buffer[16384];
      const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) return again(i, requests);  // dropped before its answer
      client.received.append(buffer, static_cast<std::size_t>(n));
      if (answered(client.received)) {
        latencies_ms_.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - client.began).count());
        again(i, requests);
      }
    }
  }

  // The client closes and, while requests remain, comes again.
  void again(std::size_t i, std::uint64_t requests) {
    end(i);
    if (made_ < requests) begin(i);
  }

  static bool answered(const std::string& text) {
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos || !text.starts_with("HTTP/1.1 200")) return false;
    const std::size_t at = text.find("Content-Length: ");
    if (at == std::string::npos || at > end) return false;
    return text.size() >= end + 4 + std::strtoull(text.c_str() + at + 16, nullptr, 10);
  }

  std::uint16_t port_;
  std::string request_;
  int epoll_ = -1;
  std::vector<Client> clients_;
  std::uint64_t made_ = 0;
  std::size_t open_ = 0;
  std::vector<double> latencies_ms_;
};

}  // namespace

int main() {
  // The clients' descriptors and the bridge's own: the bridge keeps its
  // usual 256 connections only under a limit of 1,024 or more.
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
    descriptors.rlim_cur = descriptors.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
  }
  const std::uint64_t requests = setting("QUENDREL_BENCH_REQUESTS", 20000);
  const auto longest = std::chrono::seconds(setting("QUENDREL_BENCH_SECONDS", 30));

  static const EmbeddedFiles kNoFiles;
  std::printf("loopback bridge, %llu requests each run, at most %llds\n",
              static_cast<unsigned long long>(requests), static_cast<long long>(longest.count()));
  std::printf("  %-10s %12s %10s %10s %9s\n", "clients", "answered", "share", "p95 ms", "seconds");
  for (std::size_t count : {std::size_t{1000}, std::size_t{250}}) {
    LoopbackServer::Settings settings;
    settings.token = "bench";
    settings.files = &kNoFiles;
    auto server = LoopbackServer::bind(std::move(settings), [](InvokeRequest, InvokeResponder responder) {
      responder.resolve(JsonValue(true));
    });
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().c_str());
      return 1;
    }
    (*server)->start();
    const std::uint16_t port = (*server)->port();
    const std::string request = "POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-Quendrel-Token: bench\r\nContent-Length: 0\r\n\r\n";
    Clients clients(port, request);
    const Figures figures = clients.run(count, requests, longest);
    (*server)->stop();
    std::printf("  %-10zu %5llu/%-6llu %9.2f%% %10.1f %9.1f\n", count,
                static_cast<unsigned long long>(figures.answered),
                static_cast<unsigned long long>(figures.made),
                figures.made == 0 ? 0.0 : 100.0 * static_cast<double>(figures.answered) / figures.made,
                figures.p95_ms, figures.seconds);
  }
  return 0;
}
