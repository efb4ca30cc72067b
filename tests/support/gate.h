// A gate that a test's thread waits at until the test opens it. OpenOnExit,
// declared after what waits at the gate is waited for (a future of
// std::async), opens it on the way out, whatever way the test ends, so that
// a failed assertion never leaves the thread waiting and the test hanging.
#pragma once

#include <future>
#include <mutex>

namespace quendrel::testing {

class Gate {
 public:
  void open() {
    std::call_once(opened_, [this] { promise_.set_value(); });
  }
  void wait() const { future_.wait(); }

  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
  };

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag opened_;
};

}  // namespace quendrel::testing
