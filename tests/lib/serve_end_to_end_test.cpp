// The real executable in its loopback mode, over a generated home folder:
// a script scans, lists, searches and views; foreign requests are refused
// before any command runs; a database it must not open ends the start in an
// alert.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/app_fixture.h"
#include "domain/processing_run.h"
#include "lib/updater_setup.h"
#include "platform/shell/demo_process.h"
#include "platform/updates/executable_file.h"
#include "support/file_bytes.h"
#include "support/json_text.h"
#include "support/newer_state_database.h"
#include "support/small_file_system.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using shell::testing::DemoProcess;
using shell::testing::invoke_request;
using shell::testing::RawConnection;
using shell::testing::send_http;
using shell::testing::status_of;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  JsonValue value;   // read back canonical: members sorted
  std::string body;  // as sent
};

// `quendrel --serve` with HOME a fresh folder; CLAUDE_CONFIG_DIR and
// XDG_DATA_HOME only as the test gives them.
class ServedQuendrel {
 public:
  explicit ServedQuendrel(std::vector<std::string> arguments, std::vector<std::string> environment = {})
      : process_(with_serve(std::move(arguments)), without_inherited_claude(std::move(environment))) {}

  DemoProcess& process() { return process_; }
  fs::path home() const { return process_.home(); }

  Answer invoke(const std::string& command, const std::string& body) {
    auto response =
        send_http(process_.port(), invoke_request(process_.port(), command, process_.token(), body));
    if (!response) {
      ADD_FAILURE() << "no answer to " << command;
      return {};
    }
    auto value = parse_json_text(response->body);
    EXPECT_TRUE(value.has_value()) << response->body;
    return {response->status, value ? *value : JsonValue(), response->body};
  }

  JsonValue resolved(const std::string& command, const std::string& body) {
    Answer answer = invoke(command, body);
    EXPECT_EQ(answer.status, 200) << command << ": " << to_json_text(answer.value);
    return answer.value;
  }

 private:
  static std::vector<std::string> with_serve(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "--serve");
    return arguments;
  }
  static std::vector<std::string> without_inherited_claude(std::vector<std::string> environment) {
    // The child takes this process's environment; the variable of whoever
    // runs the tests must not move the Claude Code root.
    ::unsetenv("CLAUDE_CONFIG_DIR");
    return environment;
  }

  DemoProcess process_;
};

// A request as the test writes it and the status it must get.
struct RequestCase {
  std::string_view name;
  std::string request;
  int status;
};

using testing::json_string;

// What an install's trial start asks of the real executable: the version
// its own bytes record, told with the version option before anything of the
// application starts (the home folder gets no data folder, so no database
// was opened).
TEST(ServedQuendrel, TheVersionOptionTellsTheVersionTheExecutableRecordsAndNothingStarts) {
  const auto recorded = updates::recorded_version(testing::read_file_bytes(QUENDREL_SHELL_DEMO));
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(*recorded, application_version());
  EXPECT_EQ(*recorded, kApplicationVersion);

  DemoProcess app({"--version"});
  EXPECT_EQ(app.read_line(10s), *recorded);
  EXPECT_EQ(app.wait_for_exit(), 0) << app.stderr_text();
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(app.home())) made.push_back(entry.path().filename());
  EXPECT_EQ(made, std::vector<std::string>{"stderr.txt"});
  EXPECT_EQ(app.stderr_text(), "");
}

