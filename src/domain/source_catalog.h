// The catalogue records: where a scan read, and the files it saw there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "domain/enum_text.h"

namespace quendrel {

// The order matches the texts below by position, so ExportArchive, with the value 2, is written
// "export_archive".
enum class SourceLocationKind { InstalledApplication, UserSelectedDirectory, ExportArchive, IndividualFile };
template <>
struct EnumTexts<SourceLocationKind> {
  static constexpr std::array<std::string_view, 4> texts = {"installed_application", "user_selected_directory",
                                                            "export_archive", "individual_file"};
};

struct SourceLocation {
  std::string source_location_id;
  std::string product_id;
  std::string product_name;
  SourceLocationKind kind = SourceLocationKind::InstalledApplication;
  std::string display_name;
  bool operator==(const SourceLocation&) const = default;
};

// Names its location by id and holds a path, not the file's contents.
struct SourceArtifact {
  std::string source_artifact_id;
  std::string source_location_id;
  std::string relative_path;
  // Empty when there is no hash, whereas byte_length and observed_at are plain numbers and read 0
  // until they are set.
  std::optional<std::string> content_hash;
  std::uint64_t byte_length = 0;
  std::uint64_t observed_at = 0;
  bool operator==(const SourceArtifact&) const = default;
};

}  // namespace quendrel
