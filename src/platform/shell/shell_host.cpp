#include "platform/shell/shell_host.h"

#include <fcntl.h>
#include <pthread.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/fs/file_descriptor.h"
#include "platform/shell/bridge.h"
#include "platform/shell/gtk_dialogs.h"
#include "platform/shell/loopback_server.h"
#include "platform/shell/main_loop.h"
#include "platform/shell/plugin_commands.h"
#include "platform/shell/save_notes.h"
#include "platform/shell/stop_signals.h"
#include "platform/shell/token.h"
#include "platform/threads/background_threads.h"

namespace quendrel::shell {
namespace {

using Started = tl::expected<void, std::string>;

// How a restart in the loopback mode hands its port and token to the new
// start, so that an open page keeps talking to the same address: "PORT
// TOKEN" in an anonymous memory file that the new image inherits, and in this
// variable the file's descriptor number alone. A variable's text stays in
// /proc/PID/environ for the whole life of the process whatever unsetenv
// does, so the token never goes there; the new start reads the file once and
// closes it, and removes the variable, so nothing started later gets either.
constexpr const char* kServeResumeVariable = "QUENDREL_SERVE_RESUME_FD";
constexpr const char* kServeResumeFileName = "quendrel-serve-resume";
// "65535 " and a token, with room to spare.
constexpr std::size_t kServeResumeMaxBytes = 128;

struct ServeResume {
  std::uint16_t port = 0;
  std::string token;
};

bool is_token_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<ServeResume> parse_serve_resume(std::string_view text) {
  std::size_t blank = text.find(' ');
  unsigned port = 0;
  if (blank == std::string_view::npos) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + blank, port);
  std::string_view token = text.substr(blank + 1);
  if (error != std::errc() || end != text.data() + blank || port == 0 || port > 65535 ||
      !is_token_text(token)) {
    return std::nullopt;
  }
  return ServeResume{static_cast<std::uint16_t>(port), std::string(token)};
}

// The descriptor number a variable's text names, above the standard three.
std::optional<int> descriptor_number(std::string_view text) {
  int fd = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd <= 2) return std::nullopt;
  return fd;
}

std::optional<ServeResume> take_serve_resume() {
  const char* value = std::getenv(kServeResumeVariable);
  std::optional<ServeResume> resume;
  if (value != nullptr) {
    if (auto fd = descriptor_number(value)) {
      fs::UniqueFd handoff(*fd);
      char text[kServeResumeMaxBytes];
      const ssize_t length = ::pread(handoff.get(), text, sizeof text, 0);
      if (length > 0) resume = parse_serve_resume(std::string_view(text, static_cast<std::size_t>(length)));
    }
  }
  ::unsetenv(kServeResumeVariable);
  return resume;
}

// How a restart hands the instance lock to the new start: the descriptor
// that holds it stays open across exec (a flock belongs to the open file
// description, so the lock is held throughout), and this variable names its
// number. The new start takes the number at once and removes the variable.
constexpr const char* kInstanceLockVariable = "QUENDREL_INSTANCE_LOCK_FD";

std::optional<int> take_instance_lock_handoff() {
  const char* value = std::getenv(kInstanceLockVariable);
  std::optional<int> fd = value != nullptr ? descriptor_number(value) : std::nullopt;
  // Whatever it is, nothing this process starts gets it.
  if (fd && ::fcntl(*fd, F_SETFD, FD_CLOEXEC) != 0) fd.reset();
  ::unsetenv(kInstanceLockVariable);
  return fd;
}

// How a restart hands the moment of its exec to the new start, so that a
// stop that waited through the exec is timed from no later than when it
// came: steady_clock's count (CLOCK_MONOTONIC, which an exec keeps) in this
// variable. The new start takes it at once and removes the variable.
constexpr const char* kRestartExecMomentVariable = "QUENDREL_RESTART_EXEC_AT";

std::optional<std::chrono::steady_clock::time_point> take_restart_exec_moment() {
  const char* value = std::getenv(kRestartExecMomentVariable);
  std::optional<std::chrono::steady_clock::time_point> moment;
  if (value != nullptr) {
    const std::string_view text(value);
    std::chrono::steady_clock::rep count = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error == std::errc() && end == text.data() + text.size() && count > 0) {
      moment = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(count));
    }
  }
  ::unsetenv(kRestartExecMomentVariable);
  return moment;
}

// The whole end, from the quit to the end of the process: the two seconds
// that closing the window or Ctrl+C promise, less what the process's own
// exit and the system take after it (a tenth of a second and more on a
// busy machine, when a database closes only at the deadline because
// another program holds it, and up to a third of a second on a small
// machine that is busy building).
constexpr auto kEndWithin = std::chrono::milliseconds(1600);
// Of that, what is kept for the at_end callbacks (the databases' last
// checkpoints) after the wait for the work that was asked to stop.
constexpr auto kClosingReserve = std::chrono::milliseconds(500);
// How long a restart waits for the saves under way.
constexpr auto kRestartSavePatience = std::chrono::seconds(10);
// How long a restart's write-outs wait, all told, for what holds the
// databases' writers (a favourite's commit, whose sync takes a second and
// more on a disk that another program loads; the last sync of the index's
// own checkpoint, whose copy a write-out cuts but whose sync under way it
// cannot), far past what that work takes: a write-out that has not had its
// writer by then calls the restart off, the bridge serving on, since an
// exec with a writer free would cut whatever holds it. Only those waits:
// the copy's own syncs take what the disk takes. A stop ends every wait at
// once, and is looked for between the write-outs (one for each database
// file), so that at most the sync under way holds the loop up; should that
// outlast the end's patience, the end's watch ends the process by the
// end's deadline, its journals left as a kill leaves them (whole, for the
// next start to copy).
constexpr auto kRestartWriteOutPatience = std::chrono::seconds(10);
// Of the end, what a stop that waited through a restart's exec always keeps
// from the new image's start, however long that start took: the start-up
// work that opens what the image before left, and its closing.
constexpr auto kRestartedEndAtLeast = kEndWithin / 2;
// How often a wait beside the loop looks whether the end has begun.
constexpr auto kStopLookInterval = std::chrono::milliseconds(50);
// Past the end's deadline, how long the end's watch gives the loop's own end
// before it ends the process itself.
constexpr auto kEndBackstop = std::chrono::milliseconds(50);
// Of the work's time, what is kept for the answers of the saves that the
// end gives up to reach the bridge before it stops: the wait for a save's
// file call under way (50 ms) comes out of it, and what is left over, with
// 100 ms to spare, is for the end's thread to answer on a busy machine. A
// save that would have ended in that time is given up and answered so.
constexpr auto kSaveAnswerTime = std::chrono::milliseconds(200);

