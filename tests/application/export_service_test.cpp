/*
 * Exports one session as Markdown and as Word and checks which source the document is built from,
 * which error code a refusal carries and whether the two formats agree. The tests start from a
 * scanned Codex session with one question and one answer, whose catalogue title is then changed so
 * that the heading gives away the source. They go on to remove the indexed rows, the transcript or
 * the working segment store to see what the export does without them. Steps inside a test are
 * ordered, because later ones rely on what earlier ones removed.
 */
#include "application/export_service.h"

#include <gtest/gtest.h>

#include "application/session_view.h"
#include "export_fixture.h"
#include "forwarding_stores.h"
#include "infrastructure/export/docx_reader.h"

namespace quendrel {
namespace {

using testing::ExportFixture;

// Fails every read of indexed rows; everything else passes on.
class FailingSegments : public testing::ForwardingStores {
 public:
  using ForwardingStores::ForwardingStores;
  // Only this read is replaced, so the session lookup still succeeds and the export gets as far as
  // the index before it fails.
  Result<std::vector<IndexedSegment>> read_session_search_segments(std::string_view) override {
    return fail(new_structured_error("storage.search_segments_read_failed", "storage", ErrorCategory::Storage,
                                     "The local database operation failed", false));
  }
};

class ExportServiceTest : public ExportFixture {
 protected:
  void SetUp() override {
    // Runs first because the scan below needs the core, the file tree and the repository of the
    // base fixture.
    ExportFixture::SetUp();
    session_id_ = scan_codex_session("codex-a", "Fix the flaky parser test please", "The parser now retries");
    auto rows = repository_->read_session_search_segments(session_id_);
    // Guards the two subscripts below; a fatal failure in SetUp also keeps the test body from
    // running.
    ASSERT_TRUE(rows && rows->size() == 2u);
    // Relies on rows coming back in conversation order, question first and answer second.
    user_message_ = (*rows)[0].message_id;
    assistant_message_ = (*rows)[1].message_id;
    // Read from the transcript itself, which the rename below does not touch, so this title stays
    // the expected heading of every re-read document.
    auto view = reload_session_source(*repository_, core_.roots, session_id_);
    ASSERT_TRUE(view && view->has_value());
    transcript_title_ = *(*view)->session.title;
    // The catalogue's title differs from the transcript's, so a document
    // tells which session it was rendered with.
    auto stored = repository_->get_indexed_session(session_id_);
    ASSERT_TRUE(stored && stored->has_value());
    // Starts from the stored row so that the upsert changes the title and nothing else.
    Session renamed = **stored;
    renamed.title = "Catalogue title";
    ASSERT_TRUE(repository_->upsert_session(renamed).has_value());
  }

  // Leaves the display fields and the message id unset, which asks for the default content of the
  // whole session.
  SessionExportQuery query(ExportScope scope = ExportScope::FullConversation) const {
    SessionExportQuery q;
    q.session_id = session_id_;
    q.scope = scope;
    return q;
  }

