/*
 * Exercises the Codex adapter on small JSONL files written to temporary folders. Helpers assemble
 * the record lines, and parse_rollout turns an unexpected overall failure into a test failure plus
 * an empty result. The tests move from the summary and the rules for native ids and prompts to the
 * full parse, where a listed file ends as a session or as an error in the receipt. Many checks
 * address sessions and errors by position, so the order of the file names matters. The final test
 * changes files during a parse through scoped hooks, which must be alive while it runs.
 */
#include "infrastructure/adapter_runtime/codex/codex_adapter.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/identifiers.h"
#include "infrastructure/parsing/source_file.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

using quendrel::testing::TempTree;

constexpr std::string_view kCodexLocation = "source:codex-default";

// The payload is pasted in as raw JSON, so callers can pass malformed shapes on purpose. The
// timestamp set here belongs to the line; the payload may carry its own, and the tests rely on
// telling the two apart. The closing line feed lets records be joined with plus.
std::string meta(std::string_view payload, std::string_view ts = "2025-01-01T00:00:00Z") {
  return R"({"timestamp":")" + std::string(ts) + R"(","type":"session_meta","payload":)" +
         std::string(payload) + "}\n";
}
// The default time is one second after that of meta, so a message time can be told from the
// metadata time.
std::string item(std::string_view payload, std::string_view ts = "2025-01-01T00:00:01Z") {
  return R"({"timestamp":")" + std::string(ts) + R"(","type":"response_item","payload":)" +
         std::string(payload) + "}\n";
}
// The text goes into a JSON string without escaping, so a quote, a backslash or a raw line feed in
// it would break the record.
std::string user(std::string_view text, std::string_view ts = "2025-01-01T00:00:01Z") {
  return item(R"({"type":"message","role":"user","content":[{"type":"input_text","text":")" +
                  std::string(text) + R"("}]})",
              ts);
}
// The payload time is 250 ms later than the line time, so an expected 1735689600250 proves that
// the payload's value was used; the line alone would give 1735689600000.
const std::string kMeta = meta(R"({"id":"s-1","cwd":"/work/app","timestamp":"2025-01-01T00:00:00.250Z"})");

// A failed load is recorded as a non-fatal failure and a default rule is returned, so the caller
// never dereferences an empty result.
LoadedAdapterRule codex_rule() {
  auto rule = load_builtin_adapter_rule(SupportedProduct::codex);
  EXPECT_TRUE(rule.has_value());
  return rule ? *rule : LoadedAdapterRule{};
}

// Only a failure of the whole parse shows up here; errors of single files stay in the receipt.
// After a failure the caller gets an empty result, which is why the tests assert sizes before they
// index. The 77 is the observation time that comes back as observed_at.
ParseFaceResult parse_rollout(const std::filesystem::path& path, const LoadedAdapterRule& rule,
                      const SourceReadLimits& limits = {}) {
  auto result = parse_codex_source(path, kCodexLocation, 77, rule, limits);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().code);
  return result ? std::move(*result) : ParseFaceResult{};
}

// ------------------------------------------------------------------- summary