// The memory file of a restart's handoff, written and ready to be inherited.
tl::expected<fs::UniqueFd, std::string> serve_resume_file(std::uint16_t port, std::string_view token) {
  fs::UniqueFd file(::memfd_create(kServeResumeFileName, MFD_CLOEXEC));
  if (!file) return tl::unexpected(std::string("no memory file for the restart: ") + std::strerror(errno));
  const std::string text = std::to_string(port) + " " + std::string(token);
  if (!fs::write_all(file.get(), text)) {
    return tl::unexpected(std::string("the restart's memory file cannot be written: ") +
                          std::strerror(errno));
  }
  return file;
}

using EndCallback = std::function<void(std::chrono::steady_clock::time_point deadline)>;

void run_end_callbacks(std::vector<EndCallback> callbacks, std::chrono::steady_clock::time_point deadline);

class Host final : public ShellApp, public std::enable_shared_from_this<Host> {
 public:
  Host(const ShellOptions& options, ProcessImage image, ShellConfig config)
      : options_(options),
        image_(std::move(image)),
        config_(std::move(config)),
        tasks_(config_.blocking_workers) {}

  int run();

  void emit(std::string_view event, const JsonValue& payload) override;
  ShellDialogs& dialogs() override { return *dialogs_; }
  void exit(int code) override { end_with(code); }
  void restart() override {
    restart_if(nullptr);
    // Still this process. A stop that came first ends it with the stop's own
    // status, from the end under way; this thread only gives way to it.
    if (loop_.quitting()) return;
    std::fprintf(stderr, "failed to run Quendrel: the application could not be started anew\n");
    std::fflush(stderr);
    end_with(kExitStatusFatal);
  }
  RestartRefusal restart_if(const RestartGate& may_restart) override {
    const auto patience_end = std::chrono::steady_clock::now() + kRestartSavePatience;
    if (loop_.on_loop_thread()) return restart_now(may_restart, patience_end).value_or(RestartRefusal::called_off);
    for (;;) {
      // The saves under way are waited for here, beside the loop: the
      // window and the page's other commands are answered meanwhile, and a
      // stop ends the wait. A save that cannot end in time calls the
      // restart off; the user can ask again.
      if (!wait_for_saves_unless_ending(patience_end)) {
        return background_stop_requested() ? RestartRefusal::failed : RestartRefusal::called_off;
      }
      // The new image waits for the loop: what the loop is doing first (the
      // setup hook, the "Serving" line printed after it, a command) ends
      // before this process is replaced. This thread waits. The turn owns
      // what it uses, the gate included (a copy): this thread may have given
      // up and gone when it comes.
      auto turn = std::make_shared<RestartTurn>();
      auto answered = turn->answer.get_future();
      on_loop([turn, may_restart](Host& host) {
        // A waiter that gave up has told its caller the restart failed: it
        // is not made behind its back.
        if (turn->given_up.load()) return;
        turn->answer.set_value(host.restart_now(may_restart, std::nullopt));
      });
      try {
        // A loop that has ended takes no restart any more; the shell's end
        // asks the background work to stop, and this wait gives way too.
        while (answered.wait_for(kStopLookInterval) != std::future_status::ready) {
          if (background_stop_requested()) {
            turn->given_up.store(true);
            return RestartRefusal::failed;
          }
        }
        if (auto refusal = answered.get()) return *refusal;
      } catch (...) {
        // The loop ended before it could take the restart.
        return RestartRefusal::failed;
      }
      // A save began before the loop's turn came: it is waited for too.
    }
  }
  tl::expected<void, fs::FolderLockRefusal> hold_instance_lock(const std::filesystem::path& folder,
                                                               std::string_view note_name) override;
  void at_end(std::function<void(std::chrono::steady_clock::time_point deadline)> close) override {
    std::unique_lock lock(end_mutex_);
    if (!end_callbacks_taken_at_) {
      end_callbacks_.push_back(std::move(close));
      return;
    }
    // Registered once the end has run the others (by the start-up thread
    // that was still opening what it closes): it closes now, by the end's
    // deadline.
    const auto deadline = *end_callbacks_taken_at_;
    lock.unlock();
    try {
      close(deadline);
    } catch (...) {
      // Whatever it did not close ends with the process.
    }
  }
  void before_restart(RestartWriteOut write_out) override {
    std::lock_guard lock(end_mutex_);
    // Once the end has begun no restart comes: what it holds goes at once
    // (a parameter, after the hold).
    if (end_callbacks_taken_at_) return;
    restart_callbacks_.push_back(std::move(write_out));
  }
  void note_saves_in(const std::filesystem::path& folder) override {
    if (plugins_) plugins_->note_saves_in(folder);
  }
  void withhold_serving() override { serving_withheld_ = true; }
  bool has_window(std::string_view label) const override {
    return label == kMainWindowLabel && window_exists_.load();
  }
  void hide_window(std::string_view label) override;
  tl::expected<void, std::string> open_in_system_browser(std::string_view url) override {
    return launch_external(config_.browser_launcher, url);
  }
  TaskRuntime& tasks() override { return tasks_; }
  SharedState& state() override { return state_; }

