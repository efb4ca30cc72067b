// The real executable in its loopback mode, given requests that cost far more
// than their size: a body of numbers under the size cap, a session list
// filtered on a list of many thousand products, and many clients that ask
// for a large session view and never read it. During each, another command
// is answered at once, SIGTERM ends the process within two seconds, and the
// server's memory stays bounded.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/app_fixture.h"
#include "domain/json_value.h"
#include "platform/shell/demo_process.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using shell::testing::DemoProcess;
using shell::testing::HttpResponse;
using shell::testing::invoke_request;
using shell::testing::RawConnection;
using shell::testing::send_http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test's bounds. What they catch took tens of seconds; on an idle
// machine another command waits a few milliseconds and SIGTERM ends the
// process in a few tens (bench/bridge_heavy_requests.py holds those figures
// against their limits of 1 s and 2 s). The room above that is for a
// machine so busy that the test and the server get a sliver of a core.
constexpr auto kOtherCommandPatience = 5s;
constexpr auto kEndPatience = 5s;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A figure of /proc/PID/status in MiB ("VmRSS", "VmHWM"); 0 when unread.
std::uint64_t status_mib(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1)) / 1024;
    }
  }
  return 0;
}

class Served {
 public:
  explicit Served(std::vector<std::string> environment = {})
      : process_({"--serve"}, without_inherited_claude(std::move(environment))) {}

  DemoProcess& process() { return process_; }
  std::string request(const std::string& command, const std::string& body) {
    return invoke_request(process_.port(), command, process_.token(), body);
  }
  std::optional<HttpResponse> call(const std::string& command, const std::string& body) {
    return send_http(process_.port(), request(command, body));
  }
  // How long another command takes to be answered; it must be answered.
  double other_command_seconds() {
    const auto start = Clock::now();
    auto answer = call("count_favorite_sessions", "{}");
    const double seconds = seconds_since(start);
    EXPECT_TRUE(answer && answer->status == 200 && answer->body == "0");
    return seconds;
  }
  // The longest wait of other commands sent one after the other for a
  // second, so that some of them come while the request is read, parsed
  // and run, whenever that is.
  double longest_other_command_seconds() {
    double longest = 0;
    for (int i = 0; i < 4; ++i) {
      longest = std::max(longest, other_command_seconds());
      std::this_thread::sleep_for(250ms);
    }
    return longest;
  }
  // How long the process takes to end after SIGTERM; it must end with 0.
  double end_seconds() {
    const auto start = Clock::now();
    process_.signal(SIGTERM);
    EXPECT_EQ(process_.wait_for_exit(120s), 0) << process_.stderr_text();
    return seconds_since(start);
  }

 private:
  static std::vector<std::string> without_inherited_claude(std::vector<std::string> environment) {
    ::unsetenv("CLAUDE_CONFIG_DIR");
    return environment;
  }

  DemoProcess process_;
};

struct HeavyRequest {
  std::string name;
  std::string command;
  std::string body;
  std::string refusal;  // how the answer's text begins
};

std::vector<HeavyRequest> heavy_requests() {
  // About 60 MB of "1,", under the 64 MiB cap: thirty million values.
  std::string numbers = R"({"query":{},"numbers":[)";
  numbers.reserve(60'000'100);
  for (int i = 0; i < 30'000'000; ++i) numbers += "1,";
  numbers += "1]}";
  // 175,000 product ids, 1.75 MB.
  std::string ids = R"({"query":{"source_product_ids":[)";
  for (int i = 0; i < 175'000; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "\"p%06d\",", i);
    ids += id;
  }
  ids.back() = ']';
  ids += "}}";
  return {
      {"a body of numbers", "list_sessions", std::move(numbers),
       "\"invalid JSON arguments for command `list_sessions`: the value would take more memory than allowed"},
      {"175,000 product ids", "list_sessions", std::move(ids),
       "\"invalid args `query` for command `list_sessions`: invalid length 175000, expected a sequence of at "
       "most 10000 texts\""},
  };
}

TEST(ServedHeavyRequests, NoRequestHoldsTheOtherCommandsTheEndOrTheMemory) {
  for (const HeavyRequest& heavy : heavy_requests()) {
    SCOPED_TRACE(heavy.name);
    {
      Served app;
      ASSERT_TRUE(app.process().wait_until_serving()) << app.process().stderr_text();
      // The request is made before the connection: the server gives a
      // connection that stays silent a few seconds, and copying tens of
      // megabytes on a busy machine can take that long.
      const std::string request = app.request(heavy.command, heavy.body);
      RawConnection client(app.process().port());
      ASSERT_TRUE(client.send(request));
      const double other = app.longest_other_command_seconds();
      const std::string answer = client.read(120s, "\r\n\r\n\"");
      const std::uint64_t peak = status_mib(app.process().pid(), "VmHWM");
      std::printf("[ figures  ] %s: other commands answered after %.3f s at most; peak resident %llu MiB\n",
                  heavy.name.c_str(), other, static_cast<unsigned long long>(peak));
      EXPECT_LT(other, std::chrono::duration<double>(kOtherCommandPatience).count());
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 422 ")) << answer.substr(0, 300);
      const std::size_t body = answer.find("\r\n\r\n");
      EXPECT_TRUE(body != std::string::npos && answer.substr(body + 4).starts_with(heavy.refusal))
          << answer.substr(0, 400);
      // Parsed whole, the numbers took 1.4 GB.
      EXPECT_LT(peak, 400u);
      EXPECT_LT(app.end_seconds(), std::chrono::duration<double>(kEndPatience).count());
    }
    {
      // SIGTERM while the request is with the server: read, and being
      // parsed or run (it took tens of seconds).
      Served app;
      ASSERT_TRUE(app.process().wait_until_serving()) << app.process().stderr_text();
      const std::string request = app.request(heavy.command, heavy.body);
      RawConnection client(app.process().port());
      ASSERT_TRUE(client.send(request));
      std::this_thread::sleep_for(1s);
      const double end = app.end_seconds();
      std::printf("[ figures  ] %s: SIGTERM ended the process after %.3f s\n", heavy.name.c_str(), end);
      EXPECT_LT(end, std::chrono::duration<double>(kEndPatience).count());
    }
  }
}

