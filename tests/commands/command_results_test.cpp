// What the commands answer: results as compact JSON with record members in
// declaration order, body failures as StructuredError values, the text
// refusals, and the task failure of an asynchronous body that throws.
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "application/app_fixture.h"
#include "application/session_view.h"
#include "command_support.h"
#include "commands/command_table.h"
#include "domain/identifiers.h"

namespace quendrel::commands {
namespace {

using testing::call;

// Runs commands through the command table over a temporary file tree and compares each reply with
// literal JSON or with the same record read straight from the stores. The fixture puts a copy of
// the core in shared_, and run and resolved_text send each call through it, so a test can set up
// state behind the commands and then ask them about it. Steps within a test build on each other,
// since its calls share one set of stores. The later tests need no fixture: they hand the reply
// code a result nested too deeply, or stores that throw, and check what reaches the caller.
class CommandResults : public quendrel::testing::AppFixture {
 protected:
  // The base SetUp must come first, because the core is copied here. Replacing a member of core_
  // afterwards would not reach the commands, while writes through the stores it points to do,
  // which the favourite test relies on.
  void SetUp() override {
    AppFixture::SetUp();
    shared_ = testing::shared_core(std::make_shared<ApplicationCore>(core_));
  }
  CommandReply run(std::string_view command, std::string_view arguments = "{}") {
    return call(command, arguments, shared_);
  }
  // Expects success but does not stop on a refusal: the refusal's own text is returned, so the
  // caller's comparison fails as well and shows it.
  std::string resolved_text(std::string_view command, std::string_view arguments = "{}") {
    CommandReply reply = run(command, arguments);
    EXPECT_TRUE(reply.resolved) << command << ": " << to_json_text(reply.value());
    return to_json_text(reply.value());
  }

  SharedObjects shared_;
};

TEST_F(CommandResults, EmptyLibraryAnswersAsCompactJson) {
  struct Case {
    std::string_view command;
    std::string_view arguments;
    std::string_view answer;
  };
  // The rows run in order over the same stores, so their order matters. Preferences are read as
  // defaults, changed, then read again; the change names only language and theme, and the second
  // read shows the other three members keeping their defaults.
  const Case kCases[] = {
      {"get_core_task", R"({"processingRunId":"boundary-none"})", "null"},
      {"cancel_core_task", R"({"processingRunId":"boundary-none"})", R"("not_found")"},
      {"list_recent_runs", "{}", "[]"},
      {"start_authorized_scan", "{}", R"({"index_rebuilt":false,"run":null})"},
      {"list_sessions", R"({"query":{}})", R"({"items":[],"offset":0,"limit":30,"total":0})"},
      {"count_sessions_by_product", "{}", "{}"},
      {"list_working_directories", "{}", "[]"},
      {"list_sidebar_recent_filters", "{}", R"({"agents":[],"directories":[]})"},
      {"set_session_favorite", R"({"sessionId":"session:a","isFavorite":false})", "null"},
      {"is_session_favorite", R"({"sessionId":"session:a"})", "false"},
      {"count_favorite_sessions", "{}", "0"},
      {"get_session_view", R"({"sessionId":"session:none"})", "null"},
      {"search_sessions", R"({"query":{}})", R"({"items":[],"offset":0,"limit":40,"total":0})"},
      {"search_sessions", R"({"query":{"text":"a zebra"}})",
       R"({"items":[],"offset":0,"limit":40,"total":0})"},
      {"get_ui_preferences", "{}",
       R"({"language":"system","theme":"system","display_fields":["user","assistant"],)"
       R"("sidebar_recent_mode":"agents_and_directories","sidebar_recent_limit":3})"},
      {"update_ui_preferences", R"({"preferences":{"language":"en","theme":"dark"}})", "null"},
      {"get_ui_preferences", "{}",
       R"({"language":"en","theme":"dark","display_fields":["user","assistant"],)"
       R"("sidebar_recent_mode":"agents_and_directories","sidebar_recent_limit":3})"},
  };
  for (const auto& c : kCases) {
    // Names the row in a failure, since every row fails at the same line. The arguments are
    // included because some commands appear more than once.
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.arguments));
    EXPECT_EQ(resolved_text(c.command, c.arguments), c.answer);
  }
  // The scan marker is only tested, never made, by the authorized scan.
  EXPECT_FALSE(std::filesystem::exists(tree_.path("data/scan-authorized")));
}

