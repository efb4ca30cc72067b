// Finding a stored session's transcript again from its stored locator.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/application_core.h"
#include "domain/structured_error.h"
#include "infrastructure/adapter_runtime/builtin_rules.h"

namespace quendrel {

// The components of a stored relative path split by Windows rules ("/" and
// "\" both separate); none when any component is not a plain name (a drive,
// UNC or device prefix, a root, a leading "." or a "..").
std::optional<std::vector<std::string>> plain_path_components(std::string_view relative_path);

enum class SourcePathProblem { not_plain, names_folder_root };

// The transcript path of a Claude Code or Codex session: the product's root
// joined with the locator's components. An empty locator names the root
// itself, which is taken only when the root is a regular file.
tl::expected<std::filesystem::path, SourcePathProblem> relative_source_path(const std::filesystem::path& root,
                                                                            std::string_view relative_path);

// The product a stored product id names, if any.
std::optional<SupportedProduct> supported_product_of(std::string_view product_id);

// The text the operating system gives for an errno value.
std::string system_error_text(int code);

}  // namespace quendrel
