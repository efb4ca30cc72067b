// The loopback bridge as a script and a browser meet it: the demo runs as a
// child process and every request is written byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "demo_process.h"
#include "domain/json_value.h"
#include "platform/shell/percent_encoding.h"

namespace quendrel::shell {
namespace {

using testing::DemoProcess;
using testing::invoke_request;
using testing::send_http;

class LoopbackBridge : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(demo_.wait_until_serving()) << demo_.stderr_text(); }
  void TearDown() override {
    demo_.signal(SIGTERM);
    EXPECT_EQ(demo_.wait_for_exit(), expected_status_) << demo_.stderr_text();
  }

  testing::HttpResponse invoke(const std::string& command, const std::string& body = "",
                               const std::vector<std::string>& headers = {}) {
    auto response =
        send_http(demo_.port(), invoke_request(demo_.port(), command, demo_.token(), body, headers));
    EXPECT_TRUE(response.has_value());
    return response.value_or(testing::HttpResponse{});
  }

  std::uint64_t calls() {
    auto response = invoke("demo_calls");
    auto value = parse_json_text(response.body);
    return value && value->is_unsigned() ? value->as_unsigned() : 0;
  }

  DemoProcess demo_{{"--serve"}};
  int expected_status_ = 0;
};

TEST_F(LoopbackBridge, AnswersCommandsWithStatusAndJson) {
  struct Case {
    const char* command;  // as it travels in the address
    const char* body;
    int status;
    const char* answer;
  };
  const Case kCases[] = {
      {"list_sessions", R"({"query":{"offset":0,"limit":30}})", 200,
       R"({"items":[{"session_id":"session:demo","title":"A demo conversation"}],"limit":30,"offset":0,"total":1})"},
      {"list_sessions", "", 422,
       R"("invalid args `query` for command `list_sessions`: command list_sessions missing required key query")"},
      {"no_such_command", "{}", 422, R"("Command no_such_command not found")"},
      {"List_sessions", "{}", 422, R"("Command List_sessions not found")"},
      {"list_sessions%20", "{}", 422, R"("Command list_sessions  not found")"},
      {"plugin%3Ashell%7Copen", "{}", 422, R"("Command plugin:shell|open is not allowed")"},
      {"plugin%3Aupdater%7Ccheck", "{}", 422, R"("Command plugin:updater|check is not allowed")"},
      {"plugin%3Aevent%7Clisten", R"({"event":"updater://status","target":{"kind":"Any"},"handler":3})", 200,
       "1"},
      {"demo_async", "", 200, "42"},
      {"demo_async_throw", "", 422,
       R"({"category":"internal","code":"application.search_task_failed","component":"application","details":{},"evidence":null,"message":"The local search task stopped unexpectedly","retryable":true,"severity":"error"})"},
      {"list_sessions", "{\"query\":", 422, R"("invalid JSON arguments for command `list_sessions`: )"},
      {"bad%zzname", "{}", 400,
       R"("the command name is not percent-encoded: a percent escape is malformed")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    auto response = invoke(c.command, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(response.body.starts_with(c.answer)) << response.body;
    EXPECT_EQ(response.head.find("Access-Control-"), std::string::npos);
  }
}

TEST_F(LoopbackBridge, SendsAnswersUncompressedWhateverTheBrowserOffers) {
  // Compressing a large answer on 127.0.0.1 cost tens of seconds and saved nothing.
  std::string body = R"({"query":{"offset":0,"limit":30}})";
  auto response = send_http(demo_.port(), invoke_request(demo_.port(), "list_sessions", demo_.token(), body,
                                                         {"Accept-Encoding: gzip, deflate, br"}));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->head.find("Content-Encoding"), std::string::npos) << response->head;
  EXPECT_TRUE(response->body.starts_with(R"({"items":)")) << response->body;
}