TEST_F(CommandResults, ScannedLibraryRecordsKeepDeclarationOrder) {
  // One conversation for each of two sources. Only the two user messages contain "zebra", not the
  // answers, which is where the search total of 2 further down comes from.
  tree_.write(
      "home/.codex/sessions/2025/11/17/rollout-a.jsonl",
      quendrel::testing::codex_rollout("codex-a", "Fix the flaky zebra parser", "The parser now retries"));
  tree_.write(
      "home/.claude/projects/-work-demo/main-sess.jsonl",
      quendrel::testing::claude_line("user", "main-sess", "u1", R"("Explain the zebra index layout")") +
          quendrel::testing::claude_line("assistant", "main-sess", "a1",
                                         R"([{"type":"text","text":"It is a B-tree"}])"));

  CommandReply started = run("scan_codex");
  ASSERT_TRUE(started.resolved) << started.json;
  // Kept in a named local because run_id points into it and is used until the first run's checks
  // are done.
  const JsonValue started_run = started.value();
  const std::string* run_id = started_run.find_string("processing_run_id");
  ASSERT_NE(run_id, nullptr);
  EXPECT_TRUE(std::filesystem::exists(tree_.path("data/scan-authorized")));
  // The run must have ended before its record is compared; until then its status could still
  // change between the two reads. Having ended is also what makes the cancel below answer
  // already_finished.
  const ProcessingRun finished = wait_for_run(*run_id);
  EXPECT_EQ(resolved_text("get_core_task", R"({"processingRunId":")" + *run_id + R"("})"),
            record_to_json_text(finished));
  EXPECT_EQ(resolved_text("cancel_core_task", R"({"processingRunId":")" + *run_id + R"("})"),
            R"("already_finished")");
  // Asked before the second scan starts, while the list holds exactly this one run.
  EXPECT_EQ(resolved_text("list_recent_runs"), "[" + record_to_json_text(finished) + "]");

  // The next scan covers all sources; list and view what it found.
  CommandReply all = run("scan_all_sources");
  ASSERT_TRUE(all.resolved);
  wait_for_run(*all.value().find_string("processing_run_id"));
  auto page = repository_->list_session_page(SessionListQuery{});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->total, 2u);
  // An empty query in the command and a default SessionListQuery must select the same page for the
  // two texts to match.
  EXPECT_EQ(resolved_text("list_sessions", R"({"query":{}})"), record_to_json_text(*page));
  EXPECT_EQ(resolved_text("count_sessions_by_product"), R"({"claude_code":1,"codex":1})");

  const std::string& session_id = page->items.front().session_id;
  // Two layers are checked: the outer one for a failed read, the inner one for a session that was
  // not found.
  auto view = reload_session_source(*repository_, core_.roots, session_id);
  ASSERT_TRUE(view.has_value() && view->has_value());
  CommandReply viewed = run("get_session_view", R"({"sessionId":")" + session_id + R"("})");
  ASSERT_TRUE(viewed.resolved);
  const std::string view_text = to_json_text(viewed.value());
  // The re-read carries its own time of observation.
  (*view)->observation.observed_at = viewed.value().find("observation")->find("observed_at")->as_unsigned();
  EXPECT_EQ(view_text, record_to_json_text(**view));
  EXPECT_TRUE(view_text.starts_with(R"({"session":{"session_id":")")) << view_text;

  // Offset 0 and limit 40 are spelled out because they are what the command uses when the query
  // leaves them out, and both are part of the record compared.
  auto hits = repository_->search_indexed_messages(SearchQuery{"zebra", 0, 40});
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->total, 2u);
  EXPECT_EQ(resolved_text("search_sessions", R"({"query":{"text":"zebra"}})"), record_to_json_text(*hits));

  EXPECT_EQ(
      resolved_text("set_session_favorite", R"({"sessionId":")" + session_id + R"(","isFavorite":true})"),
      "null");
  EXPECT_EQ(resolved_text("count_favorite_sessions"), "1");
  EXPECT_EQ(resolved_text("is_session_favorite", R"({"sessionId":")" + session_id + R"("})"), "true");
}

