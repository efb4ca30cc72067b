/*
 * These tests run the AntiGravity adapter on temporary folders shaped like its data root.
 * Discovery lists the conversation databases, then fills in title, folder and time from the
 * summaries table, the transcript and the file itself. Parsing turns transcript steps into
 * messages with ids, evidence lines and tool-call links, and reports what it could not use in a
 * receipt. The small helpers build those inputs, and the tests compare whole records, so a change
 * in precedence or in an id shows up. Failures are checked at two levels: those that end the call
 * and those that cost one transcript.
 */
#include "infrastructure/adapter_runtime/antigravity/antigravity_adapter.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "domain/identifiers.h"
#include "infrastructure/parsing/source_file.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

using quendrel::testing::TempTree;

constexpr std::string_view kLocation = "source:antigravity-default";
// Starts with a slash because it is appended directly to a conversation id, both when files are
// written and when paths are compared.
constexpr std::string_view kTail = "/.system_generated/logs/transcript.jsonl";

// Runs the statements in a new database and closes it, so the adapter opens a finished file. It
// returns nothing because a fatal assertion can only be used in a void function.
void build_database(const std::filesystem::path& path, std::string_view sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  // SQLite needs a terminated string, which a string view does not promise, hence the copy.
  const int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  // Freeing a null message is allowed, so the successful path needs no check of its own.
  sqlite3_free(message);
  sqlite3_close(db);
}

// The columns have no type, so SQLite keeps each value as it was inserted. That lets a test store
// a number as an id or as a time.
constexpr std::string_view kSummariesTable =
    "CREATE TABLE conversation_summaries(conversation_id, preview, workspace_uris, last_modified_time);";

// Gives the path relative to the data root, which is also the relative path that a folder parse
// reports.
std::string transcript_of(std::string_view id) {
  return "brain/" + std::string(id) + std::string(kTail);
}

// The argument is a finished JSON value with its own quotes, so a \n inside a raw string stays a
// JSON escape and does not split the line.
std::string user_input(std::string_view content_json) {
  return R"({"type":"USER_INPUT","content":)" + std::string(content_json) + "}\n";
}

// A fatal assertion cannot be used in a function that returns a value, so a failed load is
// reported and an empty rule is returned.
LoadedAdapterRule antigravity_rule() {
  auto rule = load_builtin_adapter_rule(SupportedProduct::antigravity);
  EXPECT_TRUE(rule.has_value());
  return rule ? *rule : LoadedAdapterRule{};
}

// For calls that must succeed as a whole. Errors of single transcripts do not fail it; they are in
// the receipt of the returned result.
ParseFaceResult parse(const std::filesystem::path& path, const LoadedAdapterRule& rule) {
  auto result = parse_antigravity_source(path, kLocation, 99, rule, {});
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().code);
  return result ? std::move(*result) : ParseFaceResult{};
}

// ------------------------------------------------------------ identifiers

TEST(AntigravityIds, OnlyPlainFileNamesAreSafe) {
  struct Case {
    std::string id;
    bool safe;
  };
  // Dots are harmless inside a longer name: "a..b" and "..." pass, while exactly "." and ".." do
  // not. Either slash, a drive prefix, a NUL byte or an empty id is refused, because the id
  // becomes one folder name in a path.
  const Case cases[] = {
      {"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", true},
      {"a..b", true},
      {"...", true},
      {"x.", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"/abs", false},
      {"C:", false},
      {"c:name", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_safe_conversation_id(c.id), c.safe);
    auto path = antigravity_transcript_path("/root", c.id);
    // Fatal, because the next lines read either the path or the error, and only one of them
    // exists.
    ASSERT_EQ(path.has_value(), c.safe);
    if (c.safe) {
      EXPECT_EQ(path->native(), "/root/brain/" + c.id + std::string(kTail));
    } else {
      EXPECT_EQ(path.error().code, "antigravity.invalid_conversation_id");
      EXPECT_EQ(path.error().message, "The AntiGravity conversation id is unsafe");
      EXPECT_EQ(path.error().component, "antigravity_cli");
    }
  }
}