TEST(CodexSummary, StopsAtTheFirstRealPromptSoLaterLinesCannotFailIt) {
  TempTree tree;
  // The injected context and the real prompt are two parts of one message, so the search for a
  // title must go on within a message. The broken last line would be an error if the summary read
  // that far.
  const auto file = tree.write(
      "r.jsonl", kMeta +
                     item(R"({"type":"message","role":"user","content":[)"
                          R"({"type":"input_text","text":"  <environment_context>x</environment_context>"},)"
                          R"({"type":"input_text","text":"## Fix the flaky build please! now"}]})") +
                     "{not json\n");
  auto summary = summarize_codex_rollout(file, {});
  ASSERT_TRUE(summary.has_value()) << summary.error().code;
  EXPECT_EQ(summary->source_native_id, "s-1");
  EXPECT_EQ(summary->working_directory, "/work/app");
  EXPECT_EQ(summary->created_at, 1735689600250u);
  // The heading marks are dropped and the text is cut after the exclamation mark, so "## Fix the
  // flaky build please! now" loses both ends.
  EXPECT_EQ(summary->title, "Fix the flaky build please!");
}

TEST(CodexSummary, Cases) {
  // With 300 filler characters this line exceeds the 256-byte limit set below, while the other
  // records in the table stay under it.
  const std::string long_line = R"({"type":"event_msg","payload":")" + std::string(300, 'x') + "\"}\n";
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty on success
    // The rows fill this by position: creation time, native id, title, working directory.
    CodexRolloutSummary expected;
  };
  // Metadata is replaced as a whole, not merged. In the second row the later record has no id and
  // no valid time, so the id "a" and the first line's time are both gone. In the third row
  // "yesterday" does not parse, so the line's time is taken: 1735689600000 + 2000 = 1735689602000.
  const Case cases[] = {
      {"no metadata still gives a title",
       user("hello there"),
       "",
       {std::nullopt, std::nullopt, "hello there", std::nullopt}},
      {"the second metadata wins, an id-less one clears the id",
       meta(R"({"id":"a","cwd":"/a"})") + meta(R"({"cwd":"/b"})", "bad") + user("go"),
       "",
       {std::nullopt, std::nullopt, "go", "/b"}},
      {"payload without a valid timestamp takes the line's",
       meta(R"({"id":"a","timestamp":"yesterday"})", "2025-01-01T00:00:02Z"),
       "",
       {1735689602000u, "a", std::nullopt, std::nullopt}},
      {"neither time parses",
       meta(R"({"id":"a","timestamp":5})", "nope"),
       "",
       {std::nullopt, "a", std::nullopt, std::nullopt}},
      {"assistant and developer texts never give the title",
       item(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"A"}]})") +
           item(R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"D"}]})") +
           item(
               R"({"type":"message","role":"user","content":[{"type":"input_image","text":"from an image item"}]})"),
       "",
       {std::nullopt, std::nullopt, "from an image item", std::nullopt}},
      {"a prompt after a too long line is never reached",
       long_line + user("late"),
       "jsonl_line_size_limit",
       {}},
      {"a prompt before a too long line is enough",
       user("early") + long_line,
       "",
       {std::nullopt, std::nullopt, "early", std::nullopt}},
  };
  SourceReadLimits limits;
  limits.max_jsonl_line_bytes = 256;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row keeps the file of one case away from the next.
    TempTree tree;
    auto summary = summarize_codex_rollout(tree.write("r.jsonl", c.content), limits);
    // Rows that expect an error leave the expected summary at its defaults, so the loop moves on
    // before comparing it.
    if (!c.error.empty()) {
      ASSERT_FALSE(summary.has_value());
      EXPECT_EQ(summary.error().code, c.error);
      continue;
    }
    ASSERT_TRUE(summary.has_value()) << summary.error().code;
    EXPECT_EQ(*summary, c.expected);
  }
}

// A string session_id wins over id, unless a parent thread is named and a string id exists; then
// id wins. With a parent but no id, session_id is still used. A null parent counts as absent, and
// values of another type are ignored, so {"id":"i","session_id":7} gives "i" and {"id":1} gives
// nothing.
TEST(CodexIdentity, NativeIdFollowsTheParentThreadSwitch) {
  struct Case {
    std::string_view payload;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"id":"i","session_id":"s"})", "s"},
      {R"({"id":"i","session_id":"s","parent_thread_id":"p"})", "i"},
      {R"({"session_id":"s","parent_thread_id":"p"})", "s"},
      {R"({"id":"i"})", "i"},
      {R"({"id":"i","session_id":7})", "i"},
      {R"({"id":"i","session_id":"s","parent_thread_id":null})", "s"},
      {R"({"id":1})", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The parse result is dereferenced unchecked, so each payload in the table has to be valid
    // JSON, even the one that is not an object.
    EXPECT_EQ(codex_session_native_id(*parse_json_text(c.payload)), c.id);
  }
}

