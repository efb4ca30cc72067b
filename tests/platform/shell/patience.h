// How long a test gives what must happen at once while a heavy request is
// under way (another call answered, the end): the faults it catches took
// tens of seconds, and the sanitizers slow this side down several times.
#pragma once

#include <chrono>

namespace quendrel::shell::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::milliseconds kPatience{5000};
#else
inline constexpr std::chrono::milliseconds kPatience{1000};
#endif

}  // namespace quendrel::shell::testing
