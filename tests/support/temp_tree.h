// A temporary folder for one test, removed with everything in it when the
// test ends. Paths are given relative to its root.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/file_bytes.h"

namespace quendrel::testing {

// Makes a fresh folder on construction and deletes it recursively on destruction, so the object
// must outlive every use of the paths it hands out. Each helper resolves its name through path(),
// and those that return a path give the full one. Copying is deleted because two owners would
// remove the same folder.
class TempTree {
 public:
  TempTree() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so the
    // pattern must be a writable string.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quendrel-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    // Readable by others, so a test may look at it as another user.
    ::chmod(pattern.c_str(), 0755);
    root_ = pattern;
  }
  ~TempTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // An absolute argument would replace the root rather than extend it.
  std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

  std::filesystem::path write(std::string_view relative, std::string_view content) const {
    const auto target = path(relative);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(out.good());
    return target;
  }

  // Creates the file when it is absent but, unlike write, not its parent folder.
  void append(std::string_view relative, std::string_view content) const {
    std::ofstream out(path(relative), std::ios::binary | std::ios::app);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(out.good());
  }

  std::filesystem::path mkdir(std::string_view relative) const {
    const auto target = path(relative);
    std::filesystem::create_directories(target);
    return target;
  }

  // The target is stored as given and need not exist; a relative one resolves from the link's own
  // folder, not from the root.
  std::filesystem::path symlink(const std::filesystem::path& target, std::string_view relative) const {
    const auto link = path(relative);
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(target, link);
    return link;
  }

  std::filesystem::path fifo(std::string_view relative) const {
    const auto target = path(relative);
    std::filesystem::create_directories(target.parent_path());
    EXPECT_EQ(::mkfifo(target.c_str(), 0644), 0);
    return target;
  }

  // Sets the last-write time; false when the file system refuses it.
  bool set_mtime(std::string_view relative, std::int64_t seconds, long nanoseconds) const {
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = nanoseconds;
    // AT_SYMLINK_NOFOLLOW changes a symlink itself and leaves its target untouched.
    return ::utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace quendrel::testing
