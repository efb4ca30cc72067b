/*
 * Runs source scans over a throwaway home folder of small transcripts and reads the outcome back
 * from the repository: run status, counts and errors, the session list and search hits. Many tests
 * start a scan through the core and wait for its run. Others save a run record under the id
 * "manual" and call the scan, or the index build alone, on the test's own thread. The direct way
 * lets a test put its own search store in, request a cancel beforehand or hook into a read. Scans
 * within one test share the fixture's repository, so a later scan meets the rows its predecessor
 * wrote, and several tests depend on exactly that.
 */
#include "application/source_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "application/detection_candidates.h"
#include "application/scan_tasks.h"
#include "application/search_index_build.h"
#include "application/session_view.h"
#include "domain/identifiers.h"
#include "infrastructure/parsing/source_file.h"
#include "support/held_write.h"

namespace quendrel {
namespace {

using testing::claude_line;
using testing::codex_rollout;

// Shared ground for the scan tests: a small home with known contents, a scan that is waited for,
// and a count of search hits. A change to the home's texts or times shifts the numbers and words
// that many tests below expect.
class ScanTest : public testing::AppFixture {
 protected:
  // Gives two sessions in all: Codex session codex-a, and Claude Code session main-sess, whose two
  // files carry the same session id. The words zebra, flaky and Warmup each stand in one message,
  // so a hit count of 1 or 0 tells which file reached the index.
  void write_home() {
    tree_.write("home/.codex/sessions/2025/11/17/rollout-a.jsonl",
                codex_rollout("codex-a", "Fix the flaky parser test please", "The parser now retries"));
    tree_.write("home/.codex/sessions/2025/11/17/notes.txt", "not a rollout");
    tree_.write("home/.codex/sessions/2025/11/17/rollout-b.JSONL", "ignored: not exactly jsonl");
    // A main Claude Code transcript and a later sub-agent file under the same id.
    tree_.write("home/.claude/projects/-work-demo/main-sess.jsonl",
                claude_line("user", "main-sess", "u1", R"("Explain the zebra index layout")") +
                    claude_line("assistant", "main-sess", "a1", R"([{"type":"text","text":"It is a B-tree"}])"));
    tree_.write("home/.claude/projects/-work-demo/agent-1234.jsonl",
                claude_line("user", "main-sess", "w1", R"("Warmup")"));
    // Fixed times put the sub-agent file 100,000,000 seconds after the main transcript. A fold
    // that simply took the newest file would index "Warmup" and lose "zebra", which the first test
    // would show. The rewrite test further down also counts on this main time when it sets one a
    // second later.
    tree_.set_mtime("home/.claude/projects/-work-demo/main-sess.jsonl", 1700000000, 0);
    tree_.set_mtime("home/.claude/projects/-work-demo/agent-1234.jsonl", 1800000000, 0);
    // Antigravity: a root without its conversations folder.
    tree_.mkdir("home/.gemini/antigravity-cli/brain");
  }

  // Takes the same path as a user's scan of all sources and returns the record once the run is
  // over, so callers can compare final counts. The failure recorded here is non-fatal; a run that
  // could not start is reported at this point, not by a caller's assertion.
  ProcessingRun scan_all() {
    auto run = start_all_sources_scan(core_);
    EXPECT_TRUE(run.has_value());
    return wait_for_run(run->processing_run_id);
  }

  // The total counts messages, not sessions: a word in both the question and the answer of one
  // conversation gives 2. A failed query records a test failure and returns 0, and the error code
  // after the << is evaluated in that case alone.
  std::uint64_t hits(std::string_view text) {
    auto page = repository_->search_indexed_messages(SearchQuery{std::string(text), 0, 40});
    EXPECT_TRUE(page.has_value()) << page.error().code;
    return page ? page->total : 0;
  }
};

TEST_F(ScanTest, AllSourcesScanCataloguesIndexesAndReports) {
  write_home();
  const ProcessingRun run = scan_all();
  EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded) << (run.errors.empty() ? "" : run.errors[0].code);
  // Three transcript files found, all catalogued; two sessions after folding,
  // both made searchable: the run adds conversations, not files.
  EXPECT_EQ(run.counts.succeeded, 2u);
  EXPECT_EQ(run.counts.failed, 0u);
  // Units are sessions after folding, so the three transcript files give 2 here. The sub-agent
  // file is not a unit of its own.
  EXPECT_EQ(run.progress.completed_units, 2u);
  EXPECT_EQ(run.progress.total_units, 2u);
  EXPECT_EQ(run.progress.phase, "indexed");
  ASSERT_EQ(run.outputs.size(), 1u);
  EXPECT_EQ(run.outputs[0].reference_id, "local_source_catalog:multiple:1");

