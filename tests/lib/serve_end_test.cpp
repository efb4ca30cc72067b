// How the real executable in its loopback mode ends on SIGTERM while work
// runs: within the two seconds the README promises, with both databases
// whole in their own files (no WAL or shared-memory file beside them, every
// favourite in state.sqlite3, which is whole alone even while a scan holds
// the index past the deadline), a batch export that was laying out a long
// conversation given up, a single export's save either complete or gone
// without a trace (a slow disk's included) and answered with which, a slow
// removal of a save given up holding up neither its answer nor the close,
// and answered at once while start-up still waits for a database another
// program holds; a stop that meets the restart of the newer-state alert's
// reset. What a start does with the temporary file of a save that a kill
// cut off. And that a standard output or error nobody reads any more ends
// nothing, and what it launches gets the signals back.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "application/app_fixture.h"
#include "domain/json_value.h"
#include "platform/fs/file_descriptor.h"
#include "platform/shell/demo_process.h"
#include "platform/shell/percent_encoding.h"
#include "platform/shell/shell_host.h"
#include "support/database_files_snapshot.h"
#include "support/database_holder.h"
#include "support/ended_process.h"
#include "support/held_moment.h"
#include "support/json_text.h"
#include "support/newer_state_database.h"
#include "support/temp_tree.h"
#include "x_server.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::scalar_of_file_alone;
using shell::testing::DemoProcess;
using shell::testing::DemoStreams;
using shell::testing::invoke_request;
using shell::testing::RawConnection;
using shell::testing::send_http;
using testing::json_string;

// The promise, with nothing added: the end's own deadline leaves the
// process's exit its share of it.
constexpr auto kPromisedEnd = 2s;

// One Claude Code session with little to search and about `megabytes` MB of
// tool output: shown with its tool calls and results, its Word document
// takes seconds to lay out.
void write_tool_heavy_session(const testing::TempTree& tree, const std::string& id, int megabytes) {
  std::string output;
  for (int line = 0; output.size() < (64u << 10); ++line) {
    output += "step " + std::to_string(line) + ": compiled src/module_" + std::to_string(line % 97) +
              ".cpp in " + std::to_string(line % 13) + " ms\\n";
  }
  std::string text;
  const int turns = megabytes * 16;
  for (int turn = 0; turn < turns; ++turn) {
    const std::string n = std::to_string(turn);
    text += testing::claude_line("user", id, "u" + n, "\"Build part " + n + " of the zebra index\"");
    text += testing::claude_line("assistant", id, "a" + n,
                                 R"([{"type":"tool_use","id":"c)" + n +
                                     R"(","name":"Bash","input":{"command":"make part-)" + n + R"("}}])");
    text += testing::claude_line("user", id, "r" + n,
                                 R"([{"type":"tool_result","tool_use_id":"c)" + n + R"(","content":")" + output +
                                     R"("}])");
  }
  tree.write("claude/projects/-work-demo/" + id + ".jsonl", text);
}

void write_small_sessions(const testing::TempTree& tree, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string id = "small-" + std::to_string(i);
    tree.write("claude/projects/-work-demo/" + id + ".jsonl",
               testing::claude_line("user", id, "u", "\"Question " + std::to_string(i) + " about parsers\"") +
                   testing::claude_line("assistant", id, "a", R"([{"type":"text","text":"An answer."}])"));
  }
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool holds_temporary(const fs::path& folder) {
  for (const std::string& name : names_in(folder)) {
    if (name.find(".part-") != std::string::npos) return true;
  }
  return false;
}

// A listener on 127.0.0.1 that never answers: an update check sent there
// waits for as long as it is let.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct Ended {
  int status = -1;
  Clock::duration took{};
};

