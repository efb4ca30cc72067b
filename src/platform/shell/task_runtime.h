// A fixed pool of blocking workers for the commands that must not hold the
// event loop (searching, viewing, exporting, installing).
//
// A job either returns its value or "ends abnormally": it threw, or the
// runtime stopped before the job ran. An exception escaping a job is caught at
// the worker's top and nothing of it is carried on, so no exception text ever
// reaches a reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quendrel::shell {

enum class JobFailure { ended_abnormally };

template <class T>
using JobResult = tl::expected<T, JobFailure>;

namespace detail {

// One queued unit of work. `run` is called at most once on a worker; a unit
// destroyed without having run reports that it ended abnormally.
class Job {
 public:
  virtual ~Job() = default;
  virtual void run() noexcept = 0;
  virtual void abandon() noexcept = 0;
};

template <class T>
struct JobSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<JobResult<T>> result;

  void put(JobResult<T> value) {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result.emplace(std::move(value));
    }
    ready.notify_all();
  }
};

template <class F>
auto run_guarded(F& work) noexcept -> JobResult<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      work();
      return {};
    } else {
      return work();
    }
  } catch (...) {
    return tl::unexpected(JobFailure::ended_abnormally);
  }
}

template <class F, class Then>
class ThenJob final : public Job {
 public:
  ThenJob(F work, Then then) : work_(std::move(work)), then_(std::move(then)) {}
  ~ThenJob() override { abandon(); }
  void run() noexcept override {
    if (std::exchange(done_, true)) return;
    deliver(run_guarded(work_));
  }
  void abandon() noexcept override {
    if (std::exchange(done_, true)) return;
    deliver(tl::unexpected(JobFailure::ended_abnormally));
  }

 private:
  void deliver(JobResult<std::invoke_result_t<F&>> result) noexcept {
    try {
      then_(std::move(result));
    } catch (...) {
    }
  }

  F work_;
  Then then_;
  bool done_ = false;
};

}  // namespace detail

// The result of one submitted job, waited for from any thread.
template <class T>
class JobHandle {
 public:
  explicit JobHandle(std::shared_ptr<detail::JobSlot<T>> slot) : slot_(std::move(slot)) {}

  // Blocks until the job has ended; may be called once.
  JobResult<T> wait() {
    std::unique_lock lock(slot_->mutex);
    slot_->ready.wait(lock, [&] { return slot_->result.has_value(); });
    return std::move(*slot_->result);
  }

 private:
  std::shared_ptr<detail::JobSlot<T>> slot_;
};

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t workers);
  // Jobs not started yet end abnormally; jobs that run are waited for.
  ~TaskRuntime();
  // The same, ahead of the destruction; later submissions end abnormally.
  // From one thread; a second call finds nothing left to do.
  void shut_down();
  // The first half of the end: the jobs not started yet end abnormally, and
  // so do later submissions; the jobs that run go on. Any thread.
  void stop_taking();
  // Waits until no job runs (after stop_taking, until every worker is
  // free for good), or until `deadline`; answers true when none runs.
  bool wait_until_idle(std::chrono::steady_clock::time_point deadline);
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  std::size_t worker_count() const { return workers_.size(); }

  // Runs `work` on a worker, then `then(JobResult<R>)` on the same worker.
  // `then` is called exactly once, also when the job never runs.
  template <class F, class Then>
  void submit_then(F work, Then then) {
    enqueue(std::make_unique<detail::ThenJob<F, Then>>(std::move(work), std::move(then)));
  }

  // Runs `work` on a worker; the handle gives its result.
  template <class F>
  auto submit(F work) -> JobHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto slot = std::make_shared<detail::JobSlot<R>>();
    submit_then(std::move(work), [slot](JobResult<R> result) { slot->put(std::move(result)); });
    return JobHandle<R>(slot);
  }

 private:
  void enqueue(std::unique_ptr<detail::Job> job);
  void work_loop() noexcept;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::unique_ptr<detail::Job>> queue_;
  std::size_t running_ = 0;  // jobs on a worker now; guarded by mutex_
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace quendrel::shell
