// What a cancelled scan's run says: the progress where its index build
// stopped, and as added only the conversations that became searchable. A
// cancel that comes once the work is done stops nothing, and the run says
// the work was done.
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "application/scan_tasks.h"
#include "forwarding_stores.h"

namespace quendrel {
namespace {

using testing::codex_rollout;

// Records a cancel of the run at a chosen moment of its work, as a press of
// the cancel button would: just before the `cancel_before_checkpoint`-th
// checkpoint (counting from 1), or right after a save of the run's final
// progress (phase "indexed"), or once the probe has asked at its checkpoint.
class CancellingStores : public testing::ForwardingStores {
 public:
  using ForwardingStores::ForwardingStores;

  std::size_t cancel_before_checkpoint = 0;  // 0: never
  std::atomic<bool> cancel_after_final_progress{false};
  bool cancel_after_probe_checkpoint = false;

  Result<bool> save_processing_checkpoint(const ProcessingCheckpoint& checkpoint) override {
    if (++checkpoints_ == cancel_before_checkpoint) cancel(checkpoint.processing_run_id);
    return ForwardingStores::save_processing_checkpoint(checkpoint);
  }

  // Asked once a checkpoint is saved.
  Result<bool> is_processing_run_cancel_requested(std::string_view id) override {
    auto requested = ForwardingStores::is_processing_run_cancel_requested(id);
    if (cancel_after_probe_checkpoint) cancel(std::string(id));
    return requested;
  }

  Status save_processing_run(const ProcessingRun& run) override {
    auto saved = ForwardingStores::save_processing_run(run);
    if (run.progress.phase == "indexed" && cancel_after_final_progress.exchange(false)) {
      cancel(run.processing_run_id);
    }
    return saved;
  }

 private:
  void cancel(const std::string& id) {
    auto outcome = ForwardingStores::request_processing_run_cancel(id);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
    EXPECT_EQ(*outcome, CancelRunOutcome::Requested);
  }

  std::atomic<std::size_t> checkpoints_{0};
};

class ScanCancelTest : public testing::AppFixture {
 protected:
  static constexpr int kRollouts = 10;

  static std::string word(int n) { return "cancelmark" + std::string(1, static_cast<char>('a' + n)) + "zq"; }

  void write_home(bool with_broken_rollout) {
    for (int n = 0; n < kRollouts; ++n) {
      tree_.write("home/.codex/sessions/2025/11/17/rollout-" + std::to_string(n) + ".jsonl",
                  codex_rollout("codex-" + std::to_string(n), "Question " + std::to_string(n), word(n)));
    }
    if (with_broken_rollout) {
      // No session metadata: its parse fails, and it is never searchable.
      tree_.write("home/.codex/sessions/2025/11/17/rollout-broken.jsonl",
                  R"({"timestamp":"2025-11-17T21:30:45.025Z","type":"response_item","payload":{}})"
                  "\n");
    }
  }

  // The core over fresh databases in `folder`, its runs saved through
  // `stores`.
  void use_databases(const std::string& folder, std::shared_ptr<CancellingStores>& stores) {
    tree_.mkdir(folder);
    auto db =
        open_local_databases(tree_.path(folder + "/state.sqlite3"), tree_.path(folder + "/index.sqlite3"));
    ASSERT_TRUE(db.has_value()) << db.error().code;
    repository_ = std::make_shared<SqliteRepository>(*db);
    stores = std::make_shared<CancellingStores>(repository_);
    SourceRoots roots{home_ / ".codex/sessions", home_ / ".gemini/antigravity-cli",
                      home_ / ".claude/projects"};
    core_ = build_application_core(stores, repository_, repository_, repository_, repository_, roots);
  }

  ProcessingRun scan_all() {
    auto started = start_all_sources_scan(core_);
    EXPECT_TRUE(started.has_value());
    return started ? wait_for_run(started->processing_run_id) : ProcessingRun{};
  }