// A favourite that an earlier build stored under an id longer than any
// session id: no such favourite is stored any more, but that one can still
// be taken away.
TEST_F(CommandResults, AFavouriteOfAnIdLongerThanAnySessionIdIsNotStoredButCanBeTakenAway) {
  // The prefix "session:" is 8 bytes and kSessionIdLength adds 72, giving the 80 in the refusal
  // below.
  const std::string long_id = "session:" + std::string(kSessionIdLength, 'a');
  // Stored through the core directly, since the command refuses to set a favourite under this id.
  ASSERT_TRUE(core_.session_queries->set_favorite_flag(long_id, true).has_value());
  // Left without its closing brace, so that each call below can end the object or add isFavorite
  // first.
  const std::string id = R"({"sessionId":")" + long_id + "\"";
  CommandReply refused = run("set_session_favorite", id + R"(,"isFavorite":true})");
  EXPECT_FALSE(refused.resolved);
  const std::string too_long =
      "invalid args `sessionId` for command `set_session_favorite`: invalid length 80, expected a session id "
      "of at most 72 bytes";
  // An argument refusal is a bare JSON string, unlike the object a failing body answers with.
  EXPECT_EQ(refused.value(), JsonValue(too_long));
  // The refused call left the stored flag alone, and reading accepts the long id. Only setting the
  // flag to true is held to the length.
  EXPECT_EQ(resolved_text("is_session_favorite", id + "}"), "true");
  EXPECT_EQ(resolved_text("set_session_favorite", id + R"(,"isFavorite":false})"), "null");
  EXPECT_EQ(resolved_text("is_session_favorite", id + "}"), "false");
}

TEST_F(CommandResults, BodyFailuresAreStructuredErrorValues) {
  // 257 characters, one past the limit of 256 that the message names.
  CommandReply reply = run("search_sessions", R"({"query":{"text":")" + std::string(257, 'x') + R"("}})");
  ASSERT_FALSE(reply.resolved);
  ASSERT_TRUE(reply.value().is_object());
  EXPECT_EQ(*reply.value().find_string("code"), "storage.search_query_too_long");
  EXPECT_EQ(*reply.value().find_string("message"), "Search text must not exceed 256 characters");
  // Every member is present, the empty ones too.
  EXPECT_EQ(reply.value().as_object().size(), 8u);
  // The two empty members differ in form: details is an empty object, evidence is the default
  // JsonValue.
  EXPECT_EQ(*reply.value().find("details"), JsonValue(JsonObject{}));
  EXPECT_EQ(*reply.value().find("evidence"), JsonValue());

  std::string terms;
  // Gives term0 to term16, 17 terms in 109 characters, so the text stays well under the length
  // limit and only the number of terms can be refused.
  for (int i = 0; i < 17; ++i) terms += "term" + std::to_string(i) + " ";
  reply = run("search_sessions", R"({"query":{"text":")" + terms + R"("}})");
  ASSERT_FALSE(reply.resolved);
  EXPECT_EQ(*reply.value().find_string("code"), "storage.search_query_has_too_many_terms");
}

TEST(CommandReplies, ResultTooDeepToSendIsAJsonErrorText) {
  JsonValue deep = JsonValue(JsonArray{});
  // Starting from one empty array, each pass wraps another around it, ending one level beyond
  // kResultDepthLimit even before the message around it adds its own.
  for (std::size_t i = 0; i < kResultDepthLimit; ++i) deep = JsonValue(JsonArray{std::move(deep)});
  // The body itself succeeds. The refusal comes from turning its result into a reply, so it is a
  // text and not a structured error.
  CommandDescriptor command = sync_command("deep", [deep](const ApplicationCore&) {
    Message message;
    message.content.push_back(ContentPart{ToolCallPart{"call-1", "tool", deep}});
    return Result<Message>(message);
  });
  // A default core is enough, because the body ignores it.
  CommandReply reply = run_command(command, CommandPayload::bytes(),
                                   testing::shared_core(std::make_shared<ApplicationCore>()));
  ASSERT_FALSE(reply.resolved);
  ASSERT_TRUE(reply.value().is_string());
  EXPECT_TRUE(reply.value().as_string().starts_with("JSON error: ")) << reply.value().as_string();
}

