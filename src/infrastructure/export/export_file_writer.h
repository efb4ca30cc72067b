// Writing one batch export file: the bytes go to a temporary file beside the
// target, which is then renamed onto it, so the target is never seen half
// written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

// Removes the temporary files that batch exports of processes which no
// longer run left in the folder (a kill in the middle of a write leaves
// one), of both formats, whichever file each was for. A process that still
// runs keeps its own, and this one those that its writes hold in use (one of
// this process's id that none holds an earlier image left, before a
// restart); only regular files go, so a link or a folder of such a name
// stays. A folder that cannot be listed is left as it is.
void remove_leftover_export_temporaries(const std::filesystem::path& folder);

}  // namespace quendrel
