#include "infrastructure/sqlite/database_files.h"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quendrel {

std::array<std::filesystem::path, 3> database_file_set(const std::filesystem::path& database) {
  using string_type = std::filesystem::path::string_type;
  const string_type& base = database.native();
#ifdef _WIN32
  return {database, std::filesystem::path(base + L"-wal"), std::filesystem::path(base + L"-shm")};
#else
  return {database, std::filesystem::path(base + string_type("-wal")),
          std::filesystem::path(base + string_type("-shm"))};
#endif
}

tl::expected<void, std::error_code> remove_file_if_present(const std::filesystem::path& file) {
#ifdef _WIN32
  if (DeleteFileW(file.c_str())) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  return tl::unexpected(std::error_code(static_cast<int>(code), std::system_category()));
#else
  if (::unlink(file.c_str()) == 0) return {};
  const int code = errno;
  if (code == ENOENT) return {};
  return tl::unexpected(std::error_code(code, std::generic_category()));
#endif
}

tl::expected<void, DatabaseFileRemovalFailure> remove_database_file_set(
    const std::filesystem::path& database) {
  for (const auto& file : database_file_set(database)) {
    auto removed = remove_file_if_present(file);
    if (!removed) return tl::unexpected(DatabaseFileRemovalFailure{file, removed.error()});
  }
  return {};
}

std::string sqlite_filename(const std::filesystem::path& database) {
#ifdef _WIN32
  const auto utf8 = database.u8string();
  std::string text(utf8.begin(), utf8.end());
#else
  std::string text = database.native();
#endif
  if (database.is_relative() && text.rfind("file:", 0) == 0) text.insert(0, "./");
  return text;
}

}  // namespace quendrel