  auto page = repository_->list_session_page(SessionListQuery{});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->total, 2u);
  // The main transcript wins the fold over the newer sub-agent file.
  EXPECT_EQ(hits("zebra"), 1u);
  EXPECT_EQ(hits("Warmup"), 0u);
  EXPECT_EQ(hits("flaky"), 1u);

  // A second scan with nothing changed parses nothing and keeps the index.
  const ProcessingRun again = scan_all();
  EXPECT_EQ(again.status, ProcessingRunStatus::Succeeded);
  EXPECT_EQ(hits("zebra"), 1u);
  auto checkpoint = repository_->load_processing_checkpoint(again.processing_run_id, "search_index_cursor");
  ASSERT_TRUE(checkpoint && checkpoint->has_value());
  // Sequences start at 0, so with two sessions the last checkpoint carries 1. It is there although
  // neither transcript changed: a session found up to date still gets its checkpoint.
  EXPECT_EQ((*checkpoint)->sequence, 1u);
}

// The index's journal that the scan's writes grew is emptied once the run
// reads as ended (the writes of a small home never reach its mark): the
// library's files then hold the library alone.
TEST_F(ScanTest, TheIndexJournalIsEmptiedOnceTheRunHasEnded) {
  write_home();
  const ProcessingRun run = scan_all();
  EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded);
  const std::filesystem::path wal = tree_.path("data/index.sqlite3-wal");
  std::uintmax_t bytes = 0;
  const bool emptied = testing::comes_true([&] {
    // The overload with an error code does not throw when the file is absent. An absent file
    // leaves the condition false, so the test passes on a journal that exists with zero bytes, not
    // on one that is gone. The size is kept outside the lambda so that a failure can print the
    // last one seen.
    std::error_code ec;
    bytes = std::filesystem::file_size(wal, ec);
    return !ec && bytes == 0;
  });
  EXPECT_TRUE(emptied) << "index.sqlite3-wal: " << bytes << " bytes";
  EXPECT_EQ(hits("zebra"), 1u);
}

// A conversation with nothing in it to search is in the library but no
// search finds it: the run counts it skipped, not added, on the first scan
// (rows written) and on the next (found up to date) alike.
TEST_F(ScanTest, ConversationsWithNothingToSearchCountAsSkippedNotAdded) {
  // The two JSON members are pasted in as the content value of a transcript line, so they hold
  // either a quoted string or an array of content blocks. The last member is the expected outcome,
  // from which the counts below are derived.
  struct Conversation {
    std::string_view id;
    std::string_view user_json;
    std::string_view assistant_json;
    bool searchable;
  };
  // Three ways of having no text to search: tool calls with their results, thinking alone, and
  // text that is blank or empty. "osprey" stands once in each searchable conversation, in the
  // question, so the number of hits equals the number of searchable conversations.
  constexpr Conversation kConversations[] = {
      {"tools-only", R"([{"type":"tool_result","tool_use_id":"t1","content":"ok"}])",
       R"([{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}])", false},
      {"thinking-only", R"([{"type":"tool_result","tool_use_id":"t2","content":"ok"}])",
       R"([{"type":"thinking","thinking":"Nothing to say","signature":"s"}])", false},
      {"empty-prompt", R"("   ")", R"([{"type":"text","text":""}])", false},
      {"plain-a", R"("Where is the osprey nest")", R"([{"type":"text","text":"On the mast"}])", true},
      {"plain-b", R"("Count the osprey eggs")", R"([{"type":"text","text":"Three"}])", true},
  };
  for (const auto& c : kConversations) {
    const std::string id(c.id);
    tree_.write("home/.claude/projects/-work-demo/" + id + ".jsonl",
                claude_line("user", id, id + "-u", c.user_json) +
                    claude_line("assistant", id, id + "-a", c.assistant_json));
  }
  std::uint64_t searchable = 0;
  // Comes to 2 with this table, so each scan must report 2 succeeded, 3 skipped and 5 completed
  // units. The fives below are the table's length and have to change with it.
  for (const auto& c : kConversations) searchable += c.searchable ? 1 : 0;
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan == 0 ? "first scan" : "rescan");
    const ProcessingRun run = scan_all();
    EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded) << (run.errors.empty() ? "" : run.errors[0].code);
    auto page = repository_->list_session_page(SessionListQuery{});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->total, 5u);
    EXPECT_EQ(hits("osprey"), searchable);
    EXPECT_EQ(run.counts.succeeded, searchable);
    EXPECT_EQ(run.counts.skipped, 5u - searchable);
    EXPECT_EQ(run.counts.failed, 0u);
    EXPECT_EQ(run.progress.completed_units, 5u);
  }
}