TEST_F(LoopbackBridge, RefusesForeignRequestsBeforeAnyCommandRuns) {
  const std::string port = std::to_string(demo_.port());
  const std::string token = demo_.token();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  auto post = [&](const std::string& host, const std::string& extra) {
    return "POST /invoke/demo_calls HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
           "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  };
  const std::string with_token = "X-Quendrel-Token: " + token + "\r\n";
  const Case kCases[] = {
      {"no token", post("127.0.0.1:" + port, ""), 401},
      {"wrong token", post("127.0.0.1:" + port, "X-Quendrel-Token: " + std::string(64, '0') + "\r\n"), 401},
      {"token prefix", post("127.0.0.1:" + port, "X-Quendrel-Token: " + token.substr(0, 63) + "\r\n"), 401},
      {"token twice", post("127.0.0.1:" + port, with_token + with_token), 401},
      {"rebinding host", post("attacker.example:" + port, with_token), 403},
      {"other port", post("127.0.0.1:1", with_token), 403},
      {"no host port", post("localhost", with_token), 403},
      {"foreign origin", post("127.0.0.1:" + port, with_token + "Origin: http://attacker.example\r\n"), 403},
      {"null origin", post("127.0.0.1:" + port, with_token + "Origin: null\r\n"), 403},
      {"https origin", post("127.0.0.1:" + port, with_token + "Origin: https://127.0.0.1:" + port + "\r\n"),
       403},
      {"events without token",
       "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n", 401},
      {"page for a rebinding host", "GET / HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n",
       403},
  };
  std::uint64_t before = calls();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto response = send_http(demo_.port(), c.request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->head.find("Access-Control-"), std::string::npos);
  }
  // Only the counting call itself ran.
  EXPECT_EQ(calls(), before + 1);

  // Both loopback names with their origins are this server.
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port, "LOCALHOST:" + port}) {
    SCOPED_TRACE(host);
    auto response = send_http(demo_.port(), post(host, with_token + "Origin: http://" + host + "\r\n"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
  }
}

TEST_F(LoopbackBridge, ListensOnTheLoopbackAddressOnly) {
  // 127.0.0.2 is another loopback address: a socket bound to 127.0.0.1 alone
  // does not answer there, while one bound to every address would.
  EXPECT_FALSE(send_http(demo_.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.2").has_value());
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::ostringstream wanted;
  wanted << std::uppercase << std::hex;
  wanted.width(4);
  wanted.fill('0');
  wanted << demo_.port();
  bool seen = false;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state != "0A" || !local.ends_with(":" + wanted.str())) continue;
    seen = true;
    EXPECT_EQ(local, "0100007F:" + wanted.str());
  }
  EXPECT_TRUE(seen);
  std::ifstream table6("/proc/net/tcp6");
  while (std::getline(table6, line))
    EXPECT_EQ(line.find(":" + wanted.str() + " 00000000000000000000000000000000:0000 0A"), std::string::npos);
}

TEST_F(LoopbackBridge, RefusesBodiesPastTheCap) {
  std::string request =
      "POST /invoke/demo_bytes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(demo_.port()) +
      "\r\nX-Quendrel-Token: " + demo_.token() +
      "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string((64u << 20) + 1) +
      "\r\nConnection: close\r\n\r\n";
  auto response = send_http(demo_.port(), request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 413);

  auto small =
      invoke("demo_bytes", std::string("\x00\x01\xff", 3), {"Content-Type: application/octet-stream"});
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "3");
}

