#include "platform/fs/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace quendrel::fs {
namespace {

// The leading digits of a text as a process id.
std::optional<pid_t> process_id_in(std::string_view text) {
  long id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end == text.data() || id <= 0 || id > 0x3FFFFFFF) return std::nullopt;
  return static_cast<pid_t>(id);
}

// More than the lock table of any desktop; a longer one is not read on.
constexpr std::size_t kLockTableCap = std::size_t{4} << 20;

// The process the kernel records as the owner of the flock on the file open
// at `fd`. /proc/locks lists every lock with its owner and its file, which
// it names "MAJOR:MINOR:INODE" (hexadecimal, hexadecimal, decimal):
//   1: FLOCK  ADVISORY  WRITE 4242 fe:00:247066 0 EOF
// A process waiting for a lock has "->" after the number; an owner outside
// this process's view of process ids is shown as 0. None when the table
// cannot be read or names nobody (some file systems name the file by a
// device number of their own there).
std::optional<pid_t> recorded_lock_owner(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(info.st_dev), ::minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  UniqueFd table(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (!table) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(table.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kLockTableCap) break;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string_view words[6];
    std::size_t count = 0;
    while (count < 6) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t stop = line.find(' ');
      words[count++] = line.substr(0, stop);
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    if (count == 6 && words[1] == "FLOCK" && words[3] == "WRITE" && words[5] == file) {
      return process_id_in(words[4]);
    }
  }
  return std::nullopt;
}

// A note as it was read: the file's record and the start of its text.
struct ReadNote {
  struct stat info {};
  std::string text;
};

// The note at the name, read only. Only a regular file is read: a pipe or a
// device put at the name is not opened (and would not be waited on).
std::optional<ReadNote> read_note(int folder, std::string_view note_name) {
  const std::string name(note_name);
  struct stat named {};
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
    return std::nullopt;
  }
  UniqueFd note(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  ReadNote read;
  if (!note || ::fstat(note.get(), &read.info) != 0 || !S_ISREG(read.info.st_mode)) return std::nullopt;
  char text[32];
  const ssize_t length = ::pread(note.get(), text, sizeof text, 0);
  if (length < 0) return std::nullopt;
  read.text.assign(text, static_cast<std::size_t>(length));
  return read;
}

// The id in the holder's note.
std::optional<pid_t> noted_holder(int folder, std::string_view note_name) {
  const auto note = read_note(folder, note_name);
  if (!note || note->text.empty()) return std::nullopt;
  return process_id_in(note->text);
}

// Whether the note at the name is one this process left already (an earlier
// image of it, before an exec): a regular file of this user's, under that
// name alone, that says this process's id and nothing else.
bool noted_by_this_process(int folder, std::string_view note_name) {
  const auto note = read_note(folder, note_name);
  return note && note->info.st_nlink == 1 && note->info.st_uid == ::geteuid() &&
         note->text == std::to_string(::getpid()) + "\n";
}

// Without waiting: a holder elsewhere is told at once.
tl::expected<void, FolderLockRefusal> lock_now(int folder, std::string_view note_name) {
  for (;;) {
    if (::flock(folder, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    FolderLockRefusal refusal;
    if (errno == EWOULDBLOCK) {
      refusal.kind = FolderLockRefusal::Kind::held_elsewhere;
      refusal.holder = recorded_lock_owner(folder);
      if (!refusal.holder) refusal.holder = noted_holder(folder, note_name);
    } else {
      refusal.system_code = errno;
    }
    return tl::unexpected(refusal);
  }
}

// Made anew by the holder: what is at the name is unlinked, never opened
// (the other name of a hard-linked file keeps its bytes), and the note is
// created exclusively, so it is a file of this process's own. Best effort:
// a folder at the name, or a failed write, leaves no note.
void leave_note(int folder, std::string_view note_name) {
  const std::string name(note_name);
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return;
  UniqueFd note(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!note) return;
  // 0600 whatever the umask.
  const bool written =
      ::fchmod(note.get(), 0600) == 0 && write_all(note.get(), std::to_string(::getpid()) + "\n");
  if (!note.close() || !written) ::unlinkat(folder, name.c_str(), 0);
}

FolderLockRefusal failure(int system_code) {
  FolderLockRefusal refusal;
  refusal.system_code = system_code;
  return refusal;
}

}  // namespace

tl::expected<FolderLock, FolderLockRefusal> FolderLock::acquire(const std::filesystem::path& folder,
                                                                std::string_view note_name) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return tl::unexpected(failure(errno));
  if (auto locked = lock_now(fd.get(), note_name); !locked) return tl::unexpected(locked.error());
  leave_note(fd.get(), note_name);
  return FolderLock(std::move(fd));
}

tl::expected<FolderLock, FolderLockRefusal> FolderLock::take_over(int inherited,
                                                                  const std::filesystem::path& folder,
                                                                  std::string_view note_name) {
  struct stat open_folder {};
  struct stat named_folder {};
  const bool same_folder = inherited > 2 && ::fstat(inherited, &open_folder) == 0 &&
                           ::stat(folder.c_str(), &named_folder) == 0 && S_ISDIR(open_folder.st_mode) &&
                           open_folder.st_dev == named_folder.st_dev &&
                           open_folder.st_ino == named_folder.st_ino;
  if (!same_folder) return acquire(folder, note_name);
  UniqueFd fd(inherited);
  // It came over exec open; nothing this process starts may get it.
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return tl::unexpected(failure(errno));
  // Asked again through the description that holds it, the lock is granted
  // at once; it was never let go.
  if (auto locked = lock_now(fd.get(), note_name); !locked) return tl::unexpected(locked.error());
  // The earlier image had the same process id: its note says it already,
  // and the folder is left as it was (a note made anew would change the
  // folder, which the databases' first sync in the new image then writes
  // out with it).
  if (!noted_by_this_process(fd.get(), note_name)) leave_note(fd.get(), note_name);
  return FolderLock(std::move(fd));
}

std::string folder_lock_refusal_text(const FolderLockRefusal& refusal) {
  switch (refusal.kind) {
    case FolderLockRefusal::Kind::held_elsewhere:
      return refusal.holder ? "held by process " + std::to_string(*refusal.holder)
                            : std::string("held by another process");
    case FolderLockRefusal::Kind::failed:
      break;
  }
  return std::strerror(refusal.system_code);
}

}  // namespace quendrel::fs
