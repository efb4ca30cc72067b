// Folders that hold the user's own data (the library with the text of every
// transcript): made readable by their owner alone.
#pragma once

#include <filesystem>

#include "platform/fs/file_system.h"

namespace quendrel::fs {

// Creates `folder` and each missing parent with mode 0700, whatever the
// umask. A folder that exists already (or a link to one) keeps its mode; a
// file in the way is a failure (ENOTDIR).
FsStatus create_private_directories(const std::filesystem::path& folder);

}  // namespace quendrel::fs
