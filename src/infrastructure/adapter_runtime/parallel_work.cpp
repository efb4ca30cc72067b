/*
 * Hands out piece numbers from one shared counter, so a thread that finishes early takes the next
 * piece, and the calling thread works too.
 */
#include "infrastructure/adapter_runtime/parallel_work.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quendrel {

std::size_t parallel_helper_count() {
  const unsigned hardware = std::thread::hardware_concurrency();
  // Eight hardware threads give min(8, 4) - 1 = 3; an unknown count reads as 0 and gives none.
  return hardware <= 1 ? 0 : std::min<std::size_t>(hardware, 4) - 1;
}

void run_pieces_in_parallel(std::size_t count, std::size_t helpers,
                            const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto drain = [&] {
    while (!failed.load()) {
      const std::size_t piece = next.fetch_add(1);
      if (piece >= count) return;
      try {
        work(piece);
      } catch (...) {
        const std::lock_guard<std::mutex> guard(failure_lock);
        // Only the first exception is kept.
        if (!failure) failure = std::current_exception();
        failed.store(true);
      }
    }
  };
  std::vector<std::thread> threads;
  // The caller counts as one worker: 3 pieces need at most 2 helpers.
  const std::size_t wanted = std::min(helpers, count > 0 ? count - 1 : 0);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      threads.emplace_back(drain);
    } catch (const std::system_error&) {
      break;
    }
  }
  drain();
  // Joining first lets failure be read without the lock.
  for (auto& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quendrel
