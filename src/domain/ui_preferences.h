// The front end's preferences, kept for it by the back end.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "domain/enum_text.h"
#include "domain/json_read.h"
#include "domain/json_write.h"

namespace quendrel {

enum class UiLanguage { System, ZhCn, En };
enum class UiTheme { System, Light, Dark };
enum class SidebarRecentMode { None, Agents, AgentsAndDirectories, Directories };

template <>
struct EnumTexts<UiLanguage> {
  static constexpr std::array<std::string_view, 3> texts = {"system", "zh-CN", "en"};
};
template <>
struct EnumTexts<UiTheme> {
  static constexpr std::array<std::string_view, 3> texts = {"system", "light", "dark"};
};
template <>
struct EnumTexts<SidebarRecentMode> {
  static constexpr std::array<std::string_view, 4> texts = {"none", "agents", "agents_and_directories",
                                                            "directories"};
};

// "user" then "assistant".
std::vector<std::string> default_display_fields();

inline constexpr std::uint64_t kDefaultSidebarRecentLimit = 3;

struct UiPreferences {
  UiLanguage language = UiLanguage::System;
  UiTheme theme = UiTheme::System;
  std::vector<std::string> display_fields = default_display_fields();
  SidebarRecentMode sidebar_recent_mode = SidebarRecentMode::AgentsAndDirectories;
  std::uint64_t sidebar_recent_limit = kDefaultSidebarRecentLimit;
  bool operator==(const UiPreferences&) const = default;
};

void write_json(JsonWriter& out, const UiPreferences& preferences);
// `language` is required; the others take their defaults when missing, and
// null is refused for every member.
ReadResult<UiPreferences> read_ui_preferences(const JsonValue& value);

}  // namespace quendrel
