#include "platform/shell/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quendrel::shell {
namespace {

// The pipe's write end, for the handler: one object catches at a time.
std::atomic<int> g_signal_pipe{-1};

constexpr char kSignalCaught = 1;

// Only what a signal handler may do: one byte into a pipe that never blocks.
void note_signal(int) {
  const int saved = errno;
  if (const int fd = g_signal_pipe.load(); fd >= 0) {
    const char byte = kSignalCaught;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

std::unique_ptr<StopSignals> StopSignals::catch_signals(std::function<void()> on_stop) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  std::unique_ptr<StopSignals> signals(new StopSignals());
  signals->read_end_ = fs::UniqueFd(ends[0]);
  signals->write_end_ = fs::UniqueFd(ends[1]);
  // The watching thread blocks on its reads; only the handler's writes must not.
  if (::fcntl(ends[0], F_SETFL, 0) != 0) return nullptr;
  signals->on_stop_ = std::move(on_stop);
  try {
    signals->thread_ = std::thread([raw = signals.get()] { raw->watch(); });
  } catch (...) {
    return nullptr;
  }
  pthread_setname_np(signals->thread_.native_handle(), "stop-signal");
  g_signal_pipe.store(ends[1]);
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &signals->earlier_interrupt_);
  ::sigaction(SIGTERM, &action, &signals->earlier_terminate_);
  return signals;
}

StopSignals::~StopSignals() {
  if (!thread_.joinable()) return;  // never caught anything
  ::sigaction(SIGINT, &earlier_interrupt_, nullptr);
  ::sigaction(SIGTERM, &earlier_terminate_, nullptr);
  g_signal_pipe.store(-1);
  // With its write end closed, the pipe reads as ended once it is drained.
  write_end_.reset();
  thread_.join();
}

void StopSignals::watch() noexcept {
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(read_end_.get(), &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return;
    try {
      on_stop_();
    } catch (...) {
      // The stop was asked already, or cannot be: the next signal asks again.
    }
  }
}

}  // namespace quendrel::shell
