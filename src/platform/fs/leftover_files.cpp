#include "platform/fs/leftover_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/fs/file_system.h"

namespace quendrel::fs {

bool process_runs(std::uint64_t process_id) {
  if (process_id == 0 || process_id > static_cast<std::uint64_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(process_id), 0) == 0 || errno != ESRCH;
}

std::vector<std::string> leftover_temporary_files(const std::filesystem::path& folder,
                                                  const TemporaryFileOwner& owner_of) {
  std::vector<std::string> names;
  auto listing = open_directory_listing(folder);
  if (!listing) return names;
  const auto own = static_cast<std::uint64_t>(::getpid());
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    if ((*entry)->kind != FileKind::regular) continue;
    const auto owner = owner_of((*entry)->name);
    if (!owner || *owner == own || process_runs(*owner)) continue;
    names.push_back(std::move((*entry)->name));
  }
  return names;
}

void remove_if_regular_file(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path.c_str());
}

}  // namespace quendrel::fs