// Sub-agent files pile up: past the file limit the Claude Code source cannot
// be discovered, which must not keep Codex and Antigravity from being scanned.
TEST_F(ScanTest, ASourcePastTheFileLimitIsThatSourcesErrorAndTheOthersAreScanned) {
  write_home();
  const ProcessingRun first = scan_all();
  ASSERT_EQ(first.status, ProcessingRunStatus::Succeeded);
  tree_.write("home/.codex/sessions/2025/11/18/rollout-c.jsonl",
              codex_rollout("codex-c", "Where is the giraffe config", "In the giraffe module"));
  const std::filesystem::path pile = tree_.mkdir("home/.claude/projects/-work-pile");
  // The <= makes one file more than the limit, so the pile is over it even without the two
  // transcripts already there. Empty files are enough, since it is their number that trips the
  // limit and not their content.
  for (std::uint64_t i = 0; i <= SourceReadLimits{}.max_files; ++i) {
    const std::string name = (pile / ("agent-" + std::to_string(i) + ".jsonl")).native();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }

  const ProcessingRun run = scan_all();
  // One source failed and the others went through, which makes the run partly successful. The same
  // error in a scan of Claude Code alone, at the end of this test, makes the run fail.
  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  ASSERT_EQ(run.errors.size(), 1u);
  const StructuredError& error = run.errors[0];
  EXPECT_EQ(error.code, "source_file_count_limit");
  EXPECT_EQ(*error.details.find("root"), JsonValue(core_.roots.claude_code_root.string()));
  EXPECT_EQ(*error.details.find("limit"), JsonValue(std::uint64_t{100000}));
  EXPECT_EQ(*error.details.find("limit_kind"), JsonValue("files"));
  ASSERT_EQ(run.outputs.size(), 1u);
  EXPECT_EQ(run.outputs[0].reference_id, "local_source_catalog:multiple:1");
  // Codex was scanned, and the Claude Code catalogue stayed as it was.
  EXPECT_EQ(hits("giraffe"), 2u);  // its question and its answer
  EXPECT_EQ(hits("zebra"), 1u);
  auto page = repository_->list_session_page(SessionListQuery{});
  ASSERT_TRUE(page.has_value());
  // The two sessions of the first scan plus codex-c. Had the failed discovery been taken for an
  // empty source, the Claude Code session would be missing and the total would be 2.
  EXPECT_EQ(page->total, 3u);

  // A scan of Claude Code alone still ends with the error, now with details.
  auto single = start_claude_code_scan(core_);
  ASSERT_TRUE(single.has_value());
  const ProcessingRun alone = wait_for_run(single->processing_run_id);
  EXPECT_EQ(alone.status, ProcessingRunStatus::Failed);
  ASSERT_FALSE(alone.errors.empty());
  EXPECT_EQ(alone.errors.back().code, "source_file_count_limit");
  EXPECT_EQ(*alone.errors.back().details.find("limit_kind"), JsonValue("files"));
}

