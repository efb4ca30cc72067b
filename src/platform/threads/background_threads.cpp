/*
 * Runs detached threads and keeps count of them, so that a shutdown can ask them to stop and wait
 * until they are gone. One registry holds the names of running bodies and the stop flag; its mutex
 * guards the names, and its condition variable wakes waiters both when a body ends and when a stop
 * is requested. A start registers the name first and hands the counted body to the spawner, and
 * the name leaves the registry once the body is released. An orderly end requests the stop, then
 * waits for the registry to empty; only then can the stop be cleared.
 */
#include "platform/threads/background_threads.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace quendrel {
namespace {

thread_local std::string t_task_name;
std::atomic<ThreadSpawner> g_spawner{nullptr};

// Never destroyed: a thread may still be leaving while the process runs its
// static destructors.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  // A multiset, since several threads may run under the same name at once.
  std::multiset<std::string> running;
  std::atomic<bool> stop{false};
};

Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

// Counts a body as running from before its thread exists until the body and
// its captures are gone.
class RunningMark {
 public:
  explicit RunningMark(std::string name) : name_(std::move(name)) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.running.insert(name_);
  }
  // The moved-from mark is disarmed, so one insertion is matched by one erase.
  RunningMark(RunningMark&& other) noexcept : name_(std::move(other.name_)), armed_(other.armed_) {
    other.armed_ = false;
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  RunningMark& operator=(RunningMark&&) = delete;
  ~RunningMark() {
    if (!armed_) return;
    Registry& r = registry();
    {
      std::lock_guard lock(r.mutex);
      // Erases through an iterator: erasing by value would drop every thread of that name, not
      // just this one.
      r.running.erase(r.running.find(name_));
    }
    r.changed.notify_all();
  }

 private:
  std::string name_;
  bool armed_ = true;
};

bool spawn_system_thread(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
      t_task_name = name;
      const std::string os_name = os_thread_name(name);
      pthread_setname_np(pthread_self(), os_name.c_str());
      // Nothing may escape a thread: bodies keep their own boundaries, this
      // is the last one.
      try {
        body();
      } catch (...) {
      }
      // What the body captured goes here, while the thread still counts.
      body = nullptr;
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::string os_thread_name(std::string_view name) {
  // Backs up while the first byte cut off is a UTF-8 continuation byte. With 14 ASCII letters and
  // a two-byte character, the cut goes from 15 to 14 and drops that character whole.
  std::size_t cut = std::min<std::size_t>(name.size(), 15);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

bool spawn_named_thread(std::string name, std::function<void()> body) {
  // Shared because std::function needs a copyable closure and the mark cannot be copied. If no
  // thread starts, releasing the last copy takes the name out again.
  auto mark = std::make_shared<RunningMark>(name);
  // The mark is the last thing the body's closure releases.
  std::function<void()> counted = [mark, body = std::move(body)]() mutable {
    // A local outlives the clearing of `body` on both paths, the return and the rethrow.
    auto held = std::move(mark);
    try {
      body();
    } catch (...) {
      body = nullptr;
      throw;
    }
    body = nullptr;
  };
  const ThreadSpawner spawner = g_spawner.load();
  return spawner ? spawner(std::move(name), std::move(counted))
                 : spawn_system_thread(std::move(name), std::move(counted));
}

const std::string& current_thread_task_name() {
  return t_task_name;
}

bool background_stop_requested() {
  return registry().stop.load(std::memory_order_acquire);
}

bool wait_unless_stopped(std::chrono::milliseconds duration) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  // The predicate is checked again at each wake, so another thread's end does not cut the sleep
  // short.
  return !r.changed.wait_for(lock, duration, [&] { return r.stop.load(); });
}

void request_background_stop() {
  Registry& r = registry();
  {
    // Setting the flag under the mutex keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard lock(r.mutex);
    r.stop.store(true, std::memory_order_release);
  }
  r.changed.notify_all();
}

bool wait_for_background_threads(std::chrono::steady_clock::time_point deadline) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  // The largest time point means no deadline, so this branch can only answer true.
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    r.changed.wait(lock, [&] { return r.running.empty(); });
    return true;
  }
  return r.changed.wait_until(lock, deadline, [&] { return r.running.empty(); });
}

std::vector<std::string> running_background_threads() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return {r.running.begin(), r.running.end()};
}

bool clear_background_stop() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Marks are inserted under this same mutex, so no thread can register between the check and the
  // reset.
  if (!r.running.empty()) return false;
  r.stop.store(false, std::memory_order_release);
  return true;
}

void set_thread_spawner_for_testing(ThreadSpawner spawner) {
  g_spawner.store(spawner);
}

}  // namespace quendrel
