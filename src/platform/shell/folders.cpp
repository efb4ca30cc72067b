/*
 * Looks in the environment first and in the account database second. An environment value counts
 * only when it starts with "/", so an unset, empty or relative one falls through to the next
 * source.
 */
#include "platform/shell/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quendrel::shell {
namespace {

bool is_absolute_text(const char* value) { return value != nullptr && value[0] == '/'; }

}  // namespace

tl::expected<std::filesystem::path, std::string> profile_folder() {
  const char* home = std::getenv("HOME");
  if (is_absolute_text(home)) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit to give; the fixed size then stands in.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when no entry matches, so both are tested. pw_dir
  // points into buffer and must be copied before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      is_absolute_text(found->pw_dir)) {
    return std::filesystem::path(found->pw_dir);
  }
  return tl::unexpected(std::string("unknown path: the home folder could not be resolved"));
}

tl::expected<std::filesystem::path, std::string> app_data_folder() {
  std::filesystem::path base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative value is invalid for this variable and is ignored.
  if (is_absolute_text(data_home)) {
    base = data_home;
  } else {
    auto home = profile_folder();
    if (!home) return tl::unexpected(home.error());
    base = *home / ".local" / "share";
  }
  return base / std::string(kBundleIdentifier);
}

}  // namespace quendrel::shell
