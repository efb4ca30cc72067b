/*
 * Feeds small transcripts to the Claude Code parse and checks the sessions, messages and receipt
 * that come out. A record becomes a message, a tally entry or a contribution to the session's
 * fields, and the tests take these paths in turn before turning to identities derived from content
 * and rule. Trouble inside one transcript lands in the receipt while its neighbours are still
 * parsed; a wrong rule, a missing path or too many files ends the call with an error. The helpers
 * supply a fixed location and clock, so that repeated parses can be compared for equality.
 */
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude_code_fixture.h"
#include "domain/identifiers.h"
#include "domain/json_write.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_adapter.h"
#include "infrastructure/parsing/source_file.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

using testing::jsonl;
using testing::kParseNow;
using testing::parse_claude_code;
using testing::TempTree;

// Gives a file the two things without which it fails: a session id and a message. Records placed
// after it can therefore leave out the id.
constexpr std::string_view kOpening =
    R"({"type":"user","sessionId":"s1","uuid":"u0","message":{"content":"hello"}})";

// Each record is parsed after a plain user prompt, so the file always holds a
// message; the table says what the record itself turns into.
TEST(ClaudeCodeParse, MapsEachRecordKind) {
  struct Case {
    std::string_view name;
    std::string_view record;
    std::optional<MessageRole> role;  // none: the record gives no message
    std::string_view content;         // the message's parts as JSON
    std::string_view tally;           // the key the record adds, if any
    // Set where the record holds a kind or part the adapter does not know; the status is then
    // Partial and the unknown count 1.
    bool partial;
  };
  constexpr auto user = MessageRole::User;
  constexpr auto tool = MessageRole::Tool;
  constexpr auto assistant = MessageRole::Assistant;
  // For user records, a tool result makes a tool message whatever the origin or meta flag says.
  // Otherwise an origin kind that is a string other than "human" bars the record, and the meta
  // flag bars it only when the content is a plain string. Assistant records heed neither mark.
  // Thinking blocks are dropped without being unknown, whereas an unfamiliar block is kept whole
  // inside an unknown part. A missing tool id or name gets a placeholder, but an empty id stays
  // empty.
  const Case cases[] = {
      {"meta string is injected text", R"({"type":"user","isMeta":true,"message":{"content":"hi"}})",
       std::nullopt, "", "record:user.non_message", false},
      {"meta is not looked at for arrays",
       R"({"type":"user","isMeta":true,"message":{"content":[{"type":"text","text":"hi"}]}})", user,
       R"([{"type":"text","text":"hi"}])", "", false},
      {"task origin string", R"({"type":"user","origin":{"kind":"task"},"message":{"content":"hi"}})",
       std::nullopt, "", "record:user.non_message", false},
      {"task origin array",
       R"({"type":"user","origin":{"kind":"task"},"message":{"content":[{"type":"text","text":"hi"}]}})",
       std::nullopt, "", "record:user.non_message", false},
      {"empty origin", R"({"type":"user","origin":{},"message":{"content":"hi"}})", user,
       R"([{"type":"text","text":"hi"}])", "", false},
      {"origin kind not a string", R"({"type":"user","origin":{"kind":7},"message":{"content":"hi"}})", user,
       R"([{"type":"text","text":"hi"}])", "", false},
      {"human origin", R"({"type":"user","origin":{"kind":"human"},"message":{"content":"hi"}})", user,
       R"([{"type":"text","text":"hi"}])", "", false},
      {"empty string prompt", R"({"type":"user","message":{"content":""}})", user,
       R"([{"type":"text","text":""}])", "", false},
      {"text beside a tool result is a tool message",
       R"({"type":"user","message":{"content":[{"type":"text","text":"see"},{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"out"}]}]}})",
       tool,
       R"([{"type":"text","text":"see"},{"type":"tool_result","tool_call_id":"t1","result":[{"text":"out","type":"text"}]}])",
       "", false},
      {"tool result ignores origin and meta",
       R"({"type":"user","isMeta":true,"origin":{"kind":"task"},"message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})",
       tool, R"([{"type":"tool_result","tool_call_id":"t1","result":"ok"}])", "", false},
      {"tool result without id or content",
       R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})", tool,
       R"([{"type":"tool_result","tool_call_id":"unknown-tool-call","result":null}])", "", false},
      {"tool result with an empty id",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"","content":{"b":1,"a":2}}]}})",
       tool, R"([{"type":"tool_result","tool_call_id":"","result":{"a":2,"b":1}}])", "", false},
      {"content of another type", R"({"type":"user","message":{"content":5}})", std::nullopt, "",
       "record:user.non_message", false},
      {"no message member", R"({"type":"user"})", std::nullopt, "", "record:user.non_message", false},
      {"only thinking in a user record",
       R"({"type":"user","message":{"content":[{"type":"thinking","thinking":"x"}]}})", std::nullopt, "",
       "record:user.non_message", false},
      {"text block whose text is not a string",
       R"({"type":"user","message":{"content":[{"type":"text","text":3}]}})", std::nullopt, "",
       "record:user.non_message", false},
      {"tool use in a user record is unknown",
       R"({"type":"user","message":{"content":[{"type":"tool_use","id":"x"}]}})", user,
       R"([{"type":"unknown","source_type":"tool_use","value":{"id":"x","type":"tool_use"}}])", "", true},
      {"element that is not an object",
       R"({"type":"user","message":{"content":[5,{"type":"image","source":{}}]}})", user,
       R"([{"type":"unknown","source_type":"missing_type","value":5},{"type":"unknown","source_type":"image","value":{"source":{},"type":"image"}}])",
       "", true},
      {"assistant thinking only",
       R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"x"},{"type":"redacted_thinking","data":"y"}]}})",
       std::nullopt, "", "record:assistant.non_message", false},
      {"assistant string content", R"({"type":"assistant","message":{"content":"plain"}})", std::nullopt, "",
       "record:assistant.non_message", false},
      {"assistant text and tool call",
       R"({"type":"assistant","isMeta":true,"origin":{"kind":"task"},"message":{"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"ok"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
       assistant,
       R"([{"type":"text","text":"ok"},{"type":"tool_call","tool_call_id":"t1","name":"Bash","arguments":{"command":"ls"}}])",
       "", false},
      {"tool use without id, name or input",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})", assistant,
       R"([{"type":"tool_call","tool_call_id":"unknown-tool-call","name":"unknown-tool","arguments":null}])",
       "", false},
      {"tool result in an assistant record is unknown",
       R"({"type":"assistant","message":{"content":[{"type":"tool_result","tool_use_id":"t"}]}})", assistant,
       R"([{"type":"unknown","source_type":"tool_result","value":{"tool_use_id":"t","type":"tool_result"}}])",
       "", true},
      {"summary is an unknown kind", R"({"type":"summary","summary":"x"})", std::nullopt, "",
       "record:summary", true},
      {"record without type", R"({"uuid":"x"})", std::nullopt, "", "record:missing_type", true},
      {"type that is not a string", R"({"type":5})", std::nullopt, "", "record:missing_type", true},
      {"atis-latch is known", R"({"type":"atis-latch"})", std::nullopt, "", "record:atis-latch", false},
      {"attachment is known", R"({"type":"attachment"})", std::nullopt, "", "record:attachment", false},
      {"snapshots are known", R"({"type":"file-history-snapshot","snapshot":{}})", std::nullopt, "",
       "record:file-history-snapshot", false},
      {"a title record is not counted", R"({"type":"ai-title","aiTitle":"T"})", std::nullopt, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const auto file = tree.write("proj/s1.jsonl", jsonl({kOpening, c.record}));
    const auto result = parse_claude_code(file);
    ASSERT_EQ(result.sessions.size(), 1u);
    const auto& observation = result.sessions[0].observation;
    const auto& receipt = result.receipt;
    // Asserted because messages[1] is read below; a record without a role must leave only the
    // opening prompt.
    ASSERT_EQ(observation.messages.size(), c.role ? 2u : 1u);
    if (c.role) {
      const Message& m = observation.messages[1];
      EXPECT_EQ(m.role, *c.role);
      // Values carried over from the source come out with their keys sorted, so the input
      // {"b":1,"a":2} is expected as {"a":2,"b":1}.
      EXPECT_EQ(record_to_json_text(m.content), c.content);
      EXPECT_EQ(m.sequence, 1u);
      EXPECT_EQ(m.evidence.at(0).locator, EvidenceLocator::jsonl_line(2));
    }
    if (c.tally.empty()) {
      EXPECT_TRUE(receipt.tally.empty());
    } else {
      // The comparison is of the whole map, so a stray extra key fails too, and the opening prompt
      // must add none of its own.
      EXPECT_EQ(receipt.tally, (std::map<std::string, std::uint64_t>{{std::string(c.tally), 1}}));
    }
    EXPECT_EQ(observation.parse_status, c.partial ? ParseStatus::Partial : ParseStatus::Complete);
    EXPECT_EQ(receipt.unknown, c.partial ? 1u : 0u);
  }
}

