// Named, detached operating-system threads for background work.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quendrel {

// Starts `body` on a new detached thread named `name`; false when no thread
// could be started. Linux keeps 15 bytes of a thread name: the system sees
// the name cut at a character boundary, `current_thread_task_name` the whole.
bool spawn_named_thread(std::string name, std::function<void()> body);

// The full name given to the calling thread by spawn_named_thread; empty on
// other threads.
const std::string& current_thread_task_name();

// The name as the operating system keeps it (at most 15 bytes, whole UTF-8
// characters).
std::string os_thread_name(std::string_view name);

// Tests replace how threads are started (nullptr restores the default).
using ThreadSpawner = bool (*)(std::string name, std::function<void()> body);
void set_thread_spawner_for_testing(ThreadSpawner spawner);

}  // namespace quendrel
