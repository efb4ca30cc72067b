// The index build's writes and checkpoints come in session order, one
// session after another, whatever parses of later transcripts run ahead on
// other threads; an unchanged transcript is not written again; a cancel
// stops the writes at its checkpoint.
#include "application/search_index_build.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "application/source_scan.h"
#include "domain/identifiers.h"
#include "forwarding_stores.h"

namespace quendrel {
namespace {

using testing::claude_line;
using testing::codex_rollout;

// Logs every write of the run store and the search index, from any thread,
// and answers a cancel once `cancel_at_checkpoint` checkpoints were saved.
class RecordingStores : public testing::ForwardingStores {
 public:
  using ForwardingStores::ForwardingStores;

  std::vector<std::string> log() {
    const std::lock_guard<std::mutex> guard(lock_);
    return log_;
  }
  void clear() {
    const std::lock_guard<std::mutex> guard(lock_);
    log_.clear();
    checkpoints_ = 0;
  }
  std::size_t cancel_at_checkpoint = SIZE_MAX;

  Status save_processing_run(const ProcessingRun& run) override {
    note("progress " + std::to_string(run.progress.completed_units) + " " + run.progress.phase.value_or(""));
    return ForwardingStores::save_processing_run(run);
  }
  Result<bool> is_processing_run_cancel_requested(std::string_view id) override {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      if (checkpoints_ >= cancel_at_checkpoint) return true;
    }
    return ForwardingStores::is_processing_run_cancel_requested(id);
  }
  Result<bool> save_processing_checkpoint(const ProcessingCheckpoint& checkpoint) override {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      ++checkpoints_;
      log_.push_back("checkpoint " + std::to_string(checkpoint.sequence) + " " +
                     checkpoint.payload.find_string("session_id")->c_str());
    }
    return ForwardingStores::save_processing_checkpoint(checkpoint);
  }
  Status replace_session_search_index(const Session& session, std::string_view revision,
                                      const std::vector<MessageSegment>& segments) override {
    note("replace " + session.session_id);
    return ForwardingStores::replace_session_search_index(session, revision, segments);
  }
  Status remove_session_search_index(std::string_view id) override {
    note("remove " + std::string(id));
    return ForwardingStores::remove_session_search_index(id);
  }

 private:
  void note(std::string line) {
    const std::lock_guard<std::mutex> guard(lock_);
    log_.push_back(std::move(line));
  }

  std::mutex lock_;
  std::vector<std::string> log_;
  std::size_t checkpoints_ = 0;
};

class IndexBuildOrderTest : public testing::AppFixture {
 protected:
  static constexpr int kRollouts = 12;

  static std::string word(int n) { return "marker" + std::string(1, static_cast<char>('a' + n)) + "zq"; }

  void write_home() {
    for (int n = 0; n < kRollouts; ++n) {
      // Sizes differ, so parses ahead finish out of order.
      std::string answer = word(n);
      for (int k = 0; k < (n % 4) * 400; ++k) answer += " filler text of an answer";
      tree_.write("home/.codex/sessions/2025/11/17/rollout-" + std::to_string(n) + ".jsonl",
                  codex_rollout("codex-" + std::to_string(n), "Question " + std::to_string(n), answer));
    }
    // No session metadata: the parse fails and the session's rows go.
    tree_.write("home/.codex/sessions/2025/11/17/rollout-broken.jsonl",
                R"({"timestamp":"2025-11-17T21:30:45.025Z","type":"response_item","payload":{}})"
                "\n");
    tree_.write("home/.claude/projects/-work-demo/s1.jsonl",
                claude_line("user", "s1", "u1", R"("Explain the layout")") +
                    claude_line("assistant", "s1", "a1", R"([{"type":"text","text":"A tree"}])"));
  }

  Result<ScanEnd> scan(RecordingStores& stores) {
    return run_source_scan(
        ProcessingRunHandle{"manual", std::shared_ptr<ProcessingRunStore>(stores_, &stores)}, *repository_,
        stores, core_.roots,
        {SupportedProduct::antigravity, SupportedProduct::claude_code, SupportedProduct::codex}, true);
  }

  void SetUp() override {
    AppFixture::SetUp();
    ProcessingRun run;
    run.processing_run_id = "manual";
    run.status = ProcessingRunStatus::Running;
    ASSERT_TRUE(repository_->save_processing_run(run).has_value());
    stores_ = std::make_shared<RecordingStores>(repository_);
  }