// A Claude Code transcript whose session view is about 18 MB.
void write_long_transcript(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::string words;
  for (int i = 0; i < 3000; ++i) words += "word ";
  const std::string content = R"([{"type":"text","text":")" + words + R"("}])";
  for (int i = 0; i < 1200; ++i) {
    const bool user = i % 2 == 0;
    out << testing::claude_line(user ? "user" : "assistant", "long-view", "m" + std::to_string(i), content);
  }
}

TEST(ServedHeavyRequests, LargeAnswersThatNobodyReadsKeepToABudget) {
  testing::TempTree claude_config;
  write_long_transcript(claude_config.root() / "projects/-work-demo/long-view.jsonl");
  Served app({"CLAUDE_CONFIG_DIR=" + claude_config.root().string()});
  ASSERT_TRUE(app.process().wait_until_serving()) << app.process().stderr_text();

  auto scan = app.call("scan_all_sources", "");
  ASSERT_TRUE(scan && scan->status == 200);
  const std::string run_id = *parse_json_text(scan->body)->find_string("processing_run_id");
  std::string status;
  for (int i = 0; i < 3000 && status != "succeeded" && status != "failed"; ++i) {
    std::this_thread::sleep_for(10ms);
    auto polled = app.call("get_core_task", R"({"processingRunId":")" + run_id + "\"}");
    ASSERT_TRUE(polled && polled->status == 200);
    status = *parse_json_text(polled->body)->find_string("status");
  }
  ASSERT_EQ(status, "succeeded");
  auto page = app.call("list_sessions", R"({"query":{}})");
  ASSERT_TRUE(page && page->status == 200);
  const std::string session_id =
      *parse_json_text(page->body)->find("items")->as_array().at(0).find_string("session_id");
  const std::string view_request = app.request("get_session_view", R"({"sessionId":")" + session_id + "\"}");
  auto view = send_http(app.process().port(), view_request);
  ASSERT_TRUE(view && view->status == 200);
  ASSERT_GT(view->body.size(), 18'000'000u);
  const std::uint64_t before = status_mib(app.process().pid(), "VmRSS");

  // Sixty clients ask for it and read nothing.
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 60; ++i) {
    clients.push_back(std::make_unique<RawConnection>(app.process().port()));
    ASSERT_TRUE(clients.back()->send(view_request));
  }
  // Every request is served (answered or refused) after a few seconds; the
  // answers would then be held for the 30 s a caller has to take them. The
  // memory is watched for ten seconds, and on until every client has its
  // answer's first bytes waiting (a busy machine takes longer to make sixty
  // views).
  std::uint64_t resident = 0;
  const auto all_answered = [&clients] {
    return std::all_of(clients.begin(), clients.end(), [](const auto& client) { return client->readable(); });
  };
  for (int i = 0; i < 40 || (i < 240 && !all_answered()); ++i) {
    std::this_thread::sleep_for(250ms);
    resident = std::max(resident, status_mib(app.process().pid(), "VmRSS"));
  }
  const double other = app.other_command_seconds();
  const std::uint64_t peak = status_mib(app.process().pid(), "VmHWM");
  int answered = 0;
  int busy = 0;
  for (auto& client : clients) {
    const std::string head = client->read(2s, "\r\n");
    if (head.starts_with("HTTP/1.1 200 ")) ++answered;
    if (head.starts_with("HTTP/1.1 503 ")) ++busy;
  }
  std::printf(
      "[ figures  ] 60 unread views of %.1f MB: resident %llu MiB before, at most %llu MiB while they wait, "
      "peak %llu MiB; %d answered, %d refused as busy; another command after %.3f s\n",
      static_cast<double>(view->body.size()) / 1e6, static_cast<unsigned long long>(before),
      static_cast<unsigned long long>(resident), static_cast<unsigned long long>(peak), answered, busy,
      other);
  EXPECT_LT(other, std::chrono::duration<double>(kOtherCommandPatience).count());
  EXPECT_EQ(answered + busy, 60);
  EXPECT_GT(answered, 0);
  EXPECT_GT(busy, 0);
  // Held whole, the sixty answers kept 1.5 GB resident.
  EXPECT_LT(resident, before + 400);
  EXPECT_LT(app.end_seconds(), std::chrono::duration<double>(kEndPatience).count());
}

}  // namespace
}  // namespace quendrel