TEST(AntigravityText, UserRequestTagsInjectedBlocksAndArrowLines) {
  struct Strip {
    std::string_view in, out;
  };
  // With both tags present, the text between them is kept and trimmed and everything outside is
  // dropped. Without a closing tag the text is only trimmed, tag included. A closing tag that
  // comes before the opening one does not count. Trimming also covers the ideographic space
  // U+3000.
  const Strip strips[] = {
      {"<USER_REQUEST>\n  Fix it  \n</USER_REQUEST>\n<ADDITIONAL_METADATA>x</ADDITIONAL_METADATA>", "Fix it"},
      {"  <USER_REQUEST>\nno closing tag\n", "<USER_REQUEST>\nno closing tag"},
      {"</USER_REQUEST> a <USER_REQUEST>b</USER_REQUEST>", "b"},
      {"\xE3\x80\x80 plain \n", "plain"},
  };
  for (const auto& s : strips) {
    SCOPED_TRACE(s.in);
    EXPECT_EQ(strip_user_request_tags(s.in), s.out);
  }
  struct User {
    std::string_view text;
    bool user;
  };
  // Text is not the user's when it is blank or when, after leading white space, it opens with one
  // of the known injected tags. The match respects case, so the tag in capitals counts as user
  // text.
  const User users[] = {{"hello", true},
                        {" \t\n", false},
                        {"\n <user_information>os</user_information>", false},
                        {"<environment_context>", false},
                        {"<permissions instructions>", false},
                        {"<USER_INFORMATION>", true}};
  for (const auto& u : users) {
    SCOPED_TRACE(u.text);
    EXPECT_EQ(is_antigravity_user_text(u.text), u.user);
  }
  struct Arrow {
    std::string_view text;
    std::optional<std::string> folder;
  };
  // The first line that, once trimmed, starts with "/" or "~/" and holds " -> " gives its part
  // before the first arrow. The spaces around the arrow are required, and a path in the middle of
  // a line does not count. A line that does not fit is passed over: "C:/win" is skipped and
  // "/unix" on the next line is found.
  const Arrow arrows[] = {
      {"x\r\n  ~/code/app  -> main \r\nmore", "~/code/app"},
      {"/srv/a -> b -> c", "/srv/a"},
      {"C:/win -> x\n/unix -> y", "/unix"},
      {"~/no arrow here", std::nullopt},
      {"/tight->x", std::nullopt},
      {"last line /a -> b", std::nullopt},
      {"\n\n/last -> line", "/last"},
  };
  for (const auto& a : arrows) {
    SCOPED_TRACE(a.text);
    EXPECT_EQ(antigravity_arrow_line(a.text), a.folder);
  }
}

// -------------------------------------------------------------- discovery