TEST(ServedQuendrel, AScriptScansListsSearchesAndViews) {
  testing::TempTree claude_config;
  claude_config.write("projects/-work-demo/main-sess.jsonl",
                      testing::claude_line("user", "main-sess", "u1", R"("Explain the zebra index layout")") +
                          testing::claude_line("assistant", "main-sess", "a1",
                                               R"([{"type":"text","text":"It is a B-tree"}])"));
  ServedQuendrel app({}, {"CLAUDE_CONFIG_DIR=" + claude_config.root().string()});
  ASSERT_TRUE(app.process().wait_until_serving()) << app.process().stderr_text();

  auto write = [&](const fs::path& relative, const std::string& content) {
    fs::create_directories((app.home() / relative).parent_path());
    std::ofstream(app.home() / relative, std::ios::binary) << content;
  };
  write(".codex/sessions/2025/11/17/rollout-a.jsonl",
        testing::codex_rollout("codex-a", "Fix the flaky parser test", "The parser now retries"));
  write(".codex/sessions/2025/11/18/rollout-b.jsonl",
        testing::codex_rollout("codex-b", "Where does the zebra cache live", "In the zebra module"));

  const fs::path data = app.home() / ".local/share/com.quendrel.desktop";
  EXPECT_TRUE(fs::is_regular_file(data / "state.sqlite3"));
  EXPECT_TRUE(fs::is_regular_file(data / "index.sqlite3"));
  EXPECT_FALSE(fs::exists(data / "scan-authorized"));

  JsonValue run = app.resolved("scan_all_sources", "");
  ASSERT_NE(run.find_string("processing_run_id"), nullptr) << to_json_text(run);
  const std::string run_id = *run.find_string("processing_run_id");
  EXPECT_TRUE(fs::exists(data / "scan-authorized"));

  // The front end polls the run until it is no longer active.
  std::string status;
  for (int i = 0; i < 3000; ++i) {
    JsonValue polled = app.resolved("get_core_task", R"({"processingRunId":)" + json_string(run_id) + "}");
    status = polled.find_string("status") ? *polled.find_string("status") : "";
    if (status != "queued" && status != "running" && status != "cancelling") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, "succeeded");

  Answer page = app.invoke("list_sessions", R"({"query":{"offset":0,"limit":30}})");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.value.find("total") ? *page.value.find("total") : JsonValue(), JsonValue(3));
  // Records travel with their members in declaration order.
  EXPECT_TRUE(page.body.starts_with(R"({"items":[{"session_id":"session:)")) << page.body;
  EXPECT_TRUE(page.body.ends_with(R"(,"offset":0,"limit":30,"total":3})")) << page.body;

  JsonValue hits = app.resolved("search_sessions", R"({"query":{"text":"zebra","offset":0,"limit":40}})");
  ASSERT_TRUE(hits.find("items") && hits.find("items")->is_array());
  const JsonArray& items = hits.find("items")->as_array();
  ASSERT_FALSE(items.empty()) << to_json_text(hits);
  const std::string session_id = *items.front().find_string("session_id");

  JsonValue view = app.resolved("get_session_view", R"({"sessionId":)" + json_string(session_id) + "}");
  ASSERT_TRUE(view.is_object()) << to_json_text(view);
  EXPECT_EQ(*view.find("session")->find_string("session_id"), session_id);
  const JsonValue* messages = view.find("observation")->find("messages");
  ASSERT_TRUE(messages && messages->is_array());
  EXPECT_EQ(messages->as_array().size(), 2u);
  EXPECT_NE(to_json_text(view).find("zebra"), std::string::npos);

  Answer exported = app.invoke("export_session", R"({"query":{"session_id":)" + json_string(session_id) +
                                                     R"(,"scope":"full_conversation"}})");
  ASSERT_EQ(exported.status, 200) << to_json_text(exported.value);
  EXPECT_EQ(*exported.value.find_string("data_source"), "indexed");
  EXPECT_NE(exported.value.find_string("markdown")->find("zebra"), std::string::npos);

  // A build from the repository asks a host under ".invalid": the check fails
  // cleanly and says so in the status.
  JsonValue checked = app.resolved("check_for_updates", "{}");
  EXPECT_EQ(*checked.find_string("phase"), "idle") << to_json_text(checked);
  ASSERT_NE(checked.find_string("error_code"), nullptr) << to_json_text(checked);
  EXPECT_EQ(*checked.find_string("error_code"), "application.updater_check_failed");
  EXPECT_EQ(*checked.find_string("current_version"), "0.8.0");

  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait_for_exit(), 0);
}