TEST(ClaudeCodeParse, CountsUnknownsOncePerMessageAndTalliesRepeats) {
  TempTree tree;
  const auto file = tree.write(
      "proj/s1.jsonl",
      jsonl(
          {kOpening,
           R"({"type":"assistant","message":{"content":[{"type":"server_tool_use"},{"type":"web_search_result"}]}})",
           R"({"type":"summary"})", R"({"type":"summary"})", R"({"type":"mode"})"}));
  const auto result = parse_claude_code(file);
  ASSERT_EQ(result.sessions.size(), 1u);
  EXPECT_EQ(result.receipt.unknown, 3u);  // one message with two unknown parts, two summaries
  // The assistant record is missing here because it became a message. The mode record is tallied
  // without being unknown, while the two summaries are both tallied under one key and counted as
  // unknown.
  EXPECT_EQ(result.receipt.tally,
            (std::map<std::string, std::uint64_t>{{"record:mode", 1}, {"record:summary", 2}}));
}

// Files that cannot give a session fail alone; the receipt says which and why.
TEST(ClaudeCodeParse, FailingFilesLandInTheReceipt) {
  struct Case {
    std::string_view name;
    std::string content;
    std::string_view code;  // empty: the file parses
    // Being reported and being counted as failed are separate things: the row with the overlong
    // line expects an error in the receipt and yet a failed count of 0.
    bool counted_failed;
  };
  // An id may stand under sessionId or session_id, and both spellings are held against each other,
  // so "a" and then "b" conflict. A number under sessionId is ignored and session_id is used
  // instead, which lets that row parse. In the last row the padding alone is 4194304 bytes, or 4
  // MiB, and the JSON around it takes the line beyond that.
  const Case cases[] = {
      {"empty file", "", "claude_code.session_id_missing", true},
      {"blank lines only", "\n  \n\n", "claude_code.session_id_missing", true},
      {"two session ids",
       jsonl({R"({"type":"user","sessionId":"a","message":{"content":"x"}})",
              R"({"type":"mode","session_id":"b"})"}),
       "claude_code.conflicting_session_ids", true},
      {"a number is no session id",
       jsonl({R"({"type":"user","sessionId":5,"session_id":"a","message":{"content":"x"}})",
              R"({"type":"mode","sessionId":"a"})"}),
       "", false},
      {"only unknown records", jsonl({R"({"type":"summary","sessionId":"a"})"}),
       "claude_code.messages_missing", true},
      {"only injected text",
       jsonl({R"({"type":"user","sessionId":"a","isMeta":true,"message":{"content":"x"}})"}),
       "claude_code.messages_missing", true},
      {"invalid JSON", jsonl({R"({"type":"user","sessionId":"a","message":{"content":"x"}})", "{nope"}),
       "json_invalid", true},
      {"line over the limit", jsonl({R"({"sessionId":"a","pad":")" + std::string(4194304, 'x') + R"("})"}),
       "jsonl_line_size_limit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    // The bad file sorts first, so the good one can only appear in the result if parsing goes on
    // after the failure.
    tree.write("a/bad.jsonl", c.content);
    tree.write("b/good.jsonl", jsonl({kOpening}));
    const auto result = parse_claude_code(tree.root());
    const AdapterReceipt& r = result.receipt;
    // Both files count as artifacts, including the one that gives no session.
    EXPECT_EQ(r.artifact_count, 2u);
    // The row that parses ends here, because the checks below expect exactly one error and one
    // session.
    if (c.code.empty()) {
      EXPECT_EQ(result.sessions.size(), 2u);
      EXPECT_TRUE(r.errors.empty());
      continue;
    }
    ASSERT_EQ(result.sessions.size(), 1u);
    EXPECT_EQ(result.sessions[0].artifact.relative_path, "b/good.jsonl");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].code, c.code);
    // The error names its file relative to the root, which is how a reader of the receipt can tell
    // which of several transcripts failed.
    EXPECT_EQ(*r.errors[0].details.find("relative_path"), JsonValue("a/bad.jsonl"));
    EXPECT_EQ(r.failed, c.counted_failed ? 1u : 0u);
    EXPECT_EQ(r.succeeded, 1u);
    EXPECT_TRUE(r.tally.empty());  // a failed file's tallies are dropped
    EXPECT_EQ(r.unknown, 0u);
  }
}

