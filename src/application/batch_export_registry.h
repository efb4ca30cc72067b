// The registry of batch exports. It lives in memory only and is empty at
// every start; the batch export fills it.
#pragma once

#include <mutex>

namespace quendrel {

struct BatchExportRegistry {
  std::mutex mutex;
};

}  // namespace quendrel
