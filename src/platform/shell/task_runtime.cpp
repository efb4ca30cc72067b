/*
 * Threads started by the constructor take jobs from one queue in arrival order; `mutex_` guards
 * the queue, the stop flag and the running count. Jobs run, are abandoned and are released outside
 * that lock, since a job's callback may itself submit and would otherwise deadlock. Once stopped,
 * the queue stays empty, so each worker leaves after its present job.
 */
#include "platform/shell/task_runtime.h"

#include <pthread.h>

namespace quendrel::shell {

TaskRuntime::TaskRuntime(std::size_t workers) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { work_loop(); });
    pthread_setname_np(workers_.back().native_handle(), "blocking-worker");
  }
}

TaskRuntime::~TaskRuntime() {
  shut_down();
}

void TaskRuntime::shut_down() {
  stop_taking();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void TaskRuntime::stop_taking() {
  std::deque<std::unique_ptr<detail::Job>> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(queue_);
  }
  wake_.notify_all();
  // Queued jobs report that they ended abnormally as they are released.
  left.clear();
}

bool TaskRuntime::wait_until_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return running_ == 0 && queue_.empty(); });
}

void TaskRuntime::enqueue(std::unique_ptr<detail::Job> job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      job = nullptr;
    }
  }
  // Still held here only when the runtime is stopping; its callback then runs on the submitting
  // thread.
  if (job) {
    job->abandon();
    return;
  }
  wake_.notify_one();
}

void TaskRuntime::work_loop() noexcept {
  for (;;) {
    std::unique_ptr<detail::Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the pop, so wait_until_idle cannot see the job in neither
      // place.
      ++running_;
    }
    job->run();
    // What the job held goes before it counts as ended.
    job.reset();
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    idle_.notify_all();
  }
}

}  // namespace quendrel::shell
