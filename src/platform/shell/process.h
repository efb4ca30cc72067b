// The process itself: its executable taken at start (for a restart) and the
// launcher that opens addresses outside the application.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quendrel::shell {

struct ProcessImage {
  std::string executable;              // /proc/self/exe, resolved when taken
  std::vector<std::string> arguments;  // argv, argv[0] included
};

ProcessImage capture_process_image(int argc, char** argv);

// Replaces this process with a new start of the same executable and
// arguments, its environment with `extra_environment` ("NAME=value") laid
// over it. Descriptors are not inherited, but for the standard three and
// `inherited`. The signals blocked in the calling thread stay blocked in the
// new start, and one pending stays pending for it (hold_stop_signals).
// The streams are not flushed: what their buffers hold is lost, so the
// caller flushes them first (a flush may wait on a full pipe, or on the
// lock of another thread's print that waits on one). Answers only when the
// new start cannot be made, with the reason.
std::string replace_process_image(const ProcessImage& image,
                                  const std::vector<std::string>& extra_environment = {},
                                  const std::vector<int>& inherited = {});

// http, https and mailto addresses (the scheme in any case) without blanks
// or control characters.
bool is_external_address(std::string_view url);

// Runs `launcher` with the address as its last argument, through argv and
// never a shell, with the signals as a fresh process has them; the launcher
// is not waited for.
tl::expected<void, std::string> launch_external(const std::vector<std::string>& launcher,
                                                std::string_view url);

}  // namespace quendrel::shell