 private:
  Started start_window();
  Started start_loopback();
  tl::expected<std::unique_ptr<LoopbackServer>, std::string> bind_loopback(std::optional<std::uint16_t> port);
  void run_setup();
  // On the loop's thread, once the prepare hook has ended.
  void finish_setup(tl::expected<void, std::string> prepared);
  // On the loop's thread. The bridge's threads are ended first: a thread
  // still being started while the process image is replaced fails, and its
  // failure would end the process before the exec. With `wait_for_saves`,
  // the saves under way are waited for until then, holding the loop (for a
  // caller on the loop, which holds it anyway); without, a save under way
  // answers none, for the caller to wait for beside the loop and ask again.
  std::optional<RestartRefusal> restart_now(const RestartGate& may_restart,
                                            std::optional<std::chrono::steady_clock::time_point> wait_for_saves);
  // A restart asked beside the loop, handed to it.
  struct RestartTurn {
    std::promise<std::optional<RestartRefusal>> answer;
    std::atomic<bool> given_up{false};
  };
  // Beside the loop: false when `end` came first or the end has begun.
  bool wait_for_saves_unless_ending(std::chrono::steady_clock::time_point end);
  // On the loop, in a restart: the before_restart callbacks, in order,
  // until the end has begun; what they answered, to be held to the exec.
  // None when one of them answered null (its hold was not had), or the end
  // began first.
  std::optional<std::vector<std::shared_ptr<void>>> write_out_before_restart();
  // On the loop, after a restart given up with the end not begun: the
  // bridge serves again where the page looks for it. False when it cannot,
  // the process then ending.
  bool serve_again();
  // Ends the loop with `code` (any thread); the first call asks the stop of
  // the background work at once and, when the process is to end, starts
  // the end's watch.
  void end_with(int code, std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now());
  // Where the end of a stop that waited for this image's watch is counted
  // from: the exec of the image before, when it handed a sane one over.
  std::chrono::steady_clock::time_point waiting_stop_asked_at() const;
  // On a thread of its own: should the loop not come to its end by the
  // work's deadline (a command holds it), the end is made from there.
  void watch_the_end(std::chrono::steady_clock::time_point deadline);
  // Requests wait here until the setup hook has ended (main thread).
  void receive(InvokeRequest request, InvokeResponder responder);
  void dispatch(InvokeRequest request, InvokeResponder responder);
  // Runs `work` with the host on the loop's thread: now when already there.
  template <class Work>
  void on_loop(Work work);
  int finish(int code);
  void pause_at(std::string_view moment) {
    if (config_.pause_at) config_.pause_at(moment);
  }
  // The callbacks to run by `deadline`; later ones run as they come.
  std::vector<EndCallback> take_end_callbacks(std::chrono::steady_clock::time_point deadline);
  // Runs the end callbacks on a thread of their own and waits for them
  // until `deadline`, no longer.
  void close_by(std::chrono::steady_clock::time_point deadline);

  ShellOptions options_;
  ProcessImage image_;
  ShellConfig config_;
  MainLoop loop_;
  // The lock a restart handed over, until the setup hook asks for it, and the
  // one held; both only under the mutex. Before the shared state, so that the
  // databases it guards are closed before it is let go.
  std::mutex instance_lock_mutex_;
  std::optional<int> inherited_instance_lock_;
  // This image was made by a restart of one that held the data folder.
  bool restarted_ = false;
  // The exec of the image before, when a restart made this one.
  std::optional<std::chrono::steady_clock::time_point> restart_exec_moment_;
  // The start-up work has begun (loop thread only).
  bool prepare_begun_ = false;
  std::optional<fs::FolderLock> instance_lock_;
  SharedState state_;
  std::string token_;
  std::unique_ptr<ShellDialogs> dialogs_;
  GtkShellDialogs* gtk_dialogs_ = nullptr;
  std::unique_ptr<ShellPlugins> plugins_;
  // The same plugins for the end's watch, which may look while the start
  // still makes them (a stop that came meanwhile): none until they are made.
  std::atomic<ShellPlugins*> plugins_for_the_watch_{nullptr};
  std::unique_ptr<MainWindow> window_;
  std::atomic<bool> window_exists_{false};
  // Replaced only on the loop's thread; emit reads it from any thread.
  std::mutex server_mutex_;
  std::unique_ptr<LoopbackServer> server_;
  bool ready_ = false;
  std::atomic<bool> serving_withheld_{false};
  std::vector<std::pair<InvokeRequest, InvokeResponder>> early_;
  std::string fatal_;
  std::mutex end_mutex_;
  std::vector<EndCallback> end_callbacks_;  // under end_mutex_
  std::vector<RestartWriteOut> restart_callbacks_;  // under end_mutex_
  // Once the end has taken the callbacks: the deadline they were given.
  std::optional<std::chrono::steady_clock::time_point> end_callbacks_taken_at_;  // under end_mutex_
  // Who makes the end, the loop's thread (finish) or the end's watch, which
  // makes it only when the loop has not begun it by the work's deadline.
  enum class EndMaker { none, loop, watch };
  EndMaker end_maker_ = EndMaker::none;  // under end_mutex_
  std::condition_variable end_begun_;
  // Its thread asks for the end with `this`: ended in finish, before the
  // host can go.
  std::unique_ptr<StopSignals> stop_signals_;
  // Last: its jobs refer to the dialogs and the plugins, so it stops first.
  TaskRuntime tasks_;
};

