// The command table's names, kinds and parameters, and how each call's
// arguments are read: the exact refusal texts, and the accepted forms as the
// bodies receive them.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_support.h"
#include "commands/command_table.h"
#include "domain/identifiers.h"

namespace quendrel::commands {
namespace {

using testing::call;
using testing::table;

TEST(CommandTable, NamesKindsAndParametersInTableOrder) {
  struct Row {
    std::string_view name;
    CommandKind kind;
    std::vector<std::string> parameters;
    // The two that await the updater's network work have no task failure.
    bool task_failure = kind == CommandKind::async;
  };
  const std::vector<Row> expected = {
      {"scan_all_sources", CommandKind::ordered, {}},
      {"scan_claude_code", CommandKind::ordered, {}},
      {"scan_antigravity", CommandKind::ordered, {}},
      {"scan_codex", CommandKind::ordered, {}},
      {"start_authorized_scan", CommandKind::ordered, {}},
      {"start_core_task", CommandKind::ordered, {}},
      {"get_core_task", CommandKind::read, {"processingRunId"}},
      {"cancel_core_task", CommandKind::ordered, {"processingRunId"}},
      {"list_recent_runs", CommandKind::read, {}},
      {"list_sessions", CommandKind::read, {"query"}},
      {"count_sessions_by_product", CommandKind::read, {}},
      {"list_working_directories", CommandKind::read, {}},
      {"list_sidebar_recent_filters", CommandKind::read, {"limitPerKind"}},
      {"set_session_favorite", CommandKind::ordered, {"sessionId", "isFavorite"}},
      {"is_session_favorite", CommandKind::read, {"sessionId"}},
      {"count_favorite_sessions", CommandKind::read, {}},
      {"get_session_view", CommandKind::async, {"sessionId"}},
      {"search_sessions", CommandKind::async, {"query"}},
      {"export_session", CommandKind::async, {"query"}},
      {"export_session_word", CommandKind::async, {"query"}},
      {"preview_batch_export", CommandKind::async, {"filter"}},
      {"start_batch_export", CommandKind::async, {"request"}},
      {"get_batch_export", CommandKind::sync, {"taskId"}},
      {"list_batch_exports", CommandKind::sync, {}},
      {"cancel_batch_export", CommandKind::sync, {"taskId"}},
      {"get_ui_preferences", CommandKind::read, {}},
      {"update_ui_preferences", CommandKind::ordered, {"preferences"}},
      {"get_updater_status", CommandKind::sync, {}},
      {"check_for_updates", CommandKind::async, {}, false},
      {"download_update", CommandKind::async, {}, false},
      {"install_update", CommandKind::async, {}},
      {"open_desktop_download_page", CommandKind::sync, {}},
  };
  const auto& commands = table().commands();
  ASSERT_EQ(commands.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(commands[i].name, expected[i].name);
    EXPECT_EQ(commands[i].kind, expected[i].kind);
    EXPECT_EQ(commands[i].parameters, expected[i].parameters);
    EXPECT_EQ(commands[i].task_failure != nullptr, expected[i].task_failure);
    // An ordered command waits in the lane of the writer it may wait for; a
    // cancel in one of its own, never behind a start.
    if (commands[i].kind == CommandKind::ordered) {
      const bool state_file =
          expected[i].name == "set_session_favorite" || expected[i].name == "update_ui_preferences";
      const CommandLane lane = expected[i].name == "cancel_core_task" ? CommandLane::cancels
                               : state_file                          ? CommandLane::state_writes
                                                                     : CommandLane::run_writes;
      EXPECT_EQ(commands[i].lane, lane);
    }
  }
  // Names are matched whole and case-sensitively.
  for (std::string_view other :
       {"List_sessions", "list_sessions ", "Export_session", "Get_updater_status", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(table().find(other), nullptr);
  }
}

// Decoding refuses before the state object is asked for.
TEST(CommandArguments, RefusalsNameTheArgumentAndTheCommand) {
  struct Case {
    std::string_view command;
    std::string arguments;
    std::string_view refusal;
  };
  const Case kCases[] = {
      {"list_sessions", "{}",
       "invalid args `query` for command `list_sessions`: command list_sessions missing required key query"},
      {"list_sessions", "[1]",
       "invalid args `query` for command `list_sessions`: command list_sessions missing required key query"},
      {"list_sessions", "bytes",
       "invalid args `query` for command `list_sessions`: command list_sessions expected a value for key "
       "query but "
       "the IPC call used a bytes payload"},
      {"list_sessions", R"({"query":null})",
       "invalid args `query` for command `list_sessions`: invalid type: null, expected struct "
       "SessionListQuery"},
      {"list_sessions", R"({"query":"all"})",
       "invalid args `query` for command `list_sessions`: invalid type: string \"all\", expected struct "
       "SessionListQuery"},
      {"list_sessions", R"({"query":{"limit":-1}})",
       "invalid args `query` for command `list_sessions`: invalid value: integer `-1`, expected u64"},
      {"list_sessions", R"({"query":{"favorite_only":null}})",
       "invalid args `query` for command `list_sessions`: invalid type: null, expected a boolean"},
      {"list_sessions", R"({"query":{"source_product_ids":"codex"}})",
       "invalid args `query` for command `list_sessions`: invalid type: string \"codex\", expected a "
       "sequence"},
      {"list_sessions", R"({"query":[0,1,null,null,null,false,7]})",
       "invalid args `query` for command `list_sessions`: invalid length 7, expected fewer elements in "
       "array"},
      // Members are read in key order: "limit" comes before "offset".
      {"list_sessions", R"({"query":{"offset":"1","limit":true}})",
       "invalid args `query` for command `list_sessions`: invalid type: boolean `true`, expected u64"},
      {"search_sessions", R"({"query":{"limit":2.5}})",
       "invalid args `query` for command `search_sessions`: invalid type: floating point `2.5`, expected "
       "u64"},
      {"search_sessions", R"({"query":{"text":null}})",
       "invalid args `query` for command `search_sessions`: invalid type: null, expected a string"},
      {"search_sessions", "bytes",
       "invalid args `query` for command `search_sessions`: command search_sessions expected a value for key "
       "query "
       "but the IPC call used a bytes payload"},
      {"get_session_view", R"({"sessionId":5})",
       "invalid args `sessionId` for command `get_session_view`: invalid type: integer `5`, expected a "
       "string"},
      {"get_session_view", R"({"session_id":"session:x"})",
       "invalid args `sessionId` for command `get_session_view`: command get_session_view missing required "
       "key "
       "sessionId"},
      {"get_core_task", R"({"processingRunId":null})",
       "invalid args `processingRunId` for command `get_core_task`: invalid type: null, expected a string"},
      {"cancel_core_task", "bytes",
       "invalid args `processingRunId` for command `cancel_core_task`: command cancel_core_task expected a "
       "value for "
       "key processingRunId but the IPC call used a bytes payload"},
      {"set_session_favorite", R"({"sessionId":"session:a","isFavorite":"true"})",
       "invalid args `isFavorite` for command `set_session_favorite`: invalid type: string \"true\", "
       "expected a "
       "boolean"},
      {"set_session_favorite", R"({"isFavorite":"true"})",
       "invalid args `sessionId` for command `set_session_favorite`: command set_session_favorite missing "
       "required "
       "key sessionId"},
      // Longer than any session id ("session:" and 64 hex digits): a
      // favourite is kept, so it is refused before it is stored.
      {"set_session_favorite", R"({"isFavorite":true,"sessionId":"session:)" + std::string(65, 'a') + "\"}",
       "invalid args `sessionId` for command `set_session_favorite`: invalid length 73, expected a session "
       "id of at most 72 bytes"},
      // Whether it would be kept is not known: the flag's own text.
      {"set_session_favorite", R"({"isFavorite":"true","sessionId":"session:)" + std::string(65, 'a') + "\"}",
       "invalid args `isFavorite` for command `set_session_favorite`: invalid type: string \"true\", "
       "expected a boolean"},
      {"is_session_favorite", R"({"sessionId":["session:a"]})",
       "invalid args `sessionId` for command `is_session_favorite`: invalid type: sequence, expected a "
       "string"},
      {"list_sidebar_recent_filters", R"({"limitPerKind":-1})",
       "invalid args `limitPerKind` for command `list_sidebar_recent_filters`: invalid value: integer `-1`, "
       "expected "
       "u64"},
      {"list_sidebar_recent_filters", R"({"limitPerKind":"3"})",
       "invalid args `limitPerKind` for command `list_sidebar_recent_filters`: invalid type: string \"3\", "
       "expected "
       "u64"},
      {"list_sidebar_recent_filters", "bytes",
       "invalid args `limitPerKind` for command `list_sidebar_recent_filters`: command "
       "list_sidebar_recent_filters "
       "expected a value for key limitPerKind but the IPC call used a bytes payload"},
      {"update_ui_preferences", R"({"preferences":{}})",
       "invalid args `preferences` for command `update_ui_preferences`: missing field `language`"},
      {"update_ui_preferences", R"({"preferences":[]})",
       "invalid args `preferences` for command `update_ui_preferences`: invalid length 0, expected struct "
       "UiPreferences with 5 elements"},
      {"update_ui_preferences", R"({"preferences":{"language":"EN"}})",
       "invalid args `preferences` for command `update_ui_preferences`: unknown variant `EN`, expected one "
       "of "
       "`system`, `zh-CN`, `en`"},
      {"update_ui_preferences", R"({"preferences":{"language":{"en":null,"zh-CN":null}}})",
       "invalid args `preferences` for command `update_ui_preferences`: invalid value: map, expected map "
       "with a "
       "single key"},
      {"update_ui_preferences", R"({"preferences":{"language":3}})",
       "invalid args `preferences` for command `update_ui_preferences`: invalid type: integer `3`, expected "
       "string "
       "or map"},
      {"update_ui_preferences", R"({"preferences":{"language":"en","display_fields":null}})",
       "invalid args `preferences` for command `update_ui_preferences`: invalid type: null, expected a "
       "sequence"},
      {"update_ui_preferences", R"({"preferences":{"language":"en","sidebar_recent_limit":-3}})",
       "invalid args `preferences` for command `update_ui_preferences`: invalid value: integer `-3`, "
       "expected u64"},
  };
  std::atomic<int> state_lookups{0};
  SharedObjects shared;
  shared.application = [&state_lookups]() -> std::shared_ptr<const ApplicationCore> {
    ++state_lookups;
    return nullptr;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.arguments));
    CommandReply reply = call(c.command, c.arguments, shared);
    EXPECT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value(), JsonValue(std::string(c.refusal)));
  }
  EXPECT_EQ(state_lookups.load(), 0);
}

