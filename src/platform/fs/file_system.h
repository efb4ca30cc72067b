// The few file-system calls the source readers make, over the Linux system
// calls: metadata with and without following links, opening a file for
// reading without following a link, and listing a folder with each entry's
// kind. Nothing here follows a link unless its name says so, and nothing here
// ever blocks on opening a pipe or a device.
//
// Failures carry the error kind and the system's error number, never a path
// or a message, so nothing that names the user's files leaves this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <dirent.h>

#include <tl/expected.hpp>

namespace quendrel::fs {

// Regular means a plain file (S_ISREG); pipes, sockets and devices are other.
enum class FileKind { regular, directory, link, other };

enum class FsErrorKind {
  permission_denied,  // EACCES, EPERM
  not_found,          // ENOENT, ENOTDIR
  other,
};

struct FsError {
  FsErrorKind kind = FsErrorKind::other;
  int system_code = 0;  // the errno value, 0 when the failure has none
  bool operator==(const FsError&) const = default;
};

template <class T>
using FsResult = tl::expected<T, FsError>;
using FsStatus = tl::expected<void, FsError>;

FsError fs_error_from_errno(int system_code);

// Nanoseconds since 1970-01-01 00:00:00 UTC. 128 bits: a time set far in the
// future must not wrap into one that compares equal to another.
using UnixNanos = unsigned __int128;

struct FileMetadata {
  FileKind kind = FileKind::other;
  std::uint64_t length = 0;
  // The last-write time; absent when it lies before 1970.
  std::optional<UnixNanos> modified_unix_nanos;
  // Which file this is: a file written anew under the same name (the usual
  // save through a temporary file and a rename) is another one.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileMetadata&) const = default;
};

// A time as seconds and nanoseconds around 1970; absent before 1970.
std::optional<UnixNanos> unix_nanos_from_timespec(std::int64_t seconds, std::int64_t nanoseconds);
// A Windows file time (100-nanosecond units since 1601-01-01); absent before
// 1970. The value is always a multiple of 100.
std::optional<UnixNanos> unix_nanos_from_windows_file_time(std::uint64_t file_time);

// lstat: a link is reported as a link.
FsResult<FileMetadata> symlink_metadata(const std::filesystem::path& path);
// stat: a link is followed.
FsResult<FileMetadata> metadata(const std::filesystem::path& path);

// An open file descriptor; closed when dropped.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // fstat of the open file.
  FsResult<FileMetadata> metadata() const;
  // Up to `capacity` bytes; 0 at the end of the file. Interrupted reads are
  // retried.
  FsResult<std::size_t> read(void* buffer, std::size_t capacity);

 private:
  int fd_ = -1;
};

// Opens for reading only, refusing a link in the last component
// (O_NOFOLLOW), never blocking on a pipe or device (O_NONBLOCK), and not
// inherited by child processes (O_CLOEXEC). Other processes may go on
// reading, writing, renaming and deleting the file.
FsResult<FileHandle> open_for_reading(const std::filesystem::path& path);

struct DirectoryEntry {
  std::string name;
  FileKind kind = FileKind::other;
};

// The entries of one folder, "." and ".." left out. Each entry's kind comes
// from the listing; where the file system does not give it, it is read for
// that entry without following links.
class DirectoryListing {
 public:
  DirectoryListing() = default;
  ~DirectoryListing();
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  DirectoryListing(DirectoryListing&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  DirectoryListing& operator=(DirectoryListing&& other) noexcept;

  // The next entry, none at the end, or the failure of reading it.
  FsResult<std::optional<DirectoryEntry>> next();

 private:
  friend FsResult<DirectoryListing> open_directory_listing(const std::filesystem::path& path);
  explicit DirectoryListing(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
};

// Opens a folder for listing; a link in place of the folder is refused.
FsResult<DirectoryListing> open_directory_listing(const std::filesystem::path& path);

// The kind of one listed entry: from its d_type, or, when the listing leaves
// it unknown (DT_UNKNOWN), from fstatat without following a link.
FsResult<FileKind> listed_entry_kind(int directory_fd, unsigned char d_type, const char* name);

}  // namespace quendrel::fs