TEST(AntigravityDiscovery, JoinsSummaryRowsConversationFilesAndTranscripts) {
  // The conversations differ in which sources they have, so each field can be traced to where it
  // came from.
  TempTree tree;
  tree.write("conversations/alpha.db", "12345");
  tree.write("conversations/Beta.db", "1");
  tree.write("conversations/nested/gamma.db", "");
  tree.write("conversations/delta.db", "");
  tree.write("conversations/eps.db", "");
  tree.write("conversations/notes.txt", "");
  for (const char* name : {"alpha.db", "Beta.db", "nested/gamma.db", "delta.db", "eps.db"}) {
    // A fixed file time makes the fallback time predictable; the nanoseconds show how it is cut to
    // milliseconds.
    ASSERT_TRUE(tree.set_mtime(std::string("conversations/") + name, 1700000000, 123456789));
  }
  tree.write(transcript_of("alpha"), user_input(R"("/from/transcript -> x\nAlpha prompt")"));
  tree.write(transcript_of("Beta"),
             user_input(R"("<USER_REQUEST>What is wrong here? tell me</USER_REQUEST>")"));
  tree.write(transcript_of("delta"),
             user_input(R"("<user_information>\n  ~/code/delta -> main\n</user_information>")") +
                 user_input(R"("<USER_REQUEST>Delta work</USER_REQUEST>")"));
  // The rows hold usable and unusable values side by side. "gamma" appears twice to show which row
  // counts, "ghost" has no database file, and the last rows carry unsafe or non-text ids, which
  // must not fail the discovery.
  build_database(
      tree.path("conversation_summaries.db"),
      std::string(kSummariesTable) +
          "INSERT INTO conversation_summaries VALUES"
          "('alpha','  Alpha preview  ','[\"file:///alpha/ws\"]','2025-01-02 03:04:05Z'),"
          "('Beta','   ','[1,\"file:///x\"]','2025-01-02 03:04:05 +02:00'),"
          "('gamma','first','[\"/g\"]','2025-01-01T00:00:00Z'),"
          "('gamma','second','[]',12345),"
          "('eps',NULL,' [\"file:///C:/Users/u/eps\",\"file:///b\"] ',NULL),"
          "('ghost','never listed',NULL,NULL),"
          "('../evil','x',NULL,NULL),('a/b','x',NULL,NULL),('..','x',NULL,NULL),('','x',NULL,NULL),"
          "(CAST(x'610062' AS TEXT),'x',NULL,NULL),(42,'x',NULL,NULL);");

  auto found = discover_antigravity_conversations(tree.root(), {});
  ASSERT_TRUE(found.has_value()) << found.error().code;
  // 1700000000 seconds and 123456789 nanoseconds give 1700000000123 milliseconds, with the rest
  // dropped.
  const std::uint64_t file_time = 1700000000123;
  // The preview is the title, untrimmed, unless it is blank, as for Beta, where the prompt takes
  // over. The transcript's folder goes before the row's, as for alpha. Beta's time has a space
  // before its offset and gamma's last row holds a number, so both fall back to the file time.
  // Gamma's second row replaces the first entirely, and a workspace list counts by its first
  // entry, which for Beta is no string. Capitals sort first, so the order is by bytes.
  const std::vector<AntigravityConversationSummary> expected = {
      {file_time, "Beta", "conversations/Beta.db", "What is wrong here?", std::nullopt, 1},
      {1735787045000, "alpha", "conversations/alpha.db", "  Alpha preview  ", "/from/transcript", 5},
      {file_time, "delta", "conversations/delta.db", "Delta work", "~/code/delta", 0},
      {file_time, "eps", "conversations/eps.db", std::nullopt, "/C:/Users/u/eps", 0},
      {file_time, "gamma", "conversations/nested/gamma.db", "second", std::nullopt, 0},
  };
  // Fatal, since the loop below indexes the found records by the expected count.
  ASSERT_EQ(found->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].conversation_id);
    EXPECT_EQ((*found)[i], expected[i]);
  }
}

TEST(AntigravityDiscovery, TranscriptSummaryStopsAtTheFirstPromptAndFailuresAreDropped) {
  TempTree tree;
  for (const char* id : {"late", "broken", "limit"})
    tree.write(std::string("conversations/") + id + ".db", "");
  // The prompt comes after an injected block; the bad line after it is never read.
  tree.write(transcript_of("late"),
             user_input(R"("<user_information>x</user_information>")") +
                 R"({"type":"PLANNER_RESPONSE","content":"/not/user -> x"})"
                 "\n" +
                 user_input(R"("/w/late -> x\n<USER_REQUEST>Real one</USER_REQUEST>")") + "{bad json\n");
  // A folder was found before the bad line, but a failed read keeps nothing.
  tree.write(transcript_of("broken"),
             user_input(R"("<user_information>\n/w/broken -> x</user_information>")") + "{bad json\n" +
                 user_input(R"("Never reached")"));
  // The 200 spaces exceed the 150-byte limit set below, so the read fails before it reaches the
  // prompt.
  tree.write(transcript_of("limit"), std::string(200, ' ') + "\n" + user_input(R"("after the long line")"));
  build_database(
      tree.path("conversation_summaries.db"),
      std::string(kSummariesTable) +
          "INSERT INTO conversation_summaries VALUES ('broken',NULL,'[\"file:///from/row\"]',NULL);");
  SourceReadLimits limits;
  // Large enough for the other lines of these transcripts, so only the padded line breaks the
  // limit.
  limits.max_jsonl_line_bytes = 150;
  auto found = discover_antigravity_conversations(tree.root(), limits);
  ASSERT_TRUE(found.has_value()) << found.error().code;
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].conversation_id, "broken");
  EXPECT_EQ((*found)[0].title, std::nullopt);
  // A transcript folder would go before the row's, so seeing the row's folder proves that
  // "/w/broken" was discarded with the failed read.
  EXPECT_EQ((*found)[0].working_directory, "/from/row");
  EXPECT_EQ((*found)[1].conversation_id, "late");
  EXPECT_EQ((*found)[1].title, "Real one");
  EXPECT_EQ((*found)[1].working_directory, "/w/late");
  // The conversation is still listed; a failed transcript costs its details, not its record.
  EXPECT_EQ((*found)[2].title, std::nullopt);
}