template <class Work>
void Host::on_loop(Work work) {
  if (loop_.on_loop_thread()) {
    work(*this);
    return;
  }
  std::weak_ptr<Host> weak = weak_from_this();
  MainLoop::post([weak, work = std::move(work)]() mutable {
    if (auto host = weak.lock()) work(*host);
  });
}

int Host::run() {
  inherited_instance_lock_ = take_instance_lock_handoff();
  restarted_ = inherited_instance_lock_.has_value();
  restart_exec_moment_ = take_restart_exec_moment();
  if (restarted_) pause_at(kPauseAtRestartedStart);
  // From the first moment, in the window as in the loopback mode: a stop
  // signal ends the process as closing the window does; one that came
  // before (in the image a restart replaced, or before this watch existed)
  // has waited, blocked, and is taken at once, here on this thread.
  stop_signals_ = StopSignals::catch_signals([this] { end_with(0); });
  if (stop_signals_ && stop_signals_->found_a_stop_waiting()) end_with(0, waiting_stop_asked_at());
  auto resume = take_serve_resume();
  // Asked to end already: no window is shown and no bridge bound for an end
  // (the window alone may take longer than the end's deadline on a loaded
  // machine). The end runs what it needs: for the image a restart made, the
  // start-up work that opens what the image before it left, so that the end
  // closes it whole; otherwise nothing is open.
  if (loop_.quitting()) return finish(loop_.code());
  if (resume && options_.mode == ShellOptions::Mode::serve) {
    token_ = std::move(resume->token);
    options_.port = resume->port;
  } else {
    auto token = random_token_hex();
    if (!token) {
      fatal_ = token.error();
      return finish(kExitStatusFatal);
    }
    token_ = std::move(*token);
  }
  pause_at(kPauseBeforeFrontStart);
  Started started = config_.files == nullptr ? tl::unexpected(std::string("no front-end files are given"))
                    : options_.mode == ShellOptions::Mode::window ? start_window()
                                                                  : start_loopback();
  if (!started) {
    fatal_ = started.error();
    return finish(kExitStatusFatal);
  }
  std::weak_ptr<Host> weak = weak_from_this();
  MainLoop::post_first([weak] {
    if (auto host = weak.lock()) host->run_setup();
  });
  return finish(loop_.run());
}

Started Host::start_window() {
  if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected(std::string("cannot open the display"));
  auto dialogs = std::make_unique<GtkShellDialogs>(loop_);
  gtk_dialogs_ = dialogs.get();
  dialogs_ = std::move(dialogs);
  plugins_ = std::make_unique<ShellPlugins>(*dialogs_, tasks_);
  plugins_for_the_watch_.store(plugins_.get());
  std::weak_ptr<Host> weak = weak_from_this();
  WindowCallbacks callbacks;
  callbacks.invoke = [weak](InvokeRequest request, InvokeResponder responder) {
    if (auto host = weak.lock()) host->receive(std::move(request), std::move(responder));
  };
  callbacks.closed = [weak] {
    if (auto host = weak.lock()) {
      host->window_exists_ = false;
      host->end_with(0);
    }
  };
  callbacks.open_external = [weak](const std::string& url) {
    if (auto host = weak.lock()) {
      if (auto opened = host->open_in_system_browser(url); !opened) {
        std::fprintf(stderr, "Quendrel: %s\n", opened.error().c_str());
      }
    }
  };
  auto window = MainWindow::create(*config_.files, config_.window, token_, std::move(callbacks));
  if (!window) return tl::unexpected(window.error());
  window_ = std::move(*window);
  window_exists_ = true;
  return {};
}

Started Host::start_loopback() {
  std::vector<JsonValue> answers;
  if (options_.dialog_answers) {
    auto read = read_dialog_answers(*options_.dialog_answers);
    if (!read) return tl::unexpected(read.error());
    answers = std::move(*read);
  }
  // No one sees a dialog here: each is written on stderr with its choice.
  dialogs_ = std::make_unique<ScriptedDialogs>(std::move(answers), stderr);
  plugins_ = std::make_unique<ShellPlugins>(*dialogs_, tasks_);
  plugins_for_the_watch_.store(plugins_.get());

  auto server = bind_loopback(options_.port);
  if (!server) return tl::unexpected(server.error());
  server_ = std::move(*server);
  return {};
}

tl::expected<std::unique_ptr<LoopbackServer>, std::string> Host::bind_loopback(
    std::optional<std::uint16_t> port) {
  LoopbackServer::Settings settings;
  settings.port = port;
  settings.token = token_;
  settings.files = config_.files;
  settings.entry = config_.window.entry;
  settings.max_body_bytes = config_.max_body_bytes;
  settings.dialogs_answered = options_.dialog_answers.has_value();
  std::weak_ptr<Host> weak = weak_from_this();
  return LoopbackServer::bind(std::move(settings), [weak](InvokeRequest request, InvokeResponder responder) {
    // std::function needs a copyable closure; the request travels in a box.
    auto held =
        std::make_shared<std::pair<InvokeRequest, InvokeResponder>>(std::move(request), std::move(responder));
    MainLoop::post([weak, held] {
      if (auto host = weak.lock()) host->receive(std::move(held->first), std::move(held->second));
    });
  });
}

