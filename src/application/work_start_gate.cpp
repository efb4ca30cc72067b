#include "application/work_start_gate.h"

#include "domain/updater_status.h"

namespace quendrel {

// The restart's hold. It owns the gate: the restart may hold it after the
// install that asked for it has gone. Made before the lock is taken, and
// closing the gate only once the lock said it may.
class WorkStartGate::RestartHold {
 public:
  explicit RestartHold(std::shared_ptr<WorkStartGate> gate) : gate_(std::move(gate)) {}
  ~RestartHold() {
    if (closed_) gate_->reopen();
  }
  RestartHold(const RestartHold&) = delete;
  RestartHold& operator=(const RestartHold&) = delete;
  void closed() { closed_ = true; }

 private:
  std::shared_ptr<WorkStartGate> gate_;
  bool closed_ = false;
};

WorkStartGate::Start::~Start() {
  if (gate_) gate_->leave();
}

Result<WorkStartGate::Start> WorkStartGate::enter() {
  std::shared_ptr<WorkStartGate> self = shared_from_this();
  bool entered = false;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (restarts_ == 0) {
      ++starts_;
      entered = true;
    }
  }
  if (!entered) return fail(updater_restarting_error());
  return Start(std::move(self));
}

std::shared_ptr<void> WorkStartGate::hold_for_restart() {
  auto hold = std::make_shared<RestartHold>(shared_from_this());
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (starts_ != 0) return nullptr;
    ++restarts_;
    hold->closed();
  }
  return hold;
}

void WorkStartGate::leave() {
  const std::lock_guard<std::mutex> hold(mutex_);
  --starts_;
}

void WorkStartGate::reopen() {
  const std::lock_guard<std::mutex> hold(mutex_);
  --restarts_;
}

}  // namespace quendrel