// Separates what ends the discovery from what it tolerates. A summaries path that is a folder, or
// a database without the table, is treated as having no summaries. A link, a missing column or a
// file that is no database is an error.
TEST(AntigravityDiscovery, FailuresOfTheWholeDiscovery) {
  struct Case {
    std::string name;
    std::function<void(const TempTree&)> build;
    std::string code;  // empty: succeeds with `count` records
    std::size_t count = 0;
    // True only for the absent folder, so callers can tell a product without data from one whose
    // folder cannot be used.
    bool conversations_missing = false;
  };
  // Most cases with summaries also have one valid conversation, so a count of 1 shows that the
  // listing survived and an error shows that it was given up.
  const Case cases[] = {
      {"no conversations folder", [](const TempTree&) {}, "source_open", 0, true},
      {"empty conversations folder", [](const TempTree& t) { t.mkdir("conversations"); }, "", 0},
      {"conversations is a link",
       [](const TempTree& t) {
         t.mkdir("real");
         t.symlink(t.path("real"), "conversations");
       },
       "source_symlink_rejected", 0},
      {"a database named \"..\" without its extension",
       [](const TempTree& t) {
         t.write("conversations/ok.db", "");
         // Taking ".db" off this name leaves ".", which is no safe id. Unlike a bad row in the
         // summaries, a bad file name fails everything, even though ok.db is fine.
         t.write("conversations/..db", "");
       },
       "antigravity.invalid_conversation_id"},
      {"a summaries database that is a link",
       [](const TempTree& t) {
         t.write("conversations/ok.db", "");
         // The target is a valid database with the right table, so the refusal can only be due to
         // the link.
         build_database(t.path("real.db"), kSummariesTable);
         t.symlink(t.path("real.db"), "conversation_summaries.db");
       },
       "source_not_regular_file"},
      {"a summaries database without the table",
       [](const TempTree& t) {
         t.write("conversations/ok.db", "");
         build_database(t.path("conversation_summaries.db"), "CREATE TABLE other(a);");
       },
       "", 1},
      {"a summaries table without a needed column",
       [](const TempTree& t) {
         t.write("conversations/ok.db", "");
         build_database(t.path("conversation_summaries.db"),
                        "CREATE TABLE conversation_summaries(conversation_id, preview);");
       },
       "sqlite_unknown_column"},
      {"a summaries path that is a folder",
       [](const TempTree& t) {
         t.write("conversations/ok.db", "");
         t.mkdir("conversation_summaries.db");
       },
       "", 1},
      {"a summaries file that is no database",
       [](const TempTree& t) {
         t.write("conversations/ok.db", "");
         t.write("conversation_summaries.db", "just some words, not a database at all\n");
       },
       "sqlite_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    c.build(tree);
    // Checked before the discovery on the same tree; the linked folder fails to open as a source
    // but does not count as missing.
    EXPECT_EQ(antigravity_conversations_folder_missing(tree.root()), c.conversations_missing);
    auto found = discover_antigravity_conversations(tree.root(), {});
    if (c.code.empty()) {
      ASSERT_TRUE(found.has_value()) << found.error().code;
      EXPECT_EQ(found->size(), c.count);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().code, c.code);
      if (c.code == "antigravity.invalid_conversation_id") {
        EXPECT_EQ(found.error().message, "An AntiGravity conversation database has an unsafe file name");
      }
    }
  }
}

// ------------------------------------------------------------------ parse

