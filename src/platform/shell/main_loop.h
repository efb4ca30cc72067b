// The shell's event loop on the main thread (GLib's default context, which
// GTK also runs on), and the way other threads hand work to it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <glib.h>

namespace quendrel::shell {

class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs until quit; answers the code given to quit. Call on the main thread.
  int run();
  // Ends the loop with a code, from any thread; the first code asked wins,
  // and only the first call answers true.
  bool quit(int code);
  // Like quit, for an end asked earlier than now (a stop that waited through
  // a restart's exec): its deadline is counted from `asked_at`.
  bool quit(int code, std::chrono::steady_clock::time_point asked_at);
  // The code of the first quit (0 when none was asked).
  int code() const { return code_.load(); }
  bool quitting() const { return quit_requested_.load(); }
  // When the first quit was asked (the end's deadline is counted from
  // there); now when none was.
  std::chrono::steady_clock::time_point quit_asked_at() const;

  // Queues `work` to run on the loop's thread, from any thread. Work queued
  // after the loop ended never runs.
  static void post(std::function<void()> work);
  // Like post, at a priority above the page's messages.
  static void post_first(std::function<void()> work);

  // True on the thread that created the loop.
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_; }

 private:
  GMainLoop* loop_;
  std::thread::id thread_;
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> code_{0};
  std::atomic<std::chrono::steady_clock::rep> quit_asked_at_{0};
};

}  // namespace quendrel::shell