TEST(ClaudeCodeParse, AdapterErrorsHaveTheirForm) {
  TempTree tree;
  // The record is of a known kind and carries an id, so the lack of a message is the only thing
  // wrong with the file.
  tree.write("p/a.jsonl", jsonl({R"({"type":"mode","sessionId":"a"})"}));
  const auto result = parse_claude_code(tree.root());
  ASSERT_EQ(result.receipt.errors.size(), 1u);
  const StructuredError& e = result.receipt.errors[0];
  EXPECT_EQ(e.component, "claude_code_jsonl");
  EXPECT_EQ(e.category, ErrorCategory::CorruptData);
  EXPECT_EQ(e.severity, ErrorSeverity::Error);
  EXPECT_EQ(e.message, "The Claude Code transcript contains no supported messages");
  EXPECT_FALSE(e.retryable);
}

TEST(ClaudeCodeParse, SessionFieldsFromTheWalk) {
  // The leading spaces go and the inner run becomes one space, which leaves 50 + 1 + 29 = 80
  // characters. The cut at 60 keeps 50 a, the space and 9 b, and an ellipsis follows.
  const std::string long_prompt = "  " + std::string(50, 'a') + "\n\t " + std::string(29, 'b');
  const std::string title100(100, 't');
  struct Case {
    std::string_view name;
    std::string content;
    std::optional<std::string> title;
    std::optional<std::string> working_directory;
    std::optional<std::uint64_t> created_at;
    std::optional<std::uint64_t> updated_at;
  };
  // Title records beat prompts, and the last one that is not blank wins. The times are the first
  // and last valid ones in file order, not the smallest and largest, so created_at can be later
  // than updated_at: 10:00 comes before 09:00 in the file and is kept so. An empty cwd is still a
  // string and wins as the first, while the number 5 is passed over. An offset is resolved to UTC,
  // so 09:00:00.999+01:00 is 08:00:00.999.
  const Case cases[] = {
      {"last title record wins, trimmed",
       jsonl({kOpening, R"({"type":"ai-title","aiTitle":"  First  "})",
              R"({"type":"custom-title","customTitle":"Second"})",
              R"({"type":"custom-title","customTitle":"   "})"}),
       "Second", std::nullopt, std::nullopt, std::nullopt},
      {"title member fallbacks",
       jsonl({kOpening, R"({"type":"custom-title","aiTitle":1,"customTitle":null,"title":" Plain "})"}),
       "Plain", std::nullopt, std::nullopt, std::nullopt},
      {"a title record is never shortened",
       jsonl({kOpening, R"({"type":"ai-title","aiTitle":")" + title100 + R"("})"}), title100, std::nullopt,
       std::nullopt, std::nullopt},
      {"first prompt shortened, blank prompts passed over",
       jsonl({R"({"type":"user","sessionId":"s1","message":{"content":[{"type":"text","text":" \n "}]}})",
              R"({"type":"assistant","message":{"content":[{"type":"text","text":"assistant text"}]}})",
              R"({"type":"user","message":{"content":)" + testing::json_text(long_prompt) + "}}"}),
       std::string(50, 'a') + " " + std::string(9, 'b') + "\xE2\x80\xA6", std::nullopt, std::nullopt,
       std::nullopt},
      {"tool output is no prompt",
       jsonl(
           {R"({"type":"user","sessionId":"s1","message":{"content":[{"type":"tool_result","content":"x"}]}})"}),
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"times in file order, invalid skipped; first cwd",
       jsonl(
           {R"({"type":"mode","sessionId":"s1","timestamp":"2025-01-02T10:00:00Z","cwd":""})",
            R"({"type":"user","timestamp":"2025-01-02T09:00:00Z","cwd":"/later","message":{"content":"x"}})",
            R"({"type":"summary","timestamp":"yesterday","cwd":"/last"})"}),
       "x", "", 1735812000000ULL, 1735808400000ULL},
      {"a cwd that is not a string is passed over",
       jsonl({R"({"type":"user","sessionId":"s1","cwd":5,"timestamp":5,"message":{"content":"x"}})",
              R"({"type":"queue-operation","cwd":"/w","timestamp":"2025-01-02T09:00:00.999+01:00"})"}),
       "x", "/w", 1735804800999ULL, 1735804800999ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const auto file = tree.write("proj/s1.jsonl", c.content);
    const auto result = parse_claude_code(file);
    ASSERT_EQ(result.sessions.size(), 1u);
    // The expected values are optional, so a row with no title or time demands that the field be
    // absent and not merely empty or 0.
    const Session& s = result.sessions[0].session;
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.working_directory, c.working_directory);
    EXPECT_EQ(s.created_at, c.created_at);
    EXPECT_EQ(s.updated_at, c.updated_at);
    EXPECT_EQ(s.source_native_id, "s1");
  }
}