// Injected text is recognised by a case-sensitive prefix after leading blanks. A marker further
// inside the text does not count, and "# AGENTS.md instructions" alone is still a prompt because
// the matched prefix is longer than that.
TEST(CodexIdentity, InjectedTextsAreNotPrompts) {
  struct Case {
    std::string_view text;
    bool prompt;
  };
  const Case cases[] = {
      {"fix it", true},
      {" \n\xE3\x80\x80", false},  // blanks, a line feed and an ideographic space
      {"", false},
      {"\t<environment_context>\n<cwd>/x</cwd>", false},
      {"# AGENTS.md instructions for /repo\n...", false},
      {"# AGENTS.md instructions", true},
      {"<permissions instructions>no", false},
      {"<ENVIRONMENT_CONTEXT>", true},
      {"see <environment_context>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_codex_user_prompt(c.text), c.prompt);
  }
}

// -------------------------------------------------------------------- parse

TEST(CodexParse, MapsEveryKindOfRecord) {
  TempTree tree;
  const std::string content =
      item(R"({"type":"reasoning","summary":[]})", "2025-01-01T00:00:00Z") +  // 1: before the metadata
      kMeta +                                                                 // 2
      R"({"timestamp":"2025-01-01T00:00:09Z","type":"event_msg","payload":{}})"
      "\n"  // 3: later time first
      R"({"type":"turn_context","payload":{}})"
      "\n"    // 4
      "\n" +  // 5: blank
      item(
          R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"rules"}]})") +  // 6
      user("<environment_context>ctx</environment_context>") +                                            // 7
      user("  Please add a CLI flag. Then test it!") +                                                    // 8
      item(
          R"({"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":[\"ls\"]}"})") +  // 9
      item(R"({"type":"function_call_output","call_id":"c1","output":{"exit":0}})") +  // 10
      item(
          R"({"type":"custom_tool_call","call_id":"c2","name":"apply_patch","input":"*** Begin Patch"})") +  // 11
      item(R"({"type":"custom_tool_call_output","call_id":"c2"})") +    // 12
      item(R"({"type":"function_call","arguments":{"not":"text"}})") +  // 13
      item(R"({"type":"message","role":"assistant","id":"m1","content":[)"
           R"({"type":"output_text","text":" done "},{"type":"refusal","text":"r"},{"text":"no type"},)"
           R"({"type":"text","text":3}]})") +                                 // 14
      item(R"({"type":"message","role":"user","content":"plain string"})") +  // 15
      item(R"({"type":"ghost_snapshot","id":"g1"})") +                        // 16
      R"({"timestamp":"2025-01-01T00:00:05Z","type":"world_state"})"
      "\n"  // 17
      R"({"timestamp":"2025-01-01T00:00:04Z","type":"compacted","payload":{}})"
      "\n"  // 18
      R"({"payload":{}})"
      "\n";  // 19
  tree.write("2025/01/01/r.jsonl", content);
  const auto rule = codex_rule();
  const auto result = parse_rollout(tree.root(), rule);
  ASSERT_EQ(result.sessions.size(), 1u);
  const ParsedSession& p = result.sessions[0];

  EXPECT_EQ(p.session.session_id, derive_session_id("codex_cli", "product_native_id", {"s-1"}));
  EXPECT_EQ(p.session.source_product.product_id, "codex");
  EXPECT_EQ(p.session.source_product.display_name, "Codex");
  EXPECT_EQ(p.session.source_native_id, "s-1");
  EXPECT_EQ(p.session.title, "Please add a CLI flag. Then test it!");
  EXPECT_EQ(p.session.working_directory, "/work/app");
  EXPECT_EQ(p.session.created_at, 1735689600250u);
  EXPECT_EQ(p.session.updated_at, 1735689604000u);  // the last valid line time, not the largest
  EXPECT_EQ(p.artifact.relative_path, "2025/01/01/r.jsonl");
  EXPECT_EQ(p.artifact.byte_length, content.size());
  EXPECT_EQ(p.artifact.observed_at, 77u);
  EXPECT_EQ(p.observation.parse_status, ParseStatus::Partial);

  struct Expect {
    std::uint64_t line;
    MessageRole role;
    std::vector<ContentKind> kinds;
  };
  const Expect expected[] = {
      {6, MessageRole::System, {ContentKind::Text}},
      {7, MessageRole::User, {ContentKind::Text}},
      {8, MessageRole::User, {ContentKind::Text}},
      {9, MessageRole::Tool, {ContentKind::ToolCall}},
      {10, MessageRole::Tool, {ContentKind::ToolResult}},
      {11, MessageRole::Tool, {ContentKind::ToolCall}},
      {12, MessageRole::Tool, {ContentKind::ToolResult}},
      {13, MessageRole::Tool, {ContentKind::ToolCall}},
      {14,
       MessageRole::Assistant,
       {ContentKind::Text, ContentKind::Unknown, ContentKind::Unknown, ContentKind::Unknown}},
      {15, MessageRole::User, {ContentKind::Unknown}},
      {16, MessageRole::Unknown, {ContentKind::Unknown}},
  };
  const auto& messages = p.observation.messages;
  // This has to be fatal, because the loop below indexes the expected rows by message position.
  ASSERT_EQ(messages.size(), std::size(expected));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i].sequence, i);
    EXPECT_EQ(messages[i].role, expected[i].role);
    std::vector<ContentKind> kinds;
    for (const auto& part : messages[i].content) kinds.push_back(part.kind());
    EXPECT_EQ(kinds, expected[i].kinds);
    ASSERT_EQ(messages[i].evidence.size(), 1u);
    EXPECT_EQ(messages[i].evidence[0].locator, EvidenceLocator::jsonl_line(expected[i].line));
    EXPECT_EQ(messages[i].evidence[0].session_observation_id, p.observation.session_observation_id);
    EXPECT_EQ(messages[i].evidence[0].source_artifact_id, p.artifact.source_artifact_id);
    // All eleven messages use the default time of item, so this is one second past midnight, not
    // the time in the metadata payload.
    EXPECT_EQ(messages[i].created_at, 1735689601000u);
  }
  const auto& call = std::get<ToolCallPart>(messages[3].content[0].value);
  EXPECT_EQ(call.tool_call_id, "c1");
  EXPECT_EQ(call.name, "shell");
  // The arguments of a function call arrive as a JSON string and are decoded, so the comparison is
  // with an object. The input of a custom tool call, checked below, is kept as plain text.
  EXPECT_EQ(call.arguments, *parse_json_text(R"({"cmd":["ls"]})"));
  EXPECT_EQ(messages[3].source_native_id, "c1");
  EXPECT_EQ(std::get<ToolResultPart>(messages[4].content[0].value).result, *parse_json_text(R"({"exit":0})"));
  EXPECT_EQ(std::get<ToolCallPart>(messages[5].content[0].value).arguments, JsonValue("*** Begin Patch"));
  EXPECT_TRUE(std::get<ToolResultPart>(messages[6].content[0].value).result.is_null());
  const auto& bare = std::get<ToolCallPart>(messages[7].content[0].value);
  EXPECT_EQ(bare.tool_call_id, "unknown-call");
  EXPECT_EQ(bare.name, "unknown-tool");
  EXPECT_EQ(bare.arguments, JsonValue(""));
  // Message text keeps its outer blanks; only the title is trimmed.
  EXPECT_EQ(std::get<TextPart>(messages[8].content[0].value).text, " done ");
  EXPECT_EQ(std::get<UnknownPart>(messages[8].content[1].value).source_type, "refusal");
  EXPECT_EQ(std::get<UnknownPart>(messages[8].content[2].value).source_type, "missing_type");
  // The type is a known one, but its text is the number 3, so the part becomes unknown and keeps
  // "text" as its source type.
  EXPECT_EQ(std::get<UnknownPart>(messages[8].content[3].value).source_type, "text");
  EXPECT_EQ(messages[8].source_native_id, "m1");
  const auto& whole = std::get<UnknownPart>(messages[9].content[0].value);
  EXPECT_EQ(whole.source_type, "message");
  // The content is a string where a list of parts is expected, so the whole payload is preserved
  // in one unknown part and nothing is lost.
  EXPECT_EQ(whole.value, *parse_json_text(R"({"type":"message","role":"user","content":"plain string"})"));
  EXPECT_EQ(std::get<UnknownPart>(messages[10].content[0].value).source_type, "ghost_snapshot");

  // Two unknown records and five unknown parts.
  const AdapterReceipt& r = result.receipt;
  EXPECT_EQ(r.unknown, 7u);
  // The tally adds up to 8 against 7 unknowns, because the skipped reasoning record is tallied
  // without counting as unknown. The "record:" prefix separates unknown line types from unknown
  // parts, so "record:missing_type" and "missing_type" do not mix.
  const std::map<std::string, std::uint64_t> tally = {{"ghost_snapshot", 1},   {"message", 1},
                                                      {"missing_type", 1},     {"reasoning", 1},
                                                      {"record:compacted", 1}, {"record:missing_type", 1},
                                                      {"refusal", 1},          {"text", 1}};
  EXPECT_EQ(r.tally, tally);
  EXPECT_EQ(r.native_ids, (std::vector<std::string>{"s-1"}));
  EXPECT_EQ(r.content_hashes, (std::vector<std::string>{*p.artifact.content_hash}));
  EXPECT_EQ(r.succeeded, 1u);
  EXPECT_EQ(r.artifact_count, 1u);
}

