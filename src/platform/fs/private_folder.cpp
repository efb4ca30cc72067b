#include "platform/fs/private_folder.h"

#include <cerrno>

#include <sys/stat.h>

namespace quendrel::fs {

namespace {

FsStatus existing_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return tl::unexpected(fs_error_from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(fs_error_from_errno(ENOTDIR));
  return {};
}

// One folder: left alone when it is there, else made private.
FsStatus make_private_folder(const std::filesystem::path& folder) {
  auto existing = existing_folder(folder);
  if (existing || existing.error().kind != FsErrorKind::not_found || existing.error().system_code != ENOENT) {
    return existing;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Made by someone else in the meantime: theirs, as it is.
    if (errno == EEXIST) return existing_folder(folder);
    return tl::unexpected(fs_error_from_errno(errno));
  }
  // The umask may have taken the owner's own bits as well.
  if (::chmod(folder.c_str(), 0700) != 0) return tl::unexpected(fs_error_from_errno(errno));
  return {};
}

}  // namespace

FsStatus create_private_directories(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder.lexically_normal()) {
    partial /= part;
    if (part.empty() || part == partial.root_path() || part == "." || part == "..") continue;
    if (auto made = make_private_folder(partial); !made) return made;
  }
  return {};
}

}  // namespace quendrel::fs