  // The checkpointed session ids in log order.
  static std::vector<std::string> checkpointed(const std::vector<std::string>& log) {
    std::vector<std::string> ids;
    for (const auto& line : log) {
      if (line.rfind("checkpoint ", 0) == 0) ids.push_back(line.substr(line.rfind(' ') + 1));
    }
    return ids;
  }

  std::uint64_t hits(std::string_view text) {
    auto page = repository_->search_indexed_messages(SearchQuery{std::string(text), 0, 40});
    EXPECT_TRUE(page.has_value());
    return page ? page->total : 0;
  }

  // Rollout n's answer is found, under rollout n's session and no other.
  void expect_indexed_under_its_session(int n) {
    auto page = repository_->search_indexed_messages(SearchQuery{word(n), 0, 40});
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->items.size(), 1u) << n;
    EXPECT_EQ(page->items[0].session_id,
              derive_session_id("codex_cli", kProductNativeId, {"codex-" + std::to_string(n)}));
  }

  std::shared_ptr<RecordingStores> stores_;
};

TEST_F(IndexBuildOrderTest, WritesComeInSessionOrderAndUnchangedSessionsAreNotWritten) {
  write_home();
  ASSERT_TRUE(scan(*stores_).has_value());
  const auto first = stores_->log();
  const auto ids = checkpointed(first);
  ASSERT_EQ(ids.size(), kRollouts + 2u);
  const std::string broken = derive_session_id("codex_cli", kLocationNativeId,
                                               {"source:codex-default", "2025/11/17/rollout-broken.jsonl"});

  // Per session: its checkpoint, its one write, its progress report.
  std::vector<std::string> expected;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    expected.push_back("checkpoint " + std::to_string(k) + " " + ids[k]);
    expected.push_back((ids[k] == broken ? "remove " : "replace ") + ids[k]);
    expected.push_back("progress " + std::to_string(k + 1) + " indexing");
  }
  expected.push_back("progress " + std::to_string(ids.size()) + " indexed");
  EXPECT_EQ(first, expected);
  for (int n = 0; n < kRollouts; ++n) expect_indexed_under_its_session(n);

  // Nothing changed: checkpoints and progress only. Then one touched
  // transcript is the one written again.
  stores_->clear();
  ASSERT_TRUE(scan(*stores_).has_value());
  std::vector<std::string> unchanged;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    unchanged.push_back("checkpoint " + std::to_string(k) + " " + ids[k]);
    // The broken transcript is parsed again and fails again.
    if (ids[k] == broken) unchanged.push_back("remove " + ids[k]);
    unchanged.push_back("progress " + std::to_string(k + 1) + " indexing");
  }
  unchanged.push_back("progress " + std::to_string(ids.size()) + " indexed");
  EXPECT_EQ(stores_->log(), unchanged);

  ASSERT_TRUE(tree_.set_mtime("home/.codex/sessions/2025/11/17/rollout-5.jsonl", 1900000000, 0));
  stores_->clear();
  ASSERT_TRUE(scan(*stores_).has_value());
  const std::string touched = derive_session_id("codex_cli", kProductNativeId, {"codex-5"});
  std::vector<std::string> writes;
  for (const auto& line : stores_->log()) {
    if (line.rfind("replace ", 0) == 0 || line.rfind("remove ", 0) == 0) writes.push_back(line);
  }
  std::sort(writes.begin(), writes.end());
  EXPECT_EQ(writes, (std::vector<std::string>{"remove " + broken, "replace " + touched}));
  EXPECT_EQ(checkpointed(stores_->log()), ids);
  expect_indexed_under_its_session(5);
}

TEST_F(IndexBuildOrderTest, ACancelStopsTheWritesAtItsCheckpoint) {
  write_home();
  stores_->cancel_at_checkpoint = 4;  // the fourth checkpoint answers the cancel
  ASSERT_EQ(scan(*stores_), ScanEnd::stopped);
  const auto log = stores_->log();
  const auto ids = checkpointed(log);
  ASSERT_EQ(ids.size(), 4u);
  // Three sessions written, then the fourth checkpoint, then the final
  // report, which stays where the build stopped.
  ASSERT_EQ(log.size(), 3 * 3 + 2u);
  EXPECT_EQ(log[9], "checkpoint 3 " + ids[3]);
  EXPECT_EQ(log[10], "progress 3 indexing");
  // Later transcripts, though perhaps parsed ahead, left no rows.
  std::uint64_t indexed = 0;
  for (int n = 0; n < kRollouts; ++n) indexed += hits(word(n));
  EXPECT_LE(indexed, 3u);
}

}  // namespace
}  // namespace quendrel