TEST(ServedQuendrel, ForeignRequestsAreRefusedBeforeAnyCommandRuns) {
  ServedQuendrel app({});
  ASSERT_TRUE(app.process().wait_until_serving()) << app.process().stderr_text();
  const std::uint16_t port = app.process().port();
  const std::string here = "127.0.0.1:" + std::to_string(port);
  const std::string token = app.process().token();
  auto scan_request = [&](const std::string& host, const std::string& headers) {
    return "POST /invoke/scan_all_sources HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
  };
  const RequestCase kCases[] = {
      {"no token", scan_request(here, ""), 401},
      {"wrong token", scan_request(here, "X-Quendrel-Token: " + std::string(64, 'a') + "\r\n"), 401},
      {"foreign host",
       scan_request("rebound.example:" + std::to_string(port), "X-Quendrel-Token: " + token + "\r\n"), 403},
      {"foreign origin",
       scan_request(here, "X-Quendrel-Token: " + token + "\r\nOrigin: http://rebound.example\r\n"), 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto response = send_http(port, c.request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
  }
  // No scan ran: no marker, no run.
  EXPECT_FALSE(fs::exists(app.home() / ".local/share/com.quendrel.desktop/scan-authorized"));
  EXPECT_EQ(app.resolved("list_recent_runs", ""), JsonValue(JsonArray{}));
}

// The bridge's answer to a request that must end at once: its status line,
// or (for the event stream) its first event.
int first_status(std::uint16_t port, const std::string& request) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send(request)) return 0;
  return status_of(connection.read(5s, "\r\n"));
}

// A request's target (and method) as an attacker writes it: the token is
// asked for on the very path that is routed, and a target whose path would
// say something else than its text is refused.
TEST(ServedQuendrel, EveryRouteButThePagesFilesAsksForTheTokenOnThePathItRoutes) {
  ServedQuendrel app({});
  ASSERT_TRUE(app.process().wait_until_serving()) << app.process().stderr_text();
  const std::uint16_t port = app.process().port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string token = "X-Quendrel-Token: " + app.process().token() + "\r\n";
  const auto get = [&](std::string_view target, const std::string& extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\n" + host + extra + "Connection: close\r\n\r\n";
  };
  const auto scan = [&](std::string_view target, const std::string& extra = "") {
    return "POST " + std::string(target) + " HTTP/1.1\r\n" + host + extra +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
  };
  const RequestCase kCases[] = {
      {"the event stream under an escape", get("/%65vents"), 401},
      {"the event stream with a query", get("/events?x=1"), 401},
      {"another spelling of the stream", get("/EVENTS"), 401},
      {"a command under an escape", scan("/%69nvoke/scan_all_sources"), 401},
      {"a file that is not the page's", get("/no-such-file.js"), 401},
      {"an encoded slash", scan("/invoke%2Fscan_all_sources", token), 400},
      {"an encoded slash after the stream", get("/events%2F", token), 400},
      {"encoded dots", get("/%2e%2e/events", token), 400},
      {"a dot segment", get("/./events", token), 400},
      {"a dot-dot segment", get("/assets/../events", token), 400},
      {"an encoded NUL", scan("/invoke/scan_all_sources%00", token), 400},
      {"an encoded backslash", get("/%5Cevents", token), 400},
      {"the stream under an escape, with the token", get("/%65vents", token), 200},
      {"the page", get("/"), 200},
      {"the page by its name", get("/index.html"), 200},
      {"the bridge's script", get("/__quendrel/bridge.js"), 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_status(port, c.request), c.status);
  }
  // No scan ran: no marker, no run.
  EXPECT_FALSE(fs::exists(app.home() / ".local/share/com.quendrel.desktop/scan-authorized"));
  EXPECT_EQ(app.resolved("list_recent_runs", ""), JsonValue(JsonArray{}));
}

