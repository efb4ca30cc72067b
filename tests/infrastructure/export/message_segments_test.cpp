/*
 * Checks how messages become segments for export, by two routes with different rules.
 * build_message_segments keeps user and assistant text, trims it and drops blank parts;
 * build_display_segments follows a chosen list of display fields and keeps text as it stands. Both
 * give an assistant segment the user text before it as its question. Further tests cover the text
 * of a single content part, the evidence lines, and segments made from index rows and then
 * filtered by display fields. Tables of cases drive several of the tests, and expect_segments
 * compares the resulting lists.
 */
#include "infrastructure/export/message_segments.h"

#include <gtest/gtest.h>

#include "infrastructure/export/message_fixtures.h"

namespace quendrel {
namespace {

using namespace quendrel::test;
using R = MessageRole;

// What a test expects of one segment; the sequence is checked against the
// message it came from.
struct Expected {
  std::string id;
  MessageRole role;
  std::string body;
  std::optional<std::string> question;
};

// Compares the two lists by position. The size check comes first because a fatal assertion leaves
// this helper at once, so the loop cannot index past the end of actual. It leaves only the helper
// and not the calling test, so the remaining rows of a table still run.
void expect_segments(const std::vector<MessageSegment>& actual, const std::vector<Expected>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(actual[i].message_id, expected[i].id);
    EXPECT_EQ(actual[i].role, expected[i].role);
    EXPECT_EQ(actual[i].body, expected[i].body);
    EXPECT_EQ(actual[i].question, expected[i].question);
  }
}

// A user segment has no question of its own; it sets the one that later assistant segments carry
// until another non-blank user text replaces it. A message whose parts are all blank gives no
// segment, and U+3000 counts as blank just as a tab does. Trimming works part by part: "x", "" and
// " y " give "x\n\ny", with the blank line put only between parts that remain.
TEST(DefaultSegments, BodiesAndQuestionsFollowTheLastNonBlankUserText) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<Expected> expected;
  };
  const Case cases[] = {
      {"user text is trimmed and asks the next answer",
       {text_message("u", R::User, "  hi  "), text_message("a", R::Assistant, "hello")},
       {{"u", R::User, "hi", std::nullopt}, {"a", R::Assistant, "hello", "hi"}}},
      {"an answer before any question has none; later answers share one",
       {text_message("a", R::Assistant, "a"), text_message("q", R::User, "q"),
        text_message("b", R::Assistant, "b"), text_message("c", R::Assistant, "c")},
       {{"a", R::Assistant, "a", std::nullopt},
        {"q", R::User, "q", std::nullopt},
        {"b", R::Assistant, "b", "q"},
        {"c", R::Assistant, "c", "q"}}},
      {"of two questions in a row the last one counts",
       {text_message("q1", R::User, "q1"), text_message("q2", R::User, "q2"),
        text_message("a", R::Assistant, "a")},
       {{"q1", R::User, "q1", std::nullopt},
        {"q2", R::User, "q2", std::nullopt},
        {"a", R::Assistant, "a", "q2"}}},
      {"a blank user message gives nothing and keeps the question",
       {text_message("q", R::User, "q"), message("blank", R::User, {text_part(" \t"), text_part("\u3000")}),
        text_message("a", R::Assistant, "a")},
       {{"q", R::User, "q", std::nullopt}, {"a", R::Assistant, "a", "q"}}},
      {"blank parts are dropped, the rest joined by a blank line; quotes count as text",
       {message("m", R::Assistant,
                {text_part("x"), text_part(""), ContentPart{QuotedContentPart{" y ", {}}}})},
       {{"m", R::Assistant, "x\n\ny", std::nullopt}}},
      {"other roles and non-text parts never appear",
       {text_message("s", R::System, "system"), text_message("t", R::Tool, "tool"),
        text_message("x", R::Unknown, "unknown"),
        message(
            "a", R::Assistant,
            {ContentPart{ToolCallPart{"c1", "Bash", json("{}")}},
             ContentPart{ToolResultPart{"c1", json("1")}}, ContentPart{FileReferencePart{"f"}},
             ContentPart{ImageReferencePart{"i"}}, ContentPart{UnknownPart{std::nullopt, json("null")}}})},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_segments(build_message_segments(c.messages), c.expected);
  }
}

