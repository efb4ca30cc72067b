/*
 * Checks the Markdown document made from a session and the choice of segments that go into it.
 * Rendering puts a header of session facts before a body whose headings depend on the scope, with
 * times in UTC and fences around bodies that hold backtick runs of their own. Segments come either
 * from indexed rows or from source messages: indexed_export_segments answers, refuses, or returns
 * nothing to say that the source must be read, and source_export_segments then works from the
 * messages. Both can narrow the result to one message id, under the rule that
 * select_export_message shows on its own.
 */
#include "infrastructure/export/markdown_export.h"

#include <gtest/gtest.h>

#include "infrastructure/export/message_fixtures.h"

namespace quendrel {
namespace {

using namespace quendrel::test;
using R = MessageRole;

// The line breaks in the title and product name are there on purpose, to show what the one-line
// header entries make of them.
Session full_session() {
  Session s;
  s.session_id = "session:1";
  s.source_product = {"claude_code", "Claude\nCode"};
  s.title = "Fix\nthe\rbuild";
  s.working_directory = "/home/u/my project";
  s.created_at = 1699990000000;
  s.updated_at = 1700000000123;
  return s;
}

// Line feeds in the title and product name become blanks, while the carriage return is kept. The
// update time 1700000000123 loses its 123 milliseconds, and the creation time lies 10000 seconds
// earlier, hence 19:26:40.
const std::string kHeader =
    "# Fix the\rbuild\n"
    "\n"
    "- Platform: Claude Code\n"
    "- Updated: 2023-11-14T22:13:20Z\n"
    "- Created: 2023-11-14T19:26:40Z\n"
    "- Working directory: `/home/u/my project`\n"
    "\n";

// One segment for each role and a second answer. The first answer comes before any question and
// has no time, while the later one carries the text of its question with it.
std::vector<MessageSegment> conversation() {
  return {
      segment("a0", R::Assistant, "welcome"),
      segment("u1", R::User, "why?", std::nullopt, 1699990000000),
      segment("a1", R::Assistant, "because\nof ```code```", "why?", 1700000000999),
      segment("s1", R::System, "rules"),
      segment("t1", R::Tool, "out"),
      segment("x1", R::Unknown, "???"),
  };
}

TEST(SessionMarkdown, EachScopeGivesItsExactDocument) {
  struct Case {
    ExportScope scope;
    std::uint64_t segment_count;
    std::string body;
  };
  // In the question and answer scope the count is of answers: a0 and a1 give 2, although three
  // headings are written. The first has no question, so its question heading is left out. Other
  // roles do not appear there, and the headings carry no time.
  const Case cases[] = {
      {ExportScope::FullConversation, 6,
       "## AI answer \u2014 unknown time\n\nwelcome\n\n"
       "## My message \u2014 2023-11-14T19:26:40Z\n\nwhy?\n\n"
       "## AI answer \u2014 2023-11-14T22:13:20Z\n\n````text\nbecause\nof ```code```\n````\n\n"
       "## System prompt \u2014 unknown time\n\nrules\n\n"
       "## Tool \u2014 unknown time\n\nout\n\n"
       "## Unrecognized content \u2014 unknown time\n\n???\n"},
      {ExportScope::QuestionAnswerPairs, 2,
       "### AI answer\n\nwelcome\n\n"
       "### My question\n\nwhy?\n\n### AI answer\n\n````text\nbecause\nof ```code```\n````\n"},
      {ExportScope::PersonalOnly, 1, "## My message \u2014 2023-11-14T19:26:40Z\n\nwhy?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(enum_text(c.scope));
    const auto result =
        render_session_markdown(full_session(), conversation(), c.scope, ExportDataSource::OnDemand);
    EXPECT_EQ(result.markdown, kHeader + c.body);
    EXPECT_EQ(result.segment_count, c.segment_count);
    EXPECT_EQ(result.session_id, "session:1");
    EXPECT_EQ(result.scope, c.scope);
    EXPECT_EQ(result.data_source, ExportDataSource::OnDemand);
  }
}

// Facts that are not set leave out their header lines. With no segments the empty line after the
// header goes too, so the text still ends in a single line feed.
TEST(SessionMarkdown, BareSessionHasTitlePlatformAndFinalLineFeed) {
  Session s;
  s.session_id = "session:2";
  s.source_product = {"codex", "Codex"};
  for (const auto scope : {ExportScope::FullConversation, ExportScope::PersonalOnly}) {
    const auto result = render_session_markdown(s, {}, scope, ExportDataSource::Indexed);
    EXPECT_EQ(result.markdown, "# Untitled conversation\n\n- Platform: Codex\n");
    EXPECT_EQ(result.segment_count, 0U);
  }
}

TEST(SessionMarkdown, BodiesAreFencedOnlyWhenTheyHoldThreeBackticks) {
  struct Case {
    std::string body;
    std::string written;
  };
  // The fence is one backtick longer than the longest run in the body, so no run inside can close
  // it: a run of 3 gets 4, a run of 5 gets 6. Runs of one or two cannot open a fence, and such
  // bodies stay as they are.
  const Case cases[] = {
      {"a `b` ``c``", "a `b` ``c``"},
      {"```\ncode\n```", "````text\n```\ncode\n```\n````"},
      {"x ````` y ```", "``````text\nx ````` y ```\n``````"},
      {"```", "````text\n```\n````"},
  };
  Session s;
  s.source_product.display_name = "P";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto result = render_session_markdown(s, {segment("u", R::User, c.body)}, ExportScope::PersonalOnly,
                                                ExportDataSource::Indexed);
    EXPECT_EQ(result.markdown,
              "# Untitled conversation\n\n- Platform: P\n\n## My message \u2014 unknown time\n\n" +
                  c.written + "\n");
  }
}

TEST(ExportTimestamp, UtcSecondsWithTheYearPaddedToFourDigits) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  };
  // Milliseconds are cut off, not rounded, so 999 is still second 0. The year 2000 has its leap
  // day, being divisible by 400. Four digits are a minimum: one second after the end of 9999 the
  // year simply grows to five.
  constexpr Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {1000, "1970-01-01T00:00:01Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {1700000000123, "2023-11-14T22:13:20Z"},
      {253402300799000, "9999-12-31T23:59:59Z"},
      {253402300800000, "10000-01-01T00:00:00Z"},
      {32503680000000, "3000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_export_timestamp(c.ms), c.text) << c.ms;
  // The largest instant still gives a date, not a wrapped one.
  EXPECT_EQ(format_export_timestamp(UINT64_MAX), "584556019-04-03T14:25:51Z");
}

// Fields left out mean the default selection, which differs from a list that is given but empty.
SessionExportQuery query(ExportScope scope, std::optional<std::vector<DisplayField>> fields = std::nullopt,
                         std::optional<std::string> message_id = std::nullopt) {
  SessionExportQuery q;
  q.session_id = "session:1";
  q.scope = scope;
  q.display_fields = std::move(fields);
  q.message_id = std::move(message_id);
  return q;
}

// Two rows, one per role, so that a filter by field or scope leaves exactly one of them.
std::vector<IndexedSegment> indexed_rows() {
  return {IndexedSegment{"u1", 1, R::User, "q", std::nullopt, 5},
          IndexedSegment{"a1", 2, R::Assistant, "a", "q", 6}};
}

std::vector<std::string> ids_of(const std::vector<MessageSegment>& segments) {
  std::vector<std::string> ids;
  for (const auto& s : segments) ids.push_back(s.message_id);
  return ids;
}

TEST(ExportSegmentChoice, IndexedPathOrFallBackToTheSource) {
  using F = DisplayField;
  // Source stands for an empty outer result, NotFound for an error inside it. They differ in
  // effect: the first asks for the source to be read, the second ends the request.
  enum class Outcome { Source, Segments, NotFound };
  struct Case {
    const char* name;
    SessionExportQuery query;
    std::vector<IndexedSegment> rows;
    Outcome outcome;
    std::vector<std::string> ids;
  };
  // The field selection is applied before the id is looked up. With only User selected, "a1" is no
  // longer among the rows, so the source is asked. With the default selection "a1" is found but
  // PersonalOnly refuses it, and reading the source would not change that. An empty selection
  // still counts as answered by the index, because rows were there.
  const Case cases[] = {
      {"default selection uses the index",
       query(ExportScope::FullConversation),
       indexed_rows(),
       Outcome::Segments,
       {"u1", "a1"}},
      {"no rows goes to the source", query(ExportScope::FullConversation), {}, Outcome::Source, {}},
      {"a tool field always goes to the source",
       query(ExportScope::FullConversation, {{F::User, F::ToolCall}}),
       indexed_rows(),
       Outcome::Source,
       {}},
      {"user only filters the indexed rows",
       query(ExportScope::FullConversation, {{F::User}}),
       indexed_rows(),
       Outcome::Segments,
       {"u1"}},
      {"an empty selection keeps no indexed rows",
       query(ExportScope::FullConversation, {{}}),
       indexed_rows(),
       Outcome::Segments,
       {}},
      {"an indexed message the scope admits",
       query(ExportScope::QuestionAnswerPairs, std::nullopt, "a1"),
       indexed_rows(),
       Outcome::Segments,
       {"a1"}},
      {"an indexed message the scope refuses, without a re-read",
       query(ExportScope::PersonalOnly, std::nullopt, "a1"),
       indexed_rows(),
       Outcome::NotFound,
       {}},
      {"a message the index does not hold goes to the source",
       query(ExportScope::FullConversation, std::nullopt, "zz"),
       indexed_rows(),
       Outcome::Source,
       {}},
      {"a message filtered out by the selection goes to the source",
       query(ExportScope::FullConversation, {{F::User}}, "a1"),
       indexed_rows(),
       Outcome::Source,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = indexed_export_segments(c.query, c.rows);
    switch (c.outcome) {
      case Outcome::Source:
        EXPECT_FALSE(result.has_value());
        break;
      case Outcome::Segments:
        // Both layers are checked before the double dereference below, which would be undefined on
        // an empty one.
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ(ids_of(**result), c.ids);
        break;
      case Outcome::NotFound:
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error(), export_message_not_found_error());
        break;
    }
  }
}

TEST(ExportSegmentChoice, SourcePathBuildsDefaultOrDisplaySegments) {
  // The blanks around "q" tell the two ways of building apart, and the tool message shows which
  // selection lets it in.
  const auto messages = numbered({text_message("u1", R::User, "  q  "), text_message("a1", R::Assistant, "a"),
                                  text_message("t1", R::Tool, "out")});
  // The default way trims bodies and leaves out the tool message.
  const auto defaults = source_export_segments(query(ExportScope::FullConversation), messages);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(ids_of(*defaults), (std::vector<std::string>{"u1", "a1"}));
  EXPECT_EQ((*defaults)[0].body, "q");

  // With fields named, the body keeps its blanks as written.
  const auto users =
      source_export_segments(query(ExportScope::FullConversation, {{DisplayField::User}}), messages);
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 1U);
  EXPECT_EQ((*users)[0].body, "  q  ");

  // The same id that fails below is found here, because the tool result field is selected.
  const auto tool = source_export_segments(
      query(ExportScope::FullConversation, {{DisplayField::ToolResult}}, "t1"), messages);
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(ids_of(*tool), (std::vector<std::string>{"t1"}));

  // With the default selection "t1" is not among the segments, and there is nowhere further to
  // look, so the outcome is an error.
  const auto missing =
      source_export_segments(query(ExportScope::FullConversation, std::nullopt, "t1"), messages);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "application.export_message_not_found");
}