TEST(AntigravityParse, MapsTheStepTable) {
  // The transcript mixes each kind of step with blank, untyped and malformed ones. The numbers
  // beside its lines are the line numbers that the evidence must name.
  TempTree tree;
  const std::string content =
      R"({"step_index":0,"type":"USER_INPUT","created_at":"2026-07-10T20:37:55Z","content":"<user_information>\nOS linux\n</user_information>"})"
      "\n"  // 1
      R"({"step_index":1,"type":"USER_INPUT","created_at":"2026-07-10T20:37:56Z","content":"  ~/src/app -> main\n<USER_REQUEST>\n  Build the parser! then test  \n</USER_REQUEST>"})"
      "\n"  // 2
      R"({"step_index":2,"type":"PLANNER_RESPONSE","content":"Looking.","tool_calls":[{"name":"list_dir","args":{"p":"/"}},{"args":1}]})"
      "\n"  // 3
      R"({"type":"CONVERSATION_HISTORY","step_index":3})"
      "\n"  // 4
      "\n"  // 5
      R"({"step_index":4.0,"type":"LIST_DIRECTORY","content":"README.md"})"
      "\n"  // 6
      R"({"step_index":-1,"type":"VIEW_FILE","content":"# Demo"})"
      "\n"  // 7
      R"({"step_index":8,"type":"RUN_COMMAND","content":"ok"})"
      "\n"  // 8
      R"({"step_index":9,"type":"PLANNER_RESPONSE","content":"","thinking":"hmm"})"
      "\n"  // 9
      R"({"step_index":10,"type":"PLANNER_RESPONSE","tool_calls":[]})"
      "\n"  // 10
      R"({"created_at":"2026-07-10T20:38:00Z","content":"no type"})"
      "\n"  // 11
      R"({"step_index":12,"type":"INVOKE_SUBAGENT","content":"x","created_at":"bad"})"
      "\n"       // 12
      "[1,2]\n"  // 13
      R"({"step_index":14,"type":"SYSTEM_MESSAGE","content":"sys","created_at":"2026-07-10T20:37:59Z"})"
      "\n";  // 14
  tree.write(transcript_of("conv-1"), content);
  auto path = antigravity_transcript_path(tree.root(), "conv-1");
  ASSERT_TRUE(path.has_value());
  const auto result = parse(*path, antigravity_rule());
  ASSERT_EQ(result.sessions.size(), 1u);
  const ParsedSession& p = result.sessions[0];
  // The session id is derived from the conversation id, not from the content or the path of the
  // file.
  EXPECT_EQ(p.session.session_id, derive_session_id("antigravity_cli", "product_native_id", {"conv-1"}));
  EXPECT_EQ(p.session.source_product, (SourceProduct{"antigravity", "Antigravity"}));
  EXPECT_EQ(p.session.source_native_id, "conv-1");
  // The first step is an injected block and gives no title. The second one's text, "Build the
  // parser! then test", is cut after the "!".
  EXPECT_EQ(p.session.title, "Build the parser!");
  // The arrow line stands outside the request tags, so it is read from the raw content before the
  // tags are stripped.
  EXPECT_EQ(p.session.working_directory, "~/src/app");
  EXPECT_EQ(p.session.created_at, 1783715875000u);
  EXPECT_EQ(p.session.updated_at, 1783715879000u);  // the last time in file order
  EXPECT_EQ(p.artifact.relative_path, "transcript.jsonl");
  EXPECT_EQ(p.observation.parse_status, ParseStatus::Partial);

  struct Expect {
    std::uint64_t line;
    std::uint64_t index;
    MessageRole role;
    std::vector<ContentKind> kinds;
  };
  const Expect expected[] = {
      {1, 0, MessageRole::User, {ContentKind::Text}},
      {2, 1, MessageRole::User, {ContentKind::Text}},
      {3, 2, MessageRole::Assistant, {ContentKind::Text, ContentKind::ToolCall, ContentKind::ToolCall}},
      {4, 3, MessageRole::System, {ContentKind::Text}},
      {6, 6, MessageRole::Tool, {ContentKind::ToolResult}},
      {7, 7, MessageRole::Tool, {ContentKind::ToolResult}},
      {8, 8, MessageRole::Tool, {ContentKind::ToolResult}},
      {9, 9, MessageRole::Assistant, {ContentKind::Text}},
      {10, 10, MessageRole::Assistant, {ContentKind::Unknown}},
      {12, 12, MessageRole::Unknown, {ContentKind::Unknown}},
      {14, 14, MessageRole::System, {ContentKind::Text}},
  };
  const auto& m = p.observation.messages;
  ASSERT_EQ(m.size(), std::size(expected));
  for (std::size_t i = 0; i < m.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = expected[i];
    EXPECT_EQ(m[i].sequence, i);
    EXPECT_EQ(m[i].role, e.role);
    std::vector<ContentKind> kinds;
    for (const auto& part : m[i].content) kinds.push_back(part.kind());
    EXPECT_EQ(kinds, e.kinds);
    // Names the step by its index, so the fallback to the line number shows here too.
    EXPECT_EQ(m[i].source_native_id, "conv-1:" + std::to_string(e.index));
    ASSERT_EQ(m[i].evidence.size(), 1u);
    EXPECT_EQ(m[i].evidence[0].locator, EvidenceLocator::jsonl_line(e.line));
    EXPECT_EQ(m[i].evidence[0].source_artifact_hash, *p.artifact.content_hash);
  }
  // The id is built from the conversation, the step type, the index and the role. No text goes
  // into it, so an edited step keeps its id.
  EXPECT_EQ(m[0].message_id, derive_message_id({"conv-1", "USER_INPUT", "step_index", "0", "step_0_user"}));
  EXPECT_EQ(m[9].message_id,
            derive_message_id({"conv-1", "INVOKE_SUBAGENT", "step_index", "12", "step_12_unknown"}));
  // Injected content is kept whole as a message, even though it is skipped for the title.
  EXPECT_EQ(std::get<TextPart>(m[0].content[0].value).text,
            "<user_information>\nOS linux\n</user_information>");
  EXPECT_EQ(std::get<TextPart>(m[1].content[0].value).text, "Build the parser! then test");
  const auto& first_call = std::get<ToolCallPart>(m[2].content[1].value);
  // The id joins the step index and the position of the call within the step, because the
  // transcript gives calls no id of their own.
  EXPECT_EQ(first_call.tool_call_id, "step_2_0");
  EXPECT_EQ(first_call.name, "list_dir");
  EXPECT_EQ(first_call.arguments, *parse_json_text(R"({"p":"/"})"));
  const auto& second_call = std::get<ToolCallPart>(m[2].content[2].value);
  EXPECT_EQ(second_call.tool_call_id, "step_2_1");
  // A call without a name still becomes a call and keeps its place in the queue, or the results
  // after it would be matched to the wrong calls.
  EXPECT_EQ(second_call.name, "unknown_tool");
  EXPECT_EQ(second_call.arguments, JsonValue(1));
  // A history step without content gives an empty text part, not an unknown one.
  EXPECT_EQ(std::get<TextPart>(m[3].content[0].value).text, "");
  // First in, first out; an empty queue gives the step its own id.
  EXPECT_EQ(std::get<ToolResultPart>(m[4].content[0].value).tool_call_id, "step_2_0");
  EXPECT_EQ(std::get<ToolResultPart>(m[4].content[0].value).result, JsonValue("README.md"));
  EXPECT_EQ(std::get<ToolResultPart>(m[5].content[0].value).tool_call_id, "step_2_1");
  EXPECT_EQ(std::get<ToolResultPart>(m[6].content[0].value).tool_call_id, "step_8");
  // The response has empty content, so the thinking text stands in under its own heading.
  EXPECT_EQ(std::get<TextPart>(m[7].content[0].value).text, "Thinking:\nhmm");
  const auto& bare = std::get<UnknownPart>(m[8].content[0].value);
  EXPECT_EQ(bare.source_type, "PLANNER_RESPONSE");
  // The whole record is kept, so nothing is lost when a step has neither text nor calls.
  EXPECT_EQ(bare.value, *parse_json_text(R"({"step_index":10,"type":"PLANNER_RESPONSE","tool_calls":[]})"));
  // An unreadable time leaves the message without one and does not fail the step.
  EXPECT_EQ(m[9].created_at, std::nullopt);

  const AdapterReceipt& r = result.receipt;
  EXPECT_EQ(r.unknown, 3u);  // the unknown step twice, the bare response once
  const std::map<std::string, std::uint64_t> tally = {
      {"INVOKE_SUBAGENT", 1}, {"PLANNER_RESPONSE", 1}, {"step:missing_type", 2}};
  EXPECT_EQ(r.tally, tally);
  EXPECT_EQ(r.native_ids, (std::vector<std::string>{"conv-1"}));
}

