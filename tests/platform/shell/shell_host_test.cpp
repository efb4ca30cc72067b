#include "platform/shell/shell_host.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shell/folders.h"
#include "platform/shell/frontend_files.h"
#include "platform/shell/main_loop.h"
#include "platform/shell/process.h"
#include "platform/shell/stop_signals.h"
#include "platform/shell/task_runtime.h"
#include "platform/threads/background_threads.h"

namespace quendrel::shell {
namespace {

TEST(ShellOptions, ParsesTheShellsOwnOptionsOnly) {
  struct Case {
    std::vector<std::string_view> arguments;
    bool ok;
    ShellOptions::Mode mode;
    std::optional<std::uint16_t> port;
    const char* error;
  };
  const Case kCases[] = {
      {{}, true, ShellOptions::Mode::window, std::nullopt, ""},
      {{"--serve"}, true, ShellOptions::Mode::serve, std::nullopt, ""},
      {{"--serve", "--port", "8123"}, true, ShellOptions::Mode::serve, 8123, ""},
      {{"--port", "0", "--serve"}, true, ShellOptions::Mode::serve, 0, ""},
      {{"--serve", "--port", "65536"}, false, {}, {}, "--port needs a port number from 0 to 65535, not 65536"},
      {{"--serve", "--port", "-1"}, false, {}, {}, "--port needs a port number from 0 to 65535, not -1"},
      {{"--serve", "--port"}, false, {}, {}, "--port needs a value"},
      {{"--port", "8123"}, false, {}, {}, "--port and --dialog-answers go with --serve"},
      {{"--dialog-answers", "a.json"}, false, {}, {}, "--port and --dialog-answers go with --serve"},
      {{"--serve", "extra"}, false, {}, {}, "unknown option extra"},
      {{"--version"}, true, ShellOptions::Mode::version, std::nullopt, ""},
      {{"--serve", "--version"}, false, {}, {}, "--version goes alone"},
      {{"--version", "--port", "1"}, false, {}, {}, "--version goes alone"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto options = parse_shell_arguments(c.arguments);
    ASSERT_EQ(options.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(options->mode, c.mode);
      EXPECT_EQ(options->port, c.port);
    } else {
      EXPECT_EQ(options.error(), c.error);
    }
  }
  const std::vector<std::string_view> answers = {"--serve", "--dialog-answers", "/tmp/a.json"};
  EXPECT_EQ(parse_shell_arguments(answers)->dialog_answers, std::filesystem::path("/tmp/a.json"));
}

TEST(KnownFolders, FollowTheEnvironment) {
  struct Case {
    const char* home;
    const char* data_home;
    const char* profile;
    const char* app_data;
  };
  const Case kCases[] = {
      {"/home/ana", nullptr, "/home/ana", "/home/ana/.local/share/com.quendrel.desktop"},
      {"/home/ana", "/data", "/home/ana", "/data/com.quendrel.desktop"},
      {"/home/ana", "relative/data", "/home/ana", "/home/ana/.local/share/com.quendrel.desktop"},
      {"/home/ana", "", "/home/ana", "/home/ana/.local/share/com.quendrel.desktop"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.home) + " " + (c.data_home ? c.data_home : "(unset)"));
    ::setenv("HOME", c.home, 1);
    if (c.data_home != nullptr) {
      ::setenv("XDG_DATA_HOME", c.data_home, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(profile_folder().value(), c.profile);
    EXPECT_EQ(app_data_folder().value(), c.app_data);
  }
  // A relative HOME is no profile folder; the account entry stands in.
  ::setenv("HOME", "relative", 1);
  auto fallback = profile_folder();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE(fallback->is_absolute());
}

TEST(ExternalAddresses, OnlyWebAndMail) {
  struct Case {
    const char* url;
    bool external;
  };
  const Case kCases[] = {
      {"https://example.com/download", true}, {"HTTP://example.com", true},  {"mailto:someone@example.com", true},
      {"file:///etc/passwd", false},         {"quendrel://app/x", false},   {"javascript:alert(1)", false},
      {"https:", false},                     {"https://a b", false},         {"https://a\nb", false},
      {"-https://x", false},                 {"", false},                    {"about:blank", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_external_address(c.url), c.external);
  }
  EXPECT_FALSE(launch_external({"true"}, "file:///etc/passwd").has_value());
}

TEST(FrontendFiles, HoldTheEntryDocumentCompressed) {
  const EmbeddedFiles& files = frontend_files();
  const EmbeddedFile* index = files.find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  auto text = inflate_embedded_file(*index);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), index->original_size);
  EXPECT_NE(text->find("Quendrel"), std::string::npos);
  EXPECT_TRUE(std::is_sorted(files.files().begin(), files.files().end(),
                             [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
  EXPECT_EQ(files.find("/index.htm"), nullptr);

  struct Case {
    const char* request;
    std::optional<std::string> key;
  };
  const Case kCases[] = {
      {"/", "/index.html"}, {"/assets/a%20b.js", "/assets/a b.js"}, {"/%zz", std::nullopt}, {"x", std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    auto key = embedded_key_for_request_path(c.request, "index.html");
    EXPECT_EQ(key ? std::optional<std::string>(*key) : std::nullopt, c.key);
  }
}

TEST(ProcessImage, TakesTheResolvedExecutable) {
  char name[] = "quendrel";
  char* argv[] = {name, nullptr};
  ProcessImage image = capture_process_image(1, argv);
  EXPECT_TRUE(std::filesystem::path(image.executable).is_absolute());
  EXPECT_TRUE(std::filesystem::exists(image.executable));
  EXPECT_EQ(image.arguments, std::vector<std::string>{"quendrel"});
}

// The shell in this process in its loopback mode, with `prepare` as its
// start-up work; answers the status.
int run_serving(PrepareHook prepare) {
  ShellConfig config;
  config.files = &frontend_files();
  config.end_process_when_done = false;
  config.prepare = std::move(prepare);
  ShellOptions options;
  options.mode = ShellOptions::Mode::serve;
  options.port = 0;
  char name[] = "quendrel";
  char* argv[] = {name, nullptr};
  return run_shell(options, capture_process_image(1, argv), std::move(config));
}

// SIGINT and SIGTERM blocked in this thread for the object's life, as the
// program blocks them in each of its threads.
class StopsBlockedHere {
 public:
  StopsBlockedHere() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &stops, &earlier_) == 0;
  }
  ~StopsBlockedHere() {
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &earlier_, nullptr);
  }
  StopsBlockedHere(const StopsBlockedHere&) = delete;
  StopsBlockedHere& operator=(const StopsBlockedHere&) = delete;
  bool blocked() const { return blocked_; }

 private:
  sigset_t earlier_{};
  bool blocked_ = false;
};

// What a restart relies on in its last moment: with the watch paused, a
// stop is handed to nobody; the pause takes it and says so, and once the
// watch goes on it hands the next one on again.
TEST(StopSignalsTest, APauseTakesTheStopThatCameMeanwhileAndTheWatchGoesOnAfter) {
  const StopsBlockedHere blocked;
  ASSERT_TRUE(blocked.blocked());
  std::atomic<int> handed_on{0};
  {
    auto signals = StopSignals::catch_signals([&] { ++handed_on; });
    ASSERT_NE(signals, nullptr);
    EXPECT_FALSE(signals->pause_and_take_pending());
    ::kill(::getpid(), SIGTERM);
    // Pending, or caught on a thread of this test process that lets it through.
    bool taken = false;
    for (int i = 0; i < 10000 && !taken; ++i) {
      taken = signals->pause_and_take_pending();
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(taken);
    EXPECT_EQ(handed_on.load(), 0) << "the paused watch handed a stop on";
    EXPECT_FALSE(signals->pause_and_take_pending());

    signals->resume();
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 10000 && handed_on.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(handed_on.load(), 1);
  }
}

// A watch whose wait for the signals fails (poll refuses three descriptors
// once fewer may be open) leaves no stop blocked with nobody to take it: the
// signals have their default action again, and the next stop ends the
// process by it.
TEST(StopSignalsTest, AWatchWhoseWaitFailsLetsTheStopsThroughToTheirDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const StopsBlockedHere blocked;
        auto signals = StopSignals::catch_signals([] {});
        if (signals == nullptr) ::_exit(3);
        rlimit descriptors{};
        ::getrlimit(RLIMIT_NOFILE, &descriptors);
        descriptors.rlim_cur = 2;
        if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) ::_exit(4);
        // The watch waits again after each stop it hands on, and that wait
        // fails (or its first one did already): a later stop ends the process.
        for (int i = 0; i < 200; ++i) {
          ::kill(::getpid(), SIGTERM);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// A stop that waited, blocked, for a watch that then cannot be made (one
// descriptor left: the signals' one is made, the counters' are not) still
// ends the process by its default action: it is not taken and dropped.
TEST(StopSignalsTest, AStopThatWaitedForAWatchThatCannotBeMadeStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const StopsBlockedHere blocked;
        // To this thread, which holds it: another thread of the test
        // process may not.
        ::raise(SIGTERM);
        // The lowest free number, and room for it alone.
        const int lowest = ::dup(0);
        if (lowest < 0) ::_exit(3);
        ::close(lowest);
        rlimit descriptors{};
        ::getrlimit(RLIMIT_NOFILE, &descriptors);
        descriptors.rlim_cur = static_cast<rlim_t>(lowest) + 1;
        if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) ::_exit(4);
        auto signals = StopSignals::catch_signals([] {});
        if (signals != nullptr) ::_exit(5);
        // Let through by now, and nothing pending any more.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// A child between its fork and its exec has the stop signals as a fresh
// process has them (what the fork handler and the spawn's child setup give
// it): a stop sent to it then ends it by the signal's default action, and
// never reaches the parent's watch through the handler and the counter it
// inherited from the parent.
TEST(StopSignalsTest, AStopToAForkedChildBeforeItsExecEndsTheChildAlone) {
  for (int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    const StopsBlockedHere blocked;
    ASSERT_TRUE(blocked.blocked());
    std::atomic<int> handed_on{0};
    {
      auto signals = StopSignals::catch_signals([&] { ++handed_on; });
      ASSERT_NE(signals, nullptr);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Only what a child of a threaded process may do.
        give_child_default_signals();
        ::raise(number);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number)
          << "the child lived on (exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")";
      // Whatever the child counted is there by now: handed on, or taken here.
      EXPECT_FALSE(signals->pause_and_take_pending()) << "the child's stop reached the parent";
      EXPECT_EQ(handed_on.load(), 0) << "the child's stop reached the parent";
    }
  }
}

// A stop signal that comes before the loop has begun the start-up work ends
// the process with the stop's status, and the start-up work never runs:
// nothing is opened for the end to close.
TEST(ShellEnd, AStopBeforeStartUpEndsWithoutIt) {
  MainLoop::post_first([] {
    ::raise(SIGTERM);
    // The stop is asked from the signals' own thread; the loop's end first,
    // then the background work's.
    for (int i = 0; i < 10000 && !background_stop_requested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  bool prepared = false;
  EXPECT_EQ(run_serving([&](ShellApp&) -> tl::expected<void, std::string> {
              prepared = true;
              return {};
            }),
            0);
  EXPECT_FALSE(prepared) << "start-up ran after the stop";
}

// Start-up that registers what it must close only once the end has run the
// others (it was still opening it) has it closed at once, by the end's
// deadline, instead of never.
TEST(ShellEnd, AnEndCallbackGivenLateRunsAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::chrono::steady_clock::time_point> first_deadline;
  std::optional<std::chrono::steady_clock::time_point> late_deadline;
  const int status = run_serving([&](ShellApp& app) -> tl::expected<void, std::string> {
    app.at_end([&](std::chrono::steady_clock::time_point deadline) {
      std::lock_guard lock(mutex);
      first_deadline = deadline;
      changed.notify_all();
    });
    app.exit(0);
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return first_deadline.has_value(); });
    lock.unlock();
    app.at_end([&](std::chrono::steady_clock::time_point deadline) {
      std::lock_guard held(mutex);
      late_deadline = deadline;
    });
    return {};
  });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(first_deadline.has_value());
  ASSERT_TRUE(late_deadline.has_value()) << "the late callback never ran";
  EXPECT_EQ(*late_deadline, *first_deadline);
}

// A thread that a job on a blocking worker starts as the end begins (the
// start of a batch export, whose walk of the library ends only then) is
// waited for as the others are, before the end closes what such a thread
// uses: the shell's end leaves nothing of its work running.
TEST(ShellEnd, AThreadThatAWorkerStartsAsTheEndBeginsIsWaitedFor) {
  auto late_ended = std::make_shared<std::atomic<bool>>(false);
  const int status = run_serving([late_ended](ShellApp& app) -> tl::expected<void, std::string> {
    auto running = std::make_shared<std::promise<void>>();
    std::future<void> ran = running->get_future();
    app.tasks().submit_then(
        [running, late_ended] {
          running->set_value();
          for (int i = 0; i < 10000 && !background_stop_requested(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          // Past the moment the end has looked at the background threads.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          spawn_named_thread("late-start", [late_ended] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            late_ended->store(true);
          });
        },
        [](JobResult<void>) {});
    // On a worker before the end, which drops the jobs still queued.
    if (ran.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return tl::unexpected(std::string("the job never ran"));
    }
    app.exit(0);
    return {};
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(late_ended->load()) << "the shell ended while a thread its work started still ran";
  EXPECT_TRUE(running_background_threads().empty());
  // Nothing left for the tests after this one, whatever was found above.
  wait_for_background_threads(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  clear_background_stop();
}

// A stop that comes while the bridge is still being made, which holds the
// loop past the end's deadline (a loaded machine), is ended by the end's
// watch, on its own thread, with the stop's status: the watch looks for the
// saves it must give up while the start still makes what holds them.
// The shell ending its own process, in its loopback mode, with `config`;
// never answers.
[[noreturn]] void serve_to_the_end(ShellConfig config) {
  config.files = &frontend_files();
  ShellOptions options;
  options.mode = ShellOptions::Mode::serve;
  options.port = 0;
  char name[] = "quendrel";
  char* argv[] = {name, nullptr};
  run_shell(options, capture_process_image(1, argv), std::move(config));
  ::_exit(7);
}

TEST(ShellEnd, AStopWhileTheBridgeIsMadeIsEndedByTheWatch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const StopsBlockedHere blocked;
        ShellConfig config;
        config.pause_at = [](std::string_view moment) {
          if (moment != kPauseBeforeFrontStart) return;
          ::kill(::getpid(), SIGTERM);
          // Past the moment the watch makes the end itself.
          std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        };
        serve_to_the_end(std::move(config));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quendrel::shell