TEST(ExportSegmentChoice, FirstAdmittedSegmentOfTheIdIsSelected) {
  // Both segments share one id, so the scope decides between them. Question and answer pairs pass
  // over the user copy and take the assistant's; the full conversation takes the first.
  const std::vector<MessageSegment> segments = {segment("m", R::User, "user copy"),
                                                segment("m", R::Assistant, "assistant copy")};
  const auto qa = select_export_message(segments, ExportScope::QuestionAnswerPairs, "m");
  ASSERT_TRUE(qa.has_value());
  ASSERT_EQ(qa->size(), 1U);
  EXPECT_EQ((*qa)[0].body, "assistant copy");
  const auto whole = select_export_message(segments, ExportScope::FullConversation, "m");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ((*whole)[0].body, "user copy");
  // Without an id nothing is narrowed and both copies remain.
  EXPECT_EQ(select_export_message(segments, ExportScope::FullConversation, std::nullopt)->size(), 2U);
  // The personal scope would admit the user copy of "m", so it is the capital letter alone that
  // makes this fail: ids are compared exactly.
  EXPECT_FALSE(select_export_message(segments, ExportScope::PersonalOnly, "M").has_value());
}

TEST(ExportErrors, CodesAndMessages) {
  // A missing session and a missing message have codes of their own, so a caller can tell them
  // apart though the category is the same.
  const StructuredError not_found = session_not_found_error();
  EXPECT_EQ(not_found.code, "application.session_not_found");
  EXPECT_EQ(not_found.message, "The requested Session is not in the local library");
  EXPECT_EQ(not_found.component, "application");
  EXPECT_EQ(not_found.category, ErrorCategory::InvalidInput);
  EXPECT_FALSE(not_found.retryable);
  const StructuredError message = export_message_not_found_error();
  EXPECT_EQ(message.code, "application.export_message_not_found");
  EXPECT_EQ(message.message, "The selected message is unavailable for this export scope");
  EXPECT_EQ(message.category, ErrorCategory::InvalidInput);
}

}  // namespace
}  // namespace quendrel
