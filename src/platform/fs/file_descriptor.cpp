/*
 * Wraps Linux descriptor calls so that callers get one plain answer: closing gives the descriptor
 * up, writing loops until the buffer is empty, and the file mode and executable path come from
 * /proc.
 */
#include "platform/fs/file_descriptor.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace quendrel::fs {

bool UniqueFd::close() {
  const int fd = fd_;
  // Forgotten before the system call, so a failed close is never repeated on a number that may
  // already belong to another open file.
  fd_ = -1;
  return fd < 0 || ::close(fd) == 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write is progress: after 3 of 10 bytes, the next pass writes the remaining 7.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The umask is read from the kernel's account of the process, since setting
// it to read it back would race other threads creating files.
mode_t usual_file_mode() {
  static const mode_t mode = [] {
    mode_t umask_value = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) {
        try {
          umask_value = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        } catch (const std::exception&) {
        }
        break;
      }
    }
    return static_cast<mode_t>(0666 & ~umask_value);
  }();
  return mode;
}

std::filesystem::path running_executable_path() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink cuts a long path silently, so a completely full buffer counts as cut off and is
    // doubled.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace quendrel::fs