// Twenty event streams, a hundred silent connections and a hundred that send
// their head one line at a time: a normal request is still answered.
TEST(ServedQuendrel, ANormalRequestIsAnsweredWhileStreamsAndSlowConnectionsAreOpen) {
  ServedQuendrel app({});
  ASSERT_TRUE(app.process().wait_until_serving()) << app.process().stderr_text();
  const std::uint16_t port = app.process().port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> streams;
  int open_streams = 0;
  int refused_streams = 0;
  for (int i = 0; i < 20; ++i) {
    auto stream = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(stream->send("GET /events HTTP/1.1\r\n" + host +
                             "X-Quendrel-Token: " + app.process().token() + "\r\n\r\n"));
    const std::string got = stream->read(5s, "\r\n\r\n");
    if (status_of(got) == 200) ++open_streams;
    if (status_of(got) == 503) ++refused_streams;
    streams.push_back(std::move(stream));
  }
  EXPECT_EQ(open_streams, 16);  // the cap of event streams
  EXPECT_EQ(refused_streams, 4);

  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    auto connection = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(connection->connected());
    if (i % 2 == 1) {
      ASSERT_TRUE(connection->send("GET /index.html HTTP/1.1\r\n" + host + "X-Slow: 1\r\n"));
    }
    slow.push_back(std::move(connection));
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 1; i < slow.size(); i += 2) slow[i]->send("X-Slow: 2\r\n");
    RawConnection normal(port);
    ASSERT_TRUE(normal.send(invoke_request(port, "list_sessions", app.process().token(), R"({"query":{}})")));
    const std::string answer = normal.read(5s);
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_NE(answer.find(R"("total":0)"), std::string::npos) << answer;
  }
}

// A body sent in chunks is held to the cap while it is read, as one with a
// length is: refused as soon as it passes 64 MiB, and never read further.
TEST(ServedQuendrel, AChunkedBodyPastTheCapIsRefusedWhileItIsRead) {
  ServedQuendrel app({});
  ASSERT_TRUE(app.process().wait_until_serving()) << app.process().stderr_text();
  const std::uint16_t port = app.process().port();
  const std::string head = "POST /invoke/list_sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nX-Quendrel-Token: " + app.process().token() +
                           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    RawConnection small(port);
    ASSERT_TRUE(small.send(head + "c\r\n{\"query\":{}}\r\n0\r\n\r\n"));
    const std::string answer = small.read(5s, R"("total":0)");
    EXPECT_EQ(status_of(answer), 200) << answer;
  }
  RawConnection large(port);
  ASSERT_TRUE(large.send(head));
  const std::string chunk = "100000\r\n" + std::string(1u << 20, ' ') + "\r\n";
  std::uint64_t sent = 0;
  while (sent < (600ull << 20) && !large.readable() && large.send(chunk)) sent += 1u << 20;
  const std::string answer = large.read(5s, "\r\n\r\n");
  EXPECT_EQ(status_of(answer), 413) << answer.substr(0, 200);
  // Past the cap nothing more was taken in than the socket buffers hold.
  EXPECT_LT(sent, 96ull << 20);
  std::ifstream status("/proc/" + std::to_string(app.process().pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmHWM:")) continue;
    EXPECT_LT(std::stoull(line.substr(6)), 512ull * 1024) << line;  // kB
  }
}

