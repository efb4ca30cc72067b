// Holds a read of one file inside the read() call, on whatever thread makes
// it, with no hook in the code under test: the test executable that links
// held_file_read.cpp reads through a read() of its own, which hands every
// call on to the C library's and, while a HeldFileRead is armed, counts the
// reads of its file and holds the first one until the test lets it go. So a
// test knows the work is in the middle of that file, and for how long.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quendrel::testing {

class HeldFileRead {
 public:
  // From now on, the first read of `file` (the file itself: its device and
  // inode) is held. One at a time.
  explicit HeldFileRead(const std::filesystem::path& file);
  // Lets the read go, and reads of the file are no longer counted.
  ~HeldFileRead();
  HeldFileRead(const HeldFileRead&) = delete;
  HeldFileRead& operator=(const HeldFileRead&) = delete;

  // Whether the read came and is held, within the hang bound.
  bool wait_until_held() const;
  // The held read goes on, and later ones are never held.
  void let_go();
  // The reads of the file since it was armed, the held one included.
  std::uint64_t reads() const;
};

}  // namespace quendrel::testing
