// Independent pieces of one job spread over a few threads. The job's result
// never depends on which thread did which piece: each piece writes only its
// own slot, and the caller reads the slots in order once all are done.
#pragma once

#include <cstddef>
#include <functional>

namespace quendrel {

// Threads a job may use beside its own: the machine's hardware threads, at
// most 4 in all, none on a single-threaded machine.
std::size_t parallel_helper_count();

// Runs work(0) .. work(count - 1), each once, on the calling thread and up to
// `helpers` more, and returns when every piece is done. A helper that cannot
// be started leaves its share to the others. An exception that escapes a
// piece is thrown again here, on the calling thread, once every thread has
// stopped; the pieces not yet started are then skipped.
void run_pieces_in_parallel(std::size_t count, std::size_t helpers,
                            const std::function<void(std::size_t)>& work);

}  // namespace quendrel
