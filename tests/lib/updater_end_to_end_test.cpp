// The whole update on the real executable (a test build of it): a copy in a
// scratch folder, served with --serve, finds a signed newer build of itself
// on a local HTTPS update service, downloads and installs it through the
// bridge, and comes back on the same port and token as the new version. And
// how that restart meets a stop, and a script that closed its output.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/app_fixture.h"
#include "domain/json_value.h"
#include "lib/invoke_handler.h"
#include "platform/shell/demo_process.h"
#include "platform/shell/shell_host.h"
#include "served_invoke.h"
#include "support/database_files_snapshot.h"
#include "support/ended_process.h"
#include "support/held_moment.h"
#include "support/held_write.h"
#include "support/temp_tree.h"
#include "support/update_server.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using shell::testing::DemoProcess;
using shell::testing::invoke_request;
using shell::testing::RawConnection;
using shell::testing::send_http;
using testing::Answer;
using testing::invoke;
using testing::json_text;
using testing::text_of;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The promise of the end, whatever it meets.
constexpr auto kPromisedEnd = 2s;

// What the test build leaves in its pause folder when the print of another
// thread asked for at `moment` (QUENDREL_TEST_PRINT_AT) never came to its
// write.
fs::path unprinted_mark(const fs::path& held_folder, std::string_view moment) {
  return held_folder / (std::string(moment) + ".unprinted");
}

// Every sync takes half a second while the file `while_there` exists, as on a
// disk that another program loads; the first one makes the file `mark`.
void add_slow_syncs(std::vector<std::string>& environment, const fs::path& while_there, const fs::path& mark) {
  environment.push_back("LD_PRELOAD=" QUENDREL_SLOW_DISK_PRELOAD);
  environment.push_back("QUENDREL_TEST_SLOW_SYNC_WHILE=" + while_there.string());
  environment.push_back("QUENDREL_TEST_SLOW_MS=500");
  environment.push_back("QUENDREL_TEST_SLOW_MARK=" + mark.string());
}

// The size of a database's WAL, 0 when there is none.
std::uintmax_t wal_bytes(const fs::path& database) {
  std::error_code absent;
  const std::uintmax_t size = fs::file_size(database.string() + "-wal", absent);
  return absent ? 0 : size;
}

// Whether a thread of the process `pid` named `name` (of which the kernel
// keeps fifteen characters) waits in futex(2), as one that waits for a lock
// does: the kernel's record of the call it waits in, its number first.
bool waits_for_a_lock(pid_t pid, std::string_view name) {
  std::error_code unreadable;
  for (fs::directory_iterator task("/proc/" + std::to_string(pid) + "/task", unreadable), end;
       !unreadable && task != end; task.increment(unreadable)) {
    std::string thread_name;
    std::getline(std::ifstream(task->path() / "comm"), thread_name);
    if (thread_name.empty() || !name.starts_with(thread_name)) continue;
    std::string call;
    std::getline(std::ifstream(task->path() / "syscall"), call);
    if (call.starts_with("202 ")) return true;
  }
  return false;
}

// The update service of one test: a signed newer build (0.9.0) of the test
// executable, offered to 0.8.0.
class UpdaterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto build = testing::newer_test_build(QUENDREL_UPDATER_TEST_APP, key_);
    ASSERT_TRUE(build.has_value()) << "no version slot of 0.8.0";
    newer_ = std::move(build->bytes);
    signature_ = std::move(build->signature);
    server_.get("/api/v1/desktop/updates/linux/x86_64/(.*)", [this](const httplib::Request& request,
                                                                    httplib::Response& response) {
      if (request.matches[1] != "0.8.0") {
        response.status = 204;
        return;
      }
      response.set_content("{\"version\":\"0.9.0\",\"notes\":\"A newer build\",\"size\":" +
                               std::to_string(newer_.size()) + ",\"url\":" +
                               json_text(server_.origin() + "/package") + ",\"signature\":" + json_text(signature_) +
                               "}",
                           "application/json");
    });
    server_.get("/package", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(newer_, "application/octet-stream");
    });
    server_.start();
  }

  // A copy of the test executable at `relative` in the tree.
  fs::path copy_of_the_executable(std::string_view relative) const {
    const fs::path executable = tree_.path(relative);
    fs::create_directories(executable.parent_path());
    fs::copy_file(QUENDREL_UPDATER_TEST_APP, executable);
    ::chmod(executable.c_str(), 0755);
    return executable;
  }
  // The scratch of the `n`th run of a table's case: a copy of the
  // executable, and where its data folder lies (XDG_DATA_HOME is `share`).
  struct Run {
    std::string name;
    fs::path executable;
    fs::path share;
    fs::path data;
  };
  Run run_scratch(int n) const {
    Run run;
    run.name = "run-" + std::to_string(n);
    run.executable = copy_of_the_executable(run.name + "/app/quendrel");
    run.share = tree_.path(run.name + "/share");
    run.data = run.share / "com.quendrel.desktop";
    return run;
  }
  // Two small conversations of Claude Code in the run's folder; the folder
  // CLAUDE_CONFIG_DIR names for them.
  fs::path write_two_conversations(const std::string& run) const {
    for (const char* id : {"small-a", "small-b"}) {
      tree_.write(run + "/claude/projects/-work-demo/" + id + ".jsonl",
                  testing::claude_line("user", id, "u", "\"A question about parsers\"") +
                      testing::claude_line("assistant", id, "a", R"([{"type":"text","text":"An answer."}])"));
    }
    return tree_.path(run + "/claude");
  }
  // What a copy needs to find this service, and `more`.
  std::vector<std::string> environment(std::vector<std::string> more = {}) const {
    more.push_back("QUENDREL_TEST_UPDATE_HOST=" + server_.host());
    more.push_back("QUENDREL_TEST_UPDATE_KEY=" + key_.configured_public_key());
    more.push_back("QUENDREL_TEST_UPDATE_CA=" + certificates_.ca_file().string());
    more.push_back("QUENDREL_TEST_STARTUP_DELAY_MS=600000");
    return more;
  }

  testing::TempTree tree_;
  testing::TestSigningKey key_;
  std::string newer_;
  std::string signature_;
  testing::TestCertificates certificates_{tree_.path("tls")};
  // Last: its threads use the members above until it is gone.
  testing::TestServer server_{certificates_};
};

