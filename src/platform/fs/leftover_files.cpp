/*
 * Tells temporary files still being written from those a finished writer left, and unlinks a path
 * only when it is a regular file. A TemporaryInUse enters its name in one process-wide table
 * behind a mutex and takes it out when it ends or is assigned over. The sweep asks that table
 * about files of this process's id, and the kernel about files of other ids.
 */
#include "platform/fs/leftover_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "platform/fs/file_system.h"

namespace quendrel::fs {
namespace {

// The names this image holds in use, one entry per holder.
struct NamesInUse {
  std::mutex mutex;
  std::multiset<std::string, std::less<>> names;  // guarded by mutex
};

NamesInUse& names_in_use() {
  // Never destroyed: a holder on a thread that outlives the statics (a
  // detached worker at the end of the process) still finds it.
  static NamesInUse* const names = new NamesInUse();
  return *names;
}

}  // namespace

// The member copies the name first, so the parameter can then be moved into the table.
TemporaryInUse::TemporaryInUse(std::string file_name) : name_(file_name) {
  NamesInUse& in_use = names_in_use();
  const std::lock_guard<std::mutex> hold(in_use.mutex);
  in_use.names.insert(std::move(file_name));
}

TemporaryInUse::~TemporaryInUse() { let_go(); }

// The source is emptied explicitly: a moved-from optional still has a value, and its destructor
// would let go a second time.
TemporaryInUse::TemporaryInUse(TemporaryInUse&& other) noexcept : name_(std::exchange(other.name_, std::nullopt)) {}

TemporaryInUse& TemporaryInUse::operator=(TemporaryInUse&& other) noexcept {
  if (this != &other) {
    let_go();
    name_ = std::exchange(other.name_, std::nullopt);
  }
  return *this;
}

void TemporaryInUse::let_go() noexcept {
  if (!name_) return;
  NamesInUse& in_use = names_in_use();
  {
    const std::lock_guard<std::mutex> hold(in_use.mutex);
    // Erasing by iterator drops one entry; erasing by name would end every other hold on the same
    // name too.
    if (auto it = in_use.names.find(*name_); it != in_use.names.end()) in_use.names.erase(it);
  }
  name_.reset();
}

bool temporary_in_use(std::string_view file_name) {
  NamesInUse& in_use = names_in_use();
  const std::lock_guard<std::mutex> hold(in_use.mutex);
  return in_use.names.find(file_name) != in_use.names.end();
}

bool process_runs(std::uint64_t process_id) {
  // kill takes 0 and negative ids as process groups, so 0 and values beyond a pid's range are
  // refused before the cast.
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
    if (!owner) continue;
    // This process surely runs, so for its own id the table decides instead.
    if (*owner == own ? temporary_in_use((*entry)->name) : process_runs(*owner)) continue;
    names.push_back(std::move((*entry)->name));
  }
  return names;
}

void remove_if_regular_file(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path.c_str());
}

}  // namespace quendrel::fs