// A transcript grown by a copy of one of its lines and truncated again, in a
// loop while scans run. Whenever a scan read it grown, two records of one
// message reached the index, whose unique message key refused the second:
// "storage.search_index_write_failed", blaming the database. The source is
// to blame, and the error says so.
TEST_F(ScanTest, ATranscriptRepeatingARecordFailsWithTheSourcesErrorNotTheStores) {
  // The two lines are kept apart because their summed length is the size of the intact file.
  // Truncating to that size later removes an appended copy and leaves the original bytes in place.
  const std::string line = claude_line("user", "loop", "u1", R"("Explain the ocelot cache")");
  const std::string answer =
      claude_line("assistant", "loop", "a1", R"([{"type":"text","text":"It is an LRU"}])");
  const auto transcript = tree_.write("home/.claude/projects/-work-loop/loop.jsonl", line + answer);
  // Saves a fresh record under the same id before scanning, so each call starts from a run without
  // errors or counts. The scan runs on the calling thread and has finished when the record is read
  // back; the two dereferences unwrap the result and then the optional in it.
  const auto scan_claude = [&] {
    ProcessingRun run;
    run.processing_run_id = "manual";
    EXPECT_TRUE(repository_->save_processing_run(run).has_value());
    EXPECT_TRUE(run_source_scan(ProcessingRunHandle{"manual", repository_}, *repository_, *repository_,
                                core_.roots, {SupportedProduct::claude_code}, false)
                    .has_value());
    return **repository_->get_processing_run("manual");
  };

  tree_.append("home/.claude/projects/-work-loop/loop.jsonl", line);
  const ProcessingRun grown = scan_claude();
  ASSERT_EQ(grown.errors.size(), 1u);
  EXPECT_EQ(grown.errors[0].code, "claude_code.duplicate_message_id");
  EXPECT_EQ(*grown.errors[0].details.find("line"), JsonValue(std::uint64_t{3}));
  ASSERT_NE(grown.errors[0].details.find("relative_path"), nullptr);
  EXPECT_EQ(*grown.errors[0].details.find("relative_path"), JsonValue("-work-loop/loop.jsonl"));
  EXPECT_EQ(grown.counts.failed, 1u);
  // The transcript is refused as a whole: the first record is well formed, yet it is not indexed
  // either.
  EXPECT_EQ(hits("ocelot"), 0u);

  // The loop itself: whatever a scan catches, no error is the store's.
  std::atomic<bool> stop{false};
  // Switches the file between its grown and intact form every 3 ms. A scan may meet either one, or
  // a change midway, so the loop below checks which component an error comes from and not whether
  // there is one. The thread captures locals by reference and has to be joined before they go.
  std::thread writer([&] {
    while (!stop) {
      tree_.append("home/.claude/projects/-work-loop/loop.jsonl", line);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      std::filesystem::resize_file(transcript, line.size() + answer.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (int i = 0; i < 40; ++i) {
    // The range is a member of the run returned by value. Binding it to the loop's range reference
    // keeps that whole temporary alive until the loop over its errors ends.
    for (const auto& error : scan_claude().errors) EXPECT_NE(error.component, "storage") << error.code;
  }
  // Has to come before the join, which would otherwise wait forever on the writer's loop.
  stop = true;
  writer.join();

  // The file was still grown when the writer started. Its passes each end with a truncation, but
  // this call gives the intact length even if no pass ran. After it the same transcript must scan
  // without errors, so the earlier refusals leave nothing behind that blocks it.
  std::filesystem::resize_file(transcript, line.size() + answer.size());
  EXPECT_TRUE(scan_claude().errors.empty());
  EXPECT_EQ(hits("ocelot"), 1u);
}

// What a scan starts from for each product, and the catalogue's artifact
// ids: they follow where a transcript lies below its root, not what it holds.
TEST_F(ScanTest, DetectionCandidatesOfEachProductAndTheirArtifactIds) {
  struct EmptyCase {
    SupportedProduct product;
    std::string_view location_id, product_id, product_name, display_name;
  };
  constexpr EmptyCase kEmpty[] = {
      {SupportedProduct::antigravity, "source:antigravity-default", "antigravity", "Antigravity",
       "Antigravity \xE6\x9C\xAC\xE5\x9C\xB0 Sessions"},
      {SupportedProduct::claude_code, "source:claude-code-default", "claude_code", "Claude Code",
       "Claude Code \xE6\x9C\xAC\xE5\x9C\xB0 Sessions"},
      {SupportedProduct::codex, "source:codex-default", "codex", "Codex",
       "Codex \xE6\x9C\xAC\xE5\x9C\xB0 Sessions"},
  };
  // A descriptor carries the identity of a product's source location and nothing found on disk,
  // hence the empty artifact and session lists. A later test relies on this when it fills one by
  // hand.
  for (const auto& c : kEmpty) {
    SCOPED_TRACE(c.product_name);
    const DetectionCandidate candidate = product_source_descriptor(c.product);
    EXPECT_EQ(candidate.product, c.product);
    EXPECT_EQ(candidate.location.source_location_id, c.location_id);
    EXPECT_EQ(candidate.location.product_id, c.product_id);
    EXPECT_EQ(candidate.location.product_name, c.product_name);
    EXPECT_EQ(candidate.location.display_name, c.display_name);
    EXPECT_EQ(enum_text(candidate.location.kind), "installed_application");
    EXPECT_TRUE(candidate.artifacts.empty());
    EXPECT_TRUE(candidate.sessions.empty());
    EXPECT_EQ(product_name_pair(c.product),
              (SourceProduct{std::string(c.product_id), std::string(c.product_name)}));
  }

  // A transcript is discovered at one relative path, moved to another below the same root, and
  // discovered again. Its file name and bytes stay the same; the folder is what changes.
  struct MoveCase {
    SupportedProduct product;
    std::string root;           // below the home folder
    std::string before, after;  // relative paths
    std::string content;
  };
  const MoveCase kMoves[] = {
      {SupportedProduct::codex, "home/.codex/sessions", "2025/11/17/rollout-a.jsonl",
       "2025/11/18/rollout-a.jsonl", codex_rollout("codex-a", "Where does it go", "Here")},
      {SupportedProduct::claude_code, "home/.claude/projects", "-work-a/s.jsonl", "-work-b/s.jsonl",
       claude_line("user", "s", "u1", R"("Where does it go")")},
  };
  const SourceReadLimits limits;
  for (const auto& c : kMoves) {
    SCOPED_TRACE(c.before);
    const auto file = tree_.write(c.root + "/" + c.before, c.content);
    // Runs a new discovery on each call. An error is recorded and gives an empty list, so the size
    // assertions after each call stop the test before an element is touched.
    const auto artifacts = [&] {
      auto found = discover_product(c.product, core_.roots, limits, false);
      EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().code);
      std::vector<SourceArtifact> out;
      if (found) out = found->artifacts;
      return out;
    };
    const auto first = artifacts();
    const auto second = artifacts();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].relative_path, c.before);
    // Two discoveries of an untouched file must agree on the id, and the next check ties it to the
    // product and relative path alone. No content hash is present at this stage, so none can have
    // gone into it.
    EXPECT_EQ(first[0].source_artifact_id, second[0].source_artifact_id);
    EXPECT_EQ(first[0].source_artifact_id, catalogued_artifact_id(c.product, c.before));
    EXPECT_FALSE(first[0].content_hash.has_value());

    // The target folder has to exist first, as a rename does not create it.
    std::filesystem::create_directories((tree_.path(c.root) / c.after).parent_path());
    std::filesystem::rename(file, tree_.path(c.root) / c.after);
    const auto moved = artifacts();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].relative_path, c.after);
    EXPECT_NE(moved[0].source_artifact_id, first[0].source_artifact_id);
    EXPECT_EQ(moved[0].source_artifact_id, catalogued_artifact_id(c.product, c.after));
  }
}

