// The rows of the `settings` table that hold the interface preferences: one
// row per member, each value as compact JSON text.
#pragma once

#include <cstdint>
#include <string_view>

#include "domain/structured_error.h"
#include "domain/ui_preferences.h"
#include "infrastructure/sqlite/sqlite_handles.h"

namespace quendrel {

inline constexpr std::string_view kLanguageSettingKey = "appearance.language";
inline constexpr std::string_view kThemeSettingKey = "appearance.theme";
inline constexpr std::string_view kDisplayFieldsSettingKey = "conversation.display_fields";
inline constexpr std::string_view kSidebarRecentModeSettingKey = "sidebar.recent_mode";
inline constexpr std::string_view kSidebarRecentLimitSettingKey = "sidebar.recent_limit";

// 1 to 6 stay as they are; anything else becomes 3.
constexpr std::uint64_t effective_sidebar_recent_limit(std::uint64_t limit) {
  return limit >= 1 && limit <= 6 ? limit : kDefaultSidebarRecentLimit;
}

// Each writer upserts one row stamped with the storage clock. They run on the
// caller's connection, inside the caller's lock and transaction.
Status write_setting_row(SqliteConnection& connection, std::string_view key, std::string_view value_json);
Status write_display_fields_setting(SqliteConnection& connection, const UiPreferences& preferences);
Status write_sidebar_recent_mode_setting(SqliteConnection& connection, SidebarRecentMode mode);
// The caller passes the limit already brought into range; it is written as given.
Status write_sidebar_recent_limit_setting(SqliteConnection& connection, std::uint64_t limit);

}  // namespace quendrel
