#include "platform/shell/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace quendrel::shell {
namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The handler's eventfd: one object catches at a time.
std::atomic<int> g_caught_counter{-1};

// Only what a signal handler may do: one count added to an eventfd that never
// blocks.
void note_signal(int) {
  const int saved = errno;
  if (const int fd = g_caught_counter.load(); fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  errno = saved;
}

// What a nonblocking eventfd has counted, taken; 0 when nothing.
std::uint64_t take_count(int fd) {
  std::uint64_t count = 0;
  if (::read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return 0;
  return count;
}

// The signals a nonblocking signalfd holds, taken; the number of the last
// one in `last` when asked.
int take_signals(int fd, int* last = nullptr) {
  int taken = 0;
  signalfd_siginfo info{};
  while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    ++taken;
    if (last != nullptr) *last = static_cast<int>(info.ssi_signo);
  }
  return taken;
}

// For a watch that cannot be made or cannot wait: both signals at their
// default action and let through in the calling thread, so that a stop ends
// the process by it instead of waiting, blocked, for a reader that is gone.
// The default first: a stop let through must not meet the handler, whose
// counter nobody reads then.
void let_stops_through() noexcept {
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  sigemptyset(&fresh.sa_mask);
  ::sigaction(SIGINT, &fresh, nullptr);
  ::sigaction(SIGTERM, &fresh, nullptr);
  const sigset_t stops = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

}  // namespace

void give_child_default_signals() noexcept {
  // Their default action first, then let through: a stop that comes between
  // the two would otherwise meet the parent's handler, which counts it in the
  // parent's own eventfd (the child shares it until its exec), and end the
  // parent instead of the child.
  let_stops_through();
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  sigemptyset(&fresh.sa_mask);
  ::sigaction(SIGPIPE, &fresh, nullptr);
}

void hold_stop_signals() {
  // What neither the fork handler nor a spawn's child setup reaches: a child
  // that GLib starts with posix_spawn (as it starts WebKit's helper
  // processes, which ask for no child setup) keeps SIGINT and SIGTERM blocked
  // and SIGPIPE ignored. Those helpers end when this process's IPC socket
  // closes, not by a stop of their own; giving them fresh signals would need
  // a spawn of our own in place of GLib's.
  const sigset_t stops = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  ::sigaction(SIGPIPE, &ignored, nullptr);
  // Once per process, however often this is called; it may run before the
  // C++ library is initialized, so only the C library is used here.
  static pthread_once_t registered = PTHREAD_ONCE_INIT;
  ::pthread_once(&registered, [] { ::pthread_atfork(nullptr, nullptr, [] { give_child_default_signals(); }); });
}

std::unique_ptr<StopSignals> StopSignals::catch_signals(std::function<void()> on_stop) {
  std::unique_ptr<StopSignals> signals(new StopSignals());
  const sigset_t stops = stop_signal_set();
  signals->taken_ = fs::UniqueFd(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  signals->caught_ = fs::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  signals->wake_ = fs::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  signals->on_stop_ = std::move(on_stop);
  if (!signals->taken_ || !signals->caught_ || !signals->wake_) {
    // Nobody would take them: this thread lets them through, to their
    // default action, so that a stop still ends the process, one that
    // waited already among them.
    let_stops_through();
    return nullptr;
  }
  // What waited, blocked, for this watch (a stop across a restart's exec, or
  // one before the start), taken on the calling thread before the watch runs.
  int waiting = 0;
  signals->found_waiting_ = take_signals(signals->taken_.get(), &waiting) > 0;
  if (!signals->start_watch()) {
    // As above; the stop taken here is made again, to meet that action.
    let_stops_through();
    if (signals->found_waiting_) ::raise(waiting);
    return nullptr;
  }
  g_caught_counter.store(signals->caught_.get());
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &signals->earlier_interrupt_);
  ::sigaction(SIGTERM, &action, &signals->earlier_terminate_);
  signals->handling_ = true;
  return signals;
}

StopSignals::~StopSignals() {
  if (handling_) {
    ::sigaction(SIGINT, &earlier_interrupt_, nullptr);
    ::sigaction(SIGTERM, &earlier_terminate_, nullptr);
    g_caught_counter.store(-1);
  }
  end_watch();
}

bool StopSignals::start_watch() {
  try {
    thread_ = std::thread([this] { watch(); });
  } catch (...) {
    return false;
  }
  pthread_setname_np(thread_.native_handle(), "stop-signal");
  return true;
}

void StopSignals::end_watch() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  take_count(wake_.get());
}

bool StopSignals::pause_and_take_pending() {
  end_watch();
  // Both looked at, each taking what it holds.
  const bool caught = take_count(caught_.get()) > 0;
  const bool pending = take_signals(taken_.get()) > 0;
  return caught || pending;
}

void StopSignals::resume() {
  // As when none can be made at the start: this thread lets them through.
  if (!thread_.joinable() && !start_watch()) let_stops_through();
}

void StopSignals::wait_for_the_end() const noexcept {
  while (take_count(wake_.get()) == 0) {
    timespec pause{0, 20 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

void StopSignals::watch() noexcept {
  for (;;) {
    pollfd watched[3] = {{taken_.get(), POLLIN, 0}, {caught_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      // This thread can wait no more: it lets the signals through itself,
      // every other thread holds them, and it stays until it is ended.
      let_stops_through();
      wait_for_the_end();
      return;
    }
    if ((watched[2].revents & POLLIN) != 0) return;
    std::uint64_t stops = static_cast<std::uint64_t>(take_signals(taken_.get()));
    stops += take_count(caught_.get());
    for (std::uint64_t i = 0; i < stops; ++i) {
      try {
        on_stop_();
      } catch (...) {
        // The stop was asked already, or cannot be: the next signal asks again.
      }
    }
  }
}

}  // namespace quendrel::shell
