/*
 * Checks that run_pieces_in_parallel calls the work function once for each index, and that an
 * exception thrown by a piece comes out of the call itself.
 */
#include "infrastructure/adapter_runtime/parallel_work.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace quendrel {
namespace {

TEST(RunPiecesInParallel, EveryPieceRunsOnce) {
  struct Case {
    std::size_t count;
    std::size_t helpers;
  };
  // The edges are no pieces at all, no helpers, and more helpers than pieces, as in 7 with 20.
  constexpr Case kCases[] = {{0, 3}, {1, 3}, {2, 0}, {5, 3}, {1000, 3}, {7, 20}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.count << " pieces, " << c.helpers << " helpers");
    // The counters are atomic because pieces may run on different threads.
    std::vector<std::atomic<int>> runs(c.count);
    run_pieces_in_parallel(c.count, c.helpers, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  }
}

TEST(RunPiecesInParallel, AnEscapedExceptionReachesTheCallerAndStopsTheRest) {
  for (const std::size_t helpers : {0, 3}) {
    SCOPED_TRACE(helpers);
    std::atomic<int> ran{0};
    EXPECT_THROW(run_pieces_in_parallel(200, helpers,
                                        [&](std::size_t i) {
                                          ran.fetch_add(1);
                                          if (i == 3) throw std::runtime_error("piece failed");
                                        }),
                 std::runtime_error);
    // Alone, the caller stops right after the failing piece.
    if (helpers == 0) {
      // Indexes 0 to 3 ran, which makes 4. With helpers, other pieces may already be running when
      // index 3 throws, so no exact count is checked.
      EXPECT_EQ(ran.load(), 4);
    }
  }
}

}  // namespace
}  // namespace quendrel
