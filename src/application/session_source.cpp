/*
 * Turns what the catalogue stores as text back into something usable: a locator into a path below
 * the product's root, an id into a product. An errno value is turned into readable text as well.
 */
#include "application/session_source.h"

#include <system_error>

#include "platform/fs/file_system.h"
#include "platform/fs/windows_path.h"

namespace quendrel {

std::optional<std::vector<std::string>> plain_path_components(std::string_view relative_path) {
  std::vector<std::string> names;
  for (const auto& component : fs::windows_path_components(relative_path)) {
    if (component.kind != fs::WindowsPathComponentKind::normal) return std::nullopt;
    names.emplace_back(component.text);
  }
  return names;
}

tl::expected<std::filesystem::path, SourcePathProblem> relative_source_path(const std::filesystem::path& root,
                                                                            std::string_view relative_path) {
  auto names = plain_path_components(relative_path);
  if (!names) return tl::unexpected(SourcePathProblem::not_plain);
  if (names->empty()) {
    auto meta = fs::metadata(root);
    if (meta && meta->kind == fs::FileKind::regular) return root;
    return tl::unexpected(SourcePathProblem::names_folder_root);
  }
  // Every name has passed the plain check, so no step of the join can replace the root or climb
  // above it. With the root /r, both "a/b" and "a\b" give /r/a/b.
  std::filesystem::path path = root;
  for (const auto& name : *names) path /= name;
  return path;
}

std::optional<SupportedProduct> supported_product_of(std::string_view id) {
  for (const auto product : kSupportedProducts) {
    if (product_id(product) == id) return product;
  }
  return std::nullopt;
}

std::string system_error_text(int code) { return std::system_category().message(code); }

}  // namespace quendrel
