#include "platform/updates/executable_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/file_descriptor.h"

namespace quendrel::updates {
namespace {

std::string failure(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool is_under_usr(const std::filesystem::path& path) {
  auto it = path.begin();
  if (it == path.end() || *it != "/") return false;
  ++it;
  return it != path.end() && *it == "usr";
}

}  // namespace

bool executable_accepts_updates(const std::filesystem::path& executable) {
  if (executable.empty() || !executable.is_absolute()) return false;
  const std::filesystem::path folder = executable.lexically_normal().parent_path();
  if (is_under_usr(folder)) return false;
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

tl::expected<void, std::string> check_elf_executable(std::string_view bytes) {
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header)
    return tl::unexpected(std::string("the package is too short for an ELF file"));
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return tl::unexpected(std::string("the package is not an ELF file"));
  }
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return tl::unexpected(std::string("the package is not a 64-bit little-endian ELF file"));
  }
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
    return tl::unexpected(std::string("the package is not an executable"));
  }
  if (header.e_machine != EM_X86_64)
    return tl::unexpected(std::string("the package is built for another machine"));
  return {};
}

tl::expected<void, std::string> replace_executable(const std::filesystem::path& path,
                                                   std::string_view bytes) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    return tl::unexpected(std::string("no executable file is named"));
  const std::filesystem::path folder_path = path.parent_path().empty() ? "." : path.parent_path();

  fs::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return tl::unexpected(failure("the executable's folder cannot be opened"));
  struct stat old_file {};
  if (::fstatat(folder.get(), name.c_str(), &old_file, AT_SYMLINK_NOFOLLOW) != 0) {
    return tl::unexpected(failure("the executable cannot be examined"));
  }
  if (!S_ISREG(old_file.st_mode)) return tl::unexpected(std::string("the executable is not a regular file"));

  // Exclusive creation: a name someone else holds is never reused.
  std::string temporary;
  fs::UniqueFd file;
  for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
    temporary = "." + name + ".update-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    file = fs::UniqueFd(::openat(folder.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (file.get() < 0 && errno != EEXIST)
      return tl::unexpected(failure("the new executable cannot be created"));
  }
  if (file.get() < 0) return tl::unexpected(std::string("no free name for the new executable"));

  std::string error;
  if (!fs::write_all(file.get(), bytes)) {
    error = failure("the new executable cannot be written");
  } else if (::fsync(file.get()) != 0) {
    error = failure("the new executable cannot be synced");
  } else if (::fchmod(file.get(), old_file.st_mode & 07777) != 0) {
    error = failure("the new executable cannot take the old one's mode");
  } else if (!file.close()) {
    error = failure("the new executable cannot be closed");
  } else if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    error = failure("the new executable cannot take the old one's place");
  }
  if (!error.empty()) {
    file.reset();
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return tl::unexpected(error);
  }
  // The rename is durable once the folder is synced. The new file is in
  // place and synced whatever this answers, and it is what the next start
  // runs, so a failure here does not undo the install.
  ::fsync(folder.get());
  return {};
}

}  // namespace quendrel::updates