TEST_F(UpdaterEndToEnd, CheckDownloadInstallAndTheNewVersionAnswersOnTheSamePort) {
  const fs::path executable = copy_of_the_executable("app/quendrel");
  // The newer build: the same bytes with the version slot rewritten, signed.
  const std::string& newer = newer_;

  // What an install cut off by a kill left beside the executable: the next
  // start removes it.
  tree_.write("app/.quendrel.update-" + std::to_string(testing::ended_process_id()) + "-0",
              "half an executable");

  DemoProcess app({"--serve"}, environment(), executable.string());
  ASSERT_TRUE(app.wait_until_serving()) << app.stderr_text();
  const std::uint16_t port = app.port();
  const std::string token = app.token();
  auto invoke = [&](const std::string& command) {
    auto answer = send_http(port, invoke_request(port, command, token, "{}"));
    JsonValue value;
    if (answer) {
      if (auto parsed = parse_json_text(answer->body)) value = *parsed;
    }
    return std::make_pair(answer ? answer->status : 0, value);
  };

  auto [status_code, status] = invoke("get_updater_status");
  ASSERT_EQ(status_code, 200);
  EXPECT_EQ(*status.find_string("current_version"), "0.8.0");
  EXPECT_EQ(*status.find_string("installation_method"), "built_in");

  // The page's event stream, read until this process ends it at the restart.
  RawConnection page_events(port);
  ASSERT_TRUE(page_events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nX-Quendrel-Token: " + token + "\r\nConnection: close\r\n\r\n"));
  const std::string opened = page_events.read(10s, ": ready");
  ASSERT_NE(opened.find(": ready"), std::string::npos) << opened;
  auto events = std::async(std::launch::async, [&] { return opened + page_events.read(120s); });

  // A built-in installation downloads what its check finds.
  auto [checked_code, checked] = invoke("check_for_updates");
  ASSERT_EQ(checked_code, 200) << to_json_text(checked);
  EXPECT_EQ(*checked.find_string("phase"), "downloaded") << to_json_text(checked);
  EXPECT_EQ(*checked.find("update")->find_string("version"), "0.9.0");

  // Never answered: the process is replaced (the bridge answers 503 as it
  // stops, or the connection just ends).
  auto [installed_code, installed] = invoke("install_update");
  EXPECT_NE(installed_code, 200) << to_json_text(installed);

  ASSERT_TRUE(app.wait_until_serving()) << app.stderr_text();
  EXPECT_EQ(app.port(), port);
  EXPECT_EQ(app.token(), token);
  // The token came over without staying where the kernel shows it.
  EXPECT_EQ(app.environment_shown().find(token), std::string::npos);
  auto [after_code, after] = invoke("get_updater_status");
  ASSERT_EQ(after_code, 200);
  EXPECT_EQ(*after.find_string("current_version"), "0.9.0");
  EXPECT_EQ(*after.find_string("phase"), "idle");
  EXPECT_EQ(testing::read_file_bytes(executable), newer);
  EXPECT_EQ(std::distance(fs::directory_iterator(executable.parent_path()), fs::directory_iterator()), 1);

  // The old process told the page every step before it went.
  const std::string stream = events.get();
  std::size_t at = 0;
  for (std::string_view phase : {"checking", "available", "downloading", "downloaded", "installing"}) {
    SCOPED_TRACE(std::string(phase));
    at = stream.find("\"phase\":\"" + std::string(phase) + "\"", at);
    ASSERT_NE(at, std::string::npos) << stream.substr(0, 2000);
  }
  EXPECT_NE(stream.find("event: updater://status"), std::string::npos);

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_for_exit(), 0);
}