// The README's own example, curl -d, sends a form content type (and, for a
// large body, asks to continue first): the body is still the command's JSON.
TEST(ServedQuendrel, TheBodyIsTheCommandsJsonWhateverItsContentTypeSays) {
  ServedQuendrel app({});
  ASSERT_TRUE(app.process().wait_until_serving()) << app.process().stderr_text();
  const std::uint16_t port = app.process().port();
  const std::string query =
      R"({"query":{"offset":0,"limit":30,"note":")" + std::string(20000, 'n') + R"("}})";
  struct Case {
    std::string_view name;
    std::string type;
    std::string body;
    int status;
    std::string_view answer;
  };
  const Case kCases[] = {
      {"a form", "application/x-www-form-urlencoded", query, 200, R"("total":0)"},
      {"plain text", "text/plain; charset=utf-8", query, 200, R"("total":0)"},
      {"no type", "", query, 200, R"("total":0)"},
      {"a form that is no JSON", "application/x-www-form-urlencoded", "query=1", 422,
       "invalid JSON arguments for command `list_sessions`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    if (!c.type.empty()) headers.push_back("Content-Type: " + c.type);
    auto response =
        send_http(port, invoke_request(port, "list_sessions", app.process().token(), c.body, headers));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    EXPECT_NE(response->body.find(c.answer), std::string::npos) << response->body.substr(0, 300);
  }

  // curl asks to continue before a large body and waits for the answer.
  RawConnection connection(port);
  ASSERT_TRUE(
      connection.send("POST /invoke/list_sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nX-Quendrel-Token: " + app.process().token() +
                      "\r\nContent-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
                      "Content-Length: " +
                      std::to_string(query.size()) + "\r\n\r\n"));
  EXPECT_EQ(connection.read(5s, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(connection.send(query));
  const std::string answer = connection.read(5s, R"("total":0)");
  EXPECT_EQ(status_of(answer), 200) << answer;
}

// A database of another program: tables of its own, no version, no id.
void write_other_program_database(const fs::path& file) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(
          db,
          "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) VALUES ('mine');",
          nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
}

int user_version(const fs::path& file) {
  sqlite3* db = nullptr;
  int version = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA user_version",
        [](void* out, int, char** values, char**) {
          *static_cast<int*>(out) = std::atoi(values[0]);
          return 0;
        },
        &version, nullptr);
  }
  sqlite3_close(db);
  return version;
}

TEST(ServedQuendrel, ANewerStateDatabaseEndsInTheAlert) {
  testing::TempTree data_home;
  const fs::path state = data_home.path("com.quendrel.desktop/state.sqlite3");

  // Without answers the alert's dialogs take their defaults: quit, status 1.
  // Each is written on stderr with the choice taken, so a script (or a person
  // at a terminal) sees why the process stopped.
  testing::write_newer_state_database(state);
  {
    ServedQuendrel app({}, {"XDG_DATA_HOME=" + data_home.root().string()});
    EXPECT_EQ(app.process().wait_for_exit(), 1) << app.process().stderr_text();
    EXPECT_EQ(user_version(state), 2);
    const std::string said = app.process().stderr_text();
    for (std::string_view line :
         {"dialog (warning): 无法安全打开本地状态\n本地状态由更新版本创建，当前版本无法安全打开。",
          "buttons: [退出并使用更新版本] [重置本地状态并继续]\nchosen: [重置本地状态并继续] (by default)",
          "dialog (warning): 确认重置本地状态\n", "chosen: [取消] (by default)"}) {
      EXPECT_NE(said.find(line), std::string::npos) << line << " not in:\n" << said;
    }
  }

  // Reset and continue: the state file goes, the process starts anew and
  // serves over a fresh state database.
  const fs::path answers = data_home.write("answers.json", "[false, true]");
  ServedQuendrel app({"--dialog-answers", answers.string()}, {"XDG_DATA_HOME=" + data_home.root().string()});
  // The bridge serves (and says so) only after the restart: the start in the
  // alert served nothing.
  ASSERT_TRUE(app.process().wait_until_serving()) << app.process().stderr_text();
  EXPECT_EQ(user_version(state), 1);
  EXPECT_EQ(app.resolved("count_favorite_sessions", ""), JsonValue(0));
  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait_for_exit(), 0);
}

