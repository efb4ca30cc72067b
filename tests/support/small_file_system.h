// A small file system of its own (a tmpfs) at a folder, for the tests that
// fill a disk. Only a process that may mount one gets it; the others skip.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace quendrel::testing {

class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& folder, const std::string& size = "2m") : folder_(folder) {
    std::filesystem::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) reason_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  // Why it could not be mounted.
  const std::string& reason() const { return reason_; }
  // Makes room: the same files on a larger file system.
  bool grow(const std::string& size = "64m") {
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace quendrel::testing