TEST(AntigravityParse, ListingAndConversationIds) {
  // "b" is written before "a", so the order of the sessions must come from sorting.
  TempTree tree;
  const std::string step = user_input(R"("hi")");
  tree.write("root/" + transcript_of("b"), step);
  tree.write("root/" + transcript_of("a"), step);
  tree.write("root/brain/a/other.jsonl", step);
  tree.write("root/brain/c/Transcript.jsonl", step);
  tree.write("root/brain/d/transcript.JSONL", step);
  tree.write("loose/chat.jsonl", step);
  tree.write("loose/CHAT.JSONL", step);
  tree.write("antigravity-cli/brain/transcript.jsonl", step);
  const auto rule = antigravity_rule();

  const auto folder = parse(tree.path("root"), rule);
  // In a folder the name must be exactly transcript.jsonl, in that case; the other files are
  // passed over without an error.
  ASSERT_EQ(folder.receipt.artifact_count, 2u);
  ASSERT_EQ(folder.sessions.size(), 2u);
  EXPECT_EQ(folder.sessions[0].artifact.relative_path, transcript_of("a"));
  EXPECT_EQ(folder.sessions[0].session.source_native_id, "a");
  EXPECT_EQ(folder.sessions[1].session.source_native_id, "b");

  struct Single {
    std::string path;
    std::string relative;  // empty: nothing parsed
    std::string conversation;
  };
  const std::string tree_name = tree.root().filename().native();
  // A single file may have any name with the lower-case extension. Its conversation is the nearest
  // parent folder that is not part of the product's own layout: "brain" and "antigravity-cli" are
  // skipped, which leaves the folder of the tree. In the path with "..", "loose" is reached before
  // the dots.
  const Single singles[] = {
      {"loose/chat.jsonl", "chat.jsonl", "loose"},
      {"loose/CHAT.JSONL", "", ""},
      {"antigravity-cli/brain/transcript.jsonl", "transcript.jsonl", tree_name},
      {"loose/../loose/chat.jsonl", "chat.jsonl", "loose"},
  };
  for (const auto& s : singles) {
    SCOPED_TRACE(s.path);
    const auto result = parse(tree.path(s.path), rule);
    if (s.relative.empty()) {
      // A file with the wrong extension gives an empty result, not an error.
      EXPECT_EQ(result.receipt.artifact_count, 0u);
      EXPECT_TRUE(result.sessions.empty());
      continue;
    }
    ASSERT_EQ(result.sessions.size(), 1u);
    EXPECT_EQ(result.sessions[0].artifact.relative_path, s.relative);
    EXPECT_EQ(result.sessions[0].session.source_native_id, s.conversation);
  }
  // A folder named ".." ends the walk: the id falls back to the content hash.
  tree.mkdir("loose/x");
  const auto fallback = parse(tree.path("loose/x/../chat.jsonl"), rule);
  ASSERT_EQ(fallback.sessions.size(), 1u);
  const std::string hash = *fallback.sessions[0].artifact.content_hash;
  // The 16 characters include the prefix "sha256:", so nine digits of the hash remain.
  EXPECT_EQ(fallback.sessions[0].session.source_native_id, "transcript-" + hash.substr(0, 16));
  EXPECT_EQ(hash.substr(0, 7), "sha256:");

  LoadedAdapterRule other = rule;
  other.adapter_id = "codex_cli";
  // The path does not exist, so this error shows that the rule is checked before anything is read.
  auto refused = parse_antigravity_source("/not/here", kLocation, 1, other, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "antigravity.invalid_detection");
  EXPECT_EQ(refused.error().message, "The selected detection candidate is not the AntiGravity CLI adapter");
}

