// The starts of background work (a scan, the probe, a batch export) and the
// restart that would cut such work off, agreed under one lock.
//
// A start is under way from its first step until its work is where the
// restart's gate looks for it (its run saved, its batch registered), or
// until it was refused. A restart holds the gate from the moment it asks
// until the process is replaced or the restart is given up. While a start is
// under way no restart may take the gate, and while a restart holds it every
// start is refused with "application.updater_restarting". So a piece of work
// is either seen by the restart's gate, which then calls the restart off, or
// never begins.
//
// The lock is held for the two counts and nothing else: no start waits on it
// for another's work, nothing is called while it is held, and a stop never
// has to end a wait under it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "domain/structured_error.h"

namespace quendrel {

class WorkStartGate : public std::enable_shared_from_this<WorkStartGate> {
 public:
  // One start under way; it ends as this goes. Holds the gate by ownership,
  // so it may outlive every copy of the core.
  class Start {
   public:
    Start(Start&& other) noexcept = default;
    Start& operator=(Start&&) = delete;
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;
    ~Start();

   private:
    friend class WorkStartGate;
    explicit Start(std::shared_ptr<WorkStartGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<WorkStartGate> gate_;
  };

  // Only as a shared object: what it hands out holds it.
  static std::shared_ptr<WorkStartGate> make() { return std::shared_ptr<WorkStartGate>(new WorkStartGate()); }

  // Refused with "application.updater_restarting" while a restart holds
  // the gate.
  Result<Start> enter();
  // The restart's hold: null while a start is under way; otherwise every
  // start is refused until the hold goes.
  std::shared_ptr<void> hold_for_restart();

 private:
  class RestartHold;
  WorkStartGate() = default;
  void leave();
  void reopen();

  std::mutex mutex_;
  std::size_t starts_ = 0;    // guarded by mutex_
  std::size_t restarts_ = 0;  // guarded by mutex_
};

}  // namespace quendrel
