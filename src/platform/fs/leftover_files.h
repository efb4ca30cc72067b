// Temporary files that writers which no longer run left behind: a writer
// names its temporary file after its process id, so a file whose process has
// ended is nobody's any more (a kill in the middle of a write leaves one).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrel::fs {

// Whether a process of that id runs (one of another user's counts too).
bool process_runs(std::uint64_t process_id);

// Answers the id of the process whose temporary file a name is, or none for
// any other name.
using TemporaryFileOwner = std::function<std::optional<std::uint64_t>(std::string_view file_name)>;

// The names of the regular files in `folder` that `owner_of` gives to a
// process that no longer runs; this process's own never count. Lists the
// folder once; a folder that cannot be listed has none.
std::vector<std::string> leftover_temporary_files(const std::filesystem::path& folder,
                                                  const TemporaryFileOwner& owner_of);

// Removes the file when it is a regular file still: a link or a folder put
// under its name since is left alone.
void remove_if_regular_file(const std::filesystem::path& path);

}  // namespace quendrel::fs
