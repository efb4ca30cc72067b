// An owned file descriptor and the few calls every writer of whole files
// needs: writing all of a buffer, the mode a new file gets, and the path of
// the running executable.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace quendrel::fs {

// Closes its descriptor when it goes; -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and answers whether the close succeeded (errno says why not);
  // holding none counts as success.
  bool close();
  void reset() { close(); }

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, again after an interrupted write; false with errno
// set when the system refuses.
bool write_all(int fd, std::string_view bytes);

// The mode a new file gets here by default: 0666 less the process's umask.
mode_t usual_file_mode();

// The running executable as /proc/self/exe names it; empty when unknown.
std::filesystem::path running_executable_path();

}  // namespace quendrel::fs