TEST(ServedQuendrel, ADatabaseOfAnotherProgramIsNeverWrittenInto) {
  struct Case {
    std::string_view file;
    std::string_view code;
  };
  const Case kCases[] = {
      {"state.sqlite3", "storage.state_database_identity_mismatch"},
      {"index.sqlite3", "storage.index_database_identity_mismatch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    testing::TempTree data_home;
    const fs::path file = data_home.path("com.quendrel.desktop") / c.file;
    write_other_program_database(file);
    const std::string before = testing::read_file_bytes(file);
    // The compatibility alert, answered by default: status 1, nothing written.
    ServedQuendrel app({}, {"XDG_DATA_HOME=" + data_home.root().string()});
    EXPECT_EQ(app.process().wait_for_exit(), 1) << app.process().stderr_text();
    const std::string said = app.process().stderr_text();
    EXPECT_NE(said.find("dialog (error): 无法安全打开数据库\n"), std::string::npos) << said;
    EXPECT_NE(said.find("错误代码：" + std::string(c.code) + "\nbuttons: [OK]\nchosen: [OK] (by default)"),
              std::string::npos)
        << said;
    EXPECT_TRUE(testing::read_file_bytes(file) == before) << "the file was written into";
    EXPECT_EQ(user_version(file), 0);
  }
}

// A state database of ours with a few pages of favourites.
void write_state_database_with_favorites(const fs::path& file) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, value_json TEXT NOT NULL, "
                         "updated_at_ms INTEGER NOT NULL);"
                         "CREATE TABLE favorites (conversation_id TEXT PRIMARY KEY NOT NULL, "
                         "favorited_at_ms INTEGER NOT NULL);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800) "
                         "INSERT INTO favorites SELECT 'session:' || printf('%060d', i), i FROM n;"
                         "PRAGMA application_id = 1363432276; PRAGMA user_version = 1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// A damaged state database is no alert's business: the start fails (status
// 101) with the reason on stderr, and the file stays as it was.
TEST(ServedQuendrel, ADamagedStateDatabaseEndsTheStartWithItsReason) {
  testing::TempTree made;
  const fs::path whole = made.path("whole.sqlite3");
  write_other_program_database(whole);
  const std::string valid = testing::read_file_bytes(whole);
  std::string damaged_header = valid;
  damaged_header.replace(0, 6, "QUENDR");
  // Damage below a whole header and schema table, in pages of rows.
  const fs::path ours = made.path("ours.sqlite3");
  write_state_database_with_favorites(ours);
  const std::string ours_whole = testing::read_file_bytes(ours);
  ASSERT_GT(ours_whole.size(), 8u * 4096u);
  std::string random_page2 = ours_whole;
  std::uint32_t seed = 2463534242u;
  for (std::size_t i = 4096; i < 8192; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    random_page2[i] = static_cast<char>(seed & 0xFF);
  }
  std::string zeroed_pages = ours_whole;
  zeroed_pages.replace(2 * 4096, 5 * 4096, std::string(5 * 4096, '\0'));
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  const Case kCases[] = {
      {"garbage", std::string(8192, 'x') + "not a database"},
      {"cut inside its header", valid.substr(0, 50)},
      {"a damaged header", damaged_header},
      {"page 2 random", random_page2},
      {"pages 3 to 7 zeroed", zeroed_pages},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempTree data_home;
    const fs::path state = data_home.write("com.quendrel.desktop/state.sqlite3", c.bytes);
    ServedQuendrel app({}, {"XDG_DATA_HOME=" + data_home.root().string()});
    EXPECT_EQ(app.process().wait_for_exit(), 101);
    EXPECT_NE(app.process().stderr_text().find("failed to run Quendrel: the setup hook failed: storage."),
              std::string::npos)
        << app.process().stderr_text();
    EXPECT_TRUE(testing::read_file_bytes(state) == c.bytes) << "the damaged file was changed";
  }
}

// The status of a run as the front end polls it, once it is no longer active.
std::string polled_end(ServedQuendrel& app, const std::string& run_id, JsonValue* run = nullptr) {
  for (int i = 0; i < 3000; ++i) {
    JsonValue polled = app.resolved("get_core_task", R"({"processingRunId":)" + json_string(run_id) + "}");
    const std::string* status = polled.find_string("status");
    if (status == nullptr) return "";
    if (*status != "queued" && *status != "running" && *status != "cancelling") {
      if (run != nullptr) *run = polled;
      return *status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "still active";
}

// The data folder on a file system that fills up during a scan.
TEST(ServedQuendrel, AFullDiskEndsTheScanAndAStartThatCannotMarkItSaysWhy) {
  testing::TempTree data_home;
  testing::SmallFileSystem disk(data_home.path("com.quendrel.desktop"));
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.reason();
  const std::vector<std::string> environment = {"XDG_DATA_HOME=" + data_home.root().string()};
  std::string run_id;
  {
    ServedQuendrel app({}, environment);
    ASSERT_TRUE(app.process().wait_until_serving()) << app.process().stderr_text();
    const std::string answer(40000, 'w');
    for (int i = 0; i < 120; ++i) {
      const fs::path file =
          app.home() / ".codex/sessions/2025/11/17" / ("rollout-" + std::to_string(i) + ".jsonl");
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary)
          << testing::codex_rollout("c-" + std::to_string(i), "Heron?", answer);
    }
    JsonValue run = app.resolved("scan_all_sources", "");
    ASSERT_NE(run.find_string("processing_run_id"), nullptr);
    run_id = *run.find_string("processing_run_id");
    JsonValue ended;
    EXPECT_EQ(polled_end(app, run_id, &ended), "failed");
    const JsonValue* errors = ended.find("errors");
    ASSERT_TRUE(errors && errors->is_array() && !errors->as_array().empty());
    EXPECT_EQ(*errors->as_array().back().find_string("component"), "storage");
    // The slot is free: a new scan is tried (and refused for want of room),
    // instead of the ended one coming back.
    Answer again = app.invoke("scan_all_sources", "");
    EXPECT_TRUE(again.status == 422 || *again.value.find_string("processing_run_id") != run_id) << again.body;
    Answer cancel = app.invoke("cancel_core_task", R"({"processingRunId":)" + json_string(run_id) + "}");
    EXPECT_EQ(cancel.value, JsonValue("already_finished")) << cancel.body;
    // Killed now, the process leaves the run "running" in the database.
    app.process().signal(SIGKILL);
    app.process().wait_for_exit();
  }
  {
    // Still full: the start cannot mark the run and stops, saying why.
    ServedQuendrel app({}, environment);
    EXPECT_EQ(app.process().wait_for_exit(), 101);
    EXPECT_NE(app.process().stderr_text().find("storage."), std::string::npos) << app.process().stderr_text();
  }
  ASSERT_TRUE(disk.grow());
  {
    // With room again the start marks it, and scans work.
    ServedQuendrel app({}, environment);
    ASSERT_TRUE(app.process().wait_until_serving()) << app.process().stderr_text();
    JsonValue old = app.resolved("get_core_task", R"({"processingRunId":)" + json_string(run_id) + "}");
    EXPECT_EQ(*old.find_string("status"), "failed");
    JsonValue run = app.resolved("scan_all_sources", "");
    ASSERT_NE(run.find_string("processing_run_id"), nullptr);
    EXPECT_EQ(polled_end(app, *run.find_string("processing_run_id")), "succeeded");
    app.process().signal(SIGTERM);
    EXPECT_EQ(app.process().wait_for_exit(), 0);
  }
}


// SIGTERM while a batch export writes: the process ends at once, with status
// 0, and leaves no temporary file in the folder.
TEST(ServedQuendrel, ASignalDuringABatchExportLeavesNoTemporaryFile) {
  testing::TempTree claude_config;
  const std::string paragraph = "\"" + std::string(2000, 'q') + " a long question\"";
  for (int i = 0; i < 24; ++i) {
    const std::string id = "sess-" + std::to_string(i);
    std::string text;
    for (int turn = 0; turn < 400; ++turn) {
      text += testing::claude_line("user", id, "u" + std::to_string(turn), paragraph);
    }
    claude_config.write("projects/-work-demo/" + id + ".jsonl", text);
  }
  claude_config.write("out/.keep", "");
  const fs::path out = claude_config.path("out");
  ServedQuendrel app({}, {"CLAUDE_CONFIG_DIR=" + claude_config.root().string()});
  ASSERT_TRUE(app.process().wait_until_serving()) << app.process().stderr_text();
  JsonValue run = app.resolved("scan_all_sources", "");
  ASSERT_NE(run.find_string("processing_run_id"), nullptr) << to_json_text(run);
  ASSERT_EQ(polled_end(app, *run.find_string("processing_run_id")), "succeeded");

  JsonValue task = app.resolved(
      "start_batch_export",
      R"({"request":{"filter":{"source_product_id":null,"updated_after":null,"updated_before":null,)"
      R"("scope":"full_conversation","format":"markdown","display_fields":[]},"output_directory":)" +
          json_string(out.string()) + R"(,"conflict_policy":"skip"}})");
  ASSERT_NE(task.find_string("task_id"), nullptr) << to_json_text(task);
  const std::string task_id = *task.find_string("task_id");
  for (int i = 0; i < 3000; ++i) {
    JsonValue polled = app.resolved("get_batch_export", R"({"taskId":)" + json_string(task_id) + "}");
    const JsonValue* completed = polled.find("completed_files");
    if (completed != nullptr && *completed != JsonValue(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto signalled = std::chrono::steady_clock::now();
  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait_for_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << "the export held the exit";
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace quendrel