// A stop that meets the restart an install makes, at each moment of it where
// it can: on the loop as the restart is about to ask its gate (the install,
// told of the end, has given the restart up and gone, with the service it
// asked about), as it is about to write the library's journals out for the
// new image, after the restart's last look for a stop and before its
// exec (one that succeeds, and one that fails, the executable gone, also
// with a standard error that is full and never read, where the failure's
// message waits, the stop coming before it or while it waits; and one that
// succeeds onto a disk that takes half a second over every sync from the
// exec on, as one that another program loads, and one that succeeds while
// another thread's print waits on a full standard error, holding the
// stream), and in the new image before it takes stop signals.
// Exactly one image
// ends, with status 0, within the two seconds of the signal, and with both
// databases closed whole in their files; none serves on.
TEST_F(UpdaterEndToEnd, AStopThatMeetsTheRestartEndsOneImageWithItsLibraryWhole) {
  struct Case {
    std::string_view name;
    std::string_view moment;
    bool install_answered_first;
    bool exec_fails;
    bool stderr_full = false;
    // The stop comes once the failure's message waits on the full stderr.
    bool stop_while_the_failure_is_said = false;
    // Every sync takes half a second once the restart is let go.
    bool slow_syncs = false;
    // At the moment, another thread's print waits on the full stderr.
    bool another_thread_prints = false;
  };
  constexpr Case kCases[] = {
      {"as the restart is about to ask its gate", shell::kPauseBeforeRestartGate, true, false},
      {"as the restart is about to write the journals out", shell::kPauseBeforeRestartWriteOut, false, false},
      {"after the restart's last look, right before its exec", shell::kPauseBeforeRestartExec, false, false},
      {"after the restart's last look, right before an exec that fails", shell::kPauseBeforeRestartExec,
       false, true},
      {"right before an exec that fails, its standard error full", shell::kPauseBeforeRestartExec, false,
       true, true},
      {"while a failed exec's message waits on a full standard error", shell::kPauseBeforeRestartExec, false,
       true, true, true},
      {"right before its exec, the syncs slow from there on", shell::kPauseBeforeRestartExec, false, false,
       false, false, true},
      {"right before its exec, another thread's print waiting on a full standard error",
       shell::kPauseBeforeRestartExec, false, false, true, false, false, true},
      {"in the new image, before it takes stop signals", shell::kPauseAtRestartedStart, false, false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto [run, executable, share, data] = run_scratch(n++);
    std::vector<std::string_view> moments = {c.moment};
    if (c.exec_fails) moments.push_back(shell::kPauseAfterFailedRestart);
    const fs::path held_folder = tree_.mkdir(run + "/held");
    testing::HeldMoments held(held_folder, moments);
    std::vector<std::string> more = held.environment();
    if (c.another_thread_prints) more.push_back("QUENDREL_TEST_PRINT_AT=" + std::string(c.moment));
    more.push_back("XDG_DATA_HOME=" + share.string());
    const fs::path slow_syncs = tree_.path(run + "/slow-syncs");
    const fs::path synced = tree_.path(run + "/synced");
    if (c.slow_syncs) add_slow_syncs(more, slow_syncs, synced);
    DemoProcess app({"--serve"}, environment(std::move(more)), executable.string(),
                    shell::testing::DemoStreams{.stderr_full = c.stderr_full});
    ASSERT_TRUE(app.wait_until_serving()) << app.stderr_text();
    const Answer checked = invoke(app, "check_for_updates");
    ASSERT_EQ(text_of(checked.value, "phase"), "downloaded") << to_json_text(checked.value);
    // The library's journals, which the end is to copy back.
    ASSERT_EQ(testing::database_companions_left(data).size(), 4u);

    auto install = std::async(std::launch::async, [&app] { return invoke(app, "install_update"); });
    ASSERT_TRUE(held.wait_until_reached(c.moment, 60s)) << app.stderr_text();
    EXPECT_FALSE(fs::exists(unprinted_mark(held_folder, c.moment))) << "the other thread's print never waited";
    auto asked = Clock::now();
    if (!c.stop_while_the_failure_is_said) app.signal(SIGTERM);
    if (c.install_answered_first) {
      // The install hears of the end and gives the restart up before the
      // gate is asked.
      EXPECT_EQ(install.wait_for(10s), std::future_status::ready);
    }
    if (c.exec_fails) fs::remove(executable);
    if (c.slow_syncs) tree_.write(run + "/slow-syncs", "");
    held.let_go(c.moment);
    if (c.stop_while_the_failure_is_said) {
      // The main thread in write(2, ...): the kernel's record of the call
      // it waits in, its number and first argument.
      const auto saying = [&app] {
        std::string call;
        std::getline(std::ifstream("/proc/" + std::to_string(app.pid()) + "/syscall"), call);
        return call.starts_with("1 0x2 ");
      };
      ASSERT_TRUE(testing::comes_true(saying)) << "the failure was not said";
      asked = Clock::now();
      app.signal(SIGTERM);
    }
    if (c.exec_fails) {
      EXPECT_FALSE(held.reached_before_the_end(shell::kPauseAfterFailedRestart, app.pid(), 60s))
          << "the bridge served again after the stop";
      held.let_go(shell::kPauseAfterFailedRestart);
    }
    const int status = app.wait_for_exit(10s);
    const auto took = Clock::now() - asked;
    std::printf("%s: SIGTERM to the end %.2f s (limit %.2f s)%s\n", std::string(c.name).c_str(),
                std::chrono::duration<double>(took).count(),
                std::chrono::duration<double>(kPromisedEnd).count(),
                !c.slow_syncs        ? ""
                : fs::exists(synced) ? ", the new image synced"
                                     : ", the new image synced nothing");
    EXPECT_EQ(status, 0) << "ended by signal " << app.ending_signal() << " (-2: served on)\n" << app.stderr_text();
    EXPECT_LT(took, kPromisedEnd);
    // The journals were written out before the exec: the new image's end
    // had nothing to copy or sync.
    if (c.slow_syncs) {
      EXPECT_FALSE(fs::exists(synced)) << "the new image synced";
    }
    EXPECT_EQ(app.read_line(1s), std::nullopt) << "an image served on";
    EXPECT_EQ(testing::database_companions_left(data), std::vector<std::string>{});
    install.wait();
  }
}

// Another thread's print waits on a full standard error that nobody reads,
// holding the stream, as the restart is about to write the journals out, and
// no stop comes: the restart is made all the same, and the new image serves
// (the loop would wait for good on that stream's lock in a flush of every
// stream, the bridge already stopped).
TEST_F(UpdaterEndToEnd, ARestartIsMadeWhileAnotherThreadsPrintWaitsOnAFullStandardError) {
  const fs::path executable = copy_of_the_executable("app/quendrel");
  const fs::path held_folder = tree_.mkdir("held");
  testing::HeldMoments held(held_folder, {shell::kPauseBeforeRestartWriteOut});
  std::vector<std::string> more = held.environment();
  more.push_back("XDG_DATA_HOME=" + tree_.path("share").string());
  more.push_back("QUENDREL_TEST_PRINT_AT=" + std::string(shell::kPauseBeforeRestartWriteOut));
  DemoProcess app({"--serve"}, environment(std::move(more)), executable.string(),
                  shell::testing::DemoStreams{.stderr_full = true});
  ASSERT_TRUE(app.wait_until_serving());
  ASSERT_EQ(text_of(invoke(app, "check_for_updates").value, "phase"), "downloaded");
  auto install = std::async(std::launch::async, [&app] { return invoke(app, "install_update"); });
  ASSERT_TRUE(held.wait_until_reached(shell::kPauseBeforeRestartWriteOut, 60s));
  ASSERT_FALSE(fs::exists(unprinted_mark(held_folder, shell::kPauseBeforeRestartWriteOut)))
      << "the other thread's print never waited";
  held.let_go(shell::kPauseBeforeRestartWriteOut);
  const auto line = app.read_line(10s);
  std::printf("the new image's line within 10 s: %s\n", line ? line->c_str() : "none");
  ASSERT_TRUE(line.has_value()) << "the restart never came: the loop waits on the stream's lock";
  EXPECT_NE(install.get().status, 200);
  EXPECT_EQ(text_of(invoke(app, "get_updater_status").value, "current_version"), "0.9.0");
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_for_exit(10s), 0) << "ended by signal " << app.ending_signal();
}