TEST(CodexParse, ObservationIsCompleteWithoutUnknownsAndPartialForAMessageWithoutTime) {
  // Each file after the first holds one reason for a partial status: a message without a time, a
  // role that is not known, and a response item without a payload.
  TempTree tree;
  tree.write("a.jsonl", kMeta + user("hi"));
  tree.write("b.jsonl",
             kMeta + R"({"type":"response_item","payload":{"type":"message","role":"user","content":[]}})"
                     "\n");
  tree.write("c.jsonl", kMeta + item(R"({"type":"message","role":"critic","content":[]})"));
  tree.write("d.jsonl", kMeta + user("hi") +
                            R"({"type":"response_item"})"
                            "\n");
  const auto result = parse_rollout(tree.root(), codex_rule());
  ASSERT_EQ(result.sessions.size(), 4u);
  EXPECT_EQ(result.sessions[0].observation.parse_status, ParseStatus::Complete);
  EXPECT_EQ(result.sessions[1].observation.parse_status, ParseStatus::Partial);
  EXPECT_TRUE(result.sessions[1].observation.messages[0].content.empty());
  EXPECT_EQ(result.sessions[2].observation.parse_status, ParseStatus::Partial);
  EXPECT_EQ(result.sessions[2].observation.messages[0].role, MessageRole::Unknown);
  EXPECT_EQ(result.sessions[3].observation.parse_status, ParseStatus::Partial);
  EXPECT_EQ(result.receipt.tally.at("response_item.missing_payload"), 1u);
  // The receipt sums over all four files, yet only the missing payload of d.jsonl counts. A
  // missing time or an unknown role lowers the status without raising this number.
  EXPECT_EQ(result.receipt.unknown, 1u);
}

