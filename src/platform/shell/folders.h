// The two known folders of the application on Linux.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quendrel::shell {

inline constexpr std::string_view kBundleIdentifier = "com.quendrel.desktop";

// The user's profile folder: $HOME when it is an absolute path, else the home
// folder of the user's account entry. Failure: a text saying it is unknown.
tl::expected<std::filesystem::path, std::string> profile_folder();

// The application data folder: $XDG_DATA_HOME when it is an absolute path,
// else the profile folder joined with ".local/share"; then joined with the
// bundle identifier. Not created here.
tl::expected<std::filesystem::path, std::string> app_data_folder();

}  // namespace quendrel::shell
