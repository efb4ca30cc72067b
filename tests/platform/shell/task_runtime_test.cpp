#include "platform/shell/task_runtime.h"

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace quendrel::shell {
namespace {

TEST(TaskRuntime, GivesResultsOrEndedAbnormally) {
  TaskRuntime runtime(3);
  EXPECT_EQ(runtime.worker_count(), 3u);
  auto value = runtime.submit([] { return 41 + 1; });
  auto thrown = runtime.submit([]() -> int { throw std::runtime_error("private detail"); });
  auto odd = runtime.submit([]() -> int { throw 7; });
  auto nothing = runtime.submit([] {});
  EXPECT_EQ(value.wait(), 42);
  EXPECT_EQ(thrown.wait(), tl::unexpected(JobFailure::ended_abnormally));
  EXPECT_EQ(odd.wait(), tl::unexpected(JobFailure::ended_abnormally));
  EXPECT_TRUE(nothing.wait().has_value());
}

TEST(TaskRuntime, RunsJobsOffTheCallingThreadSideBySide) {
  TaskRuntime runtime(2);
  // Two jobs that each wait for the other can only end when both run at once.
  std::promise<void> first_started;
  std::promise<void> second_started;
  auto a = runtime.submit([&, id = std::this_thread::get_id()] {
    first_started.set_value();
    second_started.get_future().wait();
    return std::this_thread::get_id() != id;
  });
  auto b = runtime.submit([&] {
    second_started.set_value();
    first_started.get_future().wait();
    return true;
  });
  EXPECT_EQ(a.wait(), true);
  EXPECT_EQ(b.wait(), true);
}

TEST(TaskRuntime, JobsLeftAtTheEndEndAbnormallyExactlyOnce) {
  std::atomic<int> ended{0};
  std::atomic<int> failed{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    TaskRuntime runtime(1);
    // The only worker is held until the end releases a queued job, so every
    // job after the first is still queued when the runtime stops.
    runtime.submit_then([released] { released.wait(); }, [&](JobResult<void>) { ++ended; });
    for (int i = 0; i < 5; ++i) {
      runtime.submit_then([] { return 1; }, [&, i](JobResult<int> result) {
        ++ended;
        if (!result) ++failed;
        if (i == 0) release.set_value();
      });
    }
  }
  EXPECT_EQ(ended.load(), 6);
  EXPECT_EQ(failed.load(), 5);
}

TEST(TaskRuntime, ContinuationThatThrowsLeavesTheWorkerAlive) {
  TaskRuntime runtime(1);
  runtime.submit_then([] { return 1; }, [](JobResult<int>) { throw std::runtime_error("late"); });
  EXPECT_EQ(runtime.submit([] { return 2; }).wait(), 2);
}

}  // namespace
}  // namespace quendrel::shell
