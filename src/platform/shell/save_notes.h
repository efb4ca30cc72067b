// Notes of the single saves under way, kept in the data folder: a save
// writes its bytes to a temporary file beside its target, in whatever folder
// the user chose, and a process killed in the middle leaves that file there.
// Nothing else would ever know where to look for it, so each save first
// notes the temporary file's path in a file of its own in the data folder
// (".save-PID-N", named after the process like the temporary itself), and
// removes the note once the temporary is gone. A start removes what the
// notes of ended processes name, then the notes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quendrel::shell {

// The temporary file's name for a target named `name`: ".NAME.part-PID-N",
// NAME shortened at its end, between two characters, where the whole would
// not fit in one file name (a start knows it by ".part-PID-N" alone, as it
// knew the names of older builds).
std::string temporary_save_name(std::string_view name, std::uint64_t process_id, std::uint64_t serial);

// One note, removed when it goes. Holds no note when it could not be
// written: the save goes on without one.
class SaveNote {
 public:
  SaveNote() = default;
  // Notes `temporary` (an absolute path) in `folder`.
  SaveNote(const std::filesystem::path& folder, const std::filesystem::path& temporary, std::uint64_t serial);
  ~SaveNote();
  SaveNote(SaveNote&& other) noexcept;
  SaveNote& operator=(SaveNote&&) = delete;
  SaveNote(const SaveNote&) = delete;
  SaveNote& operator=(const SaveNote&) = delete;

 private:
  std::optional<std::filesystem::path> note_;
};

// Removes, in `folder`, the notes of processes that no longer run and the
// temporary files they name. A note is trusted only to name a regular file
// whose name is a temporary save name of the note's own process and serial;
// anything else it says is left alone.
void remove_leftover_saves(const std::filesystem::path& folder);

}  // namespace quendrel::shell
