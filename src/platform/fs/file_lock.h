// An exclusive lock on a file, for "one process at a time" over a folder.
//
// The lock is flock(2)'s: it belongs to the open file description, not to
// the process, so the kernel lets it go however the holder ends (a crash, a
// kill), a file left behind locks nothing, and a descriptor handed on through
// exec keeps it held with no moment in between.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/fs/file_descriptor.h"

namespace quendrel::fs {

struct FileLockRefusal {
  enum class Kind {
    held_elsewhere,  // another open of the file holds the lock
    failed,          // the file cannot be opened or locked
  };
  Kind kind = Kind::failed;
  // The process id the holder wrote into the file, when it can be read.
  std::optional<pid_t> holder;
  int system_code = 0;  // the errno value of a failure
};

class FileLock {
 public:
  // Opens the file (made 0600 when absent, never through a link), takes the
  // lock without waiting, and writes this process's id into it for whoever
  // is refused next.
  static tl::expected<FileLock, FileLockRefusal> acquire(const std::filesystem::path& path);

  // Keeps the lock that an earlier image of this process held through the
  // descriptor `inherited`, which came over exec, when that descriptor is
  // open on this very file: the lock then never leaves this process. A
  // descriptor that is open on anything else is not this process's to
  // close; it is left alone, and the lock is taken as acquire takes it.
  static tl::expected<FileLock, FileLockRefusal> take_over(int inherited, const std::filesystem::path& path);

  // The descriptor through which the lock is held.
  int descriptor() const { return fd_.get(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// What the refusal says, for a message: "held by process 1234", "held by
// another process", or the system's reason.
std::string file_lock_refusal_text(const FileLockRefusal& refusal);

}  // namespace quendrel::fs
