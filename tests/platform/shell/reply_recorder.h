// Collects the replies a responder sends, from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/shell/invoke.h"

namespace quendrel::shell::testing {

// Gives out responders whose callbacks append replies to one list under a mutex and wake a waiting
// first(). Each callback co-owns that list with the recorder, so a reply sent after the recorder
// is gone still lands in live memory.
class ReplyRecorder {
 public:
  InvokeResponder responder(std::string command) {
    auto shared = shared_;
    return InvokeResponder(std::move(command), [shared](InvokeReply reply) {
      {
        std::lock_guard lock(shared->mutex);
        shared->replies.push_back(std::move(reply));
      }
      // Notified after the lock is released, so the woken waiter need not block on the mutex
      // again.
      shared->changed.notify_all();
    });
  }

  // The first reply, waiting for it (workers answer some requests).
  std::optional<InvokeReply> first() {
    std::unique_lock lock(shared_->mutex);
    // The predicate is tested before sleeping, so a reply already recorded returns at once; after
    // 30 seconds without one the result is empty.
    shared_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return !shared_->replies.empty(); });
    if (shared_->replies.empty()) return std::nullopt;
    // A copy: the reply stays in the list, so count() is unchanged and a second call gives the
    // same one.
    return shared_->replies.front();
  }

  std::size_t count() {
    std::lock_guard lock(shared_->mutex);
    return shared_->replies.size();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<InvokeReply> replies;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quendrel::shell::testing
