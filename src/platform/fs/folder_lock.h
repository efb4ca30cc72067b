// An exclusive lock on a folder, for "one process at a time" over it.
//
// The lock is flock(2)'s, taken on the folder's own descriptor: nothing of it
// lies in a file that can be deleted, renamed or replaced under the holder,
// so whatever becomes of the folder's files the next process is refused. It
// belongs to the open file description, not to the process, so the kernel
// lets it go however the holder ends (a crash, a kill), and a descriptor
// handed on through exec keeps it held with no moment in between.
//
// Beside the lock the holder leaves a note, a small file in the folder with
// its process id, for people and for a refusal the kernel cannot name the
// holder of. The note is only ever a file the holder made itself: whatever
// is found at its name is unlinked (a link, a file of someone else's, a
// pipe; never written into), and the new note is created exclusively.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/fs/file_descriptor.h"

namespace quendrel::fs {

struct FolderLockRefusal {
  enum class Kind {
    held_elsewhere,  // another open of the folder holds the lock
    failed,          // the folder cannot be opened or locked
  };
  Kind kind = Kind::failed;
  // The holder's process id, when it can be told: as the kernel records the
  // lock's owner, else as the holder's note says.
  std::optional<pid_t> holder;
  int system_code = 0;  // the errno value of a failure
};

class FolderLock {
 public:
  // Opens `folder` (a link to a folder is followed, as every other use of
  // the folder follows it), takes the lock without waiting, and leaves this
  // process's id in the note `note_name` in it (0600). A note that cannot be
  // made (a folder in its way) costs only the name in a later refusal.
  static tl::expected<FolderLock, FolderLockRefusal> acquire(const std::filesystem::path& folder,
                                                             std::string_view note_name);

  // Keeps the lock that an earlier image of this process held through the
  // descriptor `inherited`, which came over exec, when that descriptor is
  // open on this very folder: the lock then never leaves this process, and
  // the note that image left, which names this same process, stays as it
  // is (one that is no longer that, is left anew). A
  // descriptor that is open on anything else is not this process's to
  // close; it is left alone, and the lock is taken as acquire takes it.
  static tl::expected<FolderLock, FolderLockRefusal> take_over(int inherited,
                                                               const std::filesystem::path& folder,
                                                               std::string_view note_name);

  // The descriptor through which the lock is held.
  int descriptor() const { return fd_.get(); }

 private:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// What the refusal says, for a message: "held by process 1234", "held by
// another process", or the system's reason.
std::string folder_lock_refusal_text(const FolderLockRefusal& refusal);

}  // namespace quendrel::fs