TEST(ClaudeCodeParse, BuildsTheParsedSessionWithItsIdentities) {
  TempTree tree;
  const auto file = tree.write(
      "proj/x.jsonl",
      jsonl(
          {R"({"type":"user","sessionId":"s1","uuid":"u1","timestamp":"2025-01-02T03:04:05.678Z","message":{"content":"first"}})",
           "", R"({"type":"user","message":{"content":"no uuid on line 3"}})",
           R"({"type":"assistant","uuid":7,"message":{"content":[{"type":"text","text":"reply"}]}})", "", "",
           R"({"type":"user","message":{"content":"no uuid on line 7"}})"}));
  const auto result = parse_claude_code(file);
  ASSERT_EQ(result.sessions.size(), 1u);
  const ParsedSession& p = result.sessions[0];
  // Hashes the unchanged file independently of the parse, to supply the expected hash and length.
  // The second argument allows up to 1 << 20 bytes, far more than this file needs.
  auto snapshot = snapshot_source_file(file, 1 << 20);
  ASSERT_TRUE(snapshot.has_value());
  const LoadedAdapterRule& rule = testing::claude_code_rule();

  // Built from the adapter and the product's own session id alone, so neither the path nor the
  // content of the file affects it.
  const std::string session_id = derive_session_id("claude_code_jsonl", "product_native_id", {"s1"});
  // The location, the relative path and the content hash go in, so the same bytes under another
  // path make another artifact.
  const std::string artifact_id =
      "artifact:" + stable_digest({"source:claude-code-default", "x.jsonl", snapshot->content_hash});
  // Ties the session to the adapter code, the rule and the bytes that were read. The time of
  // observation is left out, so parsing the same file later yields the same id.
  const std::string observation_id =
      "observation:" + stable_digest({session_id, rule.adapter_code_version, rule.rule_id, rule.rule_version,
                                      "1.0", snapshot->content_hash});
  EXPECT_EQ(p.session.session_id, session_id);
  EXPECT_EQ(p.session.source_product, (SourceProduct{"claude_code", "Claude Code"}));
  EXPECT_EQ(p.session.observation_ids, std::vector<std::string>{observation_id});
  EXPECT_EQ(p.session.title, "first");
  EXPECT_EQ(p.session.created_at, 1735787045678ULL);

  EXPECT_EQ(p.artifact, (SourceArtifact{artifact_id, "source:claude-code-default", "x.jsonl",
                                        snapshot->content_hash, snapshot->stamp.byte_length, kParseNow}));

  const SessionObservation& o = p.observation;
  EXPECT_EQ(o.session_observation_id, observation_id);
  EXPECT_EQ(o.session_id, session_id);
  EXPECT_EQ(o.observed_at, kParseNow);
  EXPECT_EQ(o.source_artifact_ids, std::vector<std::string>{artifact_id});
  EXPECT_EQ(o.adapter_id, "claude_code_jsonl");
  EXPECT_EQ(o.adapter_version, rule.adapter_code_version);
  EXPECT_EQ(o.rule_id, rule.rule_id);
  EXPECT_EQ(o.rule_version, rule.rule_version);
  EXPECT_EQ(o.schema_version, (SchemaVersion{1, 0}));
  EXPECT_EQ(o.parse_status, ParseStatus::Complete);
  EXPECT_FALSE(o.main_branch_id.has_value());
  EXPECT_TRUE(o.attachments.empty());

  struct Expected {
    std::string_view kind;
    std::string_view own_id;  // uuid, else the line number
    std::optional<std::string> uuid;
    std::uint64_t line;
    std::optional<std::uint64_t> created_at;
  };
  // The assistant record's uuid is the number 7, not a string, so it is treated as having none:
  // its own id is the line number 4 and its native id stays absent.
  const Expected expected[] = {
      {"user", "u1", "u1", 1, 1735787045678ULL},
      {"user", "3", std::nullopt, 3, std::nullopt},
      {"assistant", "4", std::nullopt, 4, std::nullopt},
      {"user", "7", std::nullopt, 7, std::nullopt},
  };
  // Must hold before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(o.messages.size(), std::size(expected));
  for (std::size_t i = 0; i < o.messages.size(); ++i) {
    SCOPED_TRACE(i);
    const Message& m = o.messages[i];
    // Uses the native session id "s1" and not the derived one. The record's kind is part of the
    // digest, and the text of the message is not.
    EXPECT_EQ(m.message_id, "message:" + stable_digest({"s1", expected[i].kind, expected[i].own_id}));
    EXPECT_EQ(m.source_native_id, expected[i].uuid);
    EXPECT_EQ(m.sequence, i);
    EXPECT_EQ(m.created_at, expected[i].created_at);
    EXPECT_FALSE(m.parent_message_id.has_value());
    EXPECT_FALSE(m.branch_id.has_value());
    ASSERT_EQ(m.evidence.size(), 1u);
    // Each message points back through the observation, the artifact and the content hash to its
    // exact line, so these must be the same ids as those computed above.
    EXPECT_EQ(m.evidence[0], (EvidenceRef{observation_id, artifact_id, snapshot->content_hash,
                                          EvidenceLocator::jsonl_line(expected[i].line)}));
  }
  EXPECT_EQ(result.receipt.native_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(result.receipt.content_hashes, std::vector<std::string>{snapshot->content_hash});
}

TEST(ClaudeCodeParse, IdentitiesFollowContentAndRule) {
  TempTree tree;
  const auto file = tree.write("p/a.jsonl", jsonl({kOpening}));
  const auto first = parse_claude_code(file);
  const auto again = parse_claude_code(file);
  ASSERT_EQ(first.sessions.size(), 1u);
  ASSERT_EQ(again.sessions.size(), 1u);
  // Whole structures can be compared because the helper passes the same parse time on both calls;
  // a real clock would make the observation and the artifact differ.
  EXPECT_EQ(first.sessions[0].session, again.sessions[0].session);
  EXPECT_EQ(first.sessions[0].observation, again.sessions[0].observation);
  EXPECT_EQ(first.sessions[0].artifact, again.sessions[0].artifact);

  std::string changed = jsonl({kOpening});
  // Turns "hello" into "jello". The length stays the same, so the ids that change below do so
  // through the content hash.
  changed[changed.find("hello")] = 'j';
  tree.write("p/a.jsonl", changed);
  const auto edited = parse_claude_code(file);
  ASSERT_EQ(edited.sessions.size(), 1u);
  // The session remains the same one after an edit, while the artifact and the observation, which
  // include the hash, become new.
  EXPECT_EQ(edited.sessions[0].session.session_id, first.sessions[0].session.session_id);
  EXPECT_NE(edited.sessions[0].artifact.source_artifact_id, first.sessions[0].artifact.source_artifact_id);
  EXPECT_NE(edited.sessions[0].observation.session_observation_id,
            first.sessions[0].observation.session_observation_id);
  // The message id follows the record, not the bytes.
  EXPECT_EQ(edited.sessions[0].observation.messages[0].message_id,
            first.sessions[0].observation.messages[0].message_id);

  // A copy, since the helper hands out one rule shared by the other tests.
  LoadedAdapterRule newer = testing::claude_code_rule();
  newer.rule_version += ".1";
  const auto under_newer = parse_claude_code(file, newer);
  ASSERT_EQ(under_newer.sessions.size(), 1u);
  EXPECT_EQ(under_newer.sessions[0].session.session_id, first.sessions[0].session.session_id);
  // Compared with the edited parse and not the first one: both read the same bytes, so only the
  // rule version can account for the difference.
  EXPECT_NE(under_newer.sessions[0].observation.session_observation_id,
            edited.sessions[0].observation.session_observation_id);
  EXPECT_EQ(under_newer.receipt.rule_version, newer.rule_version);
}

TEST(ClaudeCodeParse, WhatThePathNames) {
  TempTree tree;
  tree.write("x.jsonl", jsonl({kOpening}));
  // Holds a valid record, so only its extension can keep it from being parsed.
  tree.write("notes.txt", jsonl({kOpening}));
  tree.write("p/one.jsonl", jsonl({kOpening}));
  tree.write("q/two.jsonl", jsonl({kOpening}));

  // A transcript lying loose is accepted when the path names it directly. The parse of the root
  // further down does not pick it up, because it is in no project folder.
  const auto single = parse_claude_code(tree.path("x.jsonl"));
  ASSERT_EQ(single.sessions.size(), 1u);
  EXPECT_EQ(single.sessions[0].artifact.relative_path, "x.jsonl");

  const auto text_file = parse_claude_code(tree.path("notes.txt"));
  // Nothing to parse is an ordinary empty result here, whereas discovery refuses such a file with
  // an error of its own.
  EXPECT_TRUE(text_file.sessions.empty());
  EXPECT_EQ(text_file.receipt.artifact_count, 0u);

  // Two transcripts of one session are not folded here.
  const auto root = parse_claude_code(tree.root());
  ASSERT_EQ(root.sessions.size(), 2u);
  EXPECT_EQ(root.sessions[0].artifact.relative_path, "p/one.jsonl");
  EXPECT_EQ(root.sessions[1].artifact.relative_path, "q/two.jsonl");
  // The two files share the id s1 and so the session id, yet each keeps its own entry.
  EXPECT_EQ(root.sessions[0].session.session_id, root.sessions[1].session.session_id);
  // The receipt lists a native id once however many transcripts carry it, so its length is not the
  // number of sessions.
  EXPECT_EQ(root.receipt.native_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(root.receipt.content_hashes.size(), 1u);  // same bytes
  EXPECT_EQ(root.receipt.product_key, "claude_code");
  EXPECT_EQ(root.receipt.source_scope_id, "source:claude-code-default");

  // A folder without transcripts is no failure either; the receipt simply counts no artifacts.
  const auto empty = parse_claude_code(tree.mkdir("empty"));
  EXPECT_TRUE(empty.sessions.empty());
  EXPECT_EQ(empty.receipt.artifact_count, 0u);
}

TEST(ClaudeCodeParse, OnlyTwoFailuresEndTheParse) {
  TempTree tree;
  tree.write("p/a.jsonl", jsonl({kOpening}));
  const SourceReadLimits limits;

  LoadedAdapterRule other = testing::claude_code_rule();
  // Differs from the real id in letter case alone, which shows that the comparison is exact. The
  // tree itself is good, so the rule must be the cause of the refusal.
  other.adapter_id = "Claude_Code_Jsonl";
  auto refused = parse_claude_code_transcript(tree.root(), testing::kLocation, 1, other, limits);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "claude_code.invalid_detection");
  EXPECT_EQ(refused.error().category, ErrorCategory::InvalidInput);
  EXPECT_EQ(refused.error().message, "The selected detection candidate is not the Claude Code adapter");

  // The rule is right this time, and the failure to open the path is passed on under its own code.
  auto missing = parse_claude_code_transcript(tree.path("absent"), testing::kLocation, 1,
                                              testing::claude_code_rule(), limits);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "source_open");

  SourceReadLimits few;
  // One transcript already exceeds a limit of 0. This limit concerns the whole scan, so it ends
  // the parse and does not become an entry in a receipt.
  few.max_files = 0;
  auto too_many =
      parse_claude_code_transcript(tree.root(), testing::kLocation, 1, testing::claude_code_rule(), few);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().code, "source_file_count_limit");
}