TEST(CommandReplies, DepthAroundTheLimitAnswersAsTheParsedTextWould) {
  // The text is sent as written unless the parser would refuse it at the
  // limit; then the refusal carries the parser's own reason.
  std::size_t refused = 0;
  // Ten depths, from 8 below the limit to 1 above it. The message adds levels of its own around
  // the nested value, so the refusals begin somewhere below a depth equal to the limit.
  for (std::size_t depth = kResultDepthLimit - 8; depth <= kResultDepthLimit + 1; ++depth) {
    SCOPED_TRACE(depth);
    // The leaf holds brackets and a quote inside a string. They are not nesting, so a depth count
    // made over the text must skip them.
    JsonValue nested = JsonValue("leaf [{\"");
    for (std::size_t i = 0; i < depth; ++i) {
      // Arrays and objects alternate so that both kinds count. A depth of 3 gives an array holding
      // an object whose k is an array around the leaf.
      if (i % 2) {
        JsonObject object;
        object.set("k", std::move(nested));
        nested = JsonValue(std::move(object));
      } else {
        nested = JsonValue(JsonArray{std::move(nested)});
      }
    }
    Message message;
    message.content.push_back(ContentPart{ToolResultPart{"call-1", nested}});
    const std::string text = record_to_json_text(message);
    JsonParseOptions options;
    options.order = JsonObjectOrder::document;
    options.max_depth = kResultDepthLimit;
    // Only the outcome and the error text of this parse are used; an accepted result is expected
    // as the original text, not as a new rendering of the parsed value.
    auto parsed = parse_json_text(text, options);
    const CommandReply expected =
        parsed ? CommandReply::resolve_json(text) : CommandReply::reject_text("JSON error: " + parsed.error());
    EXPECT_EQ(reply_from_result(Result<Message>(message)), expected);
    refused += parsed ? 0 : 1;
  }
  // The rows straddle the limit.
  EXPECT_GT(refused, 0u);
  // With ten rows, fewer than ten refusals means at least one was sent; together with the check
  // above, both outcomes were compared.
  EXPECT_LT(refused, 10u);
}

// A store whose every operation throws, with a text that must stay inside.
class ThrowingStores final : public SourceCatalogStore, public SearchIndexStore {
 public:
  // Being noreturn lets the overrides below that have a result type end in this call without a
  // return statement.
  [[noreturn]] static void fail() { throw std::runtime_error("secret /home/user/.codex detail"); }
  Status replace_source_catalog(const SourceLocation&, const std::vector<SourceArtifact>&,
                                const std::vector<Session>&) override {
    fail();
  }
  Status upsert_source_location(const SourceLocation&) override { fail(); }
  Status upsert_source_artifact(const SourceArtifact&) override { fail(); }
  Status upsert_session(const Session&) override { fail(); }
  Result<std::optional<Session>> get_indexed_session(std::string_view) override { fail(); }
  Result<std::optional<SourceLocation>> get_source_location(std::string_view) override { fail(); }
  Result<std::optional<SourceArtifact>> get_source_artifact(std::string_view) override { fail(); }
  Result<std::optional<std::string>> get_search_index_state(std::string_view) override { fail(); }
  Status replace_session_search_index(const Session&, std::string_view,
                                      const std::vector<MessageSegment>&) override {
    fail();
  }
  Status remove_session_search_index(std::string_view) override { fail(); }
  Result<PagedList<SearchHit>> search_indexed_messages(const SearchQuery&) override { fail(); }
  Result<std::vector<IndexedSegment>> read_session_search_segments(std::string_view) override { fail(); }
};

TEST(AsyncCommands, ABodyThatThrowsAnswersItsTaskFailure) {
  auto stores = std::make_shared<ThrowingStores>();
  auto core = std::make_shared<ApplicationCore>();
  // One object fills both roles, so whichever of the two stores a command reaches first, it
  // throws.
  core->source_catalog = stores;
  core->search_index = stores;
  struct Case {
    std::string_view command;
    std::string_view arguments;
    // A function and not a value, so each row's expected error is built when it is compared.
    StructuredError (*expected)();
  };
  const Case kCases[] = {
      {"search_sessions", R"({"query":{"text":"zebra"}})", search_task_failed_error},
      {"get_session_view", R"({"sessionId":"session:a"})", session_parse_task_failed_error},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    CommandReply reply = call(c.command, c.arguments, testing::shared_core(core));
    EXPECT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value(), *structured_error_to_json_value(c.expected()));
    // The thrown text contains "secret", so finding it in the reply would mean the exception's
    // message had been passed on to the page.
    EXPECT_EQ(to_json_text(reply.value()).find("secret"), std::string::npos);
  }
  // The failure of an asynchronous call that never ran is the same value.
  EXPECT_EQ(task_failure_reply(*testing::table().find("search_sessions")),
            CommandReply::reject(*structured_error_to_json_value(search_task_failed_error())));
}

}  // namespace
}  // namespace quendrel::commands