// A stop that comes while the restart's write-out waits on a slow disk's
// sync (every sync half a second from the write-out on, as on a disk that
// another program loads): the write-out under way ends, the next one is not
// begun, and the one image ends with status 0 within the two seconds, none
// serving on. What the disk did not take by the end's deadline stays in the
// journals beside the files, for the next start; the favourites are in
// state.sqlite3 alone, whose journal was written out first.
TEST_F(UpdaterEndToEnd, AStopWhileTheWriteOutSyncsOnASlowDiskEndsWithinTwoSeconds) {
  const fs::path executable = copy_of_the_executable("app/quendrel");
  const fs::path data = tree_.path("share/com.quendrel.desktop");
  testing::HeldMoments held(tree_.mkdir("held"), {shell::kPauseBeforeRestartWriteOut});
  std::vector<std::string> more = held.environment();
  more.push_back("XDG_DATA_HOME=" + tree_.path("share").string());
  const fs::path slow_syncs = tree_.path("slow-syncs");
  const fs::path synced = tree_.path("synced");
  add_slow_syncs(more, slow_syncs, synced);
  DemoProcess app({"--serve"}, environment(std::move(more)), executable.string());
  ASSERT_TRUE(app.wait_until_serving()) << app.stderr_text();
  ASSERT_EQ(text_of(invoke(app, "check_for_updates").value, "phase"), "downloaded");
  for (const char* id : {"session:a", "session:b", "session:c"}) {
    ASSERT_EQ(invoke(app, "set_session_favorite", R"({"sessionId":")" + std::string(id) + R"(","isFavorite":true})")
                  .status,
              200);
  }
  ASSERT_EQ(testing::database_companions_left(data).size(), 4u);
  auto install = std::async(std::launch::async, [&app] { return invoke(app, "install_update"); });
  ASSERT_TRUE(held.wait_until_reached(shell::kPauseBeforeRestartWriteOut, 60s));
  tree_.write("slow-syncs", "");
  held.let_go(shell::kPauseBeforeRestartWriteOut);
  ASSERT_TRUE(testing::comes_true([&] { return fs::exists(synced); })) << "the write-out synced nothing";
  const auto asked = Clock::now();
  app.signal(SIGTERM);
  const int status = app.wait_for_exit(10s);
  const auto took = Clock::now() - asked;
  std::string left;
  for (const auto& name : testing::database_companions_left(data)) {
    left += " " + name;
    if (name.ends_with("-wal")) left += " (" + std::to_string(wal_bytes(data / name.substr(0, name.size() - 4))) + " bytes)";
  }
  std::printf("a stop while the write-out syncs: SIGTERM to the end %.2f s (limit %.2f s), status %d, left:%s\n",
              std::chrono::duration<double>(took).count(), std::chrono::duration<double>(kPromisedEnd).count(),
              status, left.empty() ? " nothing" : left.c_str());
  EXPECT_EQ(status, 0) << "ended by signal " << app.ending_signal() << "\n" << app.stderr_text();
  EXPECT_LT(took, kPromisedEnd);
  EXPECT_EQ(app.read_line(1s), std::nullopt) << "an image served on";
  EXPECT_EQ(testing::scalar_of_file_alone(data / "state.sqlite3", "SELECT COUNT(*) FROM favorites"), "3");
  install.wait();
}

