// Another program at work on a file: it truncates the file and writes it
// anew, over and over, as a careless copy or a sync tool may do to a file
// that the application reads meanwhile.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stop_token>
#include <string_view>

namespace quendrel::testing {

// Until `stop`: opens `file` with O_TRUNC and writes `bytes` into it in
// pieces of 64 KiB. Ends at once when the file cannot be opened for writing.
inline void keep_rewriting(const std::filesystem::path& file, std::string_view bytes, std::stop_token stop) {
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  while (!stop.stop_requested()) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    for (std::size_t at = 0; at < bytes.size() && !stop.stop_requested(); at += kPiece) {
      if (::write(fd, bytes.data() + at, std::min(kPiece, bytes.size() - at)) < 0) break;
    }
    ::close(fd);
  }
}

}  // namespace quendrel::testing