// A transcript Claude Code rewrites between our hashing and our reading.
TEST(ClaudeCodeParse, TranscriptReplacedWhileParsed) {
  TempTree tree;
  const auto file = tree.write("p/a.jsonl", jsonl({kOpening}));
  tree.write("p/b.jsonl", jsonl({kOpening}));
  // Kept at the root, outside any project folder, so that it is not itself taken for a transcript.
  // It has one line more than the file it replaces, which gives it different content.
  const auto replacement = tree.write("staging.jsonl", jsonl({kOpening, kOpening}));
  // Lets the hook act once. It runs on later reads as well, and a second rename would throw
  // because its source is already gone.
  bool replaced = false;
  // The hash reads the old file through its open handle; the record read
  // then opens the new one in its place.
  ScopedSourceReadHooks hooks({[&](std::uint64_t) {
                                 if (replaced) return;
                                 replaced = true;
                                 std::filesystem::rename(replacement, file);
                               },
                               nullptr});
  const auto result = parse_claude_code(tree.root());
  // Without this check the test could not tell a missed change from a replacement that never took
  // place.
  ASSERT_TRUE(replaced);
  ASSERT_EQ(result.receipt.errors.size(), 1u);
  const StructuredError& e = result.receipt.errors[0];
  EXPECT_EQ(e.code, "claude_code.source_changed_during_scan");
  EXPECT_EQ(e.category, ErrorCategory::Io);
  EXPECT_EQ(e.message, "The Claude Code transcript changed while it was being parsed");
  EXPECT_EQ(*e.details.find("relative_path"), JsonValue("p/a.jsonl"));
  // A transcript that changed is reported among the errors only: it adds neither to the failed
  // count nor to the changed paths.
  EXPECT_EQ(result.receipt.failed, 0u);
  EXPECT_TRUE(result.receipt.changed_paths.empty());
  // The replacement affects a.jsonl alone, and b.jsonl, parsed after it, still gives its session.
  ASSERT_EQ(result.sessions.size(), 1u);
  EXPECT_EQ(result.sessions[0].artifact.relative_path, "p/b.jsonl");
}

}  // namespace
}  // namespace quendrel