// A favourite handed to its lane before the restart comes to the state
// file's writer only once the restart has written the journals out and is
// about to exec (held there). The restart holds both writers from its copy
// on: the favourite is not written in the old image, whose journals the new
// image finds empty; the exec cuts it unanswered, and the page's retry is
// answered by the new image. Should the exec fail with a stop waiting, the
// restart, given up, lets the writers go, the favourite is written, and the
// stop ends the image with status 0 within the two seconds, the library
// closed whole, the favourite in state.sqlite3 alone.
TEST_F(UpdaterEndToEnd, AFavouriteAtTheRestartsLastMomentIsWrittenByOneImageWithTheJournalsLeftEmpty) {
  struct Case {
    std::string_view name;
    bool exec_fails;
  };
  constexpr Case kCases[] = {
      {"the exec succeeds", false},
      {"the exec fails, a stop waiting", true},
  };
  const std::string favourite = R"({"sessionId":"session:kept","isFavorite":true})";
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto [run, executable, share, data] = run_scratch(n++);
    testing::HeldMoments held(tree_.mkdir(run + "/held"),
                              {kStateWriteLane, shell::kPauseBeforeRestartExec, shell::kPauseAtRestartedStart});
    std::vector<std::string> more = held.environment();
    more.push_back("XDG_DATA_HOME=" + share.string());
    DemoProcess app({"--serve"}, environment(std::move(more)), executable.string());
    ASSERT_TRUE(app.wait_until_serving()) << app.stderr_text();
    ASSERT_EQ(text_of(invoke(app, "check_for_updates").value, "phase"), "downloaded");

    auto favoured = std::async(std::launch::async, [&] { return invoke(app, "set_session_favorite", favourite); });
    ASSERT_TRUE(held.wait_until_reached(kStateWriteLane, 60s));
    auto install = std::async(std::launch::async, [&app] { return invoke(app, "install_update"); });
    ASSERT_TRUE(held.wait_until_reached(shell::kPauseBeforeRestartExec, 60s)) << app.stderr_text();
    const auto asked = Clock::now();
    if (c.exec_fails) {
      app.signal(SIGTERM);
      fs::remove(executable);
    }
    held.let_go(kStateWriteLane);
    // The favourite goes on to the state file's writer: written at once, or
    // waiting for it.
    ASSERT_TRUE(testing::comes_true([&] {
      return wal_bytes(data / "state.sqlite3") > 0 || waits_for_a_lock(app.pid(), kStateWriteLane);
    }));
    const bool written_in_the_old_image = wal_bytes(data / "state.sqlite3") > 0;
    held.let_go(shell::kPauseBeforeRestartExec);
    if (!c.exec_fails) {
      ASSERT_TRUE(held.wait_until_reached(shell::kPauseAtRestartedStart, 60s)) << app.stderr_text();
      const std::uintmax_t state_journal = wal_bytes(data / "state.sqlite3");
      const std::uintmax_t index_journal = wal_bytes(data / "index.sqlite3");
      std::printf("%s: the favourite written in the old image: %s; the journals the new image finds: %ju and "
                  "%ju bytes\n",
                  std::string(c.name).c_str(), written_in_the_old_image ? "yes" : "no", state_journal, index_journal);
      EXPECT_FALSE(written_in_the_old_image);
      EXPECT_EQ(state_journal, 0u);
      EXPECT_EQ(index_journal, 0u);
      held.let_go(shell::kPauseAtRestartedStart);
      ASSERT_TRUE(app.wait_until_serving()) << app.stderr_text();
      EXPECT_NE(favoured.get().status, 200) << "answered by the old image";
      auto retried = std::async(std::launch::async, [&] { return invoke(app, "set_session_favorite", favourite); });
      ASSERT_TRUE(held.wait_until_reached(kStateWriteLane, 60s));
      held.let_go(kStateWriteLane);
      EXPECT_EQ(retried.get().status, 200);
      EXPECT_EQ(to_json_text(invoke(app, "is_session_favorite", R"({"sessionId":"session:kept"})").value), "true");
      EXPECT_EQ(text_of(invoke(app, "get_updater_status").value, "current_version"), "0.9.0");
      app.signal(SIGTERM);
      EXPECT_EQ(app.wait_for_exit(10s), 0);
    } else {
      const int status = app.wait_for_exit(10s);
      const auto took = Clock::now() - asked;
      std::printf("%s: the favourite written before the exec: %s; SIGTERM to the end %.2f s (limit %.2f s), "
                  "status %d\n",
                  std::string(c.name).c_str(), written_in_the_old_image ? "yes" : "no",
                  std::chrono::duration<double>(took).count(), std::chrono::duration<double>(kPromisedEnd).count(),
                  status);
      EXPECT_FALSE(written_in_the_old_image);
      EXPECT_EQ(status, 0) << "ended by signal " << app.ending_signal() << "\n" << app.stderr_text();
      EXPECT_LT(took, kPromisedEnd);
      EXPECT_EQ(testing::database_companions_left(data), std::vector<std::string>{});
      EXPECT_EQ(testing::scalar_of_file_alone(data / "state.sqlite3",
                                              "SELECT COUNT(*) FROM favorites WHERE conversation_id = 'session:kept'"),
                "1");
      favoured.wait();
    }
    install.wait();
  }
}

