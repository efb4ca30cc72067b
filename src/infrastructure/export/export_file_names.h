// Names of the files a batch export writes, and the choice of the target
// when a name is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "domain/export_records.h"
#include "domain/structured_error.h"
#include "platform/fs/temporary_names.h"

namespace quendrel {

using ::quendrel::fs::kMaxFileNameBytes;
// The highest number a kept-both file name is given: "name (10000).md".
inline constexpr std::uint32_t kLastKeepBothNumber = 10000;

// "" for the whole conversation, "-qa" for question and answer pairs,
// "-personal" for the user's own messages.
std::string_view export_scope_suffix(ExportScope scope);
// "md" or "docx".
std::string_view export_format_extension(BatchExportFormat format);

// Drops control characters (U+0000 to U+001F, U+007F to U+009F) and turns
// each of \ / : * ? " < > | into "-"; every other character stays.
std::string sanitize_export_file_name(std::string_view text);

// The file name of a session's export: its title (or "conversation")
// sanitized, white space runs made one blank, trailing dots and blanks
// removed, cut to 80 characters, then cut further at a character boundary
// until the name, every kept-both variant of it and the temporary name of
// each fit in 255 bytes; "conversation" when nothing is left; then the
// scope's suffix and the format's extension.
std::string export_file_name(const std::optional<std::string>& title, ExportScope scope,
                             BatchExportFormat format);

struct ExportFileNameParts {
  std::string stem;       // the name without its last dot and extension ("export" when empty)
  std::string extension;  // without the dot; empty when the name has none
};
ExportFileNameParts split_export_file_name(std::string_view name);

// "{stem} ({n}).{extension}", or "{stem} ({n})" without an extension.
std::string keep_both_candidate(std::string_view stem, std::uint32_t n, std::string_view extension);

// ".{name}.part-{pid}" ("export" standing for an empty name).
std::string temporary_export_file_name(std::string_view name, std::uint64_t process_id);

// The file name and process id a temporary name was made from; none for any
// other name (the id must be written as temporary_export_file_name writes it).
struct TemporaryExportFileName {
  std::string name;
  std::uint64_t process_id = 0;
};
std::optional<TemporaryExportFileName> parse_temporary_export_file_name(std::string_view file_name);

// Whether any entry is at the path: a file, a folder, or a link of any kind,
// one that leads nowhere included (the link itself is asked about, never
// what it leads to). A failure to tell counts as nothing there.
bool export_target_exists(const std::filesystem::path& path);

using ExportTargetExists = std::function<bool(const std::filesystem::path&)>;

// "application.batch_export_name_exhausted".
StructuredError batch_export_name_exhausted_error();

// The path the session's file is written to under the conflict policy, or
// nothing when the policy skips it: the name itself when nothing is there or
// the policy overwrites; for keep_both the first free variant numbered 2 to
// 10000, or "application.batch_export_name_exhausted" when all are taken.
Result<std::optional<std::filesystem::path>> resolve_export_target(
    const std::filesystem::path& folder, const std::string& file_name, ConflictPolicy policy,
    const ExportTargetExists& exists = export_target_exists);

// The names one batch has given out so far, written or skipped. The conflict
// policy is about files that were in the folder before the batch: a name an
// earlier session of the same batch took is passed over, and the later
// session goes on to the kept-both variants numbered 2 to 10000, to which the
// policy applies in turn. So two sessions of one title never end in one file
// (overwrite) or one of them dropped (skip), and running the same batch
// again meets each of its files under the same name.
class BatchExportNames {
 public:
  Result<std::optional<std::filesystem::path>> resolve(
      const std::filesystem::path& folder, const std::string& file_name, ConflictPolicy policy,
      const ExportTargetExists& exists = export_target_exists);

 private:
  std::unordered_set<std::string> taken_;
};

}  // namespace quendrel
