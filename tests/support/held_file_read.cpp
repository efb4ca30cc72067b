// The read() of the test executable that links this file (see
// held_file_read.h). It is built apart from the unity batches and without
// <unistd.h>, whose read() it stands in for.
#include "support/held_file_read.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/held_write.h"

namespace quendrel::testing {
namespace {

// Made once and never destroyed, so that a read on any thread, at any time,
// finds it.
struct HeldFile {
  std::atomic<bool> armed{false};
  std::mutex mutex;
  std::condition_variable changed;
  dev_t device = 0;         // guarded by mutex
  ino_t inode = 0;          // guarded by mutex
  bool held = false;        // guarded by mutex
  bool released = false;    // guarded by mutex
  std::uint64_t reads = 0;  // guarded by mutex
};

HeldFile& held_file() {
  static HeldFile* const file = new HeldFile;
  return *file;
}

void before_read(int fd) {
  HeldFile& file = held_file();
  if (!file.armed.load(std::memory_order_acquire)) return;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  std::unique_lock lock(file.mutex);
  if (!file.armed.load(std::memory_order_relaxed) || info.st_dev != file.device || info.st_ino != file.inode)
    return;
  ++file.reads;
  if (file.held || file.released) return;
  file.held = true;
  file.changed.notify_all();
  file.changed.wait_for(lock, kHangBound, [&] { return file.released; });
}

}  // namespace

HeldFileRead::HeldFileRead(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    ADD_FAILURE() << "cannot hold the reads of " << path;
    return;
  }
  HeldFile& file = held_file();
  const std::lock_guard lock(file.mutex);
  if (file.armed.load(std::memory_order_relaxed)) ADD_FAILURE() << "the reads of another file are held";
  file.device = info.st_dev;
  file.inode = info.st_ino;
  file.held = false;
  file.released = false;
  file.reads = 0;
  file.armed.store(true, std::memory_order_release);
}

HeldFileRead::~HeldFileRead() {
  let_go();
  HeldFile& file = held_file();
  const std::lock_guard lock(file.mutex);
  file.armed.store(false, std::memory_order_release);
}

bool HeldFileRead::wait_until_held() const {
  HeldFile& file = held_file();
  std::unique_lock lock(file.mutex);
  return file.changed.wait_for(lock, kHangBound, [&] { return file.held; });
}

void HeldFileRead::let_go() {
  HeldFile& file = held_file();
  {
    const std::lock_guard lock(file.mutex);
    file.released = true;
  }
  file.changed.notify_all();
}

std::uint64_t HeldFileRead::reads() const {
  HeldFile& file = held_file();
  const std::lock_guard lock(file.mutex);
  return file.reads;
}

}  // namespace quendrel::testing

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  using Read = ssize_t (*)(int, void*, size_t);
  static const Read next = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
  quendrel::testing::before_read(fd);
  return next(fd, buffer, count);
}
