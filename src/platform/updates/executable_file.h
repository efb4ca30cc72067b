// The installed executable: which file it is, whether the user may replace
// it, whether a package can take its place, and the replacement itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quendrel::updates {

// Where an executable of ours records its version in its own bytes: the
// marker, then the version text, NUL-padded to 64 bytes. A package proves its
// version only through signed bytes, and this is the part of them that says
// it; the running build takes its own version from the same bytes.
inline constexpr std::string_view kVersionSlotMarker = "QUENDREL-VERSION=";
inline constexpr std::size_t kVersionSlotBytes = 64;

struct VersionSlot {
  char bytes[kVersionSlotBytes];
};

// The slot of a build of `version`, made when compiling.
consteval VersionSlot make_version_slot(std::string_view version) {
  if (version.empty() || kVersionSlotMarker.size() + version.size() >= kVersionSlotBytes) {
    throw "a version slot holds a version of 1 to 46 characters";
  }
  VersionSlot slot{};
  std::size_t at = 0;
  for (char c : kVersionSlotMarker) slot.bytes[at++] = c;
  for (char c : version) slot.bytes[at++] = c;
  return slot;
}

// The version in this process's own slot, read byte by byte (the slot is
// volatile, so what the file holds is what counts).
std::string version_in_slot(const volatile VersionSlot& slot);

// The version an executable's bytes record: the text of its one slot, which
// must be a semantic version. None when no slot holds a version, or more
// than one does.
std::optional<std::string> recorded_version(std::string_view executable_bytes);

// The option that makes our executable print its version (one line) and end,
// before anything else of it starts: no database, no network, no window.
inline constexpr std::string_view kVersionOption = "--version";

// Starts `executable` with kVersionOption (no input, its errors dropped, no
// descriptor of ours but its output) and waits at most `limit`, killing it
// past that. Passes when it printed exactly `version` and a line break and
// ended with status 0. Nothing of the trial outlives it: the child runs in a
// process group of its own, which is ended when the trial ends (in time,
// past its limit, or cut short because the process is ending: it runs on
// the background thread "updater-trial-start"), and the child dies with this
// process however that ends.
tl::expected<void, std::string> trial_start(const std::filesystem::path& executable, std::string_view version,
                                            std::chrono::milliseconds limit);

// Whether updates can be installed in place: the file's folder is writable by
// this user and lies outside /usr (a system package's files are the package
// manager's).
bool executable_accepts_updates(const std::filesystem::path& executable);

// A 64-bit little-endian ELF executable or shared object for x86-64.
tl::expected<void, std::string> check_elf_executable(std::string_view bytes);

// Asked of the complete new file, under its temporary name, before it takes
// the old one's place; a failure calls the replacement off.
using ReplacementCheck = std::function<tl::expected<void, std::string>(const std::filesystem::path& written)>;

// Asked of the version that the file at the path records now (see
// recorded_version; none when it records none); a failure calls the
// replacement off.
using InstalledFileCheck =
    std::function<tl::expected<void, std::string>(const std::optional<std::string>& installed_version)>;

// Why a replacement did not take place: a text for logs, and whether the
// file at the path is one whose mode lets this user run it but not read it,
// and that cannot be lent the permission (another user's, or a set-id one),
// so that no install by this user can look at it until it is made readable.
// Any other refusal to read it (the system's own rules, a mode that cannot
// be changed where it lies) is a failure as any other.
struct ReplacementFailure {
  std::string text;
  bool installed_file_unreadable = false;
};

// Puts `bytes` in place of the file at `path` without ever writing into it:
// a temporary file in the same folder (created exclusively), written whole
// and synced, given the old file's mode, checked by `accept`, renamed over
// the old path, then the folder synced. On failure nothing of the new file is
// left behind and the old file is untouched.
//
// `still_replaceable` is asked of the file at the path before anything is
// written, and again right before the rename: another process may have put
// a file there in the meantime. Both looks hold a lock on the file at the
// path, never on a folder (the running instance holds the lock of its data
// folder, where the executable may lie): the first one a shared hold while
// it reads, the last one an exclusive hold until after the rename, each on
// the file that the path names once the lock is had, so the replacements of
// that path by every process of ours never rename over a file they have not
// looked at, nor in the middle of another's look. A wait for that lock ends
// when the process is asked to stop. The file is read, never mapped, so
// another program that shortens it meanwhile fails the replacement with its
// error: a file that changed while it was read is refused, and so is the
// file of the first look when its bytes, their time or its mode changed
// before the last one (a link to it made or taken away is no change, nor is
// the owner's read bit that another install lends it for a moment, which
// the new file does not take). A file that its owner may run but not read
// (mode 0111) is read all the same when it is this user's: its owner's read
// permission is lent to it for the open and taken back at once. A set-id
// one, and another user's, fail as unreadable.
tl::expected<void, ReplacementFailure> replace_executable(const std::filesystem::path& path,
                                                          std::string_view bytes,
                                                          const ReplacementCheck& accept = {},
                                                          const InstalledFileCheck& still_replaceable = {});

// Removes the temporary files that replacements of `path` by processes that
// no longer run left beside it (a kill while the new file was written leaves
// one). Only regular files go; links, folders and the files of processes
// that still run stay.
void remove_abandoned_replacements(const std::filesystem::path& path);

}  // namespace quendrel::updates