// An exec that fails after the restart has written the journals out and
// held both writers, the gate's hold and the bridge's stop, with no stop
// coming: every hold goes, and the library works on in the same image: a
// favourite is set, a scan is started and ends, the list and a search
// answer; the stop then closes both files whole.
TEST_F(UpdaterEndToEnd, AfterAFailedExecTheLibraryWorksOnInTheSameImage) {
  ::unsetenv("CLAUDE_CONFIG_DIR");
  const auto [run, executable, share, data] = run_scratch(0);
  const fs::path claude = write_two_conversations(run);
  testing::HeldMoments held(tree_.mkdir(run + "/held"),
                            {shell::kPauseBeforeRestartExec, shell::kPauseAfterFailedRestart});
  std::vector<std::string> more = held.environment();
  more.push_back("XDG_DATA_HOME=" + share.string());
  more.push_back("CLAUDE_CONFIG_DIR=" + claude.string());
  DemoProcess app({"--serve"}, environment(std::move(more)), executable.string());
  ASSERT_TRUE(app.wait_until_serving()) << app.stderr_text();
  ASSERT_EQ(text_of(invoke(app, "check_for_updates").value, "phase"), "downloaded");
  ASSERT_EQ(invoke(app, "set_session_favorite", R"({"sessionId":"session:a","isFavorite":true})").status, 200);

  auto install = std::async(std::launch::async, [&app] { return invoke(app, "install_update"); });
  ASSERT_TRUE(held.wait_until_reached(shell::kPauseBeforeRestartExec, 60s)) << app.stderr_text();
  fs::remove(executable);
  held.let_go(shell::kPauseBeforeRestartExec);
  ASSERT_TRUE(held.wait_until_reached(shell::kPauseAfterFailedRestart, 60s)) << app.stderr_text();
  held.let_go(shell::kPauseAfterFailedRestart);
  install.wait();

  const Answer favoured = invoke(app, "set_session_favorite", R"({"sessionId":"session:b","isFavorite":true})");
  EXPECT_EQ(favoured.status, 200) << to_json_text(favoured.value);
  const Answer started = invoke(app, "scan_all_sources");
  ASSERT_EQ(started.status, 200) << to_json_text(started.value);
  const std::string id = text_of(started.value, "processing_run_id");
  std::string status;
  for (int i = 0; i < 6000; ++i) {
    status = text_of(invoke(app, "get_core_task", R"({"processingRunId":")" + id + R"("})").value, "status");
    if (status != "queued" && status != "running" && status != "cancelling") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, "succeeded");
  const Answer listed = invoke(app, "list_sessions", R"({"query":{"offset":0,"limit":100}})");
  const JsonValue* items = listed.value.find("items");
  ASSERT_TRUE(items != nullptr && items->is_array()) << to_json_text(listed.value);
  EXPECT_EQ(items->as_array().size(), 2u);
  const Answer searched = invoke(app, "search_sessions", R"({"query":{"text":"parsers"}})");
  EXPECT_EQ(searched.status, 200) << to_json_text(searched.value);
  std::printf("after a failed exec: favourite %d, scan %s, %zu listed, search %d\n", favoured.status,
              status.c_str(), items->as_array().size(), searched.status);

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_for_exit(10s), 0) << app.stderr_text();
  EXPECT_EQ(testing::database_companions_left(data), std::vector<std::string>{});
  EXPECT_EQ(testing::scalar_of_file_alone(data / "state.sqlite3", "SELECT COUNT(*) FROM favorites"), "2");
}

