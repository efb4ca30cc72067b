// Windows path syntax as plain text rules. Rule documents and identifiers
// read from other tools' files must be safe as Windows paths too, so these
// checks run the same on every platform, whatever the host's own path rules.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace quendrel::fs {

enum class WindowsPrefixKind {
  verbatim,       // \\?\name
  verbatim_unc,   // \\?\UNC\server\share
  verbatim_disk,  // \\?\C:
  device,         // \\.\name
  unc,            // \\server\share
  disk,           // C:
};

struct WindowsPathPrefix {
  WindowsPrefixKind kind = WindowsPrefixKind::disk;
  std::string_view text;  // the prefix as written
};

// The prefix a path begins with, if any. Outside verbatim prefixes the
// forward slash separates like the backslash, so "//server/share" is UNC.
std::optional<WindowsPathPrefix> windows_path_prefix(std::string_view path);

enum class WindowsPathComponentKind { prefix, root, current, parent, normal };

struct WindowsPathComponent {
  WindowsPathComponentKind kind = WindowsPathComponentKind::normal;
  std::string_view text;
  bool operator==(const WindowsPathComponent&) const = default;
};

// The components of a path as the Windows path parser splits it: a prefix,
// a root for a leading separator, a current-folder component only for a
// leading "." (alone or before a separator), a parent component for each
// "..", and normal names. Empty segments between separators, later "."
// segments and a trailing separator yield nothing.
std::vector<WindowsPathComponent> windows_path_components(std::string_view path);

// Absolute by Windows rules: a prefix together with a root (a disk prefix
// needs its separator; UNC, device and verbatim prefixes carry their root).
bool is_windows_absolute_path(std::string_view path);

}  // namespace quendrel::fs
