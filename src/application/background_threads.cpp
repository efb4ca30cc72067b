/*
 * Starts detached threads that carry their task name twice: whole in a thread-local string,
 * shortened in the kernel. A spawn request goes to the replacement spawner if one is stored, else
 * to std::thread.
 */
#include "application/background_threads.h"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace quendrel {
namespace {

thread_local std::string t_task_name;
std::atomic<ThreadSpawner> g_spawner{nullptr};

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
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    // Only a failed thread start becomes false; other exceptions, such as bad_alloc while the
    // closure is built, reach the caller.
    return false;
  }
}

}  // namespace

std::string os_thread_name(std::string_view name) {
  // Fourteen ASCII letters plus one three-byte character make 17 bytes: the cut starts at 15,
  // inside the character, and steps back to 14.
  std::size_t cut = std::min<std::size_t>(name.size(), 15);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

bool spawn_named_thread(std::string name, std::function<void()> body) {
  const ThreadSpawner spawner = g_spawner.load();
  return spawner ? spawner(std::move(name), std::move(body)) : spawn_system_thread(std::move(name), std::move(body));
}

const std::string& current_thread_task_name() { return t_task_name; }

void set_thread_spawner_for_testing(ThreadSpawner spawner) { g_spawner.store(spawner); }

}  // namespace quendrel
