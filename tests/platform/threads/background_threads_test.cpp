/*
 * Checks the process-wide count of named background threads and its shared stop request. One test
 * proves that waiting covers the release of a body's captures; the other holds a thread running to
 * follow the stop from request to clearing. Each waits its thread out before its locals go.
 */
#include "platform/threads/background_threads.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace quendrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set when the last copy of what a body captured goes away.
struct Released {
  std::atomic<bool>* flag;
  ~Released() {
    // Widens the gap between the body's return and the flag, so a thread counted out too early is
    // caught.
    std::this_thread::sleep_for(30ms);
    flag->store(true);
  }
};

TEST(BackgroundThreads, AThreadRunsUntilWhatItsBodyHeldIsReleased) {
  std::atomic<bool> released{false};
  auto held = std::shared_ptr<Released>(new Released{&released});
  ASSERT_TRUE(spawn_named_thread("release-test-task", [held] { (void)held; }));
  // Leaves the thread's copy as the last one; otherwise the flag would stay false past the check.
  held.reset();
  ASSERT_TRUE(wait_for_background_threads(Clock::time_point::max()));
  EXPECT_TRUE(released.load()) << "the thread was counted out before its captures were released";
  EXPECT_TRUE(running_background_threads().empty());
}

TEST(BackgroundThreads, AStopWakesTheWaitersAndStaysUntilNothingRuns) {
  std::atomic<bool> woke{false};
  std::atomic<bool> release{false};
  ASSERT_TRUE(spawn_named_thread("sleeper-task", [&] {
    // A stop makes the wait return false, so woke becomes true; ten full minutes would leave it
    // false.
    woke = !wait_unless_stopped(10min);
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  EXPECT_FALSE(background_stop_requested());
  request_background_stop();
  EXPECT_TRUE(background_stop_requested());
  // The sleeper still loops on release, so the 50 ms deadline passes first.
  EXPECT_FALSE(wait_for_background_threads(Clock::now() + 50ms));
  EXPECT_EQ(running_background_threads(), std::vector<std::string>{"sleeper-task"});
  // Taken back only once nothing runs: a thread that still runs keeps seeing it.
  EXPECT_FALSE(clear_background_stop());
  EXPECT_TRUE(background_stop_requested());
  release = true;
  ASSERT_TRUE(wait_for_background_threads(Clock::time_point::max()));
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(clear_background_stop());
  EXPECT_FALSE(background_stop_requested());
  EXPECT_TRUE(wait_unless_stopped(1ms));
}

}  // namespace
}  // namespace quendrel
