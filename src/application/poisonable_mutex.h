// A mutex that remembers when a holder left it by an exception: later holders
// can tell and refuse to trust what it guards.
#pragma once

#include <exception>
#include <mutex>

namespace quendrel {

class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& m) : m_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) m_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return m_.poisoned_; }

   private:
    PoisonableMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // For tests: marks the mutex as if a holder had failed.
  void poison_for_testing() {
    std::lock_guard<std::mutex> lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace quendrel