TEST_F(LoopbackBridge, ServesThePageWithTheBridgeAndItsPolicy) {
  auto page = send_http(demo_.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(demo_.port()) +
                                          "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<head><script src=\"/__quendrel/bridge.js\"></script>"), std::string::npos);
  EXPECT_NE(page->body.find("Quendrel"), std::string::npos);
  EXPECT_NE(page->head.find("Content-Security-Policy: default-src 'none'; script-src 'self'"),
            std::string::npos);

  auto script = send_http(demo_.port(), "GET /__quendrel/bridge.js HTTP/1.1\r\nHost: localhost:" +
                                            std::to_string(demo_.port()) + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->body.find("__QUENDREL_DESKTOP__"), std::string::npos);
  EXPECT_NE(script->body.find("X-Quendrel-Token"), std::string::npos);

  // Only the page's own files are open; anything else needs the token.
  const std::string missing_request =
      "GET /nothing.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(demo_.port()) +
      "\r\nConnection: close\r\n";
  auto missing = send_http(demo_.port(), missing_request + "\r\n");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 401);
  missing = send_http(demo_.port(), missing_request + "X-Quendrel-Token: " + demo_.token() + "\r\n\r\n");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(LoopbackBridge, RefusesABodyWhereTheAddressTakesNoneBeforeReadingIt) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(demo_.port()) + "\r\n";
  const std::string token = "X-Quendrel-Token: " + demo_.token() + "\r\n";
  struct Case {
    const char* name;
    std::string request;  // the head, and at most the start of its body
    int status;
  };
  const Case kCases[] = {
      {"page with a body it never ends", "GET / HTTP/1.1\r\n" + host + "Content-Length: 67108863\r\n\r\nabc",
       413},
      {"bridge script with chunks",
       "GET /__quendrel/bridge.js HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       413},
      {"event stream with a body", "GET /events HTTP/1.1\r\n" + host + token + "Content-Length: 1000\r\n\r\n",
       413},
      {"page with an empty body",
       "GET / HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection connection(demo_.port());
    ASSERT_TRUE(connection.send(c.request));
    // Refused at once, not once a body that never comes has run out of time.
    const std::string answer = connection.read(std::chrono::seconds(5), "\r\n\r\n");
    EXPECT_EQ(testing::status_of(answer), c.status) << answer;
  }
}

TEST_F(LoopbackBridge, ARefusalAfterAHeadRequestCarriesItsBody) {
  testing::RawConnection connection(demo_.port());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(demo_.port()) + "\r\n";
  ASSERT_TRUE(connection.send("HEAD / HTTP/1.1\r\n" + host + "\r\nGET /events HTTP/1.1\r\n" + host + "\r\n"));
  const std::string answers = connection.read(std::chrono::seconds(10));
  const std::size_t second = answers.find("HTTP/1.1 401");
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_EQ(testing::status_of(answers), 200);
  // The answer to HEAD has no body; the refusal after it has the one it announces.
  EXPECT_EQ(answers.find("\r\n\r\n") + 4, second);
  const std::string refusal = answers.substr(second);
  const std::string body = "\"The request does not carry this server's token\"";
  EXPECT_NE(refusal.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(refusal.ends_with("\r\n\r\n" + body)) << refusal;
}

TEST_F(LoopbackBridge, StreamsEmittedEvents) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(demo_.port());
  inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(demo_.port()) +
                        "\r\nX-Quendrel-Token: " + demo_.token() + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string seen;
  auto read_until = [&](std::string_view wanted) {
    char buffer[4096];
    while (seen.find(wanted) == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(read_until(": ready"));
  EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos);
  auto emitted = invoke("demo_emit", R"({"event":"updater://status","payload":{"phase":"idle"}})");
  EXPECT_EQ(emitted.status, 200);
  EXPECT_TRUE(read_until("event: updater://status\ndata: {\"phase\":\"idle\"}\n\n"));
  ::close(fd);
}

TEST_F(LoopbackBridge, ExitsWithTheRequestedCode) {
  EXPECT_EQ(invoke("demo_exit", R"({"code":7})").status, 200);
  expected_status_ = 7;
}

// The tests that start the demo their own way.
TEST(LoopbackBridgeProcess, WriteGrantCoversTheSavedPathOnceAndNothingElse) {
  std::string folder = ::testing::TempDir() + "/grant-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  std::string chosen = folder + "/chosen export.md";
  std::string other = folder + "/other.md";
  std::string answers = folder + "/answers.json";
  std::ofstream(answers) << "[\"" << chosen << "\", null]";
  DemoProcess demo({"--serve", "--dialog-answers", answers});
  ASSERT_TRUE(demo.wait_until_serving()) << demo.stderr_text();
  auto invoke = [&](const std::string& command, const std::string& body,
                    std::vector<std::string> headers = {}) {
    return send_http(demo.port(), invoke_request(demo.port(), command, demo.token(), body, headers))
        .value_or(testing::HttpResponse{});
  };
  auto write = [&](const std::string& path, const std::string& bytes) {
    return invoke("plugin%3Afs%7Cwrite_text_file", bytes,
                  {"Content-Type: application/octet-stream", "path: " + percent_encode(path), "options: {}"});
  };

  // Before any save dialog nothing may be written.
  EXPECT_EQ(write(chosen, "early").status, 422);
  auto saved = invoke(
      "plugin%3Adialog%7Csave",
      R"({"options":{"defaultPath":"export.md","filters":[{"name":"Markdown","extensions":["md"]}]}})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "\"" + chosen + "\"");

  struct Case {
    std::string path;
    int status;
  };
  const Case kCases[] = {
      {other, 422},                           // another file
      {folder + "/./chosen export.md", 422},  // the same file spelt differently
      {chosen + "\n", 422},
      {chosen, 200},  // the chosen one, once
      {chosen, 422},  // and not twice
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(write(c.path, "# Exported\n").status, c.status);
  }
  EXPECT_FALSE(std::filesystem::exists(other));
  std::ifstream in(chosen);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "# Exported\n");

  // A cancelled save dialog answers null and grants nothing.
  auto cancelled = invoke("plugin%3Adialog%7Csave", "{}");
  EXPECT_EQ(cancelled.body, "null");
  EXPECT_EQ(write(chosen, "again").status, 422);

  demo.signal(SIGINT);
  EXPECT_EQ(demo.wait_for_exit(), 0);
  std::filesystem::remove_all(folder);
}

TEST(LoopbackBridgeProcess, ExitStatusesOfStartUp) {
  std::string folder = ::testing::TempDir() + "/status-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/first.json") << "[true]";
  std::ofstream(folder + "/broken.json") << "[tru";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int status;
    const char* error;
  };
  const Case kCases[] = {
      {"setup fails",
       {"--serve"},
       {"QUENDREL_DEMO_SETUP=fail"},
       101,
       "failed to run Quendrel: the setup hook failed: demo setup failed"},
      {"alert answered by default", {"--serve"}, {"QUENDREL_DEMO_SETUP=alert"}, 4, ""},
      {"alert, first button",
       {"--serve", "--dialog-answers", folder + "/first.json"},
       {"QUENDREL_DEMO_SETUP=alert"},
       1,
       ""},
      {"unreadable answers",
       {"--serve", "--dialog-answers", folder + "/broken.json"},
       {},
       101,
       "failed to run Quendrel: the dialog answers file"},
      {"unknown option", {"--serv"}, {}, 2, "quendrel: unknown option --serv"},
      {"port without serve",
       {"--port", "80"},
       {},
       2,
       "quendrel: --port and --dialog-answers go with --serve"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DemoProcess demo(c.arguments, c.environment);
    EXPECT_EQ(demo.wait_for_exit(), c.status);
    EXPECT_NE(demo.stderr_text().find(c.error), std::string::npos) << demo.stderr_text();
  }
  std::filesystem::remove_all(folder);
}

TEST(LoopbackBridgeProcess, RestartStartsAnewOnTheSamePortWithTheSameToken) {
  // A free port, handed to the demo; a restart that leaked the listening
  // socket into the new start could not bind it again.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin_port));
  ::close(probe);

  DemoProcess demo({"--serve", "--port", port});
  ASSERT_TRUE(demo.wait_until_serving()) << demo.stderr_text();
  std::string first_token = demo.token();
  send_http(demo.port(), invoke_request(demo.port(), "demo_restart", demo.token(), ""));
  ASSERT_TRUE(demo.wait_until_serving()) << demo.stderr_text();
  EXPECT_EQ(std::to_string(demo.port()), port);
  // An open page keeps its address and its token.
  EXPECT_EQ(demo.token(), first_token);
  // The new start was handed them without leaving the token where the
  // kernel shows it: not in its environment, and no descriptor of the
  // handoff is left open.
  EXPECT_EQ(demo.environment_shown().find(first_token), std::string::npos);
  for (const std::string& target : demo.descriptor_targets()) {
    EXPECT_EQ(target.find("quendrel-serve-resume"), std::string::npos) << target;
  }
  auto answer =
      send_http(demo.port(), invoke_request(demo.port(), "list_sessions", demo.token(), R"({"query":{}})"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  demo.signal(SIGTERM);
  EXPECT_EQ(demo.wait_for_exit(), 0);

  // A port the system chose is kept as well.
  DemoProcess chosen({"--serve"});
  ASSERT_TRUE(chosen.wait_until_serving()) << chosen.stderr_text();
  const std::uint16_t chosen_port = chosen.port();
  const std::string chosen_token = chosen.token();
  send_http(chosen.port(), invoke_request(chosen.port(), "demo_restart", chosen.token(), ""));
  ASSERT_TRUE(chosen.wait_until_serving()) << chosen.stderr_text();
  EXPECT_EQ(chosen.port(), chosen_port);
  EXPECT_EQ(chosen.token(), chosen_token);
  chosen.signal(SIGTERM);
  EXPECT_EQ(chosen.wait_for_exit(), 0);
}

// The demo served from a copy of it that can be taken away, so that a new
// start fails.
class RemovableDemo {
 public:
  RemovableDemo() {
    char folder_template[] = "/tmp/quendrel-restart-test-XXXXXX";
    folder_ = ::mkdtemp(folder_template);
    std::filesystem::copy_file(QUENDREL_SHELL_DEMO, program());
    demo_ = std::make_unique<DemoProcess>(std::vector<std::string>{"--serve"}, std::vector<std::string>{},
                                          program().string());
  }
  ~RemovableDemo() {
    demo_.reset();
    std::filesystem::remove_all(folder_);
  }
  RemovableDemo(const RemovableDemo&) = delete;
  RemovableDemo& operator=(const RemovableDemo&) = delete;

  std::filesystem::path program() const { return folder_ / "demo"; }
  DemoProcess& demo() { return *demo_; }
  std::optional<testing::HttpResponse> call(const std::string& command, const std::string& body) {
    return send_http(demo_->port(), invoke_request(demo_->port(), command, demo_->token(), body));
  }
  // Waits for the outcome of the last demo_restart_if; the bridge may be
  // away for a moment meanwhile.
  std::string last_restart(std::string_view wanted) {
    std::string seen;
    for (int i = 0; i < 500 && seen != "\"" + std::string(wanted) + "\""; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (auto answer = call("demo_last_restart", "")) seen = answer->body;
    }
    return seen;
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<DemoProcess> demo_;
};

TEST(LoopbackBridgeProcess, ARestartThatIsCalledOffOrCannotStartLeavesTheBridgeServing) {
  RemovableDemo removable;
  DemoProcess& demo = removable.demo();
  ASSERT_TRUE(demo.wait_until_serving()) << demo.stderr_text();
  ASSERT_TRUE(removable.call("demo_restart_if", R"({"allow":false})").has_value());
  EXPECT_EQ(removable.last_restart("called_off"), "\"called_off\"");
  // A write-out that did not have what it holds calls the restart off too,
  // once the bridge has stopped for it: the bridge serves again.
  ASSERT_TRUE(removable.call("demo_restart_if", R"({"allow":true,"write_out_holds":false})").has_value());
  const std::string without_the_hold = removable.last_restart("called_off");
  std::printf("a restart whose write-out held nothing: %s\n", without_the_hold.c_str());
  EXPECT_EQ(without_the_hold, "\"called_off\"");
  auto served = removable.call("list_sessions", R"({"query":{}})");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);

  std::filesystem::remove(removable.program());
  ASSERT_TRUE(removable.call("demo_restart_if", R"({"allow":true})").has_value());
  EXPECT_EQ(removable.last_restart("failed"), "\"failed\"");
  // Same port, same token, same process.
  auto answer = removable.call("list_sessions", R"({"query":{}})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(demo.stderr_text().find("cannot restart"), std::string::npos) << demo.stderr_text();
  demo.signal(SIGTERM);
  EXPECT_EQ(demo.wait_for_exit(), 0);
}

// What the restart's gate answered (in the application, its hold on the
// starts of work) is held up to the exec, past the restart's last look for a
// stop, so that no work starts between the gate and the exec; an exec that
// fails gives the restart up and lets it go, so that work starts again.
TEST(LoopbackBridgeProcess, ARestartHoldsWhatItsGateAnsweredUntilTheExecAndLetsItGoWhenTheExecFails) {
  RemovableDemo removable;
  DemoProcess& demo = removable.demo();
  ASSERT_TRUE(demo.wait_until_serving()) << demo.stderr_text();
  std::filesystem::remove(removable.program());
  ASSERT_TRUE(removable.call("demo_restart_if", R"({"allow":true})").has_value());
  ASSERT_EQ(removable.last_restart("failed"), "\"failed\"") << demo.stderr_text();

  auto answer = removable.call("demo_restart_hold", "");
  ASSERT_TRUE(answer.has_value());
  auto seen = parse_json_text(answer->body);
  ASSERT_TRUE(seen.has_value()) << answer->body;
  const std::string* before_exec = seen->find_string("before_exec");
  const std::string* after_failed_exec = seen->find_string("after_failed_exec");
  ASSERT_TRUE(before_exec != nullptr && after_failed_exec != nullptr) << answer->body;
  std::printf("what the gate answered, right before the exec: %s (want held); after the failed exec: %s "
              "(want let go)\n",
              before_exec->c_str(), after_failed_exec->c_str());
  EXPECT_EQ(*before_exec, "held");
  EXPECT_EQ(*after_failed_exec, "let go");
  demo.signal(SIGTERM);
  EXPECT_EQ(demo.wait_for_exit(), 0);
}

// A restart asked while a save is being written waits for it: the file is
// written whole before the new start, and nothing of it is left behind.
TEST(LoopbackBridgeProcess, ARestartWaitsForTheSaveUnderWay) {
  char folder_template[] = "/tmp/quendrel-restart-save-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folder_template);
  const std::filesystem::path target = folder / "export.docx";
  std::ofstream(folder / "answers.json") << "[\"" << target.string() << "\"]";
  DemoProcess demo({"--serve", "--dialog-answers", (folder / "answers.json").string()});
  ASSERT_TRUE(demo.wait_until_serving()) << demo.stderr_text();
  auto chosen = send_http(demo.port(), invoke_request(demo.port(), "plugin%3Adialog%7Csave", demo.token(), "{}"));
  ASSERT_TRUE(chosen.has_value());
  ASSERT_EQ(chosen->body, "\"" + target.string() + "\"");

  std::string document(60u << 20, 's');
  document.replace(document.size() - 4, 4, "last");
  testing::RawConnection saving(demo.port());
  ASSERT_TRUE(saving.send(invoke_request(demo.port(), "plugin%3Afs%7Cwrite_file", demo.token(), document,
                                         {"Content-Type: application/octet-stream",
                                          "path: " + percent_encode(target.string())})));
  const std::string temporary_prefix = "." + target.filename().string() + ".part-";
  auto temporary_left = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with(temporary_prefix)) return true;
    }
    return false;
  };
  bool writing = false;
  for (int i = 0; i < 6000 && !writing; ++i) {
    writing = temporary_left();
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(writing) << "the save never began";
  ASSERT_TRUE(send_http(demo.port(), invoke_request(demo.port(), "demo_restart_if", demo.token(), R"({"allow":true})"))
                  .has_value());
  ASSERT_TRUE(demo.wait_until_serving()) << demo.stderr_text();

  EXPECT_FALSE(temporary_left()) << "the restart cut the save off";
  ASSERT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), document.size());
  std::ifstream in(target, std::ios::binary);
  in.seekg(-4, std::ios::end);
  std::string end(4, '\0');
  in.read(end.data(), 4);
  EXPECT_EQ(end, "last");
  demo.signal(SIGTERM);
  EXPECT_EQ(demo.wait_for_exit(), 0);
  std::filesystem::remove_all(folder);
}