TEST(CodexParse, MessageIdsComeFromNativeIdsOrLines) {
  TempTree tree;
  const std::string body = kMeta + user("one") + user("two") +
                           item(R"({"type":"message","role":"assistant","id":"m1","content":[]})") +
                           item(R"({"type":"function_call","call_id":"c","name":"x","arguments":"{}"})") +
                           item(R"({"type":"function_call_output","call_id":"c","output":"ok"})") +
                           item(R"({"type":"function_call","name":"x"})") +
                           item(R"({"type":"function_call"})");
  tree.write("a.jsonl", body);
  tree.write("b.jsonl", "\n\n" + body);  // the same records two lines lower
  const auto result = parse_rollout(tree.root(), codex_rule());
  ASSERT_EQ(result.sessions.size(), 2u);
  const auto& a = result.sessions[0].observation.messages;
  const auto& b = result.sessions[1].observation.messages;
  EXPECT_EQ(a[0].message_id, derive_message_id({"s-1", "message", "jsonl_line", "2"}));
  EXPECT_NE(a[0].message_id, a[1].message_id);
  EXPECT_NE(a[0].message_id, b[0].message_id);  // line-based
  EXPECT_EQ(a[2].message_id, derive_message_id({"s-1", "message", "source_native_id", "m1"}));
  EXPECT_EQ(a[2].message_id, b[2].message_id);  // native-id based
  EXPECT_NE(a[3].message_id, a[4].message_id);  // call and output differ by payload type
  EXPECT_EQ(a[3].source_native_id, "c");
  EXPECT_EQ(a[4].source_native_id, "c");
  EXPECT_EQ(a[5].message_id, a[6].message_id);  // two calls without call_id share "unknown-call"
  EXPECT_EQ(a[5].message_id.size(), 72u);
}

