// The application ends while its background work runs: the start-up update
// check (before it starts, while it tells the page, while it waits on a
// server that never answers), a download, a scan, a batch export. In the
// window and in the loopback mode, the shell returns promptly, no thread of
// the application is left running when it has (the sanitizer build sees any
// use of what the shell freed), and what was cut short is what the next
// start expects.
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/app_fixture.h"
#include "application/application_core.h"
#include "application/batch_export.h"
#include "application/scan_tasks.h"
#include "lib/run_application.h"
#include "lib/setup.h"
#include "lib/updater_setup.h"
#include "platform/shell/shell_host.h"
#include "infrastructure/sqlite/database.h"
#include "platform/threads/background_threads.h"
#include "support/database_holder.h"
#include "support/temp_tree.h"
#include "support/update_server.h"
#include "window_probe.h"
#include "x_server.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mode = shell::ShellOptions::Mode;
using Clock = std::chrono::steady_clock;

const char* mode_name(Mode mode) {
  return mode == Mode::window ? "window" : "serve";
}

// The modes this machine can run: the window needs an X server.
std::vector<Mode> runnable_modes() {
  std::vector<Mode> modes = {Mode::serve};
  if (shell::testing::ensure_x_display()) modes.push_back(Mode::window);
  return modes;
}

UpdaterBuildSettings updater_settings(std::chrono::milliseconds delay) {
  UpdaterBuildSettings settings = default_updater_build_settings();
  settings.startup_delay = delay;
  return settings;
}

// When the test last asked the application to end.
Clock::time_point g_end_asked;

// Asks the application to end, and notes when.
void end_now(shell::ShellApp& app) {
  g_end_asked = Clock::now();
  app.exit(0);
}

struct Ended {
  int status = -1;
  Clock::duration took{};  // from the request to end to the shell's return
  std::vector<std::string> left_running;
};

// Runs the application over the tree's "home" and "data" until `drive`
// (called on the main thread once the setup hook has built everything) ends
// it, or 120 seconds have passed (status 2).
Ended run_until(Mode mode, const testing::TempTree& tree, const UpdaterBuildSettings& updater,
                const std::function<void(shell::ShellApp&)>& drive) {
  SetupEnvironment environment;
  environment.app_data_folder = [&]() -> FolderResult { return tree.path("data"); };
  environment.profile_folder = [&]() -> FolderResult { return tree.path("home"); };
  environment.updater = updater;
  shell::ShellConfig config = application_shell_config_with(updater);
  config.end_process_when_done = false;
  // The whole setup runs in the test's own hook, on the main thread.
  config.prepare = nullptr;
  config.setup = [&](shell::ShellApp& app) -> tl::expected<void, std::string> {
    shell::testing::after_on_main(120000, [&app] { app.exit(2); });
    auto set = setup_application(app, environment);
    if (set) drive(app);
    return set;
  };
  shell::ShellOptions options;
  options.mode = mode;
  if (mode == Mode::serve) options.port = 0;
  char name[] = "quendrel";
  char* argv[] = {name, nullptr};
  g_end_asked = Clock::now();
  Ended ended;
  ended.status = shell::run_shell(options, shell::capture_process_image(1, argv), std::move(config));
  ended.took = Clock::now() - g_end_asked;
  shell::testing::stop_main_polls();
  ended.left_running = running_background_threads();
  return ended;
}

// Ends the loop once `ready` answers true, polled on the main thread.
void exit_when(shell::ShellApp& app, std::function<bool()> ready, unsigned interval_ms = 10) {
  shell::testing::poll_on_main(
      [&app, ready = std::move(ready)] {
        if (!ready()) return false;
        end_now(app);
        return true;
      },
      interval_ms);
}

// A TCP listener on 127.0.0.1 that takes connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd wanted{fd_, POLLIN, 0};
        if (::poll(&wanted, 1, 50) <= 0) continue;
        const int taken = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken < 0) continue;
        held_.push_back(taken);
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
};

void expect_ended_cleanly(const Ended& ended) {
  EXPECT_EQ(ended.status, 0);
  EXPECT_TRUE(ended.left_running.empty()) << ended.left_running.front() << " still runs";
  // Closing the window or Ctrl+C ends the process within 2 s: what runs
  // gives way well within that (here with the window's own teardown, and
  // the sanitizers' slowness).
  EXPECT_LT(ended.took, 5s) << "the background work held the end";
}