TEST(DefaultSegments, CopyIdentityAndTimeFromTheirMessage) {
  auto messages = numbered({text_message("u", R::User, "q"), text_message("a", R::Assistant, "a")});
  // Only the second message gets a time, so the test sees both an absent time and a set one
  // carried over.
  messages[1].created_at = 1234;
  const auto segments = build_message_segments(messages);
  // Fatal on a wrong count, since the lines below index both segments.
  ASSERT_EQ(segments.size(), 2U);
  EXPECT_EQ(segments[0].sequence, 1U);
  EXPECT_EQ(segments[0].created_at, std::nullopt);
  EXPECT_EQ(segments[1].sequence, 2U);
  EXPECT_EQ(segments[1].created_at, 1234U);
}

// A part is shown when the selection holds its field. Text, quotes and attachments go by the role
// of their message, while tool calls, tool results and unknown parts go by a field of their own.
// So a tool call in a user message shows under ToolCall, yet an image in a user message stays
// hidden there.
TEST(ContentPartText, EachKindShowsOnlyUnderItsField) {
  using F = DisplayField;
  JsonObject unsorted;  // held out of key order: written sorted all the same
  unsorted.append("b", JsonValue(1));
  unsorted.append("a", JsonValue("x"));
  struct Case {
    const char* name;
    std::vector<DisplayField> selection;
    MessageRole role;
    ContentPart part;
    // Empty means the part is hidden, which is not the same as a part shown with an empty text.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"text under the role's field", {F::User}, R::User, text_part(" t "), " t "},
      {"text hidden without it", {F::Assistant}, R::User, text_part("t"), std::nullopt},
      {"tool text is admitted by tool_result", {F::ToolResult}, R::Tool, text_part("out"), "out"},
      {"system text by system", {F::System}, R::System, text_part("s"), "s"},
      {"unknown-role text by unknown", {F::Unknown}, R::Unknown, text_part("u"), "u"},
      {"quoted text without its evidence",
       {F::Assistant},
       R::Assistant,
       ContentPart{QuotedContentPart{"said", {EvidenceRef{}}}},
       "said"},
      {"file attachment", {F::User}, R::User, ContentPart{FileReferencePart{"att-1"}}, "Attachment: att-1"},
      {"image attachment hidden with its role",
       {F::ToolCall},
       R::User,
       ContentPart{ImageReferencePart{"img"}},
       std::nullopt},
      {"tool call, members sorted, one array element a line",
       {F::ToolCall},
       R::Assistant,
       ContentPart{ToolCallPart{"c1", "Bash", json(R"({"b":1,"a":[1,2]})")}},
       "Tool call: Bash\n{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}"},
      {"tool call under any role",
       {F::ToolCall},
       R::User,
       ContentPart{ToolCallPart{"c", "Read", json("[]")}},
       "Tool call: Read\n[]"},
      {"tool call hidden without its field",
       {F::Assistant},
       R::Assistant,
       ContentPart{ToolCallPart{"c", "Read", json("{}")}},
       std::nullopt},
      {"tool result without its call id",
       {F::ToolResult},
       R::Assistant,
       ContentPart{ToolResultPart{"c9", JsonValue(unsorted)}},
       "Tool result\n{\n  \"a\": \"x\",\n  \"b\": 1\n}"},
      {"unknown part with its source type",
       {F::Unknown},
       R::Assistant,
       ContentPart{UnknownPart{"thinking", json(R"("hm")")}},
       "Unrecognized content (thinking)\n\"hm\""},
      {"unknown part without one",
       {F::Unknown},
       R::User,
       ContentPart{UnknownPart{std::nullopt, json("{}")}},
       "Unrecognized content (unknown)\n{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_content_part(DisplayFieldSet(c.selection), c.role, c.part), c.expected);
  }
}

TEST(EvidenceLines, CompactLocatorThenHash) {
  EvidenceRef line;
  line.source_artifact_hash = "sha256:ab";
  line.locator = EvidenceLocator::jsonl_line(3);
  // The locator is left as constructed, and such a reference is written as whole_artifact.
  EvidenceRef whole;
  whole.source_artifact_hash = "sha256:cd";
  // Starts with one entry, so the comparison shows that the evidence lines are added after it and
  // do not replace it.
  std::vector<std::string> lines = {"before"};
  append_evidence_lines({line, whole}, lines);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "before", "Evidence: {\"type\":\"jsonl_line\",\"line\":3} \u00B7 sha256:ab",
                       "Evidence: {\"type\":\"whole_artifact\"} \u00B7 sha256:cd"}));
}