TEST_F(ScanTest, SingleProductScanOfAMissingRootFailsAndWritesNothing) {
  // The home is left unwritten here, so the Codex root does not exist. The scan still starts; the
  // missing root shows up as the error of the finished run, not as a refusal to start.
  const ProcessingRun run = [&] {
    auto started = start_codex_scan(core_);
    return wait_for_run(started->processing_run_id);
  }();
  EXPECT_EQ(run.status, ProcessingRunStatus::Failed);
  ASSERT_FALSE(run.errors.empty());
  EXPECT_EQ(run.errors.back().code, "application.source_open_failed");
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test. What follows the prefix is left open.
  EXPECT_EQ(run.errors.back().message.rfind("Codex source could not be opened: ", 0), 0u);
}

TEST_F(ScanTest, ARolloutDeletedBeforeTheBuildLosesItsRows) {
  write_home();
  scan_all();
  ASSERT_EQ(hits("flaky"), 1u);
  std::filesystem::remove(tree_.path("home/.codex/sessions/2025/11/17/rollout-a.jsonl"));
  // The catalogue still lists it until the next scan's discovery: build the
  // index over the old candidate directly.
  auto stored = repository_->get_indexed_session(
      derive_session_id("codex_cli", kProductNativeId, {"codex-a"}));
  ASSERT_TRUE(stored && stored->has_value());
  DetectionCandidate candidate = product_source_descriptor(SupportedProduct::codex);
  // Puts the stored session into a bare descriptor, which gives the build a candidate naming a
  // rollout that is no longer on disk. A new discovery would not list it, and this path would go
  // untested.
  candidate.sessions.push_back(**stored);
  ProcessingRun probe;
  probe.processing_run_id = "manual";
  ASSERT_TRUE(repository_->save_processing_run(probe).has_value());
  AdapterReceipt receipt = new_adapter_receipt("codex", "source:codex-default", AdapterRuleIdentity{});
  ASSERT_TRUE(build_search_index(ProcessingRunHandle{"manual", repository_}, *repository_, core_.roots,
                                 {candidate}, SourceReadLimits{}, receipt, 1)
                  .has_value());
  EXPECT_EQ(hits("flaky"), 0u);
  // A transcript that has gone is a normal outcome for the build: its rows are dropped and no
  // error is put on the receipt.
  EXPECT_TRUE(receipt.errors.empty());
}

// Fails row replacement for one session, as the index's uniqueness would.
class FailingSearchStore : public SearchIndexStore {
 public:
  // Takes the real store and the id of the session to refuse. Everything else is forwarded, so the
  // remaining sessions are written and searched as usual.
  FailingSearchStore(std::shared_ptr<SearchIndexStore> inner, std::string failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}
  Result<std::optional<std::string>> get_search_index_state(std::string_view id) override {
    return inner_->get_search_index_state(id);
  }
  Status replace_session_search_index(const Session& s, std::string_view revision,
                                      const std::vector<MessageSegment>& segments) override {
    // The refusal comes before the real store is touched, and its error names no session. The
    // session id that the test later finds in the error's details must therefore have been added
    // by the scan.
    if (s.session_id == failing_) {
      return fail(new_structured_error("storage.search_index_replace_failed", "storage", ErrorCategory::Storage,
                                       "The local database operation failed", false));
    }
    return inner_->replace_session_search_index(s, revision, segments);
  }
  Status remove_session_search_index(std::string_view id) override {
    // Counts removals for any session before forwarding them, so the test can see that the scan
    // asked for rows to be dropped and did not stop at the refused write.
    ++removed;
    return inner_->remove_session_search_index(id);
  }
  Result<PagedList<SearchHit>> search_indexed_messages(const SearchQuery& q) override {
    return inner_->search_indexed_messages(q);
  }
  Result<std::vector<IndexedSegment>> read_session_search_segments(std::string_view id) override {
    return inner_->read_session_search_segments(id);
  }
  int removed = 0;