tl::expected<void, fs::FolderLockRefusal> Host::hold_instance_lock(const std::filesystem::path& folder,
                                                                   std::string_view note_name) {
  std::lock_guard lock(instance_lock_mutex_);
  if (instance_lock_) {
    // One per process: a restart hands on only one.
    fs::FolderLockRefusal refusal;
    refusal.system_code = EALREADY;
    return tl::unexpected(refusal);
  }
  auto taken = inherited_instance_lock_
                   ? fs::FolderLock::take_over(*std::exchange(inherited_instance_lock_, std::nullopt), folder,
                                               note_name)
                   : fs::FolderLock::acquire(folder, note_name);
  if (!taken) return tl::unexpected(taken.error());
  instance_lock_.emplace(std::move(*taken));
  return {};
}

std::optional<ShellApp::RestartRefusal> Host::restart_now(
    const RestartGate& may_restart,
    std::optional<std::chrono::steady_clock::time_point> wait_for_saves) {
  if (loop_.quitting()) return RestartRefusal::failed;
  // A save under way either completes before the new start or is never
  // begun: no new one begins from here to the exec, since saves begin on
  // this thread.
  if (plugins_) {
    if (!wait_for_saves) {
      if (plugins_->saves_under_way()) return std::nullopt;
    } else if (!plugins_->wait_for_saves(*wait_for_saves)) {
      return RestartRefusal::called_off;
    }
  }
  pause_at(kPauseBeforeRestartGate);
  // A stop that came while the saves were waited for wins; the gate is not
  // asked for a restart that will not be made.
  if (loop_.quitting()) return RestartRefusal::failed;
  // What the gate answered is held to the exec, and let go on every way
  // back from here: a failed restart gives back what it held back.
  std::shared_ptr<void> held;
  try {
    if (may_restart && !(held = may_restart())) return RestartRefusal::called_off;
  } catch (...) {
    return RestartRefusal::called_off;
  }
  std::vector<std::string> carried;
  std::vector<int> inherited;
  fs::UniqueFd handoff;
  if (server_) {
    auto file = serve_resume_file(server_->port(), token_);
    if (!file) {
      std::fprintf(stderr, "Quendrel: %s\n", file.error().c_str());
      return RestartRefusal::failed;
    }
    handoff = std::move(*file);
    carried.push_back(std::string(kServeResumeVariable) + "=" + std::to_string(handoff.get()));
    inherited.push_back(handoff.get());
    server_->stop();
  }
  // What the new image would have to finish before it could end whole is
  // written out first, while a stop still ends this image: SQLite counts
  // every frame of a WAL that a new image opens as still to be copied, so
  // a stop that waits through the exec would otherwise leave the new
  // image's end to copy and sync both journals whole, which a loaded disk
  // does not do in the end's time. What the write-outs answer (the holds
  // of the databases' writers, so that no command that writes beside the
  // loop, a favourite, a preference or a cancel on its lane, commits after
  // the copy, nor is cut mid-commit by the exec) is held to the exec and
  // let go on every way back from here, before what the gate answered: the
  // writes waiting for it go on first. A write-out that did not have its
  // writer in time calls the restart off: the exec would cut what holds
  // that writer (a commit under way, the index's checkpoint), so the bridge
  // serves again and the user can ask again. A stop ends a write-out's wait
  // at once, and the restart is given up; one while they are held is
  // seen at the last look below, and the restart, given up, lets them go
  // before the loop's end closes the databases, whose close takes the same
  // locks. Should the loop be held past the end's patience meanwhile (a
  // sync of a write-out on a loaded disk), the end's watch closes: its
  // close waits for those locks no longer than the end's deadline, and the
  // process ends there, as a kill would end it, the journals as empty as
  // the write-outs left them.
  pause_at(kPauseBeforeRestartWriteOut);
  std::optional<std::vector<std::shared_ptr<void>>> written_out = write_out_before_restart();
  if (!written_out) {
    // What the write-outs held has gone; then what the gate answered goes.
    held.reset();
    handoff.reset();
    if (loop_.quitting()) return RestartRefusal::failed;
    if (!serve_again()) return RestartRefusal::failed;
    return RestartRefusal::called_off;
  }
  // The last look for a stop. The watch of the stop signals ends first, so
  // that none is held there, taken and not yet handed on; a stop that came
  // while `may_restart` or the bridge's threads were waited for wins, and one
  // the watch had not taken yet is made here: the new start would know
  // nothing of either and serve on. From here to the exec a stop stays
  // pending (both signals are blocked in every thread), and the new image
  // takes it as soon as its own watch exists. The bridge stays stopped; the
  // end is under way.
  //
  // What stdout holds is written first, while the watch still hands a stop
  // on: a full pipe may hold that write, and with the watch paused a stop
  // would wait unseen. Only stdout, the one buffered stream, printed on
  // this thread alone (the Serving line): a flush of every stream takes
  // stderr's lock too, which another thread's print that a full, unread
  // stderr holds keeps for good, and the loop would wait there for good,
  // the bridge already stopped. Nothing is flushed after it, the exec's own
  // path included. Nothing is left in a buffer for the exec to lose: this
  // thread prints nothing from here to the exec, and what other threads
  // print goes to stderr, which has no buffer.
  std::fflush(stdout);
  const bool stop_pending = stop_signals_ && stop_signals_->pause_and_take_pending();
  if (stop_pending) end_with(0);
  if (loop_.quitting()) {
    if (stop_signals_) stop_signals_->resume();
    return RestartRefusal::failed;
  }
  std::unique_lock instance_lock(instance_lock_mutex_);
  const int lock_fd = instance_lock_ ? instance_lock_->descriptor() : -1;
  if (lock_fd >= 0) {
    carried.push_back(std::string(kInstanceLockVariable) + "=" + std::to_string(lock_fd));
    inherited.push_back(lock_fd);
  }
  pause_at(kPauseBeforeRestartExec);
  carried.push_back(std::string(kRestartExecMomentVariable) + "=" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string failure = replace_process_image(image_, carried, inherited);
  // Still this process: the lock stays here, and off whatever it starts.
  if (lock_fd >= 0) ::fcntl(lock_fd, F_SETFD, FD_CLOEXEC);
  instance_lock.unlock();
  written_out.reset();
  held.reset();
  handoff.reset();
  // A stop that came after the last look waited, blocked, for the new image:
  // it is this image's now, and it came before the failure. Taken here, before
  // the watch goes on, so that it ends this image with its own status (the
  // caller's restart gives way to an end under way), and the bridge is not
  // started again for an end.
  if (stop_signals_ && stop_signals_->pause_and_take_pending()) end_with(0);
  if (stop_signals_) stop_signals_->resume();
  // Said once the watch goes on again: a full pipe may hold the write.
  std::fprintf(stderr, "Quendrel: %s\n", failure.c_str());
  if (loop_.quitting()) return RestartRefusal::failed;
  // Still this process.
  if (!serve_again()) return RestartRefusal::failed;
  pause_at(kPauseAfterFailedRestart);
  return RestartRefusal::failed;
}

bool Host::serve_again() {
  if (!server_) return true;
  auto again = bind_loopback(server_->port());
  if (!again) {
    fatal_ = "the loopback bridge could not be started again: " + again.error();
    end_with(kExitStatusFatal);
    return false;
  }
  {
    std::lock_guard lock(server_mutex_);
    server_ = std::move(*again);
  }
  server_->start();
  return true;
}

std::optional<std::vector<std::shared_ptr<void>>> Host::write_out_before_restart() {
  std::vector<RestartWriteOut> callbacks;
  {
    std::lock_guard lock(end_mutex_);
    callbacks = restart_callbacks_;
  }
  std::vector<std::shared_ptr<void>> held;
  const auto deadline = std::chrono::steady_clock::now() + kRestartWriteOutPatience;
  for (auto& write_out : callbacks) {
    // A stop that came meanwhile ends this image; its end closes the rest,
    // once the restart has let go of what it holds.
    if (loop_.quitting()) return std::nullopt;
    std::shared_ptr<void> hold;
    try {
      hold = write_out(deadline);
    } catch (...) {
      // Nothing is held.
    }
    if (!hold) return std::nullopt;
    held.push_back(std::move(hold));
  }
  return held;
}

bool Host::wait_for_saves_unless_ending(std::chrono::steady_clock::time_point end) {
  if (!plugins_) return true;
  for (;;) {
    if (background_stop_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (plugins_->wait_for_saves(std::min(end, now + kStopLookInterval))) return true;
    if (now >= end) return false;
  }
}

std::chrono::steady_clock::time_point Host::waiting_stop_asked_at() const {
  const auto now = std::chrono::steady_clock::now();
  // A stop that waited came after the last look of the image before, right
  // before its exec: the promise counts from there. A moment from the future
  // is no moment of that exec; one so far back that the end would have too
  // little left for what the image before left open gives the end what it
  // needs of it from now, so that the journals are still closed whole.
  if (!restart_exec_moment_ || *restart_exec_moment_ > now) return now;
  return std::max(*restart_exec_moment_, now - kRestartedEndAtLeast);
}

void Host::end_with(int code, std::chrono::steady_clock::time_point asked_at) {
  if (!loop_.quit(code, asked_at)) return;
  // Asked at once, from whichever thread asks for the end: the loop may be
  // busy with a command that waits, and what it waits for (a database
  // another program holds) gives way to the stop.
  request_background_stop();
  if (config_.end_process_when_done) watch_the_end(loop_.quit_asked_at() + kEndWithin);
}

void Host::watch_the_end(std::chrono::steady_clock::time_point deadline) {
  // The thread holds the host: the process ends before it could go.
  std::shared_ptr<Host> self = shared_from_this();
  auto watch = [self, deadline] {
    EndMaker maker = EndMaker::watch;
    {
      std::unique_lock lock(self->end_mutex_);
      const bool begun = self->end_begun_.wait_until(lock, deadline - kClosingReserve,
                                                     [&] { return self->end_maker_ != EndMaker::none; });
      if (begun) {
        maker = self->end_maker_;
      } else {
        self->end_maker_ = EndMaker::watch;
      }
    }
    // The loop's end keeps the deadline by itself; should anything of it
    // still hold the process past it, the process ends all the same.
    if (maker == EndMaker::loop) std::this_thread::sleep_until(deadline + kEndBackstop);
    // Otherwise the loop is still held (a command that waits past the
    // stop): the saves under way are given up and what they made removed,
    // what must be closed whole is closed from here, by the same deadline,
    // and the rest ends with the process, as a kill would end it.
    if (maker == EndMaker::watch) {
      SaveRemoval removal;
      if (ShellPlugins* plugins = self->plugins_for_the_watch_.load()) {
        removal = plugins->end_saves_by(std::chrono::steady_clock::now());
      }
      self->close_by(deadline);
      (void)removal.wait_until(deadline);
    }
    // No flush: what this program prints is written at once (stderr has no
    // buffer, the Serving line is flushed as it is printed), and a flush
    // here could wait for good on a full pipe, or on the lock of a print
    // that waits on one, which may be what holds the loop.
    _exit(self->loop_.code());
  };
  try {
    std::thread thread(std::move(watch));
    pthread_setname_np(thread.native_handle(), "end-watch");
    thread.detach();
  } catch (...) {
    // No watch: the loop's own end, when it comes, is the end.
  }
}

void Host::run_setup() {
  // A stop that came before the loop got here ends the process with its
  // own status: nothing is opened for the end to close. But for the image a
  // restart made: what the image before it left open (the databases'
  // journals) is this one's to close, so the start-up work opens it all the
  // same, for the end.
  if (loop_.quitting() && !restarted_) return;
  if (prepare_begun_) return;
  prepare_begun_ = true;
  if (!config_.prepare) return finish_setup({});
  // The hook may wait (for a database another program holds): the loop
  // goes on answering the window's close and the stop signals. The shell's
  // end waits for this thread, or ends the process with it, before the
  // host goes away.
  std::weak_ptr<Host> weak = weak_from_this();
  const bool started = spawn_named_thread("start-up", [this, weak] {
    pause_at(kPauseBeforeStartUpWork);
    tl::expected<void, std::string> prepared;
    try {
      prepared = config_.prepare(*this);
    } catch (...) {
      prepared = tl::unexpected(std::string("the start-up work stopped unexpectedly"));
    }
    MainLoop::post_first([weak, prepared = std::move(prepared)]() mutable {
      if (auto host = weak.lock()) host->finish_setup(std::move(prepared));
    });
  });
  if (!started) finish_setup(tl::unexpected(std::string("the start-up thread could not be started")));
}

void Host::finish_setup(tl::expected<void, std::string> prepared) {
  // A stop that came meanwhile ends the process with its own status.
  if (loop_.quitting()) return;
  tl::expected<void, std::string> result = std::move(prepared);
  if (result && config_.setup) {
    try {
      result = config_.setup(*this);
    } catch (...) {
      result = tl::unexpected(std::string("the setup hook stopped unexpectedly"));
    }
  }
  if (!result) {
    fatal_ = "the setup hook failed: " + result.error();
    // Started from the desktop, nobody reads stderr: the window says why,
    // then the process ends all the same.
    if (window_ && config_.setup_failure_dialog) {
      window_->hide();
      dialogs_->show_message(config_.setup_failure_dialog(result.error()));
    }
    end_with(kExitStatusFatal);
    return;
  }
  ready_ = true;
  // Scripts wait for this line: it comes only once the start has succeeded
  // and the bridge serves, never before a start that ends in an alert.
  if (server_ && !serving_withheld_) {
    server_->start();
    std::printf("Serving Quendrel at http://127.0.0.1:%u/#token=%s\n", static_cast<unsigned>(server_->port()),
                token_.c_str());
    std::fflush(stdout);
  }
  auto early = std::move(early_);
  early_.clear();
  for (auto& [request, responder] : early) dispatch(std::move(request), std::move(responder));
}

void Host::receive(InvokeRequest request, InvokeResponder responder) {
  if (!ready_) {
    early_.emplace_back(std::move(request), std::move(responder));
    return;
  }
  dispatch(std::move(request), std::move(responder));
}

void Host::dispatch(InvokeRequest request, InvokeResponder responder) {
  if (ShellPlugins::is_plugin_command(request.command)) {
    plugins_->handle(std::move(request), std::move(responder));
    return;
  }
  bool handled = false;
  if (config_.invoke_handler) {
    try {
      handled = config_.invoke_handler(*this, request, responder);
    } catch (...) {
      // Nothing of the exception travels on: the page gets a fixed text.
      responder.reject_text(command_failed_text(request.command));
      return;
    }
  }
  if (!handled) responder.reject_text(command_not_found_text(request.command));
}

void Host::emit(std::string_view event, const JsonValue& payload) {
  if (!is_valid_event_name(event)) return;
  {
    std::lock_guard lock(server_mutex_);
    if (server_) server_->publish(event, payload);
  }
  if (options_.mode == ShellOptions::Mode::window) {
    on_loop([script = event_delivery_script(event, payload)](Host& host) {
      if (host.window_) host.window_->evaluate(script);
    });
  }
}

void Host::hide_window(std::string_view label) {
  if (label != kMainWindowLabel) return;
  on_loop([](Host& host) {
    if (host.window_) host.window_->hide();
  });
}

int Host::finish(int code) {
  // The image a restart made, stopped before its loop began the start-up
  // work: that work opens what the image before it left, and the end waits
  // for it below and closes it.
  if (restarted_ && !prepare_begun_ && loop_.quitting()) run_setup();
  if (config_.end_process_when_done) {
    std::unique_lock lock(end_mutex_);
    if (end_maker_ == EndMaker::watch) {
      // The end's watch makes the end from its thread and ends the process.
      lock.unlock();
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    end_maker_ = EndMaker::loop;
    end_begun_.notify_all();
  }
  // Why the start failed is said once the databases are closed: a full
  // pipe may hold the write, and the end's watch then ends the process.
  if (!fatal_.empty()) code = kExitStatusFatal;
  const auto say_why = [&] {
    if (!fatal_.empty()) std::fprintf(stderr, "failed to run Quendrel: %s\n", fatal_.c_str());
  };
  // One deadline for the whole end, counted from the quit; the stop is
  // asked of everything at once, so that what each part takes overlaps.
  const auto deadline = loop_.quit_asked_at() + kEndWithin;
  const auto work_deadline = deadline - kClosingReserve;
  // Answers already given still reach their callers until the work's
  // deadline; requests still waiting get 503 and the event streams end.
  if (server_) server_->begin_stop(work_deadline);
  // Background work (checks, downloads, scans, exports, alerts) is asked to
  // stop and waited for before anything it uses goes away; a thread waiting
  // on a dialog gets the dialog's cancel.
  request_background_stop();
  if (gtk_dialogs_ != nullptr) gtk_dialogs_->shut_down();
  // The blocking workers take no new job; a save being written completes,
  // unless its deadline overtakes it, and then leaves nothing: one that
  // its worker cannot end by then (a slow disk) is given up here and its
  // answer sent while the bridge still takes it; what it made is removed
  // beside the rest of the end, which a slow disk's removal holds up in
  // nothing.
  tasks_.stop_taking();
  SaveRemoval removal;
  if (plugins_) removal = plugins_->end_saves_by(work_deadline - kSaveAnswerTime);
  // The workers first: a job that ends now may still start a background
  // thread (the start of a batch export, whose walk of the library ends
  // only then), which counts from its start and is waited for below.
  bool ended = tasks_.wait_until_idle(work_deadline);
  ended = wait_for_background_threads(work_deadline) && ended;
  if (server_) server_->stop();
  // The databases are closed whole, as far as the deadline allows: what
  // still runs finds them closed.
  if (config_.end_process_when_done) {
    // A checkpoint still copying a large WAL at the deadline is cut off
    // with the process, as a kill would cut it (SQLite's checkpoint is made
    // to survive that): the end keeps its deadline. What did not stop in
    // time ends with the process too; the next start deals with its runs.
    close_by(deadline);
    // What a removal still holds at the deadline (a slow disk) stays, and a
    // later start removes it by the save's note.
    (void)removal.wait_until(deadline);
    say_why();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  }
  run_end_callbacks(take_end_callbacks(deadline), deadline);
  say_why();
  (void)removal.wait_until(std::chrono::steady_clock::time_point::max());
  if (!ended) {
    std::string names;
    for (const std::string& name : running_background_threads()) names += " " + name;
    std::fprintf(stderr, "Quendrel: waiting for background threads that did not stop:%s\n", names.c_str());
    // Here too the workers first, for what their last jobs start.
    tasks_.shut_down();
    wait_for_background_threads(std::chrono::steady_clock::time_point::max());
  }
  tasks_.shut_down();
  stop_signals_.reset();
  clear_background_stop();
  window_.reset();
  window_exists_ = false;
  return code;
}

std::vector<EndCallback> Host::take_end_callbacks(std::chrono::steady_clock::time_point deadline) {
  std::vector<EndCallback> callbacks;
  // No restart comes any more: what these hold goes, after the hold.
  std::vector<RestartWriteOut> restarts;
  std::lock_guard lock(end_mutex_);
  callbacks.swap(end_callbacks_);
  restarts.swap(restart_callbacks_);
  end_callbacks_taken_at_ = deadline;
  return callbacks;
}

void run_end_callbacks(std::vector<EndCallback> callbacks, std::chrono::steady_clock::time_point deadline) {
  for (auto& close : callbacks) {
    try {
      close(deadline);
    } catch (...) {
      // Whatever it did not close ends with the process.
    }
  }
}

void Host::close_by(std::chrono::steady_clock::time_point deadline) {
  // The thread owns the callbacks (and what they hold): the process may end
  // while it runs.
  auto callbacks = std::make_shared<std::vector<EndCallback>>(take_end_callbacks(deadline));
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  try {
    std::thread([callbacks, deadline, closed] {
      run_end_callbacks(std::move(*callbacks), deadline);
      closed->set_value();
    }).detach();
  } catch (...) {
    // No thread: here, then.
    run_end_callbacks(std::move(*callbacks), deadline);
    return;
  }
  done.wait_until(deadline);
}

tl::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return tl::unexpected("--port needs a port number from 0 to 65535, not " + std::string(text));
  }
  return static_cast<std::uint16_t>(value);
}

tl::expected<ShellOptions, std::string> parse_program_arguments(int argc, char** argv) {
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return parse_shell_arguments(arguments);
}

}  // namespace

