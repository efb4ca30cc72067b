// The installed executable: which file it is, whether the user may replace
// it, whether a package can take its place, and the replacement itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quendrel::updates {

// Whether updates can be installed in place: the file's folder is writable by
// this user and lies outside /usr (a system package's files are the package
// manager's).
bool executable_accepts_updates(const std::filesystem::path& executable);

// A 64-bit little-endian ELF executable or shared object for x86-64.
tl::expected<void, std::string> check_elf_executable(std::string_view bytes);

// Puts `bytes` in place of the file at `path` without ever writing into it:
// a temporary file in the same folder (created exclusively), written whole
// and synced, given the old file's mode, renamed over the old path, then the
// folder synced. On failure nothing of the new file is left behind and the
// old file is untouched.
tl::expected<void, std::string> replace_executable(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quendrel::updates