  std::string session_id_;
  std::string user_message_;
  std::string assistant_message_;
  std::string transcript_title_;
};

// Each row pairs a selection with the source it must lead to and the number of segments it must
// yield. The heading is checked as well, so a wrong data_source label cannot pass unnoticed.
TEST_F(ExportServiceTest, IndexedSegmentsUnlessTheSelectionOrTheIndexSendsToTheSource) {
  using F = DisplayField;
  struct Case {
    const char* name;
    ExportScope scope;
    // Unset and empty are different requests: unset means the default content, here 2 segments,
    // while an empty list selects nothing and gives 0, still as a successful export.
    std::optional<std::vector<DisplayField>> fields;
    bool ask_user_message;
    ExportDataSource source;
    // The tool and evidence rows expect 1: asking for those fields forces a re-read, yet only the
    // question or the answer comes back as a segment.
    std::uint64_t segments;
  };
  const Case cases[] = {
      {"default content", ExportScope::FullConversation, std::nullopt, false, ExportDataSource::Indexed, 2},
      {"user only", ExportScope::FullConversation, std::vector{F::User}, false, ExportDataSource::Indexed, 1},
      {"no field at all", ExportScope::FullConversation, std::vector<F>{}, false, ExportDataSource::Indexed,
       0},
      {"a tool field", ExportScope::FullConversation, std::vector{F::User, F::ToolCall}, false,
       ExportDataSource::OnDemand, 1},
      {"evidence", ExportScope::QuestionAnswerPairs, std::vector{F::Assistant, F::Evidence}, false,
       ExportDataSource::OnDemand, 1},
      {"one indexed message", ExportScope::PersonalOnly, std::nullopt, true, ExportDataSource::Indexed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionExportQuery q = query(c.scope);
    q.display_fields = c.fields;
    if (c.ask_user_message) q.message_id = user_message_;
    auto result = export_session_markdown(core_, q);
    ASSERT_TRUE(result.has_value()) << result.error().code;
    EXPECT_EQ(result->data_source, c.source);
    EXPECT_EQ(result->segment_count, c.segments);
    EXPECT_EQ(result->session_id, session_id_);
    const std::string title = c.source == ExportDataSource::Indexed ? "Catalogue title" : transcript_title_;
    // Searching backwards from position 0 can match only at the very start, and the newline in the
    // pattern rules out a longer title.
    EXPECT_EQ(result->markdown.rfind("# " + title + "\n", 0), 0u) << result->markdown;
  }

  // Without indexed rows the same default export re-reads the transcript.
  ASSERT_TRUE(repository_->remove_session_search_index(session_id_).has_value());
  // Has to follow the table, whose indexed cases need the rows that were just removed.
  auto reread = export_session_markdown(core_, query());
  ASSERT_TRUE(reread.has_value()) << reread.error().code;
  EXPECT_EQ(reread->data_source, ExportDataSource::OnDemand);
  EXPECT_EQ(reread->segment_count, 2u);
  EXPECT_NE(reread->markdown.find("The parser now retries"), std::string::npos);
}

// The order matters: the unknown message is asked for while the transcript still exists, and the
// last two refusals come after it has been deleted.
TEST_F(ExportServiceTest, RefusalsComeFromWhereTheyArise) {
  SessionExportQuery unknown = query();
  unknown.session_id = "session:none";
  auto missing = export_session_markdown(core_, unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "application.session_not_found");

  SessionExportQuery absent = query();
  absent.message_id = "no-such-message";
  auto not_held = export_session_markdown(core_, absent);
  ASSERT_FALSE(not_held.has_value());
  EXPECT_EQ(not_held.error().code, "application.export_message_not_found");

  // The index refuses an assistant message under the personal scope by
  // itself: with the transcript gone a re-read would fail otherwise.
  std::filesystem::remove(tree_.path("home/.codex/sessions/2025/11/17/rollout-codex-a.jsonl"));
  // The same scope accepted the user message in the table test, so the role of the message is what
  // causes this refusal.
  SessionExportQuery personal = query(ExportScope::PersonalOnly);
  personal.message_id = assistant_message_;
  auto refused = export_session_markdown(core_, personal);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "application.export_message_not_found");

  // A failed index read is the export's failure, with no fall back to the
  // source; the Word export passes it on the same.
  ApplicationCore failing = core_;
  // Only the copy gets the failing store; core_ keeps its own. With the transcript already gone, a
  // fall back would end in a different error, so the storage code shows that none was tried.
  failing.search_index = std::make_shared<FailingSegments>(repository_);
  auto markdown = export_session_markdown(failing, query());
  auto word = export_session_to_word(failing, query());
  ASSERT_FALSE(markdown.has_value());
  ASSERT_FALSE(word.has_value());
  EXPECT_EQ(markdown.error().code, "storage.search_segments_read_failed");
  EXPECT_EQ(word.error().code, "storage.search_segments_read_failed");
}

TEST_F(ExportServiceTest, WordExportIsAPackageOfTheSameSegments) {
  // The first selection is served from the index; the second names a tool field and so goes to the
  // transcript. Both must contain the question and the answer.
  const std::optional<std::vector<DisplayField>> selections[] = {
      std::nullopt, std::vector{DisplayField::User, DisplayField::Assistant, DisplayField::ToolResult}};
  for (const auto& fields : selections) {
    SCOPED_TRACE(fields ? "on demand" : "indexed");
    SessionExportQuery q = query();
    q.display_fields = fields;
    // Both formats get the same query, and the Markdown result then serves as the expected value
    // for the Word one.
    auto markdown = export_session_markdown(core_, q);
    auto word = export_session_to_word(core_, q);
    ASSERT_TRUE(markdown.has_value() && word.has_value());
    EXPECT_EQ(word->session_id, markdown->session_id);
    EXPECT_EQ(word->scope, markdown->scope);
    EXPECT_EQ(word->data_source, markdown->data_source);
    EXPECT_EQ(word->segment_count, markdown->segment_count);

    const auto parts = test::zip_parts(word->bytes);
    for (const char* name : {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/styles.xml"}) {
      EXPECT_EQ(parts.count(name), 1u) << name;
    }
    // Fatal, unlike the loop above, because at() would throw on a missing part.
    ASSERT_EQ(parts.count("word/document.xml"), 1u);
    test::XmlDocument document(parts.at("word/document.xml"));
    ASSERT_TRUE(document.ok());
    // The XPath string value joins all text below the body, so a sentence is found even when it is
    // split over several runs.
    const std::string text = document.value("string(/w:document/w:body)");
    EXPECT_NE(text.find("Fix the flaky parser test please"), std::string::npos);
    EXPECT_NE(text.find("The parser now retries"), std::string::npos);
  }
}

}  // namespace
}  // namespace quendrel