TEST(CommandArguments, MissingStateIsRefusedAfterTheArguments) {
  SharedObjects none;
  none.application = [] { return std::shared_ptr<const ApplicationCore>(); };
  struct Case {
    std::string_view command;
    std::string_view arguments;
  };
  // Commands without arguments run whatever was sent, raw bytes included.
  const Case kCases[] = {{"list_sessions", R"({"query":{}})"},
                         {"count_favorite_sessions", "bytes"},
                         {"scan_codex", R"({"unrelated":1})"},
                         {"get_session_view", R"({"sessionId":"session:a"})"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    CommandReply reply = call(c.command, c.arguments, none);
    EXPECT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value(),
              JsonValue("The state object `application` of command `" + std::string(c.command) +
                        "` must be registered before the command is used"));
  }
}

// Stores that keep what the bodies handed them.
class RecordingStores final : public SessionQueryStore, public SearchIndexStore, public UiPreferencesStore {
 public:
  std::optional<SessionListQuery> list_query;
  std::optional<SearchQuery> search_query;
  std::optional<std::uint64_t> recent_limit;
  std::optional<std::pair<std::string, bool>> favorite;
  std::optional<UiPreferences> saved_preferences;

  Result<PagedList<SessionSummary>> list_session_page(const SessionListQuery& query) override {
    list_query = query;
    return PagedList<SessionSummary>{};
  }
  Result<std::vector<ProcessingRun>> list_recent_processing_runs(std::uint64_t) override {
    return std::vector<ProcessingRun>{};
  }
  Result<ProductSessionCounts> count_indexed_sessions_by_product() override { return ProductSessionCounts{}; }
  Result<std::vector<WorkingDirectoryCount>> list_working_directory_counts() override {
    return std::vector<WorkingDirectoryCount>{};
  }
  Status set_favorite_flag(std::string_view session_id, bool is_favorite) override {
    favorite.emplace(std::string(session_id), is_favorite);
    return {};
  }
  Result<std::uint64_t> count_indexed_favorites() override { return std::uint64_t{0}; }
  Result<bool> is_favorite_session(std::string_view) override { return false; }
  Result<SidebarRecentFilters> list_recent_filter_groups(std::uint64_t limit_per_kind) override {
    recent_limit = limit_per_kind;
    return SidebarRecentFilters{};
  }
  Result<std::optional<std::string>> get_search_index_state(std::string_view) override {
    return std::optional<std::string>();
  }
  Status replace_session_search_index(const Session&, std::string_view,
                                      const std::vector<MessageSegment>&) override {
    return {};
  }
  Status remove_session_search_index(std::string_view) override { return {}; }
  Result<PagedList<SearchHit>> search_indexed_messages(const SearchQuery& query) override {
    search_query = query;
    return PagedList<SearchHit>{};
  }
  Result<std::vector<IndexedSegment>> read_session_search_segments(std::string_view) override {
    return std::vector<IndexedSegment>{};
  }
  Result<UiPreferences> load_ui_preferences() override { return UiPreferences{}; }
  Status save_ui_preferences(const UiPreferences& preferences) override {
    saved_preferences = preferences;
    return {};
  }
};