// A command that holds the loop past a stop (it waits for something that
// pays no heed to the stop) does not hold the end: the process ends within
// the two seconds all the same, with the stop's status.
TEST(LoopbackBridgeProcess, AStopEndsWithinTwoSecondsWhileACommandHoldsTheLoop) {
  DemoProcess demo({"--serve"});
  ASSERT_TRUE(demo.wait_until_serving()) << demo.stderr_text();
  testing::RawConnection holding(demo.port());
  ASSERT_TRUE(holding.send(invoke_request(demo.port(), "demo_hold_loop", demo.token(), R"({"ms":8000})")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto asked = std::chrono::steady_clock::now();
  demo.signal(SIGTERM);
  EXPECT_EQ(demo.wait_for_exit(std::chrono::seconds(30)), 0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  std::printf("SIGTERM to the end while a command holds the loop: %.2f s (limit 2.00 s)\n", took);
  EXPECT_LT(took, 2.0);
}

// A stop that comes while the restart is being made (after its last check
// for an end, before the new start) ends the process: the new start would
// take no notice of it and serve on.
TEST(LoopbackBridgeProcess, AStopWhileARestartIsMadeEndsTheProcessInstead) {
  DemoProcess demo({"--serve"});
  ASSERT_TRUE(demo.wait_until_serving()) << demo.stderr_text();
  ASSERT_TRUE(send_http(demo.port(), invoke_request(demo.port(), "demo_restart_if", demo.token(),
                                                    R"({"allow":true,"delay_ms":1000})"))
                  .has_value());
  // The loop is answering `may_restart` by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  demo.signal(SIGTERM);
  EXPECT_EQ(demo.wait_for_exit(std::chrono::seconds(10)), 0) << "the process restarted past the stop\n"
                                                              << demo.stderr_text();
}

// The demo with every blocking worker busy for seconds, and a save of a
// few bytes sent behind them to the file its save dialog answered, which
// waits in the workers' queue.
class SaveBehindBusyWorkers {
 public:
  SaveBehindBusyWorkers() {
    char folder_template[] = "/tmp/quendrel-queued-save-XXXXXX";
    folder_ = ::mkdtemp(folder_template);
    target_ = folder_ / "export.docx";
    std::ofstream(folder_ / "answers.json") << "[\"" << target_.string() << "\"]";
    demo_ = std::make_unique<DemoProcess>(
        std::vector<std::string>{"--serve", "--dialog-answers", (folder_ / "answers.json").string()});
  }
  ~SaveBehindBusyWorkers() { std::filesystem::remove_all(folder_); }
  SaveBehindBusyWorkers(const SaveBehindBusyWorkers&) = delete;
  SaveBehindBusyWorkers& operator=(const SaveBehindBusyWorkers&) = delete;

  // Sends the blockers and the save; the save is in the queue once this
  // answers true.
  bool begin() {
    if (!demo_->wait_until_serving()) return false;
    if (!call("plugin%3Adialog%7Csave", "{}")) return false;
    for (int i = 0; i < 4; ++i) {
      blockers_.push_back(std::make_unique<testing::RawConnection>(demo_->port()));
      if (!blockers_.back()->send(
              invoke_request(demo_->port(), "demo_block", demo_->token(), R"({"ms":8000})"))) {
        return false;
      }
    }
    saving_ = std::make_unique<testing::RawConnection>(demo_->port());
    if (!saving_->send(invoke_request(
            demo_->port(), "plugin%3Afs%7Cwrite_file", demo_->token(), "saved bytes",
            {"Content-Type: application/octet-stream", "path: " + percent_encode(target_.string())}))) {
      return false;
    }
    bool read = false;
    for (int i = 0; i < 2000 && !read; ++i) {
      read = testing::read_by_the_server(*saving_);
      if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop takes what the bridge hands it in turn: once a later call is
    // answered, the save is queued behind the blockers.
    return read && call("demo_calls", "{}");
  }
  bool call(const std::string& command, const std::string& body) {
    return send_http(demo_->port(), invoke_request(demo_->port(), command, demo_->token(), body)).has_value();
  }

  DemoProcess& demo() { return *demo_; }
  testing::RawConnection& saving() { return *saving_; }
  const std::filesystem::path& target() const { return target_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path target_;
  std::unique_ptr<DemoProcess> demo_;
  std::vector<std::unique_ptr<testing::RawConnection>> blockers_;
  std::unique_ptr<testing::RawConnection> saving_;
};

// While a restart waits for a save that cannot begin yet (every blocking
// worker is busy), the loop goes on answering the page, and a stop ends the
// process within its two seconds, the restart never made.
TEST(LoopbackBridgeProcess, ARestartWaitingForASaveHoldsNeitherTheLoopNorTheStop) {
  SaveBehindBusyWorkers queued;
  ASSERT_TRUE(queued.begin()) << queued.demo().stderr_text();
  DemoProcess& demo = queued.demo();
  ASSERT_TRUE(send_http(demo.port(), invoke_request(demo.port(), "demo_restart_if", demo.token(), R"({"allow":true})"))
                  .has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  testing::RawConnection asking(demo.port());
  ASSERT_TRUE(asking.send(invoke_request(demo.port(), "demo_calls", demo.token(), "{}")));
  const std::string answer = asking.read(std::chrono::milliseconds(4000), "\r\n\r\n");
  EXPECT_EQ(testing::status_of(answer), 200) << "the loop did not answer while the restart waited: " << answer;

  const auto asked = std::chrono::steady_clock::now();
  demo.signal(SIGTERM);
  EXPECT_EQ(demo.wait_for_exit(std::chrono::seconds(30)), 0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  std::printf("SIGTERM to the end while a restart waits: %.2f s (limit 2.00 s)\n", took);
  EXPECT_LT(took, 2.0);
}

// A save that the end overtakes before it could begin (every blocking worker
// is busy, so it waits in the queue) made nothing, and is answered as a save
// that the end gave up, never as a command that broke.
TEST(LoopbackBridgeProcess, ASaveStillQueuedAtTheEndIsAnsweredGivenUp) {
  SaveBehindBusyWorkers queued;
  ASSERT_TRUE(queued.begin()) << queued.demo().stderr_text();

  queued.demo().signal(SIGTERM);
  EXPECT_EQ(queued.demo().wait_for_exit(std::chrono::seconds(30)), 0) << queued.demo().stderr_text();
  const std::string answer = queued.saving().read(std::chrono::milliseconds(5000));
  EXPECT_EQ(testing::status_of(answer), 422) << answer;
  EXPECT_NE(answer.find("\"failed to write " + queued.target().string() + ": Operation canceled\""),
            std::string::npos)
      << answer;
  EXPECT_FALSE(std::filesystem::exists(queued.target()));
}

}  // namespace
}  // namespace quendrel::shell
