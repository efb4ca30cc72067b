// Named operating-system threads for background work (checks, downloads,
// scans, exports, alerts), and the one way they end with the process.
//
// Such a thread can outlive whatever started it: the window closes or the
// bridge is stopped while a check waits on a slow server. Every thread
// started here is therefore counted while its body runs, and the shell, as
// it ends, asks them all to stop and waits for them (bounded) before it
// destroys anything they use. Bodies that can take long look at
// `background_stop_requested` (or wait through `wait_unless_stopped`) and
// return early without writing an end of their work: what they leave behind
// is what a process killed at that moment leaves, and the next start deals
// with it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrel {

// Starts `body` on a new detached thread named `name`; false when no thread
// could be started. The thread counts as running until its body has
// returned and everything the body held has been released. Linux keeps 15
// bytes of a thread name: the system sees the name cut at a character
// boundary, `current_thread_task_name` the whole.
bool spawn_named_thread(std::string name, std::function<void()> body);

// The full name given to the calling thread by spawn_named_thread; empty on
// other threads.
const std::string& current_thread_task_name();

// The name as the operating system keeps it (at most 15 bytes, whole UTF-8
// characters).
std::string os_thread_name(std::string_view name);

// Whether the process is ending and asked its background work to stop.
bool background_stop_requested();

// Sleeps for `duration`, or until a stop is requested; answers false when a
// stop was requested.
bool wait_unless_stopped(std::chrono::milliseconds duration);

// Asks every background thread to stop (and makes every later wait above
// return at once).
void request_background_stop();

// Waits until no thread started by spawn_named_thread runs any more, or
// until `deadline`; answers true when none runs.
bool wait_for_background_threads(std::chrono::steady_clock::time_point deadline);

// The names of the threads still running, for a message.
std::vector<std::string> running_background_threads();

// Takes the stop request back once nothing runs: a process that runs the
// shell again (the tests do) starts its work afresh. Answers false, leaving
// the request in place, while a thread still runs.
bool clear_background_stop();

// Tests replace how threads are started (nullptr restores the default). The
// replacement gets the whole body, counting included.
using ThreadSpawner = bool (*)(std::string name, std::function<void()> body);
void set_thread_spawner_for_testing(ThreadSpawner spawner);

}  // namespace quendrel