TEST(Shutdown, TheStartUpCheckGivesWayAtEveryMoment) {
  for (Mode mode : runnable_modes()) {
    SCOPED_TRACE(mode_name(mode));
    {
      SCOPED_TRACE("before it starts");
      testing::TempTree tree;
      Ended ended = run_until(mode, tree, updater_settings(10min), [](shell::ShellApp& app) {
        shell::testing::after_on_main(50, [&app] { end_now(app); });
      });
      expect_ended_cleanly(ended);
    }
    {
      // The check of a repository build fails at once (a ".invalid" host)
      // and tells the page twice; the end comes in the middle of it.
      SCOPED_TRACE("while it tells the page");
      for (int round = 0; round < 8; ++round) {
        testing::TempTree tree;
        Ended ended = run_until(mode, tree, updater_settings(0ms), [round](shell::ShellApp& app) {
          shell::testing::after_on_main(static_cast<unsigned>(round), [&app] { end_now(app); });
        });
        expect_ended_cleanly(ended);
      }
    }
    {
      SCOPED_TRACE("while it waits on a server that never answers");
      SilentServer silent;
      testing::TempTree tree;
      // A small authority of our own: the system's whole store takes seconds
      // to load under the sanitizers, before the transfer even begins.
      testing::TestCertificates certificates(tree.path("tls"));
      UpdaterBuildSettings settings = updater_settings(0ms);
      settings.host = silent.host();
      settings.ca_file = certificates.ca_file().string();
      Ended ended = run_until(mode, tree, settings, [&](shell::ShellApp& app) {
        exit_when(app, [&] { return silent.accepted() > 0; });
      });
      expect_ended_cleanly(ended);
      EXPECT_GT(silent.accepted(), 0);
    }
  }
}

TEST(Shutdown, ADownloadGivesWay) {
  testing::TempTree tls;
  testing::TestSigningKey key;
  testing::TestCertificates certificates(tls.path("tls"));
  testing::TestServer server(certificates);
  constexpr std::size_t kPackageBytes = 64u << 20;
  std::atomic<std::size_t> sent{0};
  server.get("/api/v1/desktop/updates/linux/x86_64/(.*)",
             [&](const httplib::Request&, httplib::Response& response) {
               response.set_content(
                   "{\"version\":\"9.0.0\",\"notes\":\"Later\",\"size\":" + std::to_string(kPackageBytes) +
                       ",\"url\":" + testing::json_text(server.origin() + "/package") +
                       ",\"signature\":" + testing::json_text(key.sign("not these bytes")) + "}",
                   "application/json");
             });
  server.get("/package", [&](const httplib::Request&, httplib::Response& response) {
    // A trickle: the download is under way for as long as the test wants.
    response.set_content_provider(kPackageBytes, "application/octet-stream",
                                  [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                    std::this_thread::sleep_for(20ms);
                                    const std::string chunk(4096, 'x');
                                    if (!sink.write(chunk.data(), chunk.size())) return false;
                                    sent += chunk.size();
                                    return true;
                                  });
  });
  server.start();

  for (Mode mode : runnable_modes()) {
    SCOPED_TRACE(mode_name(mode));
    testing::TempTree tree;
    UpdaterBuildSettings settings = updater_settings(0ms);
    settings.current_version = "0.8.0";
    settings.host = server.host();
    settings.public_key = key.configured_public_key();
    settings.ca_file = certificates.ca_file().string();
    const std::size_t before = sent.load();
    Ended ended = run_until(mode, tree, settings, [&](shell::ShellApp& app) {
      exit_when(app, [&] { return sent.load() > before; });
    });
    expect_ended_cleanly(ended);
    EXPECT_GT(sent.load(), before) << "the download never began";
  }
}

// A home of Claude Code transcripts large enough that a scan of it takes a
// while, even on a fast machine.
void write_large_home(testing::TempTree& tree, int sessions) {
  const std::string paragraph = "\"" + std::string(400, 'z') + " the long question\"";
  for (int i = 0; i < sessions; ++i) {
    const std::string id = "sess-" + std::to_string(i);
    std::string text;
    for (int turn = 0; turn < 300; ++turn) {
      const std::string n = std::to_string(turn);
      text += testing::claude_line("user", id, "u" + n, paragraph);
      text += testing::claude_line("assistant", id, "a" + n, R"([{"type":"text","text":"An answer."}])");
    }
    tree.write("home/.claude/projects/-work-demo/" + id + ".jsonl", text);
  }
}

std::shared_ptr<const ApplicationCore> core_of(shell::ShellApp& app) {
  return app.state().get<ApplicationCore>();
}

std::optional<ProcessingRun> run_of(const ApplicationCore& core, const std::string& id) {
  auto run = get_core_task(core, id);
  return run ? *run : std::nullopt;
}

