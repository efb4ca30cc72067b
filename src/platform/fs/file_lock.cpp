#include "platform/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace quendrel::fs {
namespace {

// The id a holder wrote: its leading digits. A holder caught while writing
// may leave a few bytes of an earlier id behind them; they are not read.
std::optional<pid_t> written_holder(int fd) {
  char text[32];
  const ssize_t length = ::pread(fd, text, sizeof text, 0);
  if (length <= 0) return std::nullopt;
  long id = 0;
  auto [end, error] = std::from_chars(text, text + length, id);
  if (error != std::errc() || end == text || id <= 0 || id > 0x3FFFFFFF) return std::nullopt;
  return static_cast<pid_t>(id);
}

// Without waiting: a holder elsewhere is told at once.
tl::expected<void, FileLockRefusal> lock_now(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    FileLockRefusal refusal;
    if (errno == EWOULDBLOCK) {
      refusal.kind = FileLockRefusal::Kind::held_elsewhere;
      refusal.holder = written_holder(fd);
    } else {
      refusal.system_code = errno;
    }
    return tl::unexpected(refusal);
  }
}

// Written over the old id and then cut to length, so that a reader sees one
// id or the other (a failed write only loses the name in a later message).
void write_holder(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(text.size()));
  }
}

FileLockRefusal failure(int system_code) {
  FileLockRefusal refusal;
  refusal.system_code = system_code;
  return refusal;
}

}  // namespace

tl::expected<FileLock, FileLockRefusal> FileLock::acquire(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd) return tl::unexpected(failure(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tl::unexpected(failure(errno));
  if (!S_ISREG(info.st_mode)) return tl::unexpected(failure(EINVAL));
  if (auto locked = lock_now(fd.get()); !locked) return tl::unexpected(locked.error());
  write_holder(fd.get());
  return FileLock(std::move(fd));
}

tl::expected<FileLock, FileLockRefusal> FileLock::take_over(int inherited, const std::filesystem::path& path) {
  struct stat open_file {};
  struct stat named_file {};
  const bool same_file = inherited > 2 && ::fstat(inherited, &open_file) == 0 &&
                         ::lstat(path.c_str(), &named_file) == 0 && S_ISREG(open_file.st_mode) &&
                         open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino;
  if (!same_file) return acquire(path);
  UniqueFd fd(inherited);
  // It came over exec open; nothing this process starts may get it.
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return tl::unexpected(failure(errno));
  // Asked again through the description that holds it, the lock is granted
  // at once; it was never let go.
  if (auto locked = lock_now(fd.get()); !locked) return tl::unexpected(locked.error());
  write_holder(fd.get());
  return FileLock(std::move(fd));
}

std::string file_lock_refusal_text(const FileLockRefusal& refusal) {
  switch (refusal.kind) {
    case FileLockRefusal::Kind::held_elsewhere:
      return refusal.holder ? "held by process " + std::to_string(*refusal.holder)
                            : std::string("held by another process");
    case FileLockRefusal::Kind::failed:
      break;
  }
  return std::strerror(refusal.system_code);
}

}  // namespace quendrel::fs