// `quendrel --serve` over the tree's "claude" and "share" folders.
class ServedEnd : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("CLAUDE_CONFIG_DIR"); }

  fs::path data() const { return tree_.path("share/com.quendrel.desktop"); }

  void start(std::vector<std::string> arguments = {"--serve"}, DemoStreams streams = {}) {
    std::vector<std::string> environment = {"CLAUDE_CONFIG_DIR=" + tree_.path("claude").string(),
                                            "XDG_DATA_HOME=" + tree_.path("share").string()};
    environment.insert(environment.end(), extra_environment_.begin(), extra_environment_.end());
    app_ = std::make_unique<DemoProcess>(std::move(arguments), std::move(environment), program_, streams);
  }
  // In the window: start-up has opened both files (the index last) and gone
  // on to the window, which has had a moment to show the page.
  bool wait_until_the_window_shows() {
    const fs::path index = data() / "index.sqlite3";
    bool opened = false;
    for (int i = 0; i < 6000 && !opened; ++i) {
      for (const std::string& target : app_->descriptor_targets()) opened = opened || target == index.string();
      if (!opened) std::this_thread::sleep_for(5ms);
    }
    if (opened) std::this_thread::sleep_for(500ms);
    return opened;
  }
  void start_serving(std::vector<std::string> arguments = {"--serve"}) {
    start(std::move(arguments));
    ASSERT_TRUE(app_->wait_until_serving()) << app_->stderr_text();
  }
  // Started with the save dialog answering `saved`.
  void start_serving_with_save_to(const fs::path& saved) {
    tree_.write("answers.json", "[" + json_string(saved.string()) + "]");
    start_serving({"--serve", "--dialog-answers", tree_.path("answers.json").string()});
  }

  // `then` runs right after the signal is sent (a held moment let go) and
  // answers the moment the end is timed from.
  Ended stop(int signal_number = SIGTERM, const std::function<Clock::time_point()>& then = {}) {
    auto asked = Clock::now();
    app_->signal(signal_number);
    if (then) asked = then();
    Ended ended;
    ended.status = app_->wait_for_exit(60s);
    ended.took = Clock::now() - asked;
    std::printf("signal %d to the end: %.2f s (limit %.2f s)\n", signal_number,
                std::chrono::duration<double>(ended.took).count(), std::chrono::duration<double>(kPromisedEnd).count());
    return ended;
  }

  std::string request(const std::string& command, const std::string& body,
                      const std::vector<std::string>& headers = {}) const {
    return invoke_request(app_->port(), command, app_->token(), body, headers);
  }
  JsonValue resolved(const std::string& command, const std::string& body) {
    auto response = send_http(app_->port(), request(command, body));
    if (!response) {
      ADD_FAILURE() << "no answer to " << command;
      return {};
    }
    EXPECT_EQ(response->status, 200) << command << ": " << response->body;
    auto value = parse_json_text(response->body);
    return value ? *value : JsonValue();
  }

  void scan() {
    JsonValue run = resolved("scan_all_sources", "");
    ASSERT_NE(run.find_string("processing_run_id"), nullptr) << to_json_text(run);
    const std::string id = *run.find_string("processing_run_id");
    std::string status;
    for (int i = 0; i < 12000; ++i) {
      JsonValue polled = resolved("get_core_task", R"({"processingRunId":)" + json_string(id) + "}");
      status = polled.find_string("status") ? *polled.find_string("status") : "";
      if (status != "queued" && status != "running" && status != "cancelling") break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(status, "succeeded");
  }
  std::vector<std::string> session_ids() {
    JsonValue page = resolved("list_sessions", R"({"query":{"offset":0,"limit":100}})");
    std::vector<std::string> ids;
    if (const JsonValue* items = page.find("items"); items != nullptr && items->is_array()) {
      for (const JsonValue& item : items->as_array()) ids.push_back(*item.find_string("session_id"));
    }
    return ids;
  }
  // A batch of everything, shown with its tool calls and results, as Word
  // files into `folder`; answers once it runs.
  void start_batch_export(const fs::path& folder) {
    JsonValue task = resolved(
        "start_batch_export",
        R"({"request":{"filter":{"scope":"full_conversation","format":"word","display_fields":["user","assistant","tool_call","tool_result"]},"output_directory":)" +
            json_string(folder.string()) + R"(,"conflict_policy":"keep_both"}})");
    ASSERT_NE(task.find_string("task_id"), nullptr) << to_json_text(task);
    const std::string id = *task.find_string("task_id");
    for (int i = 0; i < 3000; ++i) {
      JsonValue polled = resolved("get_batch_export", R"({"taskId":)" + json_string(id) + "}");
      if (polled.find_string("status") && *polled.find_string("status") == "running") return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the batch never ran";
  }
  // A client that asks for the view of `session_id` and reads no more than
  // the head of the answer: the rest waits in the bridge.
  std::unique_ptr<RawConnection> leave_answer_unread(const std::string& session_id) {
    auto client = std::make_unique<RawConnection>(app_->port());
    EXPECT_TRUE(client->send(request("get_session_view", R"({"sessionId":)" + json_string(session_id) + "}")));
    const std::string head = client->read(60s, "HTTP/1.1 200");
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head.substr(0, 200);
    return client;
  }
  // Sends the whole single export of `bytes` to the path the save dialog
  // answers, without waiting for its answer.
  std::unique_ptr<RawConnection> begin_save(const fs::path& target, const std::string& bytes) {
    auto chosen = resolved("plugin%3Adialog%7Csave", R"({"options":{"defaultPath":"export.docx"}})");
    EXPECT_EQ(to_json_text(chosen), json_string(target.string()));
    auto client = std::make_unique<RawConnection>(app_->port());
    EXPECT_TRUE(client->send(request("plugin%3Afs%7Cwrite_file", bytes,
                                     {"Content-Type: application/octet-stream",
                                      "path: " + shell::percent_encode(target.string())})));
    return client;
  }
  // Waits until the temporary file of the save to `target` is there, being
  // written.
  static bool wait_for_temporary(const fs::path& target) {
    const std::string prefix = "." + target.filename().string() + ".part-";
    for (int i = 0; i < 6000; ++i) {
      for (const std::string& name : names_in(target.parent_path())) {
        if (name.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Waits until the program is inside a call that the slow disk holds
  // (the call has made its mark).
  static bool wait_until_inside(const fs::path& mark) {
    for (int i = 0; i < 6000; ++i) {
      if (fs::exists(mark)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  struct SaveAnswer {
    int status = 0;
    std::string body;
  };
  // The answer of a save begun with begin_save, as it arrived before the
  // process ended.
  static SaveAnswer read_save_answer(RawConnection& saving) {
    const std::string text = saving.read(30s);
    SaveAnswer answer;
    answer.status = shell::testing::status_of(text);
    if (const std::size_t body = text.find("\r\n\r\n"); body != std::string::npos) answer.body = text.substr(body + 4);
    return answer;
  }
  // Done and the file whole, or given up and no file.
  static void expect_answer_says_what_was_done(const SaveAnswer& answer, const fs::path& target,
                                               std::uintmax_t size) {
    if (answer.status == 200) {
      EXPECT_EQ(answer.body, "null");
      ASSERT_TRUE(fs::exists(target)) << "answered done, and no file was written";
      EXPECT_EQ(fs::file_size(target), size) << "answered done for a file cut short";
      return;
    }
    EXPECT_EQ(answer.status, 422) << "neither done nor given up: " << answer.body;
    EXPECT_NE(answer.body.find("Operation canceled"), std::string::npos) << answer.body;
    EXPECT_FALSE(fs::exists(target)) << "answered " << answer.status << " " << answer.body
                                     << ", and the file was written whole";
  }

  void expect_library_whole_in_its_files(const std::string& favourites) {
    for (const char* name : {"state.sqlite3", "index.sqlite3"}) {
      SCOPED_TRACE(name);
      for (const char* companion : {"-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(fs::exists(data() / (std::string(name) + companion))) << companion << " was left";
      }
      EXPECT_EQ(scalar_of_file_alone(data() / name, "PRAGMA integrity_check"), "ok");
    }
    EXPECT_EQ(scalar_of_file_alone(data() / "state.sqlite3", "SELECT COUNT(*) FROM favorites"), favourites);
  }

  testing::TempTree tree_;
  std::unique_ptr<DemoProcess> app_;
  // The executable and what its environment adds (none: the application).
  std::string program_;
  std::vector<std::string> extra_environment_;
};

// Everything at once, as a user's session ends: a scan, a batch export that
// lays out a long conversation, a single export being saved, the start-up
// update check, favourites set a moment ago, and a client that does not read
// its large answer.
TEST_F(ServedEnd, AStopLeavesTheLibraryWholeInItsFilesWithinTwoSeconds) {
  write_tool_heavy_session(tree_, "heavy", 40);
  write_small_sessions(tree_, 30);
  const fs::path out = tree_.mkdir("out");
  const fs::path saved_folder = tree_.mkdir("saved");
  const fs::path saved = saved_folder / "export.docx";
  // The test build, whose update checks go where the test says: one that
  // never answers, from the start on.
  SilentListener update_service;
  program_ = QUENDREL_UPDATER_TEST_APP;
  extra_environment_ = {"QUENDREL_TEST_UPDATE_HOST=" + update_service.host(), "QUENDREL_TEST_STARTUP_DELAY_MS=0"};
  start_serving_with_save_to(saved);
  scan();
  const std::vector<std::string> ids = session_ids();
  ASSERT_EQ(ids.size(), 31u);
  for (std::size_t i = 0; i < 5; ++i) {
    resolved("set_session_favorite", R"({"sessionId":)" + json_string(ids[i]) + R"(,"isFavorite":true})");
  }
  const std::string heavy = *std::find_if(ids.begin(), ids.end(), [](const std::string& id) {
    return id.find("heavy") != std::string::npos;
  });
  auto unread = leave_answer_unread(heavy);
  start_batch_export(out);
  // Every transcript changed: the next scan reads them all again.
  for (int i = 0; i < 30; ++i) {
    tree_.append("claude/projects/-work-demo/small-" + std::to_string(i) + ".jsonl",
                 testing::claude_line("user", "small-" + std::to_string(i), "u2", "\"And another question\""));
  }
  JsonValue rescan = resolved("scan_all_sources", "");
  ASSERT_NE(rescan.find_string("processing_run_id"), nullptr) << to_json_text(rescan);
  // One more check, asked by the page, that waits for its answer.
  RawConnection checking(app_->port());
  ASSERT_TRUE(checking.send(request("check_for_updates", "{}")));
  const std::string document(60u << 20, 'd');
  auto saving = begin_save(saved, document);
  ASSERT_TRUE(wait_for_temporary(saved)) << "the save never began";

  const Ended ended = stop();
  EXPECT_EQ(ended.status, 0) << app_->stderr_text();
  EXPECT_LT(ended.took, kPromisedEnd) << std::chrono::duration<double>(ended.took).count() << " s";
  expect_library_whole_in_its_files("5");
  EXPECT_FALSE(holds_temporary(out)) << "the batch left a temporary file";
  EXPECT_FALSE(holds_temporary(saved_folder)) << "the save left a temporary file";
  if (fs::exists(saved)) {
    EXPECT_EQ(fs::file_size(saved), document.size()) << "a save cut short";
  }
}

// A scan holds the index's writer past the end's deadline (its write of the
// index waits for a slow disk, as one long conversation's rows keep it for
// seconds), after favourites were set and unset and the preferences saved:
// state.sqlite3 copied alone holds all of it, and only the index's WAL,
// whose writer is held, may stay beside its file.
TEST_F(ServedEnd, AStopWhileAScanHoldsTheIndexLeavesTheStateFileWholeAlone) {
  write_small_sessions(tree_, 12);
  const fs::path slow_index = tree_.path("slow-index");
  const fs::path inside = tree_.path("inside-index");
  extra_environment_ = {"LD_PRELOAD=" QUENDREL_SLOW_DISK_PRELOAD, "QUENDREL_TEST_SLOW_INDEX_WHILE=" + slow_index.string(),
                        "QUENDREL_TEST_SLOW_MS=8000", "QUENDREL_TEST_SLOW_MARK=" + inside.string()};
  start_serving();
  scan();
  const std::vector<std::string> ids = session_ids();
  ASSERT_EQ(ids.size(), 12u);
  for (std::size_t i = 0; i < 8; ++i) {
    resolved("set_session_favorite", R"({"sessionId":)" + json_string(ids[i]) + R"(,"isFavorite":true})");
  }
  for (std::size_t i = 0; i < 3; ++i) {
    resolved("set_session_favorite", R"({"sessionId":)" + json_string(ids[i]) + R"(,"isFavorite":false})");
  }
  resolved("update_ui_preferences",
           R"({"preferences":{"language":"en","theme":"dark","display_fields":["user"],)"
           R"("sidebar_recent_mode":"agents","sidebar_recent_limit":5}})");
  for (int i = 0; i < 12; ++i) {
    tree_.append("claude/projects/-work-demo/small-" + std::to_string(i) + ".jsonl",
                 testing::claude_line("user", "small-" + std::to_string(i), "u2", "\"And another question\""));
  }
  tree_.write("slow-index", "");
  RawConnection scanning(app_->port());
  ASSERT_TRUE(scanning.send(request("scan_all_sources", "")));
  ASSERT_TRUE(wait_until_inside(inside)) << "the scan never wrote the index";

  const Ended ended = stop();
  EXPECT_EQ(ended.status, 0) << app_->stderr_text();
  const fs::path state = data() / "state.sqlite3";
  std::printf("state.sqlite3 alone: %ju bytes, favourites %s\n", static_cast<std::uintmax_t>(fs::file_size(state)),
              scalar_of_file_alone(state, "SELECT COUNT(*) FROM favorites").c_str());
  EXPECT_EQ(scalar_of_file_alone(state, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar_of_file_alone(state, "SELECT COUNT(*) FROM favorites"), "5");
  EXPECT_EQ(scalar_of_file_alone(state, "SELECT value_json FROM settings WHERE key = 'appearance.theme'"),
            "\"dark\"");
  EXPECT_EQ(scalar_of_file_alone(state, "SELECT value_json FROM settings WHERE key = 'sidebar.recent_limit'"), "5");
  EXPECT_FALSE(fs::exists(data() / "state.sqlite3-journal"));
  if (fs::exists(data() / "state.sqlite3-wal")) {
    EXPECT_EQ(fs::file_size(data() / "state.sqlite3-wal"), 0u) << "the state file's WAL still holds some of it";
  }
}

// A batch export that lays out one long conversation and a client that does
// not read its large answer: the bridge's patience for the answer and the
// wait for the batch run side by side, within one deadline, and the batch
// gives up in the middle of the conversation.
TEST_F(ServedEnd, ABatchExportAndAClientThatDoesNotReadEndWithinTwoSeconds) {
  write_tool_heavy_session(tree_, "heavy", 60);
  const fs::path out = tree_.mkdir("out");
  start_serving();
  scan();
  const std::vector<std::string> ids = session_ids();
  ASSERT_EQ(ids.size(), 1u);
  auto unread = leave_answer_unread(ids.front());
  start_batch_export(out);
  // Into the conversation's layout.
  std::this_thread::sleep_for(500ms);

  const Ended ended = stop();
  EXPECT_EQ(ended.status, 0) << app_->stderr_text();
  EXPECT_LT(ended.took, kPromisedEnd) << std::chrono::duration<double>(ended.took).count() << " s";
  EXPECT_EQ(names_in(out), std::vector<std::string>{}) << "the batch wrote on after the stop";
}

// A save under way when the stop comes completes, or leaves nothing: never
// a temporary file in the user's folder, never part of a file.
TEST_F(ServedEnd, ASaveUnderWayCompletesOrLeavesNothing) {
  write_small_sessions(tree_, 1);
  const fs::path folder = tree_.mkdir("saved");
  const fs::path target = folder / "export.docx";
  start_serving_with_save_to(target);
  std::string document(60u << 20, 'w');
  document.replace(0, 5, "first");
  document.replace(document.size() - 4, 4, "last");
  auto saving = begin_save(target, document);
  ASSERT_TRUE(wait_for_temporary(target)) << "the save never began";

  const Ended ended = stop();
  EXPECT_EQ(ended.status, 0) << app_->stderr_text();
  EXPECT_LT(ended.took, kPromisedEnd) << std::chrono::duration<double>(ended.took).count() << " s";
  EXPECT_FALSE(holds_temporary(folder)) << "a temporary file was left";
  if (fs::exists(target)) {
    std::ifstream in(target, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(written == document) << "the file written differs from the save, " << written.size() << " bytes";
  }
}

// What a save overtaken by the end is answered: done, and the file is
// there whole; or given up, and nothing of it is anywhere. Never "The
// server is stopping" for a save that then went on to write its file.
TEST_F(ServedEnd, ASaveOvertakenByTheEndIsAnsweredWithWhatWasDone) {
  write_small_sessions(tree_, 1);
  const fs::path folder = tree_.mkdir("saved");
  const fs::path target = folder / "export.docx";
  const std::string document(60u << 20, 'a');
  for (const auto into : {0ms, 300ms}) {
    SCOPED_TRACE(std::to_string(into.count()) + " ms into the save");
    fs::remove(target);
    start_serving_with_save_to(target);
    auto saving = begin_save(target, document);
    ASSERT_TRUE(wait_for_temporary(target)) << "the save never began";
    std::this_thread::sleep_for(into);

    EXPECT_EQ(stop().status, 0) << app_->stderr_text();
    const SaveAnswer answer = read_save_answer(*saving);
    std::printf("answered %d %s; the file %s\n", answer.status, answer.body.substr(0, 120).c_str(),
                fs::exists(target) ? "is there" : "is not there");
    expect_answer_says_what_was_done(answer, target, document.size());
    EXPECT_FALSE(holds_temporary(folder)) << "a temporary file was left";
  }
}

// A save whose worker sits inside a call of a slow disk when the end comes
// (the sync of its file, or the write of a slice): the end gives it up by
// its deadline, removes its temporary file and its note before the process
// ends, and answers that it was given up.
TEST_F(ServedEnd, ASaveStuckOnASlowDiskLeavesNothingWhenTheProcessEnds) {
  write_small_sessions(tree_, 1);
  const fs::path folder = tree_.mkdir("saved");
  const fs::path target = folder / "export.docx";
  for (const char* call : {"fsync", "write"}) {
    SCOPED_TRACE(call);
    const fs::path inside = tree_.path(std::string("inside-") + call);
    extra_environment_ = {"LD_PRELOAD=" QUENDREL_SLOW_DISK_PRELOAD,
                          std::string("QUENDREL_TEST_SLOW_SAVE_CALL=") + call, "QUENDREL_TEST_SLOW_MS=8000",
                          "QUENDREL_TEST_SLOW_MARK=" + inside.string()};
    start_serving_with_save_to(target);
    auto saving = begin_save(target, std::string(6u << 20, 's'));
    ASSERT_TRUE(wait_until_inside(inside)) << "the save never reached the slow call";

    EXPECT_EQ(stop().status, 0) << app_->stderr_text();
    const SaveAnswer answer = read_save_answer(*saving);
    EXPECT_EQ(answer.status, 422) << answer.body;
    EXPECT_NE(answer.body.find("Operation canceled"), std::string::npos) << answer.body;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{}) << "the save left something in the user's folder";
    for (const std::string& name : names_in(data())) {
      EXPECT_FALSE(name.starts_with(".save-")) << "the save's note was left: " << name;
    }
  }
}

// A save given up by the end whose temporary file the disk is slow to
// remove (each removal of it waits seconds): the removal holds up neither
// the answer nor the close, so both databases are closed whole in their
// files, with the favourite set a moment before; what the removal could not
// remove before the end, the next start removes by the save's note.
TEST_F(ServedEnd, ASlowRemovalOfAGivenUpSaveHoldsUpNeitherItsAnswerNorTheClose) {
  write_small_sessions(tree_, 1);
  const fs::path folder = tree_.mkdir("saved");
  const fs::path target = folder / "export.docx";
  const fs::path inside = tree_.path("inside-fsync");
  extra_environment_ = {"LD_PRELOAD=" QUENDREL_SLOW_DISK_PRELOAD, "QUENDREL_TEST_SLOW_SAVE_CALL=fsync,unlink",
                        "QUENDREL_TEST_SLOW_MS=8000", "QUENDREL_TEST_SLOW_MARK=" + inside.string()};
  start_serving_with_save_to(target);
  scan();
  const std::vector<std::string> ids = session_ids();
  ASSERT_EQ(ids.size(), 1u);
  resolved("set_session_favorite", R"({"sessionId":)" + json_string(ids[0]) + R"(,"isFavorite":true})");
  auto saving = begin_save(target, std::string(6u << 20, 's'));
  ASSERT_TRUE(wait_until_inside(inside)) << "the save never reached the slow sync";

  EXPECT_EQ(stop().status, 0) << app_->stderr_text();
  const SaveAnswer answer = read_save_answer(*saving);
  std::printf("answered %d %s; left in the user's folder: %zu\n", answer.status, answer.body.substr(0, 120).c_str(),
              names_in(folder).size());
  EXPECT_EQ(answer.status, 422) << answer.body;
  EXPECT_NE(answer.body.find("Operation canceled"), std::string::npos) << answer.body;
  EXPECT_FALSE(fs::exists(target));
  expect_library_whole_in_its_files("1");

  extra_environment_.clear();
  start_serving();
  EXPECT_EQ(names_in(folder), std::vector<std::string>{}) << "the next start left the save's temporary file";
  for (const std::string& name : names_in(data())) {
    EXPECT_FALSE(name.starts_with(".save-")) << "the save's note was left: " << name;
  }
  EXPECT_EQ(stop().status, 0);
}

// A save that a kill cuts off leaves its temporary file in the user's
// folder; the next start removes it, and nothing else there.
TEST_F(ServedEnd, TheNextStartRemovesWhatAKilledSaveLeft) {
  write_small_sessions(tree_, 1);
  const fs::path folder = tree_.mkdir("saved");
  tree_.write("saved/.notes.md.part-1-1", "the user's own file, named like ours");
  const fs::path target = folder / "export.docx";
  start_serving_with_save_to(target);
  auto saving = begin_save(target, std::string(60u << 20, 'k'));
  ASSERT_TRUE(wait_for_temporary(target)) << "the save never began";
  stop(SIGKILL);
  saving.reset();
  const std::vector<std::string> left = names_in(folder);
  ASSERT_EQ(left.size(), 2u) << "the kill came too late to leave anything";

  start_serving();
  EXPECT_EQ(names_in(folder), std::vector<std::string>{".notes.md.part-1-1"});
  EXPECT_EQ(stop().status, 0);
}

// While another program holds state.sqlite3, start-up waits for it beside
// the loop: a stop meanwhile is answered at once, with the stop's status.
TEST_F(ServedEnd, AStopWhileAnotherProgramHoldsTheStateFileIsAnsweredAtOnce) {
  write_small_sessions(tree_, 1);
  start_serving();
  ASSERT_EQ(stop().status, 0);
  const fs::path state = data() / "state.sqlite3";
  testing::DatabaseHolder holder(testing::DatabaseHolder::Mode::exclusive, state);

  start();
  // Once start-up has the file open, it waits for the holder.
  bool waiting = false;
  for (int i = 0; i < 3000 && !waiting; ++i) {
    for (const std::string& target : app_->descriptor_targets()) waiting = waiting || target == state.string();
    if (!waiting) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(waiting) << "start-up never opened " << state;
  const Ended ended = stop();
  EXPECT_EQ(ended.status, 0) << app_->stderr_text();
  EXPECT_LT(ended.took, kPromisedEnd) << std::chrono::duration<double>(ended.took).count() << " s";
}

// While another program holds state.sqlite3 for writing (in BEGIN
// EXCLUSIVE), a favourite waits for it: a stop meanwhile ends the process
// within the same two seconds. The favourites answered before the hold may
// then be only in the journal beside the file, which the holder kept from
// being copied back; the next start reads every one of them.
TEST_F(ServedEnd, AStopWhileAFavouriteWaitsForAHeldStateFileEndsWithinTwoSecondsAndLosesNoAnsweredFavourite) {
  write_small_sessions(tree_, 31);
  start_serving();
  scan();
  ASSERT_EQ(stop().status, 0);
  start_serving();
  std::vector<std::string> ids = session_ids();
  ASSERT_EQ(ids.size(), 31u);
  const std::string waiting = ids.back();
  ids.pop_back();
  for (const std::string& id : ids) {
    resolved("set_session_favorite", R"({"sessionId":)" + json_string(id) + R"(,"isFavorite":true})");
  }
  const fs::path state = data() / "state.sqlite3";
  auto holder = std::make_unique<testing::DatabaseHolder>(testing::DatabaseHolder::Mode::lock, state);
  RawConnection favourite(app_->port());
  ASSERT_TRUE(favourite.send(
      request("set_session_favorite", R"({"sessionId":)" + json_string(waiting) + R"(,"isFavorite":true})")));
  // It waits for the holder by now (for seconds).
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(favourite.readable()) << "the favourite did not wait for the held file";

  const Ended ended = stop();
  EXPECT_EQ(ended.status, 0) << app_->stderr_text();
  EXPECT_LT(ended.took, kPromisedEnd) << std::chrono::duration<double>(ended.took).count() << " s";
  std::printf("state.sqlite3 alone: favourites %s of the %zu answered before the hold\n",
              scalar_of_file_alone(state, "SELECT COUNT(*) FROM favorites").c_str(), ids.size());
  holder.reset();

  start_serving();
  JsonValue page = resolved("list_sessions", R"({"query":{"offset":0,"limit":100,"favorite_only":true}})");
  std::set<std::string> favourites;
  if (const JsonValue* items = page.find("items"); items != nullptr && items->is_array()) {
    for (const JsonValue& item : items->as_array()) favourites.insert(*item.find_string("session_id"));
  }
  for (const std::string& id : ids) EXPECT_EQ(favourites.count(id), 1u) << id << " was lost";
  EXPECT_EQ(stop().status, 0);
}

// The window, started from a desktop's menu, ends on SIGTERM as on its
// close: at once, with status 0, and both databases whole in their files.
TEST_F(ServedEnd, TheWindowEndsOnAStopSignalAsOnItsClose) {
  if (!shell::testing::ensure_x_display()) GTEST_SKIP() << "no X server can be started here";
  write_small_sessions(tree_, 1);
  start({});
  ASSERT_TRUE(wait_until_the_window_shows()) << app_->stderr_text();

  const Ended ended = stop();
  EXPECT_EQ(ended.status, 0) << app_->stderr_text();
  EXPECT_LT(ended.took, kPromisedEnd) << std::chrono::duration<double>(ended.took).count() << " s";
  expect_library_whole_in_its_files("0");
}

// A stop that meets the restart of the newer-state alert's "reset and
// continue": while the restart waits for the loop, after its last look for a
// stop, right before its exec, and there before an exec that fails (the
// executable gone). Exactly one image ends, with the stop's status 0 and
// within the two seconds of the signal; none serves on, and nothing of a
// database is left open. The two seconds count from the signal even when the
// new image is slow to start and its end then lasts to its deadline (its
// start-up work held past it, which leaves what it would have opened as a
// kill leaves it).
TEST_F(ServedEnd, AStopThatMeetsTheResetsRestartEndsOneImage) {
  struct Case {
    std::string_view name;
    std::string_view moment;
    bool exec_fails;
    bool new_image_slow;
  };
  constexpr Case kCases[] = {
      {"while the restart waits for the loop", shell::kPauseBeforeRestartGate, false, false},
      {"after the restart's last look, right before its exec", shell::kPauseBeforeRestartExec, false, false},
      {"after the restart's last look, right before an exec that fails", shell::kPauseBeforeRestartExec, true,
       false},
      {"right before its exec, the new image slow to start and its end lasting to its deadline",
       shell::kPauseBeforeRestartExec, false, true},
  };
  const fs::path answers = tree_.write("answers.json", "[false, true]");
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    testing::write_newer_state_database(data() / "state.sqlite3");
    std::vector<std::string_view> moments = {c.moment};
    if (c.exec_fails) moments.push_back(shell::kPauseAfterFailedRestart);
    if (c.new_image_slow) {
      moments.push_back(shell::kPauseAtRestartedStart);
      moments.push_back(shell::kPauseBeforeStartUpWork);
    }
    const std::string run = std::to_string(n++);
    testing::HeldMoments held(tree_.mkdir("held-" + run), moments);
    extra_environment_ = held.environment();
    // A copy of its own, which the exec that fails finds gone.
    program_ = tree_.path("bin-" + run + "/quendrel");
    fs::create_directories(tree_.path("bin-" + run));
    fs::copy_file(QUENDREL_UPDATER_TEST_APP, program_);
    fs::permissions(program_, fs::perms::owner_all);
    start({"--serve", "--dialog-answers", answers.string()});
    if (c.new_image_slow) {
      // The first image's start-up work goes on; only the new image's is held.
      ASSERT_TRUE(held.wait_until_reached(shell::kPauseBeforeStartUpWork, 60s)) << app_->stderr_text();
      held.let_go(shell::kPauseBeforeStartUpWork);
    }
    ASSERT_TRUE(held.wait_until_reached(c.moment, 60s)) << app_->stderr_text();

    const Ended ended = stop(SIGTERM, [&] {
      const auto sent = Clock::now();
      if (c.exec_fails) fs::remove(program_);
      held.let_go(c.moment);
      if (c.exec_fails) {
        EXPECT_FALSE(held.reached_before_the_end(shell::kPauseAfterFailedRestart, app_->pid(), 60s))
            << "the bridge served again after the stop";
        held.let_go(shell::kPauseAfterFailedRestart);
      }
      if (c.new_image_slow) {
        // The start of a loaded machine, made certain: the new image takes
        // its stop no sooner than 0.8 s after the signal. Its start-up work
        // is held until the process has ended.
        EXPECT_TRUE(held.wait_until_reached(shell::kPauseAtRestartedStart, 60s)) << app_->stderr_text();
        std::this_thread::sleep_until(sent + 800ms);
        held.let_go(shell::kPauseAtRestartedStart);
      }
      return sent;
    });
    EXPECT_EQ(ended.status, 0) << "ended by signal " << app_->ending_signal() << " (-2: served on)\n"
                               << app_->stderr_text();
    EXPECT_LT(ended.took, kPromisedEnd) << std::chrono::duration<double>(ended.took).count() << " s";
    EXPECT_EQ(app_->read_line(1s), std::nullopt) << "an image served on";
    if (!c.new_image_slow) {
      EXPECT_EQ(testing::database_companions_left(data()), std::vector<std::string>{});
    }
  }
}

// The image a restart made, with a stop that waited through the exec, in the
// window as in the loopback mode: it shows no window and binds no bridge for
// an end (either may take longer than the end's deadline on a loaded
// machine; a held moment stands in for that here), and ends with status 0
// within the two seconds, having closed whole what the image before it left.
// The image before is one the test killed, which left both journals; the
// restart's handover is the data folder's lock, open across the start.
TEST_F(ServedEnd, TheImageARestartMadeWithAStopWaitingClosesTheLibraryAndStartsNothing) {
  struct Case {
    std::string_view name;
    std::vector<std::string> arguments;
  };
  const Case kCases[] = {{"the loopback bridge", {"--serve"}}, {"the window", {}}};
  program_ = QUENDREL_UPDATER_TEST_APP;
  write_small_sessions(tree_, 1);
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.arguments.empty() && !shell::testing::ensure_x_display()) {
      std::printf("%s: no X server can be started here\n", std::string(c.name).c_str());
      continue;
    }
    fs::remove_all(data());
    extra_environment_.clear();
    start_serving();
    app_->signal(SIGKILL);
    app_->wait_for_exit();
    ASSERT_EQ(testing::database_companions_left(data()).size(), 4u);

    testing::HeldMoments held(tree_.mkdir("held-start-" + std::to_string(n++)),
                              {shell::kPauseAtRestartedStart, shell::kPauseBeforeFrontStart});
    extra_environment_ = held.environment();
    {
      // Open across the start, as a restart hands it on; closed here once
      // the new image has it.
      const ::quendrel::fs::UniqueFd folder(::open(data().c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_TRUE(folder);
      extra_environment_.push_back("QUENDREL_INSTANCE_LOCK_FD=" + std::to_string(folder.get()));
      start(c.arguments);
    }
    ASSERT_TRUE(held.wait_until_reached(shell::kPauseAtRestartedStart, 60s)) << app_->stderr_text();
    const Ended ended = stop(SIGTERM, [&] {
      const auto sent = Clock::now();
      held.let_go(shell::kPauseAtRestartedStart);
      const bool started = held.reached_before_the_end(shell::kPauseBeforeFrontStart, app_->pid(), 60s);
      EXPECT_FALSE(started) << "the image started its window or bridge for an end";
      if (started) {
        // As long as a start that the end's deadline overtakes.
        std::this_thread::sleep_for(2500ms);
        held.let_go(shell::kPauseBeforeFrontStart);
      }
      return sent;
    });
    EXPECT_EQ(ended.status, 0) << "ended by signal " << app_->ending_signal() << "\n" << app_->stderr_text();
    EXPECT_LT(ended.took, kPromisedEnd) << std::chrono::duration<double>(ended.took).count() << " s";
    EXPECT_EQ(app_->read_line(1s), std::nullopt) << "it served";
    EXPECT_EQ(testing::database_companions_left(data()), std::vector<std::string>{});
  }
}

// The port the process listens on, from the kernel's table of sockets.
std::optional<std::uint16_t> listening_port(const DemoProcess& app) {
  std::set<std::string> sockets;
  for (const std::string& target : app.descriptor_targets()) {
    if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/" + std::to_string(app.pid()) + "/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && sockets.count(inode) != 0) {
      return static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return std::nullopt;
}

// Started with a standard output whose reader is gone, the bridge prints its
// "Serving" line into nothing and serves on; the stop ends it with 0.
TEST_F(ServedEnd, AStandardOutputWithoutAReaderEndsNothing) {
  write_small_sessions(tree_, 1);
  start({"--serve"}, DemoStreams{.stdout_unread = true});
  std::optional<std::uint16_t> port;
  for (int i = 0; i < 3000 && !port && !testing::process_has_ended(app_->pid()); ++i) {
    port = listening_port(*app_);
    if (!port) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(port.has_value()) << app_->stderr_text();
  // The page is served from the moment the bridge runs, which is the moment
  // its line is written.
  auto page = send_http(*port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                                   "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(page.has_value() && page->status == 200);

  const Ended ended = stop();
  EXPECT_EQ(ended.status, 0) << "ended by signal " << app_->ending_signal() << "\n" << app_->stderr_text();
}

// With a standard error whose reader is gone, the alert's dialogs are written
// into nothing, and the alert ends the process as it would (quit, status 1).
TEST_F(ServedEnd, AStandardErrorWithoutAReaderEndsNothing) {
  testing::write_newer_state_database(data() / "state.sqlite3");
  start({"--serve"}, DemoStreams{.stderr_unread = true});
  EXPECT_EQ(app_->wait_for_exit(), 1) << "ended by signal " << app_->ending_signal();
}

// The masks of a process's threads, from the kernel, by thread: SigBlk.
std::vector<unsigned long long> blocked_masks_of_threads(pid_t pid) {
  std::vector<unsigned long long> masks;
  std::error_code gone;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("SigBlk:")) masks.push_back(std::stoull(line.substr(7), nullptr, 16));
    }
  }
  return masks;
}

unsigned long long ignored_mask_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigIgn:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

constexpr unsigned long long signal_bit(int number) { return 1ull << (number - 1); }

// What the bridge launches (the browser, for the download page) starts with
// SIGINT and SIGTERM unblocked and SIGPIPE at its default, whatever this
// process does with them.
TEST_F(ServedEnd, ALaunchedBrowserGetsTheSignalsAsAFreshProcessHasThem) {
  const fs::path seen = tree_.path("browser-signals.txt");
  // The shell's own builtins read its status: a command it forks would find
  // it with every signal blocked around the fork.
  const fs::path launcher = tree_.write("bin/xdg-open", "#!/bin/sh\nwhile read -r name mask; do\n"
                                                        "  case $name in SigBlk:|SigIgn:) echo \"$name $mask\";; esac\n"
                                                        "done < /proc/$$/status > " +
                                                            seen.string() + ".part\nmv " + seen.string() + ".part " +
                                                            seen.string() + "\n");
  fs::permissions(launcher, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  extra_environment_ = {"PATH=" + tree_.path("bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
  start_serving();
  EXPECT_TRUE(resolved("open_desktop_download_page", "").is_null());
  for (int i = 0; i < 3000 && !fs::exists(seen); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(seen)) << "the browser was never launched: " << app_->stderr_text();

  std::ifstream in(seen);
  std::string name, mask;
  int masks = 0;
  while (in >> name >> mask) {
    SCOPED_TRACE(name);
    ++masks;
    const unsigned long long bits = std::stoull(mask, nullptr, 16);
    for (int number : {SIGINT, SIGTERM, SIGPIPE}) EXPECT_EQ(bits & signal_bit(number), 0u) << "signal " << number;
  }
  EXPECT_EQ(masks, 2);
  EXPECT_EQ(stop().status, 0);
}

// In the window as in the loopback mode, every thread of the application
// (those its libraries start before main included) keeps SIGINT and SIGTERM
// blocked for the stop watch, so that a stop at a restart's last moment
// stays pending for the new image rather than being taken by a thread that
// the exec ends; and SIGPIPE is ignored, so that a closed output is a failed
// write.
TEST_F(ServedEnd, EveryThreadKeepsTheStopSignalsForTheWatch) {
  struct Case {
    std::string_view name;
    std::vector<std::string> arguments;
  };
  const Case kCases[] = {{"the loopback bridge", {"--serve"}}, {"the window", {}}};
  write_small_sessions(tree_, 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.arguments.empty() && !shell::testing::ensure_x_display()) {
      std::printf("%s: no X server can be started here\n", std::string(c.name).c_str());
      continue;
    }
    start(c.arguments);
    ASSERT_TRUE(c.arguments.empty() ? wait_until_the_window_shows() : app_->wait_until_serving())
        << app_->stderr_text();
    const std::vector<unsigned long long> masks = blocked_masks_of_threads(app_->pid());
    EXPECT_GT(masks.size(), 1u);
    int letting_through = 0;
    for (unsigned long long mask : masks) {
      const unsigned long long stops = signal_bit(SIGINT) | signal_bit(SIGTERM);
      if ((mask & stops) != stops) ++letting_through;
    }
    EXPECT_EQ(letting_through, 0) << "of " << masks.size() << " threads";
    EXPECT_NE(ignored_mask_of(app_->pid()) & signal_bit(SIGPIPE), 0u);
    EXPECT_EQ(stop().status, 0) << app_->stderr_text();
  }
}

}  // namespace
}  // namespace quendrel
