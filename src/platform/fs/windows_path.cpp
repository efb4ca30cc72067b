/*
 * Splits Windows paths by text alone, without asking the file system. windows_path_prefix
 * recognises what a path starts with and returns a view of it; windows_path_components continues
 * from the end of that view, and is_windows_absolute_path looks at its kind. The kind also settles
 * whether a forward slash separates in the rest of the path. Returned views point into the
 * caller's text, which must outlive them.
 */
#include "platform/fs/windows_path.h"

namespace quendrel::fs {
namespace {

bool is_any_separator(char c) {
  return c == '\\' || c == '/';
}

// Inside a verbatim prefix only the backslash separates.
bool is_separator(char c, bool verbatim) {
  return c == '\\' || (!verbatim && c == '/');
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_verbatim(WindowsPrefixKind kind) {
  return kind == WindowsPrefixKind::verbatim || kind == WindowsPrefixKind::verbatim_unc ||
         kind == WindowsPrefixKind::verbatim_disk;
}

// Length of the component at the start of `text` (up to the next separator).
std::size_t component_length(std::string_view text, bool verbatim) {
  // Gives 0 when the text is empty or starts with a separator, which callers use to notice a
  // missing name.
  std::size_t i = 0;
  while (i < text.size() && !is_separator(text[i], verbatim)) ++i;
  return i;
}

}  // namespace

std::optional<WindowsPathPrefix> windows_path_prefix(std::string_view path) {
  if (path.size() >= 2 && is_any_separator(path[0]) && is_any_separator(path[1])) {
    const std::string_view rest = path.substr(2);
    // A verbatim prefix must be written with backslashes: with a forward
    // slash among its first four bytes it is read as a UNC name instead.
    if (rest.size() >= 2 && rest[0] == '?' && is_any_separator(rest[1]) &&
        path.substr(0, 4).find('/') == std::string_view::npos) {
      const std::string_view after = rest.substr(2);
      if (after.size() >= 4 && after.substr(0, 3) == "UNC" && is_any_separator(after[3])) {
        const std::string_view names = after.substr(4);
        const std::size_t server = component_length(names, true);
        // 8 is the length of `\\?\UNC\`. For `\\?\UNC\server\share\x` the prefix is 8 + 6, then 1
        // + 5 for the separator and share, 20 bytes in all.
        std::size_t length = 8 + server;
        if (server < names.size()) length += 1 + component_length(names.substr(server + 1), true);
        return WindowsPathPrefix{WindowsPrefixKind::verbatim_unc, path.substr(0, length)};
      }
      // `\\?\C:\x` has the six-byte prefix `\\?\C:`, while `\\?\C:x` fails this test and becomes a
      // plain verbatim prefix named `C:x`.
      if (after.size() >= 2 && is_ascii_letter(after[0]) && after[1] == ':' &&
          (after.size() == 2 || after[2] == '\\')) {
        return WindowsPathPrefix{WindowsPrefixKind::verbatim_disk, path.substr(0, 6)};
      }
      return WindowsPathPrefix{WindowsPrefixKind::verbatim,
                               path.substr(0, 4 + component_length(after, true))};
    }
    if (rest.size() >= 2 && rest[0] == '.' && is_any_separator(rest[1])) {
      return WindowsPathPrefix{WindowsPrefixKind::device,
                               path.substr(0, 4 + component_length(rest.substr(2), false))};
    }
    const std::size_t server = component_length(rest, false);
    // `\\server` without a separator after it is no prefix, nor is a path with an empty server
    // name such as `\\\share`.
    if (server == 0 || server >= rest.size()) return std::nullopt;
    const std::size_t share = component_length(rest.substr(server + 1), false);
    if (share == 0) return std::nullopt;
    // For `\\server\share\x` this is 2 + 6 + 1 + 5 = 14 bytes; the separator after the share is
    // left for the root.
    return WindowsPathPrefix{WindowsPrefixKind::unc, path.substr(0, 2 + server + 1 + share)};
  }
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    return WindowsPathPrefix{WindowsPrefixKind::disk, path.substr(0, 2)};
  }
  return std::nullopt;
}

// `C:\a\.\..\b` gives the prefix `C:`, the root, `a`, the parent and `b`. The parent does not
// cancel `a`: nothing is resolved here.
std::vector<WindowsPathComponent> windows_path_components(std::string_view path) {
  std::vector<WindowsPathComponent> out;
  const auto prefix = windows_path_prefix(path);
  const bool verbatim = prefix && is_verbatim(prefix->kind);
  std::size_t pos = 0;
  if (prefix) {
    out.push_back({WindowsPathComponentKind::prefix, prefix->text});
    pos = prefix->text.size();
  }
  const bool physical_root = pos < path.size() && is_separator(path[pos], verbatim);
  // A disk prefix alone implies no root: `C:a` is relative to the current folder of that drive.
  const bool implicit_root = prefix && prefix->kind != WindowsPrefixKind::disk;
  if (physical_root) {
    out.push_back({WindowsPathComponentKind::root, path.substr(pos, 1)});
    ++pos;
  } else if (implicit_root && !verbatim) {
    // The path ends with its prefix here, so the root is an empty view at that end.
    out.push_back({WindowsPathComponentKind::root, path.substr(pos, 0)});
  }
  const bool has_root = physical_root || implicit_root;
  // A leading "." names the current folder; later ones are dropped.
  if (!has_root && pos < path.size() && path[pos] == '.' &&
      (pos + 1 == path.size() || is_separator(path[pos + 1], verbatim))) {
    out.push_back({WindowsPathComponentKind::current, path.substr(pos, 1)});
    ++pos;
  }
  while (pos < path.size()) {
    const std::size_t length = component_length(path.substr(pos), verbatim);
    const std::string_view segment = path.substr(pos, length);
    // Steps over the separator too; after the last segment this may pass the end, which the loop
    // condition allows for.
    pos += length + 1;
    if (segment.empty()) continue;
    if (segment == ".") {
      // Verbatim paths keep each `.` as a component of its own.
      if (verbatim) out.push_back({WindowsPathComponentKind::current, segment});
      continue;
    }
    if (segment == "..") {
      out.push_back({WindowsPathComponentKind::parent, segment});
      continue;
    }
    out.push_back({WindowsPathComponentKind::normal, segment});
  }
  return out;
}

bool is_windows_absolute_path(std::string_view path) {
  const auto prefix = windows_path_prefix(path);
  if (!prefix) return false;
  if (prefix->kind != WindowsPrefixKind::disk) return true;
  const std::size_t pos = prefix->text.size();
  // Only a disk prefix gets this far, and it is not verbatim, so either slash counts as its root.
  return pos < path.size() && is_any_separator(path[pos]);
}

}  // namespace quendrel::fs