TEST(CodexParse, MetadataRules) {
  TempTree tree;
  // A repeated record with the same id is accepted and the first one's working directory stays.
  // The summary differs here: it lets the last metadata record win.
  tree.write("same.jsonl", kMeta + meta(R"({"id":"s-1","cwd":"/elsewhere"})") + user("x"));
  tree.write("other.jsonl", kMeta + meta(R"({"id":"s-2"})") + user("x"));
  tree.write("none.jsonl", kMeta + meta(R"({"cwd":"/x"})") + user("x"));
  tree.write("empty-cwd.jsonl", meta(R"({"id":"s-3","cwd":""})") + user("x"));
  const auto result = parse_rollout(tree.root(), codex_rule());
  // Results follow the sorted paths, not the order of writing: empty-cwd and same become sessions
  // 0 and 1, while none and other become errors 0 and 1.
  ASSERT_EQ(result.sessions.size(), 2u);
  EXPECT_EQ(result.sessions[0].session.working_directory, "");
  EXPECT_EQ(result.sessions[1].session.working_directory, "/work/app");
  ASSERT_EQ(result.receipt.errors.size(), 2u);
  EXPECT_EQ(result.receipt.errors[0].code, "codex.session_id_missing");
  EXPECT_EQ(result.receipt.errors[1].code, "codex.conflicting_session_metadata");
  EXPECT_EQ(result.receipt.errors[1].message, "The Codex rollout declares more than one session id");
}

TEST(CodexParse, OneBadFileNeverFailsTheParse) {
  struct Case {
    std::string file;
    std::string content;
    std::string code;
    std::string message;  // checked when not empty
  };
  // The letters in front of the names keep the sorted paths in table order, so error i belongs to
  // case i. A new row needs a name that sorts into its own position and before h-good.jsonl.
  const Case cases[] = {
      {"a-no-meta.jsonl",
       R"({"type":"event_msg","payload":{}})"
       "\n"
       R"({"type":"turn_context","payload":{}})"
       "\n",
       "codex.session_metadata_missing", "The Codex rollout has no session metadata record"},
      {"b-meta-no-payload.jsonl",
       R"({"type":"session_meta"})"
       "\n",
       "codex.session_metadata_missing", "The Codex session metadata record has no payload"},
      {"c-only-reasoning.jsonl", kMeta + item(R"({"type":"reasoning"})"), "codex.messages_missing",
       "The Codex rollout contains no supported response items"},
      {"d-out-of-order.jsonl", user("early") + kMeta, "codex.session_metadata_out_of_order",
       "A Codex response item appears before its session metadata"},
      {"e-invalid-json.jsonl", kMeta + "{\"type\":\n", "json_invalid", ""},
      {"f-long-line.jsonl", kMeta + std::string(300, ' ') + "{}\n", "jsonl_line_size_limit", ""},
      {"g-empty.jsonl", "", "codex.session_metadata_missing", ""},
  };
  TempTree tree;
  for (const auto& c : cases) tree.write(c.file, c.content);
  tree.write("h-good.jsonl", kMeta + user("fine"));
  SourceReadLimits limits;
  // The 302-byte line of f-long-line.jsonl exceeds this limit, while the metadata line has to stay
  // below it or the good file would fail too.
  limits.max_jsonl_line_bytes = 256;
  const auto result = parse_rollout(tree.root(), codex_rule(), limits);
  const AdapterReceipt& r = result.receipt;
  EXPECT_EQ(r.artifact_count, std::size(cases) + 1);
  ASSERT_EQ(result.sessions.size(), 1u);
  EXPECT_EQ(result.sessions[0].artifact.relative_path, "h-good.jsonl");
  ASSERT_EQ(r.errors.size(), std::size(cases));
  // There are 7 errors but only 6 failures: a file over the line limit is listed as an error
  // without being counted as failed.
  EXPECT_EQ(r.failed, std::size(cases) - 1);  // all but the line limit are corrupt data
  EXPECT_TRUE(r.changed_paths.empty());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].file);
    EXPECT_EQ(r.errors[i].code, cases[i].code);
    if (!cases[i].message.empty()) {
      EXPECT_EQ(r.errors[i].message, cases[i].message);
    }
    // The shared reader raises some of these errors, yet each one must name its file, since the
    // receipt is the only place to see which file was left out.
    EXPECT_EQ(*r.errors[i].details.find("relative_path"), JsonValue(cases[i].file));
    if (r.errors[i].code.starts_with("codex.")) {
      EXPECT_EQ(r.errors[i].component, "codex_cli");
      EXPECT_FALSE(r.errors[i].retryable);
    }
  }
}

