// SIGINT and SIGTERM caught beside the event loop rather than on it: the
// loop may be busy with a command that waits (for a database another
// program holds), and the stop must be asked at once all the same.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <thread>

#include "platform/fs/file_descriptor.h"

namespace quendrel::shell {

class StopSignals {
 public:
  // Catches both signals from now on; `on_stop` runs on a thread of this
  // object's own for each one caught. Nothing when the signals cannot be
  // caught (they then end the process as they would without this).
  static std::unique_ptr<StopSignals> catch_signals(std::function<void()> on_stop);
  // Gives both signals their earlier handling back and ends the thread.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  StopSignals() = default;
  void watch() noexcept;

  fs::UniqueFd read_end_;
  fs::UniqueFd write_end_;
  std::function<void()> on_stop_;
  struct sigaction earlier_interrupt_ {};
  struct sigaction earlier_terminate_ {};
  std::thread thread_;
};

}  // namespace quendrel::shell
