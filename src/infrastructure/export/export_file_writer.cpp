#include "infrastructure/export/export_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "infrastructure/export/export_file_names.h"
#include "platform/fs/file_descriptor.h"
#include "platform/fs/file_system.h"
#include "platform/fs/leftover_files.h"
#include "platform/threads/background_threads.h"

namespace quendrel {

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
  // Held until the file is renamed or removed: a sweep of the folder leaves
  // it alone, while it takes a file of this name that an earlier image of
  // this process left.
  const fs::TemporaryInUse in_use(temporary.filename().native());

  // A regular file of the temporary name is left from an earlier run that
  // stopped; anything else under that name (a link, a folder) is not ours to
  // remove, and the exclusive creation below refuses it.
  fs::remove_if_regular_file(temporary);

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

void remove_leftover_export_temporaries(const std::filesystem::path& folder) {
  // Only the names this writer makes: a temporary name of a Markdown or Word
  // file. Another program's ".x.part-N" is not ours to remove.
  const auto owner_of = [](std::string_view name) -> std::optional<std::uint64_t> {
    auto temporary = parse_temporary_export_file_name(name);
    if (!temporary) return std::nullopt;
    for (const BatchExportFormat format : {BatchExportFormat::Markdown, BatchExportFormat::Word}) {
      const std::string extension = "." + std::string(export_format_extension(format));
      if (temporary->name.size() > extension.size() && temporary->name.ends_with(extension)) {
        return temporary->process_id;
      }
    }
    return std::nullopt;
  };
  for (const std::string& name : fs::leftover_temporary_files(folder, owner_of)) {
    fs::remove_if_regular_file(folder / name);
  }
}

}  // namespace quendrel
