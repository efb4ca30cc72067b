// The listing helpers with the root's kind read once by the caller, so a
// face that lists and names many files looks at the root a single time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "domain/structured_error.h"
#include "infrastructure/parsing/source_read_limits.h"
#include "platform/threads/work_stop.h"

namespace quendrel::claude_code {

// The root's metadata, read through links, shows a regular file.
bool root_is_file(const std::filesystem::path& root);

std::string relative_path(const std::filesystem::path& root, bool root_is_a_file,
                          const std::filesystem::path& file);

Result<std::vector<std::filesystem::path>> list_transcripts(const std::filesystem::path& root,
                                                            bool root_is_a_file,
                                                            const SourceReadLimits& limits,
                                                            const WorkStop& stop = {});

}  // namespace quendrel::claude_code
