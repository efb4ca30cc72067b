/*
 * Checks how interface preferences travel between the UiPreferences record and the settings table,
 * in both directions. Saving is judged by reading the raw rows back with SQL; loading is judged by
 * planting raw JSON texts and seeing whether the load accepts them, falls back to a default or
 * fails. The planted rows go through the fixture's shared connection, the same database the
 * repository reads. Where times matter a fixed clock is installed, so the update column can be
 * compared exactly.
 */
#include <functional>

#include "storage_test_support.h"

namespace quendrel {
namespace {

class UiPreferencesStoreTest : public testing::StorageFixture {
 protected:
  // Upserts one raw row, going round the encoding that a save applies. Both arguments are pasted
  // between single quotes, so neither may contain one. When the key exists only value_json is
  // replaced and the old time stays.
  void store(const std::string& key, const std::string& value_json) {
    exec("INSERT INTO settings VALUES ('" + key + "', '" + value_json +
         "', 0) ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json");
  }
};

TEST_F(UiPreferencesStoreTest, ANewDatabaseLoadsTheDefaults) {
  EXPECT_EQ(repo().load_ui_preferences().value(), UiPreferences{});
  // The table already holds one row although the record equals the defaults, so a non-empty table
  // is no sign that preferences were saved.
  EXPECT_EQ(scalar("SELECT count(*) FROM settings"), "1");
}

TEST_F(UiPreferencesStoreTest, SaveWritesFiveCompactRowsAndTheEffectiveLimit) {
  // The clock has to live until the last save, because its destructor gives the real one back.
  auto clock = testing::FixedClock::at_ms(77);
  UiPreferences p;
  p.language = UiLanguage::ZhCn;
  p.theme = UiTheme::Dark;
  // An empty list is a value of its own: it is stored as [] and loads as empty, whereas a missing
  // row gives the default list.
  p.display_fields = {};
  p.sidebar_recent_mode = SidebarRecentMode::None;
  p.sidebar_recent_limit = 6;
  ASSERT_TRUE(repo().save_ui_preferences(p));
  EXPECT_EQ(rows("SELECT key, value_json, updated_at_ms FROM settings ORDER BY key"),
            (std::vector<std::string>{"appearance.language|\"zh-CN\"|77", "appearance.theme|\"dark\"|77",
                                      "conversation.display_fields|[]|77", "sidebar.recent_limit|6|77",
                                      "sidebar.recent_mode|\"none\"|77"}));
  EXPECT_EQ(repo().load_ui_preferences().value(), p);

  struct Case {
    std::uint64_t saved;
    const char* stored;
  };
  // A limit outside the range becomes the default 3 and is not clamped to the nearest end: 9 is
  // stored as 3, not as 6. The ends 1 and 6 are kept as they are.
  constexpr Case kCases[] = {{0, "3"}, {9, "3"}, {7, "3"}, {6, "6"}, {1, "1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.saved);
    p.sidebar_recent_limit = c.saved;
    ASSERT_TRUE(repo().save_ui_preferences(p));
    EXPECT_EQ(scalar("SELECT value_json FROM settings WHERE key = 'sidebar.recent_limit'"), c.stored);
  }
}

// The members differ in how they treat a bad value. The two sidebar members quietly take their
// default, while a bad language, theme or field list fails the whole load.
TEST_F(UiPreferencesStoreTest, StoredValuesDecodeOrFallBackByMember) {
  struct Case {
    const char* key;
    const char* value_json;
    const char* code;  // nullptr: loads
    // Left empty in the failing cases. Calling an empty std::function throws, so the loop must
    // look at the code first.
    std::function<bool(const UiPreferences&)> check;
  };
  const auto limit_is = [](std::uint64_t n) {
    return [n](const UiPreferences& p) { return p.sidebar_recent_limit == n; };
  };
  const auto mode_is_default = [](const UiPreferences& p) {
    return p.sidebar_recent_mode == SidebarRecentMode::AgentsAndDirectories;
  };
  // The limit must be written as a whole number: 4.0 falls back to 3 although it equals 4, while
  // blanks around a plain 4 do no harm. Texts without JSON quotes, such as agents or zh-CN, are
  // bad values too.
  const Case kCases[] = {
      {"sidebar.recent_limit", "7", nullptr, limit_is(3)},
      {"sidebar.recent_limit", "-2", nullptr, limit_is(3)},
      {"sidebar.recent_limit", "2.5", nullptr, limit_is(3)},
      {"sidebar.recent_limit", "4.0", nullptr, limit_is(3)},
      {"sidebar.recent_limit", "\"4\"", nullptr, limit_is(3)},
      {"sidebar.recent_limit", "four", nullptr, limit_is(3)},
      {"sidebar.recent_limit", " 4 ", nullptr, limit_is(4)},
      {"sidebar.recent_mode", "\"sideways\"", nullptr, mode_is_default},
      {"sidebar.recent_mode", "agents", nullptr, mode_is_default},
      {"sidebar.recent_mode", "{\"directories\":null}", nullptr,
       [](const UiPreferences& p) { return p.sidebar_recent_mode == SidebarRecentMode::Directories; }},
      {"appearance.language", "\"fr\"", "storage.ui_preferences_json_invalid", nullptr},
      {"appearance.language", "zh-CN", "storage.ui_preferences_json_invalid", nullptr},
      {"appearance.language", "\"en\" x", "storage.ui_preferences_json_invalid", nullptr},
      {"appearance.language", "\"en\"", nullptr,
       [](const UiPreferences& p) { return p.language == UiLanguage::En; }},
      {"appearance.theme", "\"Dark\"", "storage.ui_preferences_json_invalid", nullptr},
      {"conversation.display_fields", "\"user\"", "storage.ui_preferences_json_invalid", nullptr},
      {"conversation.display_fields", "[\"user\",1]", "storage.ui_preferences_json_invalid", nullptr},
      {"conversation.display_fields", "[]", nullptr,
       [](const UiPreferences& p) { return p.display_fields.empty(); }},
      {"conversation.display_fields", "[\"user\",\"thinking\"]", nullptr,
       [](const UiPreferences& p) {
         return p.display_fields == std::vector<std::string>{"user", "thinking"};
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value_json);
    // Without this, a bad language row from an earlier case would go on failing the cases after
    // it.
    exec("DELETE FROM settings");
    store(c.key, c.value_json);
    auto loaded = repo().load_ui_preferences();
    if (c.code != nullptr) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().code, c.code);
      EXPECT_EQ(loaded.error().message, "Local data could not be decoded");
    } else {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().code;
      EXPECT_TRUE(c.check(*loaded));
    }
  }
  // With the display-fields row gone, the default list applies.
  exec("DELETE FROM settings");
  EXPECT_EQ(repo().load_ui_preferences().value().display_fields, default_display_fields());
  exec("INSERT INTO settings VALUES ('appearance.theme', x'2264617222', 0)");  // a blob, not a text
  auto unreadable = repo().load_ui_preferences();
  ASSERT_FALSE(unreadable.has_value());
  // A value of the wrong column type fails while the row is read, so it has another code than a
  // text that is read but cannot be decoded.
  EXPECT_EQ(unreadable.error().code, "storage.settings_read_failed");
}

TEST_F(UiPreferencesStoreTest, SavingTheSameRecordTwiceChangesOnlyTheTimes) {
  UiPreferences p;
  p.theme = UiTheme::Light;
  auto clock = testing::FixedClock::at_ms(1);
  ASSERT_TRUE(repo().save_ui_preferences(p));
  // Leaves the time column out, so the two saves can be compared by content alone.
  const auto values = [&] { return rows("SELECT key, value_json FROM settings ORDER BY key"); };
  const auto first = values();
  testing::FixedClock::set_ms(2);
  ASSERT_TRUE(repo().save_ui_preferences(p));
  EXPECT_EQ(values(), first);
  // DISTINCT yields the single value 2 only if the second save touched each row, including rows
  // whose value did not change.
  EXPECT_EQ(rows("SELECT DISTINCT updated_at_ms FROM settings"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace quendrel
