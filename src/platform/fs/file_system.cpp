/*
 * Turns Linux file calls into either a value or an FsError made from errno. Metadata taken by
 * path, through a link or from an open handle passes through one conversion, so the results can be
 * compared field by field. Handles and listings own what they opened, and a move leaves the source
 * holding nothing. A listing is read one entry at a time and asks for a separate stat only when
 * the entry's type is unknown.
 */
#include "platform/fs/file_system.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quendrel::fs {
namespace {

FileKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::link;
  return FileKind::other;
}

FileMetadata metadata_of_stat(const struct stat& st) {
  FileMetadata out;
  out.kind = kind_of_mode(st.st_mode);
  // st_size is signed; a negative size would turn into a huge length in the cast, so it becomes 0.
  out.length = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.modified_unix_nanos = unix_nanos_from_timespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return out;
}

// Reads errno, so it has to run straight after the failed call, before anything else can change
// it.
tl::unexpected<FsError> last_error() {
  return tl::unexpected(fs_error_from_errno(errno));
}

}  // namespace

FsError fs_error_from_errno(int system_code) {
  switch (system_code) {
    case EACCES:
    case EPERM:
      return {FsErrorKind::permission_denied, system_code};
    case ENOENT:
    // A parent in the path that is not a folder means the name cannot exist, so this counts as not
    // found too.
    case ENOTDIR:
      return {FsErrorKind::not_found, system_code};
    default:
      return {FsErrorKind::other, system_code};
  }
}

std::optional<UnixNanos> unix_nanos_from_timespec(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0) return std::nullopt;
  // Widened before multiplying, since 64 bits would overflow for far-off times; 2 seconds and 5
  // nanoseconds give 2000000005.
  return static_cast<UnixNanos>(seconds) * 1000000000U + static_cast<UnixNanos>(nanoseconds);
}

std::optional<UnixNanos> unix_nanos_from_windows_file_time(std::uint64_t file_time) {
  // 1970-01-01 in 100-nanosecond units since 1601-01-01.
  constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ULL;
  if (file_time < kUnixEpochFileTime) return std::nullopt;
  // The check above keeps the subtraction from wrapping; a file time one unit past the epoch gives
  // 100.
  return static_cast<UnixNanos>(file_time - kUnixEpochFileTime) * 100U;
}

FsResult<FileMetadata> symlink_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  return metadata_of_stat(st);
}

FsResult<FileMetadata> metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return metadata_of_stat(st);
}

// ---------------------------------------------------------------- FileHandle

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this check, a move onto itself would close the descriptor and then keep its stale
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FsResult<FileMetadata> FileHandle::metadata() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_error();
  return metadata_of_stat(st);
}

FsResult<std::size_t> FileHandle::read(void* buffer, std::size_t capacity) {
  while (true) {
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

FsResult<FileHandle> open_for_reading(const std::filesystem::path& path) {
  int fd;
  do {
    // O_NONBLOCK lets a pipe with no writer open at once, so the caller can still learn its kind
    // from metadata(). A link in the last component fails with ELOOP, which is reported as other.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  FileHandle handle(fd);
  // The whole file is read front to back once.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return handle;
}

// ---------------------------------------------------------- DirectoryListing

DirectoryListing::~DirectoryListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

DirectoryListing& DirectoryListing::operator=(DirectoryListing&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = other.dir_;
    other.dir_ = nullptr;
  }
  return *this;
}

FsResult<std::optional<DirectoryEntry>> DirectoryListing::next() {
  while (true) {
    // readdir returns null both at the end and on failure and sets errno only on failure, so errno
    // is cleared before each call.
    errno = 0;
    const struct dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return last_error();
      // The end is a success holding an empty optional, which keeps it apart from an error.
      return std::optional<DirectoryEntry>();
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    DirectoryEntry out;
    out.name = std::string(name);
    auto kind = listed_entry_kind(::dirfd(dir_), entry->d_type, entry->d_name);
    // If an entry of unknown type is deleted before its stat, this call fails with not_found; the
    // listing has already moved past it.
    if (!kind) return tl::unexpected(kind.error());
    out.kind = *kind;
    return std::optional<DirectoryEntry>(std::move(out));
  }
}

FsResult<FileKind> listed_entry_kind(int directory_fd, unsigned char d_type, const char* name) {
  switch (d_type) {
    case DT_REG:
      return FileKind::regular;
    case DT_DIR:
      return FileKind::directory;
    case DT_LNK:
      return FileKind::link;
    case DT_UNKNOWN: {
      struct stat st {};
      // Looked up relative to the open folder, so the bare name is enough and renaming the folder
      // meanwhile does no harm.
      if (::fstatat(directory_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
      return kind_of_mode(st.st_mode);
    }
    default:
      return FileKind::other;
  }
}

FsResult<DirectoryListing> open_directory_listing(const std::filesystem::path& path) {
  int fd;
  do {
    // O_DIRECTORY makes a plain file fail with ENOTDIR, reported as not_found.
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // A failed fdopendir leaves the descriptor with us, and closing it may overwrite errno, so the
    // reason is saved first. After a success, closedir closes the descriptor as well.
    const int saved = errno;
    ::close(fd);
    return tl::unexpected(fs_error_from_errno(saved));
  }
  return DirectoryListing(dir);
}

}  // namespace quendrel::fs