TEST(CodexParse, ListingModesAndRelativePaths) {
  TempTree tree;
  // Of the five files only two are listed. The extension match is case-sensitive, a name that is
  // nothing but ".jsonl" does not qualify, and for x.y.jsonl only the last extension counts.
  const std::string good = kMeta + user("x");
  tree.write("root/a/b/c/deep.jsonl", good);
  tree.write("root/upper.JSONL", good);
  tree.write("root/.jsonl", good);
  tree.write("root/notes.json", good);
  tree.write("root/x.y.jsonl", good);
  const auto rule = codex_rule();

  const auto folder = parse_rollout(tree.path("root/"), rule);
  ASSERT_EQ(folder.receipt.artifact_count, 2u);
  EXPECT_EQ(folder.sessions.at(0).artifact.relative_path, "a/b/c/deep.jsonl");
  EXPECT_EQ(folder.sessions.at(1).artifact.relative_path, "x.y.jsonl");

  const auto single = parse_rollout(tree.path("root/a/b/c/deep.jsonl"), rule);
  ASSERT_EQ(single.sessions.size(), 1u);
  // When the source is a single file, the path is relative to its own folder, so the deeper
  // folders seen in the listing above disappear.
  EXPECT_EQ(single.sessions[0].artifact.relative_path, "deep.jsonl");

  // An existing file with an unsupported name gives an empty result without an error, just like an
  // empty folder. Only a path that does not exist fails the whole parse, as checked at the end.
  for (const char* other : {"root/notes.json", "root/upper.JSONL"}) {
    const auto none = parse_rollout(tree.path(other), rule);
    EXPECT_TRUE(none.sessions.empty());
    EXPECT_EQ(none.receipt.artifact_count, 0u);
    EXPECT_TRUE(none.receipt.errors.empty());
  }
  tree.mkdir("empty");
  EXPECT_EQ(parse_rollout(tree.path("empty"), rule).receipt.artifact_count, 0u);

  auto missing = parse_codex_source(tree.path("nowhere"), kCodexLocation, 1, rule, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "source_open");
}

TEST(CodexParse, RefusesARuleOfAnotherAdapterBeforeTouchingThePath) {
  for (auto id : {"claude_code_jsonl", "Codex_cli", "codex_cli "}) {
    SCOPED_TRACE(id);
    LoadedAdapterRule rule = codex_rule();
    rule.adapter_id = id;
    // The path does not exist, so reading first would give source_open. Getting the detection
    // error instead proves the order of the checks. The ids also show that neither case nor a
    // trailing blank is forgiven.
    auto result = parse_codex_source("/definitely/not/here", kCodexLocation, 1, rule, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "codex.invalid_detection");
    EXPECT_EQ(result.error().category, ErrorCategory::InvalidInput);
  }
}

