/*
 * Stores interface preferences as key and JSON rows of one table. The typed writers turn a
 * preference into JSON text and pass it with its key to write_setting_row, which reads the clock,
 * then prepares, binds and runs the upsert. A clock error is passed on as it is, while a failure
 * in any SQLite step becomes one storage code without SQLite's text.
 */
#include "infrastructure/sqlite/settings_rows.h"

#include <string>

#include "domain/json_write.h"
#include "domain/try.h"
#include "infrastructure/sqlite/storage_frame.h"

namespace quendrel {

namespace {

constexpr std::string_view kSettingUpsert =
    "INSERT INTO settings(key, value_json, updated_at_ms) VALUES (?1, ?2, ?3)\n"
    "             ON CONFLICT(key) DO UPDATE SET\n"
    "                value_json = excluded.value_json, updated_at_ms = excluded.updated_at_ms";

StructuredError write_failed() {
  return storage_error("storage.settings_write_failed");
}

}  // namespace

Status write_setting_row(SqliteConnection& connection, std::string_view key, std::string_view value_json) {
  std::int64_t now = 0;
  // Read before anything is prepared, so a clock out of range returns early and leaves the row
  // untouched.
  QUENDREL_TRY_ASSIGN(now, current_time_ms());
  auto statement = SqliteStatement::prepare(connection, kSettingUpsert);
  if (!statement) return fail(write_failed());
  if (!statement->bind_text(1, key) || !statement->bind_text(2, value_json) ||
      !statement->bind_int64(3, now)) {
    return fail(write_failed());
  }
  if (!statement->run()) return fail(write_failed());
  return {};
}

Status write_display_fields_setting(SqliteConnection& connection, const UiPreferences& preferences) {
  std::string json;
  JsonWriter writer(json);
  writer.string_list(preferences.display_fields);
  return write_setting_row(connection, kDisplayFieldsSettingKey, json);
}

Status write_sidebar_recent_mode_setting(SqliteConnection& connection, SidebarRecentMode mode) {
  std::string json;
  write_json_string(enum_text(mode), json);
  return write_setting_row(connection, kSidebarRecentModeSettingKey, json);
}

Status write_sidebar_recent_limit_setting(SqliteConnection& connection, std::uint64_t limit) {
  // Decimal digits are already a JSON number: 5 is stored as 5, without quotes.
  return write_setting_row(connection, kSidebarRecentLimitSettingKey, std::to_string(limit));
}

}  // namespace quendrel
