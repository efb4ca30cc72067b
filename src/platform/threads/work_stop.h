// What long work asks between its small steps (a file listed, a row
// written) to learn that it is to stop: the process is ending, or whoever
// the work is for no longer wants the rest (a cancel of its run raises the
// run's flag). A look is a load or two of memory, cheap enough for every
// file of a listing and every row of a write.
#pragma once

#include <atomic>
#include <memory>

#include "platform/threads/background_threads.h"

namespace quendrel {

class WorkStop {
 public:
  // Stops with the process only.
  WorkStop() = default;
  // Stops as well once `flag` is raised; whoever raises it shares it.
  explicit WorkStop(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}

  bool requested() const { return raised() || background_stop_requested(); }
  // Whether the work's own flag was raised, the end of the process aside.
  bool raised() const { return flag_ && flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<const std::atomic<bool>> flag_;
};

}  // namespace quendrel