TEST(CodexParse, IdentitiesFollowContentAndRuleButTheSessionIdFollowsTheNativeId) {
  TempTree tree;
  const auto file = tree.write("r.jsonl", kMeta + user("hello"));
  const auto rule = codex_rule();
  const auto first = parse_rollout(file, rule);
  const auto again = parse_rollout(file, rule);
  ASSERT_EQ(first.sessions.size(), 1u);
  ASSERT_EQ(again.sessions.size(), 1u);
  const ParsedSession& a = first.sessions[0];
  EXPECT_EQ(a.session, again.sessions[0].session);
  EXPECT_EQ(a.artifact, again.sessions[0].artifact);
  EXPECT_EQ(a.observation, again.sessions[0].observation);
  EXPECT_EQ(a.session.session_id.size(), 72u);
  EXPECT_EQ(a.observation.session_observation_id.size(), 76u);
  EXPECT_EQ(a.artifact.source_artifact_id.size(), 73u);

  // The new text has the same length as the old one, so the differing ids must come from the
  // content and not from the file size.
  tree.write("r.jsonl", kMeta + user("hellO"));
  const auto changed = parse_rollout(file, rule);
  ASSERT_EQ(changed.sessions.size(), 1u);
  const ParsedSession& b = changed.sessions[0];
  EXPECT_EQ(b.session.session_id, a.session.session_id);
  EXPECT_NE(b.artifact.source_artifact_id, a.artifact.source_artifact_id);
  EXPECT_NE(b.observation.session_observation_id, a.observation.session_observation_id);
  EXPECT_NE(b.artifact.content_hash, a.artifact.content_hash);

  // The file still holds the changed text, so this run is compared with b. Only the rule version
  // differs between the two, which isolates its effect on the observation id.
  LoadedAdapterRule newer = rule;
  newer.rule_version = "9.9.9";
  const auto rerun = parse_rollout(file, newer);
  ASSERT_EQ(rerun.sessions.size(), 1u);
  EXPECT_EQ(rerun.sessions[0].session.session_id, a.session.session_id);
  EXPECT_NE(rerun.sessions[0].observation.session_observation_id, b.observation.session_observation_id);
  EXPECT_EQ(rerun.sessions[0].observation.rule_version, "9.9.9");
}

// Swaps in a longer file while the snapshot reads the old one, so the
// snapshot succeeds and the record read sees another file.
void replace_after_first_block(const TempTree& tree, std::string_view relative, std::string content,
                               bool& done) {
  // The flag is set before the file work, so the swap takes place at most once.
  if (done) return;
  done = true;
  // The new content is written beside the target and then renamed over it. On POSIX systems a
  // reader that already has the old file open keeps reading the old bytes, whereas writing in
  // place would alter them under it.
  const auto temporary = tree.write(std::string(relative) + ".new", content);
  std::filesystem::rename(temporary, tree.path(relative));
}

TEST(CodexParse, AFileChangedBetweenHashingAndParsingIsListedAsChanged) {
  TempTree tree;
  tree.write("a.jsonl", kMeta + user("a"));
  tree.write("b.jsonl", kMeta + user("b"));
  bool done = false;
  // The count assumes that each file fits in one block and that a.jsonl is read before b.jsonl.
  // Larger contents or another file sorting earlier would move the swap to a different moment.
  int blocks = 0;
  ScopedSourceReadHooks hooks({[&](std::uint64_t) {
                                 // a.jsonl: snapshot block, read block; then b.jsonl's snapshot.
                                 if (++blocks == 3)
                                   replace_after_first_block(tree, "b.jsonl", kMeta + user("bb"), done);
                               },
                               nullptr});
  const auto result = parse_rollout(tree.root(), codex_rule());
  // Without this check a hook that never reached its third call would make the later failures hard
  // to explain.
  ASSERT_TRUE(done);
  ASSERT_EQ(result.sessions.size(), 1u);
  const AdapterReceipt& r = result.receipt;
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].code, "codex.source_changed_during_scan");
  EXPECT_EQ(r.errors[0].message, "The Codex rollout changed between hashing and parsing");
  EXPECT_EQ(r.errors[0].category, ErrorCategory::Io);
  EXPECT_EQ(r.changed_paths, (std::vector<std::string>{"b.jsonl"}));
  // A changed file appears in the errors and in changed_paths but not among the failures, since
  // its data was never judged corrupt.
  EXPECT_EQ(r.failed, 0u);

  // Appended while the records are read: the reader's own change error, listed the same way.
  int calls = 0;
  // The first call belongs to the snapshot and the second to the record read, so the append lands
  // after hashing. The earlier hook object is still in scope, but its counter is past 3 and it
  // cannot swap anything again.
  ScopedSourceReadHooks appending({[&](std::uint64_t) {
                                     if (++calls == 2) tree.append("a.jsonl", user("more"));
                                   },
                                   nullptr});
  const auto again = parse_rollout(tree.path("a.jsonl"), codex_rule());
  ASSERT_EQ(again.receipt.errors.size(), 1u);
  EXPECT_EQ(again.receipt.errors[0].code, "source_changed_during_read");
  EXPECT_EQ(again.receipt.changed_paths, (std::vector<std::string>{"a.jsonl"}));
  EXPECT_EQ(again.receipt.failed, 0u);
}

}  // namespace
}  // namespace quendrel