 private:
  std::shared_ptr<SearchIndexStore> inner_;
  std::string failing_;
};

TEST_F(ScanTest, ASessionWhoseRowsCannotBeWrittenDoesNotEndTheScan) {
  write_home();
  const std::string codex_session = derive_session_id("codex_cli", kProductNativeId, {"codex-a"});
  auto failing = std::make_shared<FailingSearchStore>(repository_, codex_session);
  ProcessingRun run;
  run.processing_run_id = "manual";
  ASSERT_TRUE(repository_->save_processing_run(run).has_value());
  // The failing store takes the place of the search index alone; the run record and the catalogue
  // still go to the repository. The scan must return a value in spite of the refused session.
  ASSERT_TRUE(run_source_scan(ProcessingRunHandle{"manual", repository_}, *repository_, *failing, core_.roots,
                              {SupportedProduct::antigravity, SupportedProduct::claude_code, SupportedProduct::codex},
                              true)
                  .has_value());
  auto stored = *repository_->get_processing_run("manual");
  EXPECT_EQ(stored->counts.failed, 1u);
  ASSERT_EQ(stored->errors.size(), 1u);
  EXPECT_EQ(stored->errors[0].code, "storage.search_index_replace_failed");
  EXPECT_EQ(*stored->errors[0].details.find("session_id"), JsonValue(codex_session));
  EXPECT_GE(failing->removed, 1);
  EXPECT_EQ(hits("zebra"), 1u);  // the other session was indexed
}

TEST_F(ScanTest, ACancelStopsTheBuildAtItsCheckpoint) {
  write_home();
  ProcessingRun run;
  run.processing_run_id = "manual";
  run.status = ProcessingRunStatus::Running;
  ASSERT_TRUE(repository_->save_processing_run(run).has_value());
  // Requested before the scan begins, so the cancel is already waiting when the build reaches its
  // first checkpoint. That makes the stopping point certain without any timing between threads.
  ASSERT_EQ(*repository_->request_processing_run_cancel("manual"), CancelRunOutcome::Requested);
  ASSERT_EQ(run_source_scan(ProcessingRunHandle{"manual", repository_}, *repository_, *repository_, core_.roots,
                            {SupportedProduct::codex}, false),
            ScanEnd::stopped);
  auto stored = *repository_->get_processing_run("manual");
  // A stopped scan leaves the status at Cancelling. The direct call does not move the record on to
  // a final state.
  EXPECT_EQ(stored->status, ProcessingRunStatus::Cancelling);
  // Stopped at the first session's checkpoint: none of the one was indexed.
  EXPECT_EQ(stored->progress.completed_units, 0u);
  EXPECT_EQ(stored->progress.total_units, 1u);
  EXPECT_EQ(stored->counts.succeeded, 0u);
  EXPECT_EQ(hits("flaky"), 0u);
  // The catalogue was still written.
  EXPECT_EQ(repository_->list_session_page(SessionListQuery{})->total, 1u);
}

// A stop raised while the listing reads a transcript whole (its summary
// pass finds nothing that lets it end early) ends that read at its next
// block, and the listing with the stop: the transcript cut short is not
// listed as one that could not be summarised, and no summary is kept. Each
// product's transcript here is the only one, of about five blocks.
TEST_F(ScanTest, AStopEndsTheListingInTheMiddleOfATranscriptsRead) {
  // Appends lines until the text reaches 5 * 65536 = 327,680 bytes, overshooting by less than one
  // line. The running number gives the Claude Code messages and the Antigravity steps distinct
  // ids.
  const auto lines = [](const std::function<std::string(int)>& line) {
    std::string text;
    for (int n = 0; text.size() < 5 * 65536; ++n) text += line(n);
    return text;
  };
  const std::string filler(300, 'w');
  struct Case {
    SupportedProduct product;
    std::string file;  // below the home folder
    std::string text;
  };
  const Case kCases[] = {
      {SupportedProduct::codex, "home/.codex/sessions/2025/11/17/rollout-long.jsonl",
       R"({"timestamp":"2025-11-17T21:30:28.664Z","type":"session_meta","payload":{"id":"codex-long"}})"
       "\n" +
           lines([&](int) {
             return R"({"timestamp":"2025-11-17T21:31:45.025Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
                    filler + "\"}]}}\n";
           })},
      {SupportedProduct::claude_code, "home/.claude/projects/-work-long/long.jsonl", lines([&](int n) {
         return claude_line("assistant", "long", "a" + std::to_string(n),
                            R"([{"type":"text","text":")" + filler + R"("}])");
       })},
      {SupportedProduct::antigravity,
       "home/.gemini/antigravity-cli/brain/long/.system_generated/logs/transcript.jsonl", lines([&](int n) {
         return R"({"step_index":)" + std::to_string(n) + R"(,"type":"PLANNER_RESPONSE","content":")" +
                filler + "\"}\n";
       })},
  };
  // The Antigravity case needs a conversation to list, and this file shares the name "long" with
  // the folder of its transcript. The other two products have roots of their own and do not meet
  // it.
  tree_.write("home/.gemini/antigravity-cli/conversations/long.db", "a conversation");
  const SourceReadLimits limits;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    tree_.write(c.file, c.text);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const WorkStop stop(flag);
    int blocks = 0;
    // Raises the stop during the first block, through the flag that the WorkStop was made from.
    // The count must then stay at 1, where a full read would take about five. The hooks capture
    // the flag and the counter by reference, so they are declared after both and are destroyed
    // before them.
    ScopedSourceReadHooks hooks(SourceReadHooks{[&](std::uint64_t) {
                                                  if (++blocks == 1) flag->store(true);
                                                },
                                                nullptr});
    KeptScanSummaries kept;
    auto found = discover_product(c.product, core_.roots, limits, false, &kept, stop);
    if (found) {
      ADD_FAILURE() << "listed " << found->sessions.size() << " sessions";
    } else {
      // The stop has to come back as the stop error itself. A listing that returned normally, even
      // with no sessions, would fail the test.
      EXPECT_TRUE(found.error() == source_read_stopped_error())
          << found.error().code << ": " << found.error().message;
    }
    EXPECT_EQ(blocks, 1) << "blocks read";
    EXPECT_TRUE(kept.kept_paths().empty());
  }
}

