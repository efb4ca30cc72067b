/*
 * Checks how Windows path text is split, using strings alone and no files. Paths are first reduced
 * to a short text of component letters, then the prefix is checked for its kind and exact extent,
 * and last the two are combined in the rule for absolute paths.
 */
#include "platform/fs/windows_path.h"

#include <string>

#include <gtest/gtest.h>

namespace quendrel::fs {
namespace {

// One letter per component: P prefix, R root, C current, U parent (up), N name.
std::string shape(std::string_view path) {
  std::string out;
  for (const auto& component : windows_path_components(path)) {
    switch (component.kind) {
      case WindowsPathComponentKind::prefix:
        out += "P";
        break;
      case WindowsPathComponentKind::root:
        out += "R";
        break;
      case WindowsPathComponentKind::current:
        out += "C";
        break;
      case WindowsPathComponentKind::parent:
        out += "U";
        break;
      case WindowsPathComponentKind::normal:
        // Only names carry their text; the extent of a prefix is checked in PrefixKinds.
        out += "N(" + std::string(component.text) + ")";
        break;
    }
  }
  return out;
}

TEST(WindowsPath, ComponentsFollowTheWindowsParser) {
  struct Case {
    std::string_view path;
    std::string_view shape;
  };
  // A dot is kept only at the start, so a/./b has two names while ./a begins with C. Parents are
  // not folded: a/../b keeps all three parts. One letter before a colon is a drive, so a:b/c gives
  // P, b and c, but 1:a and ab:c are plain names. A server with a share has a root even when no
  // separator follows, whereas //server alone is a root and a name.
  constexpr Case kCases[] = {
      {"a", "N(a)"},
      {"a/b", "N(a)N(b)"},
      {"a\\b", "N(a)N(b)"},
      {"a//b", "N(a)N(b)"},
      {"a/./b", "N(a)N(b)"},
      {"a/", "N(a)"},
      {"a/.", "N(a)"},
      {".", "C"},
      {"./a", "CN(a)"},
      {"..", "U"},
      {"../a", "UN(a)"},
      {"a/../b", "N(a)UN(b)"},
      {"/a", "RN(a)"},
      {"\\a", "RN(a)"},
      {"C:", "P"},
      {"C:a", "PN(a)"},
      {"C:/a", "PRN(a)"},
      {"c:\\a", "PRN(a)"},
      {"//server/share", "PR"},
      {"\\\\server\\share\\x", "PRN(x)"},
      {"//server", "RN(server)"},
      {"\\\\.\\COM1", "PR"},
      {"//./pipe/x", "PRN(x)"},
      {"\\\\?\\C:\\x", "PRN(x)"},
      {"\\\\?\\UNC\\server\\share\\x", "PRN(x)"},
      {"1:a", "N(1:a)"},
      {"a:b/c", "PN(b)N(c)"},
      {"ab:c", "N(ab:c)"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shape(c.path), c.shape);
  }
}

TEST(WindowsPath, PrefixKinds) {
  struct Case {
    std::string_view path;
    WindowsPrefixKind kind;
    std::string_view text;
  };
  // The text is the prefix as written, with its own separators and without the one that follows
  // it. The verbatim UNC form takes in both server and share.
  constexpr Case kCases[] = {
      {"C:x", WindowsPrefixKind::disk, "C:"},
      {"\\\\server\\share\\x", WindowsPrefixKind::unc, "\\\\server\\share"},
      {"//server/share", WindowsPrefixKind::unc, "//server/share"},
      {"\\\\.\\COM1\\x", WindowsPrefixKind::device, "\\\\.\\COM1"},
      {"\\\\?\\C:\\x", WindowsPrefixKind::verbatim_disk, "\\\\?\\C:"},
      {"\\\\?\\UNC\\s\\sh\\x", WindowsPrefixKind::verbatim_unc, "\\\\?\\UNC\\s\\sh"},
      {"\\\\?\\name\\x", WindowsPrefixKind::verbatim, "\\\\?\\name"},
      // Verbatim only with backslashes; with a slash it reads as UNC.
      {"//?/x/y", WindowsPrefixKind::unc, "//?/x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto prefix = windows_path_prefix(c.path);
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(prefix->kind, c.kind);
    EXPECT_EQ(prefix->text, c.text);
  }
  // A share prefix needs both parts, so //server/ with an empty share has none, and a digit is no
  // drive letter.
  for (const std::string_view none : {"a", "/a", "//", "//server", "//server/", "1:"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(windows_path_prefix(none).has_value());
  }
}

TEST(WindowsPath, AbsoluteNeedsPrefixAndRoot) {
  struct Case {
    std::string_view path;
    bool absolute;
  };
  // Either half alone is not enough: C:a has a drive but no root, /a has a root but no prefix.
  // \\?\C: counts as absolute with nothing after it, unlike the bare C: form.
  constexpr Case kCases[] = {
      {"C:\\a", true},       {"C:/a", true},      {"//server/share", true},
      {"\\\\.\\COM1", true}, {"\\\\?\\C:", true}, {"C:a", false},
      {"C:", false},         {"/a", false},       {"a/b", false},
      {"//server", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_windows_absolute_path(c.path), c.absolute);
  }
}

}  // namespace
}  // namespace quendrel::fs
