// Holds reads of the stores part way: a progress handler on every read-only
// connection stops the statements of the first `count` threads that read
// after `arm`, inside their operation (the reader's lock held, its read
// transaction open), until `let_go`. Reads of any other thread pass.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/sqlite/database.h"
#include "support/held_write.h"

namespace quendrel::testing {

class HeldRead {
 public:
  explicit HeldRead(LocalDatabase& database) : database_(database) { install(this); }
  ~HeldRead() {
    let_go();
    install(nullptr);
  }
  HeldRead(const HeldRead&) = delete;
  HeldRead& operator=(const HeldRead&) = delete;

  // The next `count` threads to read are held.
  void arm(std::size_t count = 1) {
    std::lock_guard lock(mutex_);
    armed_ = count;
  }
  // Whether as many threads as were armed are held, within the hang bound.
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangBound, [&] { return holders_.size() >= armed_; });
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void install(HeldRead* target) {
    auto readers = lock_every_database_reader(database_);
    if (!readers) {
      if (target != nullptr) ADD_FAILURE() << readers.error().code;
      return;
    }
    for (DatabaseConnectionGuard& reader : *readers) {
      sqlite3_progress_handler(reader.connection().handle(), target ? 1 : 0, target ? &on_progress : nullptr,
                               target);
    }
  }

  static int on_progress(void* context) {
    auto* self = static_cast<HeldRead*>(context);
    std::unique_lock lock(self->mutex_);
    if (self->released_ || self->holders_.size() >= self->armed_) return 0;
    if (!self->holders_.insert(std::this_thread::get_id()).second) return 0;
    self->changed_.notify_all();
    self->changed_.wait_for(lock, kHangBound, [&] { return self->released_; });
    return 0;
  }

  LocalDatabase& database_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t armed_ = 0;              // guarded by mutex_
  std::set<std::thread::id> holders_;  // guarded by mutex_
  bool released_ = false;              // guarded by mutex_
};

}  // namespace quendrel::testing