// A write holds its file's writer through a long sync as the restart writes
// the library out: a favourite whose commit syncs the state file's WAL, or
// the scan's emptying of the index's WAL once its run's end is saved, whose
// last sync of index.sqlite3 no cut can shorten; each sync held well past
// the half second that the write-outs used to wait. The restart waits for
// the write and execs only once it has ended, holding both writers: the new
// image finds both journals empty and the write whole in its file alone,
// where an exec during the sync would have cut the write and left the new
// image its journal to copy. A stop while the restart waits ends the one
// image within the two seconds, with status 0, none serving on; the
// favourite, its sync never ended, stays in the state file's journal.
TEST_F(UpdaterEndToEnd, ARestartWaitsForAWriteThatSyncsAsTheLibraryIsWrittenOut) {
  struct Case {
    std::string_view name;
    std::string_view synced_file;  // whose syncs are held
    bool scan;                     // the scan's end, or else a favourite
    bool stop;                     // a stop comes while the restart waits
  };
  constexpr Case kCases[] = {
      {"a favourite's commit", "state.sqlite3-wal", false, false},
      {"the scan's emptying of the index's WAL", "index.sqlite3", true, false},
      {"a favourite's commit, and a stop", "state.sqlite3-wal", false, true},
  };
  ::unsetenv("CLAUDE_CONFIG_DIR");
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto [run, executable, share, data] = run_scratch(n++);
    const fs::path claude = write_two_conversations(run);
    testing::HeldMoments held(tree_.mkdir(run + "/held"),
                              {shell::kPauseBeforeRestartWriteOut, shell::kPauseAtRestartedStart});
    const fs::path holding = tree_.path(run + "/holding");
    const fs::path synced = tree_.path(run + "/synced");
    std::vector<std::string> more = held.environment();
    more.push_back("XDG_DATA_HOME=" + share.string());
    more.push_back("CLAUDE_CONFIG_DIR=" + claude.string());
    more.push_back("LD_PRELOAD=" QUENDREL_SLOW_DISK_PRELOAD);
    more.push_back("QUENDREL_TEST_HOLD_SYNC_OF=" + std::string(c.synced_file));
    more.push_back("QUENDREL_TEST_HOLD_SYNC_WHILE=" + holding.string());
    more.push_back("QUENDREL_TEST_SLOW_MARK=" + synced.string());
    DemoProcess app({"--serve"}, environment(std::move(more)), executable.string());
    ASSERT_TRUE(app.wait_until_serving()) << app.stderr_text();
    ASSERT_EQ(text_of(invoke(app, "check_for_updates").value, "phase"), "downloaded");

    tree_.write(run + "/holding", "");
    std::future<Answer> favoured;
    if (c.scan) {
      const Answer started = invoke(app, "scan_all_sources");
      ASSERT_EQ(started.status, 200) << to_json_text(started.value);
      const std::string id = text_of(started.value, "processing_run_id");
      ASSERT_TRUE(testing::comes_true([&] { return fs::exists(synced); })) << "the scan's end synced nothing";
      EXPECT_EQ(text_of(invoke(app, "get_core_task", R"({"processingRunId":")" + id + R"("})").value, "status"),
                "succeeded");
    } else {
      favoured = std::async(std::launch::async, [&app] {
        return invoke(app, "set_session_favorite", R"({"sessionId":"session:kept","isFavorite":true})");
      });
      ASSERT_TRUE(testing::comes_true([&] { return fs::exists(synced); })) << "the favourite synced nothing";
    }
    auto install = std::async(std::launch::async, [&app] { return invoke(app, "install_update"); });
    ASSERT_TRUE(held.wait_until_reached(shell::kPauseBeforeRestartWriteOut, 60s)) << app.stderr_text();
    held.let_go(shell::kPauseBeforeRestartWriteOut);
    // The sync stays held three times as long as the write-outs used to wait.
    const bool exec_during_the_sync = held.wait_until_reached(shell::kPauseAtRestartedStart, 1500ms);
    if (c.stop) {
      const auto asked = Clock::now();
      app.signal(SIGTERM);
      const int status = app.wait_for_exit(10s);
      const auto took = Clock::now() - asked;
      fs::remove(holding);
      std::printf("%s: exec during the sync: %s; SIGTERM to the end %.2f s (limit %.2f s), status %d\n",
                  std::string(c.name).c_str(), exec_during_the_sync ? "yes" : "no",
                  std::chrono::duration<double>(took).count(), std::chrono::duration<double>(kPromisedEnd).count(),
                  status);
      EXPECT_FALSE(exec_during_the_sync) << "the restart's exec cut the write in its sync";
      EXPECT_EQ(status, 0) << "ended by signal " << app.ending_signal() << "\n" << app.stderr_text();
      EXPECT_LT(took, kPromisedEnd);
      EXPECT_EQ(app.read_line(1s), std::nullopt) << "an image served on";
      EXPECT_EQ(testing::scalar_of_file_with_its_wal(
                    data / "state.sqlite3", "SELECT COUNT(*) FROM favorites WHERE conversation_id = 'session:kept'"),
                "1");
      favoured.wait();
      install.wait();
      continue;
    }
    fs::remove(holding);
    ASSERT_TRUE(held.wait_until_reached(shell::kPauseAtRestartedStart, 60s)) << app.stderr_text();
    const std::uintmax_t state_journal = wal_bytes(data / "state.sqlite3");
    const std::uintmax_t index_journal = wal_bytes(data / "index.sqlite3");
    const std::string in_the_file =
        c.scan ? testing::scalar_of_file_alone(data / "index.sqlite3", "SELECT COUNT(*) FROM sessions")
               : testing::scalar_of_file_alone(
                     data / "state.sqlite3", "SELECT COUNT(*) FROM favorites WHERE conversation_id = 'session:kept'");
    std::printf("%s held in its sync 1.5 s at the restart: exec during the sync: %s; the journals the new image "
                "finds: %ju and %ju bytes; %s in the file alone: %s\n",
                std::string(c.name).c_str(), exec_during_the_sync ? "yes" : "no", state_journal, index_journal,
                c.scan ? "conversations" : "the favourite", in_the_file.c_str());
    EXPECT_FALSE(exec_during_the_sync) << "the restart's exec cut the write in its sync";
    EXPECT_EQ(state_journal, 0u);
    EXPECT_EQ(index_journal, 0u);
    EXPECT_EQ(in_the_file, c.scan ? "2" : "1");
    held.let_go(shell::kPauseAtRestartedStart);
    ASSERT_TRUE(app.wait_until_serving()) << app.stderr_text();
    EXPECT_EQ(text_of(invoke(app, "get_updater_status").value, "current_version"), "0.9.0");
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_for_exit(10s), 0) << "ended by signal " << app.ending_signal();
    EXPECT_EQ(testing::database_companions_left(data), std::vector<std::string>{});
    if (favoured.valid()) favoured.wait();
    install.wait();
  }
}

// A script that read the "Serving" line and closed the pipe (`| head -1`)
// keeps Quendrel across an update: the new image's own line finds no reader,
// and the new version answers on the same port and token all the same.
TEST_F(UpdaterEndToEnd, TheNewImageServesOnWhenTheServingLinesReaderHasGone) {
  const fs::path executable = copy_of_the_executable("app/quendrel");
  DemoProcess app({"--serve"}, environment(), executable.string());
  ASSERT_TRUE(app.wait_until_serving()) << app.stderr_text();
  app.close_stdout();
  ASSERT_EQ(text_of(invoke(app, "check_for_updates").value, "phase"), "downloaded");

  EXPECT_NE(invoke(app, "install_update").status, 200);
  // The new image serves once it answers; it is gone if its line ended it.
  std::string version;
  for (int i = 0; i < 6000 && version != "0.9.0" && !testing::process_has_ended(app.pid()); ++i) {
    version = text_of(invoke(app, "get_updater_status").value, "current_version");
    if (version != "0.9.0") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(version, "0.9.0");
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_for_exit(), 0) << "ended by signal " << app.ending_signal() << "\n" << app.stderr_text();
}

}  // namespace
}  // namespace quendrel