TEST_F(ScanTest, ATranscriptThatGrowsDuringTheBuildIsNotIndexed) {
  write_home();
  ProcessingRun run;
  run.processing_run_id = "manual";
  ASSERT_TRUE(repository_->save_processing_run(run).has_value());
  // Appends a newline once the transcript has been parsed. It adds no message, so it is the change
  // of the file that must be noticed, not a difference in the parsed content.
  ScopedAfterReparseHook grow([&](const std::filesystem::path& path) {
    std::ofstream(path, std::ios::app) << "\n";
  });
  ASSERT_TRUE(run_source_scan(ProcessingRunHandle{"manual", repository_}, *repository_, *repository_, core_.roots,
                              {SupportedProduct::codex}, false)
                  .has_value());
  auto stored = *repository_->get_processing_run("manual");
  ASSERT_EQ(stored->errors.size(), 1u);
  EXPECT_EQ(stored->errors[0].code, "application.search_source_changed");
  // A file that changed under the build gives a warning and is left out of the failed count,
  // unlike a transcript that cannot be parsed. Its rows are withheld all the same.
  EXPECT_EQ(stored->errors[0].severity, ErrorSeverity::Warning);
  EXPECT_EQ(stored->counts.failed, 0u);
  EXPECT_EQ(hits("flaky"), 0u);
}

TEST_F(ScanTest, AChangedRolloutIsParsedAgainAndABrokenOneCountsFailed) {
  write_home();
  scan_all();
  tree_.append("home/.codex/sessions/2025/11/17/rollout-a.jsonl",
               R"({"timestamp":"2025-11-17T21:40:00.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Also the quokka cache"}]}})"
               "\n");
  // A rollout without its session metadata is refused by the adapter.
  tree_.write("home/.codex/sessions/2025/11/18/rollout-broken.jsonl",
              R"({"timestamp":"2025-11-18T10:00:00.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"orphan"}]}})"
              "\n");
  const ProcessingRun run = scan_all();
  EXPECT_EQ(hits("quokka"), 1u);
  EXPECT_EQ(run.status, ProcessingRunStatus::PartiallySucceeded);
  EXPECT_EQ(run.counts.failed, 1u);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0].component, "codex_cli");
  // Searchable: the changed rollout, parsed again, and the unchanged Claude
  // Code session; not the broken rollout.
  EXPECT_EQ(run.counts.succeeded, 2u);
  // 2 succeeded and 1 failed make the 3 completed units. With no conversation skipped here, a
  // session counted twice or not at all would break the sum.
  EXPECT_EQ(run.counts.succeeded + run.counts.failed, run.progress.completed_units);
}