  // The rollouts whose text a search finds.
  std::uint64_t searchable_rollouts() {
    std::uint64_t found = 0;
    for (int n = 0; n < kRollouts; ++n) {
      auto page = repository_->search_indexed_messages(SearchQuery{word(n), 0, 40});
      EXPECT_TRUE(page.has_value()) << page.error().code;
      if (page && page->total > 0) ++found;
    }
    return found;
  }
};

TEST_F(ScanCancelTest, ACancelPartWayKeepsTheProgressWhereTheBuildStoppedAndCountsWhatBecameSearchable) {
  write_home(true);
  const std::uint64_t total = kRollouts + 1;
  // The checkpoint before which the cancel comes: the first session's, one
  // in the middle, the last session's.
  constexpr std::size_t kStops[] = {1, 6, kRollouts + 1};
  for (const std::size_t stop : kStops) {
    SCOPED_TRACE("cancel before checkpoint " + std::to_string(stop));
    std::shared_ptr<CancellingStores> stores;
    use_databases("data-" + std::to_string(stop), stores);
    stores->cancel_before_checkpoint = stop;
    const ProcessingRun run = scan_all();

    // Cancelled, also when a damaged transcript was met before the stop.
    EXPECT_EQ(run.status, ProcessingRunStatus::Cancelled);
    EXPECT_TRUE(run.finished_at.has_value());
    EXPECT_EQ(run.progress.completed_units, stop - 1);
    EXPECT_EQ(run.progress.total_units, total);
    EXPECT_EQ(run.progress.phase, "indexing");
    // Added: the conversations a search now finds; every other session the
    // build got to is the damaged one.
    EXPECT_EQ(run.counts.succeeded, searchable_rollouts());
    EXPECT_EQ(run.counts.succeeded + run.counts.failed, stop - 1);
    EXPECT_EQ(run.errors.size(), run.counts.failed);
    // The whole catalogue was written before the build began.
    EXPECT_EQ(repository_->list_session_page(SessionListQuery{})->total, total);
  }
}

TEST_F(ScanCancelTest, ACancelAfterTheWorkWasDoneLeavesTheRunAsTheWorkEnded) {
  write_home(false);
  struct Case {
    const char* name;
    bool while_the_end_is_saved;
  };
  constexpr Case kCases[] = {
      // After the final progress, before the thread saves the end.
      {"as the run ends", true},
      {"once the run has ended", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CancellingStores> stores;
    use_databases(std::string("data-late-") + (c.while_the_end_is_saved ? "1" : "2"), stores);
    stores->cancel_after_final_progress = c.while_the_end_is_saved;
    ProcessingRun run = scan_all();
    if (!c.while_the_end_is_saved) {
      // Answered as too late, and nothing of the run changes.
      EXPECT_EQ(cancel_core_task(core_, run.processing_run_id), CancelRunOutcome::AlreadyFinished);
      run = **get_core_task(core_, run.processing_run_id);
    }
    EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded);
    EXPECT_EQ(run.progress.completed_units, std::uint64_t{kRollouts});
    EXPECT_EQ(run.progress.total_units, std::uint64_t{kRollouts});
    EXPECT_EQ(run.progress.phase, "indexed");
    EXPECT_EQ(run.counts.succeeded, std::uint64_t{kRollouts});
    EXPECT_EQ(searchable_rollouts(), std::uint64_t{kRollouts});
  }
}

// The probe has one checkpoint: a cancel seen there stops it, one after it
// comes when the probe's work is done.
TEST_F(ScanCancelTest, TheProbeEndsCancelledOnlyWhenItsCheckpointSawTheCancel) {
  struct Case {
    const char* name;
    bool cancel_before;
    ProcessingRunStatus ends;
  };
  constexpr Case kCases[] = {
      {"before its checkpoint", true, ProcessingRunStatus::Cancelled},
      {"after its checkpoint", false, ProcessingRunStatus::Succeeded},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CancellingStores> stores;
    use_databases(std::string("data-probe-") + (c.cancel_before ? "before" : "after"), stores);
    stores->cancel_before_checkpoint = c.cancel_before ? 1 : 0;
    stores->cancel_after_probe_checkpoint = !c.cancel_before;
    auto started = start_core_boundary_task(core_);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(wait_for_run(started->processing_run_id).status, c.ends);
  }
}

}  // namespace
}  // namespace quendrel