// The names start with "a" to "e" to fix the order of parsing, which the errors and the block
// count below depend on.
TEST(AntigravityParse, OneBadTranscriptNeverFailsTheParse) {
  TempTree tree;
  tree.write(transcript_of("a-untyped"), R"({"content":"x"})"
                                         "\n"
                                         R"({"created_at":"2026-01-01T00:00:00Z"})"
                                         "\n");
  tree.write(transcript_of("b-empty"), "");
  tree.write(transcript_of("c-invalid"), user_input(R"("x")") + "{oops\n");
  tree.write(transcript_of("d-changed"), user_input(R"("x")"));
  tree.write(transcript_of("e-good"), user_input(R"("fine")"));
  bool replaced = false;
  // Swap d-changed for a longer file while its snapshot is being taken.
  int blocks = 0;
  // Each small file is read in one block for its snapshot and one for its records. Files a and c
  // use four blocks and the empty b none, so the fifth block is the snapshot of d. A change in how
  // often a file is read moves this number.
  ScopedSourceReadHooks swapping({[&](std::uint64_t) {
                                    // a: snapshot, read; b: empty (no block); c: snapshot, read; d: snapshot.
                                    if (++blocks != 5 || replaced) return;
                                    replaced = true;
                                    const auto fresh = tree.write(transcript_of("d-changed") + ".new",
                                                                  user_input(R"("xx")"));
                                    // A rename puts another file under the path and leaves the one
                                    // being read untouched, so the snapshot finishes and the
                                    // difference shows afterwards.
                                    std::filesystem::rename(fresh, tree.path(transcript_of("d-changed")));
                                  },
                                  nullptr});
  const auto result = parse(tree.root(), antigravity_rule());
  // If the block count no longer matched, the swap would not happen and the checks below would
  // fail for a misleading reason.
  ASSERT_TRUE(replaced);
  const AdapterReceipt& r = result.receipt;
  EXPECT_EQ(r.artifact_count, 5u);
  ASSERT_EQ(result.sessions.size(), 1u);
  EXPECT_EQ(result.sessions[0].session.source_native_id, "e-good");
  // Four errors but three failures: the changed transcript has an error and is listed as changed,
  // and it is not counted as failed. With the one success that makes five artifacts.
  ASSERT_EQ(r.errors.size(), 4u);
  EXPECT_EQ(r.errors[0].code, "antigravity.messages_missing");
  EXPECT_EQ(r.errors[0].message, "The AntiGravity transcript contains no supported steps");
  EXPECT_EQ(r.errors[1].code, "antigravity.messages_missing");
  EXPECT_EQ(r.errors[2].code, "json_invalid");
  EXPECT_EQ(r.errors[3].code, "antigravity.source_changed_during_scan");
  EXPECT_EQ(r.errors[3].message, "The AntiGravity transcript changed between hashing and parsing");
  EXPECT_EQ(*r.errors[3].details.find("relative_path"), JsonValue(transcript_of("d-changed")));
  EXPECT_EQ(r.failed, 3u);
  EXPECT_EQ(r.changed_paths, (std::vector<std::string>{transcript_of("d-changed")}));
  // A failed transcript leaves nothing of itself in the tallies.
  EXPECT_TRUE(r.tally.empty());
}