TEST_F(ScanTest, SessionViewReReadsTheTranscript) {
  write_home();
  scan_all();
  const std::string id = derive_session_id("codex_cli", kProductNativeId, {"codex-a"});
  auto view = reload_session_source(*repository_, core_.roots, id);
  ASSERT_TRUE(view.has_value()) << view.error().code;
  ASSERT_TRUE(view->has_value());
  EXPECT_EQ((*view)->session.session_id, id);
  EXPECT_EQ((*view)->observation.messages.size(), 2u);
  // An id that is not in the catalogue gives a successful but empty result. Errors are kept for
  // sessions that are known but whose source cannot be read, as in the cases below.
  EXPECT_FALSE(reload_session_source(*repository_, core_.roots, "session:none")->has_value());

  struct Case {
    std::optional<std::string> locator;
    std::string product;
    std::string_view code;
  };
  // The order of the checks shows in the pairs: without a locator even the unknown product "other"
  // gets the missing error, and with one it gets unsupported. Backslashes, a leading slash, a
  // drive letter, an empty path and a folder are all refused as invalid paths. The Antigravity
  // locator is a conversation name, so it fails as an unavailable transcript.
  const Case cases[] = {
      {std::nullopt, "codex", "application.session_source_missing"},
      {std::nullopt, "other", "application.session_source_missing"},
      {"..\\x", "codex", "application.session_source_path_invalid"},
      {"/x", "codex", "application.session_source_path_invalid"},
      {"C:\\x", "claude_code", "application.session_source_path_invalid"},
      {"", "codex", "application.session_source_path_invalid"},
      {"2025", "codex", "application.session_source_path_invalid"},  // a folder
      {"plain", "other", "application.session_source_unsupported"},
      {"no-such-conversation", "antigravity", "application.antigravity_transcript_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locator.value_or("(none)") + " " + c.product);
    Session s;
    s.session_id = "session:case";
    s.source_product = {c.product, c.product};
    s.source_native_id = c.locator;
    // Saves each case under the same id, so the reload that follows sees the locator and product
    // of this round.
    ASSERT_TRUE(repository_->upsert_session(s).has_value());
    auto result = reload_session_source(*repository_, core_.roots, "session:case");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
  }
}

// The scans of one core keep the Claude Code summaries between them; a
// transcript rewritten to the same length, written later, is read again.
TEST_F(ScanTest, ATranscriptRewrittenToTheSameLengthIsCataloguedAnew) {
  write_home();
  ASSERT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
  const char* main = "home/.claude/projects/-work-demo/main-sess.jsonl";
  const auto length = std::filesystem::file_size(tree_.path(main));
  tree_.write(
      main, claude_line("user", "main-sess", "u1", R"("Explain the okapi index layout")") +
                claude_line("assistant", "main-sess", "a1", R"([{"type":"text","text":"It is a B-tree"}])"));
  // "zebra" and "okapi" both have five letters, so the size cannot give the rewrite away. If the
  // texts ever differ in length, this stops the test before it passes for the wrong reason.
  ASSERT_EQ(std::filesystem::file_size(tree_.path(main)), length);
  // One second past the time write_home set, and still older than the sub-agent file. The
  // modification time is thus the sign by which the kept summary can be seen as out of date.
  ASSERT_TRUE(tree_.set_mtime(main, 1700000001, 0));

  EXPECT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
  const std::string id = derive_session_id("claude_code_jsonl", kProductNativeId, {"main-sess"});
  auto stored = repository_->get_indexed_session(id);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->title, "Explain the okapi index layout");
  EXPECT_EQ(hits("okapi"), 1u);
  EXPECT_EQ(hits("zebra"), 0u);
}

// Summaries kept under one version of the adapter's rule are dropped by a
// discovery under another.
TEST_F(ScanTest, KeptSummariesHoldUnderOneRuleVersion) {
  write_home();
  const std::filesystem::path root = core_.roots.claude_code_root;
  KeptScanSummaries kept;
  // Returns how many blocks one discovery read. Zero means that the summaries all came from the
  // kept ones. The hook lives inside the lambda, so each call counts its own reads.
  const auto blocks_read = [&](std::string_view rule_version) {
    std::uint64_t blocks = 0;
    ScopedSourceReadHooks count({[&](std::uint64_t) { ++blocks; }, nullptr});
    EXPECT_TRUE(kept.discover_claude_code(root, SourceReadLimits{}, rule_version).has_value());
    return blocks;
  };
  EXPECT_GT(blocks_read("1:1"), 0u);
  EXPECT_EQ(kept.kept_paths().size(), 2u);
  EXPECT_EQ(blocks_read("1:1"), 0u);
  // A new rule version makes the unchanged files be read again, and the next call shows that the
  // summaries are then kept under the new version.
  EXPECT_GT(blocks_read("1:2"), 0u);
  EXPECT_EQ(blocks_read("1:2"), 0u);
  std::filesystem::remove(tree_.path("home/.claude/projects/-work-demo/agent-1234.jsonl"));
  EXPECT_EQ(blocks_read("1:2"), 0u);
  // The deleted file's summary is dropped while the other stays usable without a read. Kept paths
  // are full native paths, not ones relative to the root.
  EXPECT_EQ(kept.kept_paths(), std::vector<std::string>{(root / "-work-demo/main-sess.jsonl").native()});
}

}  // namespace
}  // namespace quendrel
