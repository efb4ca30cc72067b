// Temporary files that writers which no longer run left behind: a writer
// names its temporary file after its process id, so a file whose process has
// ended is nobody's any more (a kill in the middle of a write leaves one).
// A restart replaces the process image and keeps the id: what an earlier
// image of this process left is told from this image's own by what this
// image holds in use.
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

// A temporary file of this process's id that this image makes: held from
// before the file is made until it is gone (renamed onto its target, or
// removed), so that the sweep leaves it alone. Names are held process-wide,
// by file name alone: a name held in one folder is left alone in every
// folder, which may keep a leftover one sweep longer but never takes a file
// in use. Holding and letting go take one short lock of their own.
class TemporaryInUse {
 public:
  TemporaryInUse() = default;
  explicit TemporaryInUse(std::string file_name);
  ~TemporaryInUse();
  TemporaryInUse(TemporaryInUse&& other) noexcept;
  TemporaryInUse& operator=(TemporaryInUse&& other) noexcept;
  TemporaryInUse(const TemporaryInUse&) = delete;
  TemporaryInUse& operator=(const TemporaryInUse&) = delete;

 private:
  void let_go() noexcept;
  std::optional<std::string> name_;
};

// Whether a TemporaryInUse of this image holds the name.
bool temporary_in_use(std::string_view file_name);

// Answers the id of the process whose temporary file a name is, or none for
// any other name.
using TemporaryFileOwner = std::function<std::optional<std::uint64_t>(std::string_view file_name)>;

// The names of the regular files in `folder` that `owner_of` gives to a
// process that no longer runs, or to this process's id but held by no
// TemporaryInUse of this image (an earlier image's, or an earlier process's
// that had the same id). Lists the folder once; a folder that cannot be
// listed has none. A caller removes them where none of its own writers of
// this image can be making one of those names meanwhile.
std::vector<std::string> leftover_temporary_files(const std::filesystem::path& folder,
                                                  const TemporaryFileOwner& owner_of);

// Removes the file when it is a regular file still: a link or a folder put
// under its name since is left alone.
void remove_if_regular_file(const std::filesystem::path& path);

}  // namespace quendrel::fs