TEST(Shutdown, AScanGivesWayAndIsMarkedInterruptedAtTheNextStart) {
  for (Mode mode : runnable_modes()) {
    SCOPED_TRACE(mode_name(mode));
    testing::TempTree tree;
    write_large_home(tree, 80);
    std::string run_id;
    Ended ended = run_until(mode, tree, updater_settings(10min), [&](shell::ShellApp& app) {
      auto core = core_of(app);
      auto run = start_all_sources_scan(*core);
      ASSERT_TRUE(run.has_value());
      run_id = run->processing_run_id;
      exit_when(app, [core, &run_id] {
        auto now = run_of(*core, run_id);
        return now && now->status == ProcessingRunStatus::Running;
      });
    });
    expect_ended_cleanly(ended);
    ASSERT_FALSE(run_id.empty());

    std::optional<ProcessingRun> after;
    Ended again = run_until(mode, tree, updater_settings(10min), [&](shell::ShellApp& app) {
      after = run_of(*core_of(app), run_id);
      end_now(app);
    });
    expect_ended_cleanly(again);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, ProcessingRunStatus::Failed);
    ASSERT_FALSE(after->errors.empty());
    EXPECT_EQ(after->errors.front().code, "application.task_interrupted");
  }
}

TEST(Shutdown, ABatchExportGivesWayAndLeavesNoTemporaryFile) {
  for (Mode mode : runnable_modes()) {
    SCOPED_TRACE(mode_name(mode));
    testing::TempTree tree;
    write_large_home(tree, 12);
    fs::create_directories(tree.path("out"));
    std::optional<BatchExportTask> last;
    Ended ended = run_until(mode, tree, updater_settings(10min), [&](shell::ShellApp& app) {
      auto core = core_of(app);
      auto scan = start_all_sources_scan(*core);
      ASSERT_TRUE(scan.has_value());
      const std::string scan_id = scan->processing_run_id;
      auto task_id = std::make_shared<std::string>();
      exit_when(app, [core, scan_id, task_id, &tree, &last] {
        if (task_id->empty()) {
          auto scanned = run_of(*core, scan_id);
          if (!scanned || scanned->status != ProcessingRunStatus::Succeeded) return false;
          BatchExportRequest request;
          request.filter.format = BatchExportFormat::Word;
          request.output_directory = tree.path("out").string();
          auto task = launch_batch_export(*core, request);
          if (!task) {
            ADD_FAILURE() << task.error().code;
            return true;
          }
          *task_id = task->task_id;
          return false;
        }
        last = get_batch_export_task(*core, *task_id);
        return last && last->completed_files > 0;
      });
    });
    expect_ended_cleanly(ended);
    ASSERT_TRUE(last.has_value()) << "the batch never began";
    for (const auto& entry : fs::directory_iterator(tree.path("out"))) {
      EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos)
          << entry.path() << " was left behind";
    }
  }
}

// While another program holds state.sqlite3, start-up waits for it beside
// the loop: the window, shown meanwhile, closes at once, and the process
// ends with the close's status rather than the start-up's failure.
TEST(Shutdown, ClosingTheWindowWhileAnotherProgramHoldsTheStateFileEndsAtOnce) {
  if (!shell::testing::ensure_x_display()) GTEST_SKIP() << "no X server can be started here";
  testing::TempTree tree;
  fs::create_directories(tree.path("home"));
  const fs::path data = tree.path("share/com.quendrel.desktop");
  fs::create_directories(data);
  // The library of an earlier start, held by another program now.
  ASSERT_TRUE(open_local_databases(data / "state.sqlite3", data / "index.sqlite3").has_value());
  testing::DatabaseHolder holder(testing::DatabaseHolder::Mode::exclusive, data / "state.sqlite3");

  // The application as it starts from the desktop, over the tree's folders.
  SetupEnvironment environment;
  environment.app_data_folder = [&]() -> FolderResult { return data; };
  environment.profile_folder = [&]() -> FolderResult { return tree.path("home"); };
  environment.updater = updater_settings(10min);
  shell::ShellConfig config = application_shell_config_for(environment);
  config.end_process_when_done = false;
  std::optional<Clock::time_point> closed_at;
  shell::testing::poll_on_main([&] {
    GtkWindow* window = shell::testing::main_window();
    if (window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window))) return false;
    closed_at = Clock::now();
    gtk_window_close(window);
    return true;
  });
  // Should start-up end first, its failure's dialog is answered.
  shell::testing::poll_on_main([] {
    GtkWindow* dialog = shell::testing::shown_message_dialog();
    if (dialog != nullptr) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return dialog != nullptr;
  });
  char name[] = "quendrel";
  char* argv[] = {name, nullptr};
  const int status =
      shell::run_shell(shell::ShellOptions{}, shell::capture_process_image(1, argv), std::move(config));
  const auto ended_at = Clock::now();
  shell::testing::stop_main_polls();
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(closed_at.has_value()) << "the window was never there to close";
  EXPECT_LT(ended_at - *closed_at, 4s) << "the close waited for start-up";
  EXPECT_TRUE(running_background_threads().empty());
}

}  // namespace
}  // namespace quendrel