tl::expected<ShellOptions, std::string> parse_shell_arguments(std::span<const std::string_view> arguments) {
  ShellOptions options;
  if (std::find(arguments.begin(), arguments.end(), "--version") != arguments.end()) {
    if (arguments.size() > 1) return tl::unexpected(std::string("--version goes alone"));
    options.mode = ShellOptions::Mode::version;
    return options;
  }
  bool serve_only_given = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "--serve") {
      options.mode = ShellOptions::Mode::serve;
    } else if (argument == "--port" || argument == "--dialog-answers") {
      if (i + 1 >= arguments.size()) return tl::unexpected(std::string(argument) + " needs a value");
      std::string_view value = arguments[++i];
      if (argument == "--port") {
        auto port = parse_port(value);
        if (!port) return tl::unexpected(port.error());
        options.port = *port;
      } else {
        options.dialog_answers = std::filesystem::path(std::string(value));
      }
      serve_only_given = true;
    } else {
      return tl::unexpected("unknown option " + std::string(argument));
    }
  }
  if (serve_only_given && options.mode != ShellOptions::Mode::serve) {
    return tl::unexpected(std::string("--port and --dialog-answers go with --serve"));
  }
  return options;
}

bool asks_for_version(int argc, char** argv) {
  auto options = parse_program_arguments(argc, argv);
  return options && options->mode == ShellOptions::Mode::version;
}

int run_shell(int argc, char** argv, ShellConfig config) {
  ProcessImage image = capture_process_image(argc, argv);
  auto options = parse_program_arguments(argc, argv);
  if (!options) {
    std::fprintf(stderr, "quendrel: %s\n%s\n", options.error().c_str(), std::string(kShellUsage).c_str());
    return kExitStatusUsage;
  }
  return run_shell(*options, std::move(image), std::move(config));
}

int run_shell(const ShellOptions& options, ProcessImage image, ShellConfig config) {
  if (options.mode == ShellOptions::Mode::version) {
    std::fprintf(stderr, "quendrel: --version is answered before the shell starts\n");
    return kExitStatusUsage;
  }
  auto host = std::make_shared<Host>(options, std::move(image), std::move(config));
  return host->run();
}

}  // namespace quendrel::shell