class AcceptedArguments : public ::testing::Test {
 protected:
  AcceptedArguments() {
    auto core = std::make_shared<ApplicationCore>();
    core->session_queries = stores_;
    core->search_index = stores_;
    core->ui_preferences = stores_;
    shared_ = testing::shared_core(core);
  }
  CommandReply run(std::string_view command, std::string_view arguments) {
    CommandReply reply = call(command, arguments, shared_);
    EXPECT_TRUE(reply.resolved) << to_json_text(reply.value());
    return reply;
  }

  std::shared_ptr<RecordingStores> stores_ = std::make_shared<RecordingStores>();
  SharedObjects shared_;
};

TEST_F(AcceptedArguments, RecordQueriesTakeTheirDefaultsAndBothForms) {
  struct Case {
    std::string_view arguments;
    SessionListQuery expected;
  };
  const Case kCases[] = {
      {R"({"query":{}})", SessionListQuery{}},
      // A member the record does not know is skipped, keys are case-sensitive.
      {R"({"query":{"Offset":9,"sessionId":"x","limit":5}})", SessionListQuery{0, 5, {}, {}, {}, false}},
      {R"({"query":[7,8]})", SessionListQuery{7, 8, {}, {}, {}, false}},
      {R"({"query":{"source_product_ids":["codex"],"working_directories":null,"updated_until":12,"favorite_only":true}})",
       SessionListQuery{0, 30, std::vector<std::string>{"codex"}, {}, 12, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments);
    run("list_sessions", c.arguments);
    EXPECT_EQ(stores_->list_query, c.expected);
  }
  run("search_sessions", R"({"query":{}})");
  EXPECT_EQ(stores_->search_query, (SearchQuery{"", 0, 40}));
  run("search_sessions", R"({"query":["zebra index",2]})");
  EXPECT_EQ(stores_->search_query, (SearchQuery{"zebra index", 2, 40}));
}

TEST_F(AcceptedArguments, SingleValuesAndTheirAbsence) {
  struct Case {
    std::string_view arguments;
    std::uint64_t limit_given_to_store;
  };
  // The store itself takes a limit outside 1 to 6 as 3.
  const Case kCases[] = {{"{}", 3},
                         {R"({"limitPerKind":null})", 3},
                         {R"({"limitPerKind":0})", 0},
                         {R"({"limitPerKind":6})", 6},
                         {"[]", 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments);
    run("list_sidebar_recent_filters", c.arguments);
    EXPECT_EQ(stores_->recent_limit, c.limit_given_to_store);
  }
  run("set_session_favorite", R"({"sessionId":"session:a","isFavorite":true,"extra":1})");
  EXPECT_EQ(stores_->favorite, std::make_pair(std::string("session:a"), true));
  // The id of a conversation not scanned yet, as long as a session id is.
  const std::string unscanned = derive_session_id("codex_cli", kProductNativeId, {"not scanned yet"});
  run("set_session_favorite", R"({"isFavorite":true,"sessionId":")" + unscanned + "\"}");
  EXPECT_EQ(stores_->favorite, std::make_pair(unscanned, true));
}

TEST_F(AcceptedArguments, PreferencesAsSentWithDefaultsForTheRest) {
  struct Case {
    std::string_view arguments;
    UiPreferences expected;
  };
  const Case kCases[] = {
      {R"({"preferences":{"language":"en"}})", UiPreferences{UiLanguage::En,
                                                             UiTheme::System,
                                                             {"user", "assistant"},
                                                             SidebarRecentMode::AgentsAndDirectories,
                                                             3}},
      {R"({"preferences":{"language":{"zh-CN":null},"display_fields":["anything"],"sidebar_recent_limit":9}})",
       UiPreferences{
           UiLanguage::ZhCn, UiTheme::System, {"anything"}, SidebarRecentMode::AgentsAndDirectories, 9}},
      {R"({"preferences":["system","dark",[],"none",1]})",
       UiPreferences{UiLanguage::System, UiTheme::Dark, {}, SidebarRecentMode::None, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments);
    CommandReply reply = run("update_ui_preferences", c.arguments);
    EXPECT_EQ(reply.value(), JsonValue());
    EXPECT_EQ(stores_->saved_preferences, c.expected);
  }
}

}  // namespace
}  // namespace quendrel::commands