// Unlike the default segments, these keep outer blanks and empty parts. The user message holds " q
// " and "", which the blank-line join turns into " q \n\n", and that exact text is the question of
// later answers even where user text is not selected. In the same way "x", "" and "y" become
// "x\n\n\n\ny".
TEST(DisplaySegments, FollowTheSelection) {
  using F = DisplayField;
  EvidenceRef ref;
  ref.source_artifact_hash = "h";
  // Only this message carries a reference, so with Evidence alone the others have nothing to show
  // and give no segment.
  auto with_evidence = text_message("a2", R::Assistant, "answer two");
  with_evidence.evidence = {ref};
  const std::vector<Message> messages = {
      message("q", R::User, {text_part(" q "), text_part("")}),
      message("a", R::Assistant,
              {text_part("x"), text_part(""), text_part("y"),
               ContentPart{ToolCallPart{"c", "Bash", json("{}")}}}),
      text_message("t", R::Tool, "tool output"),
      with_evidence,
  };
  struct Case {
    const char* name;
    std::vector<DisplayField> selection;
    std::vector<Expected> expected;
  };
  // A tool message shows only where ToolResult is chosen and, like a user segment, has no
  // question. Evidence lines follow the body after the same blank line that separates parts, and
  // naming Evidence twice still writes them once.
  const Case cases[] = {
      {"user and assistant: texts untrimmed, empty ones kept as empty paragraphs",
       {F::User, F::Assistant},
       {{"q", R::User, " q \n\n", std::nullopt},
        {"a", R::Assistant, "x\n\n\n\ny", " q \n\n"},
        {"a2", R::Assistant, "answer two", " q \n\n"}}},
      {"assistant only: hidden user messages still ask the question",
       {F::Assistant},
       {{"a", R::Assistant, "x\n\n\n\ny", " q \n\n"}, {"a2", R::Assistant, "answer two", " q \n\n"}}},
      {"tool calls and tool messages",
       {F::ToolCall, F::ToolResult},
       {{"a", R::Assistant, "Tool call: Bash\n{}", " q \n\n"}, {"t", R::Tool, "tool output", std::nullopt}}},
      {"evidence only: messages with references give their lines alone",
       {F::Evidence},
       {{"a2", R::Assistant, "Evidence: {\"type\":\"whole_artifact\"} \u00B7 h", " q \n\n"}}},
      {"evidence after the shown parts",
       {F::Assistant, F::Evidence, F::Evidence},
       {{"a", R::Assistant, "x\n\n\n\ny", " q \n\n"},
        {"a2", R::Assistant, "answer two\n\nEvidence: {\"type\":\"whole_artifact\"} \u00B7 h", " q \n\n"}}},
      {"an empty selection shows nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_segments(build_display_segments(messages, c.selection), c.expected);
  }
}

TEST(IndexedSegments, KeepRowValuesAndFilterByUserAndAssistant) {
  // The values are id, sequence, role, body, question and creation time, in that order, as the
  // expected segment below shows.
  IndexedSegment user{"u", 1, R::User, "q", std::nullopt, 10};
  MessageSegment expected_user = segment("u", R::User, "q", std::nullopt, 10);
  expected_user.sequence = 1;
  IndexedSegment answer{"a", 2, R::Assistant, "a", "q", std::nullopt};
  const auto segments = segments_from_index_rows({user, answer});
  ASSERT_EQ(segments.size(), 2U);
  EXPECT_EQ(segments[0], expected_user);
  EXPECT_EQ(segments[1].question, "q");
  EXPECT_EQ(segments[1].sequence, 2U);

  struct Case {
    std::vector<DisplayField> selection;
    std::vector<std::string> kept;
  };
  // The result keeps the order of the rows and not of the selection: Assistant before User still
  // gives u, then a. ToolCall adds nothing, because these segments are chosen by role alone, and
  // an empty selection removes them all.
  const Case cases[] = {
      {{DisplayField::User}, {"u"}},
      {{DisplayField::Assistant, DisplayField::ToolCall}, {"a"}},
      {{DisplayField::Assistant, DisplayField::User}, {"u", "a"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The filter works in place, so each case starts from a fresh copy of both segments.
    auto kept = segments;
    retain_displayed_segments(kept, c.selection);
    std::vector<std::string> ids;
    for (const auto& s : kept) ids.push_back(s.message_id);
    EXPECT_EQ(ids, c.kept);
  }
}

}  // namespace
}  // namespace quendrel
