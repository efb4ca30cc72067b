// The interface preferences, one settings row per member.
#include <array>
#include <string>

#include "domain/try.h"
#include "infrastructure/sqlite/repository.h"
#include "infrastructure/sqlite/repository_support.h"
#include "infrastructure/sqlite/settings_rows.h"

namespace quendrel {

using namespace storage_detail;

namespace {

// Preferences travel as JSON text between settings rows and a UiPreferences value. Loading first
// copies the five rows as raw text inside one read snapshot, then decodes them after that read has
// ended. A missing row is an empty optional, kept apart from a read failure, so each decoder can
// supply its own default. A bad language, theme or display-fields row fails the whole load, while
// bad sidebar rows fall back. Saving writes all five rows in one transaction.
Result<std::optional<std::string>> read_setting_json(SqliteConnection& db, std::string_view key) {
  using R = Result<std::optional<std::string>>;
  auto statement = prepare_bound(db, "SELECT value_json FROM settings WHERE key = ?1", key);
  if (!statement) return fail_with("storage.settings_read_failed");
  auto row = statement->step();
  if (!row) return fail_with("storage.settings_read_failed");
  if (!*row) return R(std::nullopt);
  auto text = statement->column_text(0);
  if (!text) return fail_with("storage.settings_read_failed");
  return R(std::move(*text));
}

StructuredError preferences_json_invalid() {
  return storage_error("storage.ui_preferences_json_invalid", kLocalDataDecodeFailed);
}

// A stored enumeration: absent gives the fallback; present but not one of its
// texts is refused.
template <class E>
Result<E> decode_required_enum(const std::optional<std::string>& stored, E fallback) {
  if (!stored) return fallback;
  auto value = parse_json_text(*stored);
  // Text that is not JSON and JSON that names no known value give the same error, so callers
  // cannot tell the two apart.
  if (!value) return fail(preferences_json_invalid());
  auto decoded = read_enum<E>(*value);
  if (!decoded) return fail(preferences_json_invalid());
  return *decoded;
}

// A stored enumeration that falls back silently when it does not decode.
template <class E>
E decode_lenient_enum(const std::optional<std::string>& stored, E fallback) {
  if (!stored) return fallback;
  auto value = parse_json_text(*stored);
  if (!value) return fallback;
  auto decoded = read_enum<E>(*value);
  return decoded ? *decoded : fallback;
}

// Absent text, malformed JSON and a value that is not unsigned, such as a quoted "20", all give
// the default. Only an unsigned number reaches effective_sidebar_recent_limit.
std::uint64_t decode_recent_limit(const std::optional<std::string>& stored) {
  if (!stored) return kDefaultSidebarRecentLimit;
  auto value = parse_json_text(*stored);
  if (!value || !value->is_unsigned()) return kDefaultSidebarRecentLimit;
  return effective_sidebar_recent_limit(value->as_unsigned());
}

Status write_enum_setting(SqliteConnection& db, std::string_view key, std::string_view text) {
  std::string json;
  // The text is stored as a JSON string rather than bare, because loading passes the row through
  // parse_json_text before matching it.
  write_json_string(text, json);
  return write_setting_row(db, key, json);
}

}  // namespace

Result<UiPreferences> SqliteRepository::load_ui_preferences() {
  // Slots are filled in the order of keys below and decoded by position: 0 language, 1 theme, 2
  // display fields, 3 recent mode, 4 recent limit. Reordering keys means changing these indexes
  // too.
  std::array<std::optional<std::string>, 5> stored;
  const auto begin_failed = [](const SqliteFailure&) {
    return storage_error("storage.settings_read_failed");
  };
  // One snapshot covers all five reads, so a save committed between two of them cannot yield a mix
  // of old and new preferences.
  auto read = with_read_snapshot(*database_, begin_failed, [&](SqliteConnection& db) -> Status {
    constexpr std::array<std::string_view, 5> keys = {kLanguageSettingKey, kThemeSettingKey,
                                                      kDisplayFieldsSettingKey, kSidebarRecentModeSettingKey,
                                                      kSidebarRecentLimitSettingKey};
    for (std::size_t i = 0; i < keys.size(); ++i)
      QUENDREL_TRY_ASSIGN(stored[i], read_setting_json(db, keys[i]));
    return {};
  });
  if (!read) return fail(std::move(read.error()));

  return guarded([&]() -> Result<UiPreferences> {
    UiPreferences preferences;
    preferences.sidebar_recent_limit = decode_recent_limit(stored[4]);
    QUENDREL_TRY_ASSIGN(preferences.language, decode_required_enum(stored[0], UiLanguage::System));
    QUENDREL_TRY_ASSIGN(preferences.theme, decode_required_enum(stored[1], UiTheme::System));
    if (stored[2]) {
      auto value = parse_json_text(*stored[2]);
      if (!value) return fail(preferences_json_invalid());
      auto fields = read_text_list(*value);
      if (!fields) return fail(preferences_json_invalid());
      preferences.display_fields = std::move(*fields);
    } else {
      preferences.display_fields = default_display_fields();
    }
    preferences.sidebar_recent_mode = decode_lenient_enum(stored[3], SidebarRecentMode::AgentsAndDirectories);
    return preferences;
  });
}

Status SqliteRepository::save_ui_preferences(const UiPreferences& preferences) {
  return with_state_writer(*database_, [&](SqliteConnection& db) -> Status {
    auto transaction = SqliteTransaction::begin(db);
    if (!transaction) return fail_with("storage.ui_preferences_transaction_failed");
    // A failed write returns here before the commit below is reached, so success is reported only
    // once all five rows are committed.
    QUENDREL_TRY(write_enum_setting(db, kLanguageSettingKey, enum_text(preferences.language)));
    QUENDREL_TRY(write_enum_setting(db, kThemeSettingKey, enum_text(preferences.theme)));
    QUENDREL_TRY(write_display_fields_setting(db, preferences));
    QUENDREL_TRY(write_sidebar_recent_mode_setting(db, preferences.sidebar_recent_mode));
    // Loading applies the same function to the stored number, so a limit means the same whether it
    // was adjusted before or after storage.
    QUENDREL_TRY(write_sidebar_recent_limit_setting(
        db, effective_sidebar_recent_limit(preferences.sidebar_recent_limit)));
    if (!transaction->commit()) return fail_with("storage.ui_preferences_save_failed");
    return {};
  });
}

}  // namespace quendrel