TEST(AntigravityParse, IdentitiesFollowContentButTheSessionIdFollowsTheConversation) {
  TempTree tree;
  const auto file = tree.write(transcript_of("c"), R"({"step_index":0,"type":"USER_INPUT","content":"hello"})"
                                                   "\n");
  const auto rule = antigravity_rule();
  // Two parses of unchanged bytes must agree in full, so a repeated scan brings no new records.
  const auto a = parse(file, rule);
  const auto b = parse(file, rule);
  ASSERT_EQ(a.sessions.size(), 1u);
  ASSERT_EQ(b.sessions.size(), 1u);
  EXPECT_EQ(a.sessions[0].observation, b.sessions[0].observation);
  EXPECT_EQ(a.sessions[0].artifact, b.sessions[0].artifact);
  // The new text has the same length, so the difference can only be found in the content, not in
  // the size of the file.
  tree.write(transcript_of("c"), R"({"step_index":0,"type":"USER_INPUT","content":"hellO"})"
                                 "\n");
  const auto c = parse(file, rule);
  ASSERT_EQ(c.sessions.size(), 1u);
  // The session stays the same one while its artifact and observation get new ids, which lets
  // successive states of a growing conversation belong to one session.
  EXPECT_EQ(c.sessions[0].session.session_id, a.sessions[0].session.session_id);
  EXPECT_NE(c.sessions[0].artifact.source_artifact_id, a.sessions[0].artifact.source_artifact_id);
  EXPECT_NE(c.sessions[0].observation.session_observation_id,
            a.sessions[0].observation.session_observation_id);
  // The message id names the step, not the content.
  EXPECT_EQ(c.sessions[0].observation.messages[0].message_id,
            a.sessions[0].observation.messages[0].message_id);
}

}  // namespace
}  // namespace quendrel
