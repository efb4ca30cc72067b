// Writing one batch export file: the bytes go to a temporary file beside the
// target, which is then renamed onto it, so the target is never seen half
// written.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "domain/structured_error.h"

namespace quendrel {

// An I/O failure of the batch export: the code, component "application",
// category io, retryable, with "io_reason" the system's description of
// `os_error` (an errno value).
StructuredError batch_export_io_error(std::string_view code, int os_error);

// Writes the content to `target` through ".{name}.part-{pid}" in the same
// folder. The temporary file is created new (never through a link planted
// under its name; a stale regular file of that name is removed first),
// readable only by the owner until it is complete, then given the usual mode
// of a new file and renamed onto the target, replacing a file there.
// Failures: "application.batch_export_write_failed" (creating or writing the
// temporary file) and "application.batch_export_commit_failed" (the rename);
// the temporary file is removed after either.
Status write_export_file(const std::filesystem::path& target, std::string_view content);

// The temporary files that batch processes which no longer run left in one
// folder (a kill in the middle of a write leaves one), by the file name each
// was for. A process that still runs, this one included, keeps its own.
class LeftoverExportTemporaries {
 public:
  // Lists the folder once; a folder that cannot be listed has none.
  static LeftoverExportTemporaries find(const std::filesystem::path& folder);

  // Removes the leftovers for `target`'s file name that are still regular
  // files (a link or a folder put there since is left alone).
  void remove_for(const std::filesystem::path& target);

 private:
  std::filesystem::path folder_;
  std::map<std::string, std::vector<std::string>, std::less<>> by_name_;
};

}  // namespace quendrel
