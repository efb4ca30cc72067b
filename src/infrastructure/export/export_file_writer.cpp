#include "infrastructure/export/export_file_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "infrastructure/export/export_file_names.h"
#include "platform/fs/file_descriptor.h"
#include "platform/fs/file_system.h"
#include "platform/threads/background_threads.h"

namespace quendrel {
namespace {

// Whether a process of that id runs (one of another user's counts too).
bool process_runs(std::uint64_t process_id) {
  if (process_id == 0 || process_id > static_cast<std::uint64_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(process_id), 0) == 0 || errno != ESRCH;
}

}  // namespace

StructuredError batch_export_io_error(std::string_view code, int os_error) {
  StructuredError error = new_structured_error(code, "application", ErrorCategory::Io,
                                               "The batch export file could not be written", true);
  error.with_detail("io_reason", std::generic_category().message(os_error));
  return error;
}

Status write_export_file(const std::filesystem::path& target, std::string_view content) {
  const std::filesystem::path temporary =
      target.parent_path() /
      temporary_export_file_name(target.filename().native(), static_cast<std::uint64_t>(::getpid()));
  const auto write_failed = [&](int os_error) {
    ::unlink(temporary.c_str());
    return fail(batch_export_io_error("application.batch_export_write_failed", os_error));
  };

  // A regular file of the temporary name is left from an earlier run that
  // stopped; anything else under that name (a link, a folder) is not ours to
  // remove, and the exclusive creation below refuses it.
  struct stat info;
  if (::lstat(temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(temporary.c_str());

  fs::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    // Nothing of ours is there to remove.
    return fail(batch_export_io_error("application.batch_export_write_failed", errno));
  }
  // Written a slice at a time so that a process that is ending leaves no
  // half-written temporary behind.
  constexpr std::size_t kSliceBytes = 1u << 20;
  for (std::size_t at = 0; at < content.size(); at += kSliceBytes) {
    if (background_stop_requested()) return write_failed(ECANCELED);
    if (!fs::write_all(fd.get(), content.substr(at, kSliceBytes))) return write_failed(errno);
  }
  if (::fchmod(fd.get(), fs::usual_file_mode()) != 0) return write_failed(errno);
  if (!fd.close()) return write_failed(errno);

  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int os_error = errno;
    ::unlink(temporary.c_str());
    return fail(batch_export_io_error("application.batch_export_commit_failed", os_error));
  }
  return {};
}

LeftoverExportTemporaries LeftoverExportTemporaries::find(const std::filesystem::path& folder) {
  LeftoverExportTemporaries found;
  found.folder_ = folder;
  auto listing = fs::open_directory_listing(folder);
  if (!listing) return found;
  const auto own = static_cast<std::uint64_t>(::getpid());
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    if ((*entry)->kind != fs::FileKind::regular) continue;
    auto temporary = parse_temporary_export_file_name((*entry)->name);
    if (!temporary || temporary->process_id == own || process_runs(temporary->process_id)) continue;
    found.by_name_[temporary->name].push_back(std::move((*entry)->name));
  }
  return found;
}

void LeftoverExportTemporaries::remove_for(const std::filesystem::path& target) {
  auto it = by_name_.find(target.filename().native());
  if (it == by_name_.end()) return;
  for (const std::string& name : it->second) {
    const std::filesystem::path leftover = folder_ / name;
    struct stat info;
    if (::lstat(leftover.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(leftover.c_str());
  }
  by_name_.erase(it);
}

}  // namespace quendrel
