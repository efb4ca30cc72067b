// A full disk under the library: a scan whose end cannot be written, a start
// whose left-over runs cannot be marked, a batch whose files cannot be
// written. First over stores that fail every write once the disk is "full",
// then over a real small file system where the test may mount one.
#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "application/batch_export.h"
#include "application/scan_tasks.h"
#include "forwarding_stores.h"
#include "infrastructure/sqlite/storage_frame.h"
#include "support/held_write.h"
#include "support/small_file_system.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using testing::codex_rollout;

// The library's stores on a disk that fills up: once full, every write fails
// as the repository's does when SQLite finds no room; reads go on. The disk
// may fill after a number of index writes, so that a scan stops part-way.
class FullDiskStores final : public testing::ForwardingStores {
 public:
  using ForwardingStores::ForwardingStores;

  std::atomic<bool> full{false};
  std::atomic<int> index_writes_before_full{-1};  // negative: never fills by itself
  std::atomic<int> run_saves_before_full{-1};

  Status save_processing_run(const ProcessingRun& run) override {
    if (run_saves_before_full.load() == 0) full = true;
    if (run_saves_before_full.load() > 0) --run_saves_before_full;
    if (full) return fail(storage_error("storage.processing_run_save_failed"));
    return ForwardingStores::save_processing_run(run);
  }
  Result<bool> save_processing_run_if_free(const ProcessingRun& run) override {
    if (full) return fail(storage_error("storage.processing_run_save_failed"));
    return ForwardingStores::save_processing_run_if_free(run);
  }
  Result<CancelRunOutcome> request_processing_run_cancel(std::string_view id) override {
    if (full) return fail(storage_error("storage.cancel_commit_failed"));
    return ForwardingStores::request_processing_run_cancel(id);
  }
  Result<bool> save_processing_checkpoint(const ProcessingCheckpoint& checkpoint) override {
    if (full) return fail(storage_error("storage.processing_checkpoint_save_failed"));
    return ForwardingStores::save_processing_checkpoint(checkpoint);
  }
  Status replace_source_catalog(const SourceLocation& l, const std::vector<SourceArtifact>& a,
                                const std::vector<Session>& s) override {
    if (full) return fail(storage_error("storage.source_catalog_commit_failed"));
    return ForwardingStores::replace_source_catalog(l, a, s);
  }
  Status replace_session_search_index(const Session& session, std::string_view revision,
                                      const std::vector<MessageSegment>& segments) override {
    if (index_writes_before_full.load() == 0) full = true;
    if (index_writes_before_full.load() > 0) --index_writes_before_full;
    if (full) return fail(storage_error("storage.search_index_write_failed"));
    return ForwardingStores::replace_session_search_index(session, revision, segments);
  }
  Status remove_session_search_index(std::string_view id) override {
    if (full) return fail(storage_error("storage.search_index_remove_failed"));
    return ForwardingStores::remove_session_search_index(id);
  }
};

// Polls the run as the commands see it until it is no longer active.
ProcessingRun wait_as_commands_see(const ApplicationCore& core, const std::string& id) {
  for (int i = 0; i < 3000; ++i) {
    auto run = get_core_task(core, id);
    if (run && run->has_value() && !is_active_status((*run)->status)) return **run;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "run " << id << " stayed active";
  return {};
}

class FullDiskTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    stores_ = std::make_shared<FullDiskStores>(repository_);
    SourceRoots roots{home_ / ".codex/sessions", home_ / ".gemini/antigravity-cli",
                      home_ / ".claude/projects"};
    core_ = build_application_core(stores_, stores_, repository_, repository_, stores_, roots);
    core_.scan_marker_path = tree_.path("data/scan-authorized");
  }

  void write_rollouts(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string id = "codex-" + std::to_string(i);
      tree_.write("home/.codex/sessions/2025/11/17/rollout-" + id + ".jsonl",
                  codex_rollout(id, "Question number " + std::to_string(i), "The answer about the heron"));
    }
  }

  std::uint64_t hits(std::string_view text) {
    auto page = repository_->search_indexed_messages(SearchQuery{std::string(text), 0, 40});
    return page ? page->total : 0;
  }

  std::shared_ptr<FullDiskStores> stores_;
};

TEST_F(FullDiskTest, AScanWhoseEndCannotBeWrittenHasEndedAllTheSame) {
  write_rollouts(8);
  stores_->index_writes_before_full = 3;  // the disk fills during the index build
  auto started = start_all_sources_scan(core_);
  ASSERT_TRUE(started.has_value());
  const std::string id = started->processing_run_id;

  const ProcessingRun ended = wait_as_commands_see(core_, id);
  EXPECT_EQ(ended.status, ProcessingRunStatus::Failed);
  ASSERT_FALSE(ended.errors.empty());
  EXPECT_EQ(ended.errors.back().code, "storage.processing_run_save_failed");
  EXPECT_TRUE(ended.finished_at.has_value());
  // It counts what became searchable before the disk filled, and says where
  // the work stopped: three sessions through the index build, of eight.
  EXPECT_EQ(ended.counts.succeeded, hits("heron"));
  EXPECT_EQ(ended.counts.succeeded, 3u);
  EXPECT_EQ(ended.progress.completed_units, 3u);
  EXPECT_EQ(ended.progress.total_units, 8u);
  EXPECT_EQ(ended.progress.phase, "indexing");
  // The store could not take the end; the core knows it all the same.
  auto stored = repository_->get_processing_run(id);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_TRUE(is_active_status((*stored)->status));
  auto recent = list_recent_runs(core_, 10);
  ASSERT_TRUE(recent && !recent->empty());
  EXPECT_EQ(recent->front().status, ProcessingRunStatus::Failed);
  EXPECT_EQ(cancel_core_task(core_, id), CancelRunOutcome::AlreadyFinished);

  // The slot is free: a new start tries a new run (which the full disk refuses).
  auto refused = start_all_sources_scan(core_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "storage.processing_run_save_failed");

  // Once there is room again everything works without anyone's help.
  stores_->index_writes_before_full = -1;
  stores_->full = false;
  auto polled = get_core_task(core_, id);
  ASSERT_TRUE(polled && polled->has_value());
  EXPECT_EQ((*polled)->status, ProcessingRunStatus::Failed);
  stored = repository_->get_processing_run(id);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->status, ProcessingRunStatus::Failed);
  EXPECT_EQ((*stored)->counts.succeeded, 3u);
  EXPECT_EQ((*stored)->progress.completed_units, 3u);
  auto again = start_all_sources_scan(core_);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->processing_run_id, id);
  const ProcessingRun rescanned = wait_as_commands_see(core_, again->processing_run_id);
  EXPECT_EQ(rescanned.status, ProcessingRunStatus::Succeeded);
  EXPECT_EQ(hits("heron"), 8u);
}

// The disk fills between a session's turn and the save of the progress that
// counts it, and the end cannot be saved either: what the page is told of
// the run is what a later start finds stored.
TEST_F(FullDiskTest, ARunWhoseEndCannotBeSavedIsToldAsItIsStored) {
  write_rollouts(8);
  auto first = start_all_sources_scan(core_);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(wait_as_commands_see(core_, first->processing_run_id).status, ProcessingRunStatus::Succeeded);

  // A rescan: every session is up to date, so each turn ends in a save of
  // the run alone; the disk fills a few sessions in.
  stores_->run_saves_before_full = 5;
  auto started = start_all_sources_scan(core_);
  ASSERT_TRUE(started.has_value());
  const ProcessingRun told = wait_as_commands_see(core_, started->processing_run_id);
  ASSERT_EQ(told.status, ProcessingRunStatus::Failed);
  ASSERT_GT(told.progress.completed_units, 0u);
  ASSERT_LT(told.progress.completed_units, 8u);

  // The process ends with the disk still full; the next start has room.
  stores_->run_saves_before_full = -1;
  stores_->full = false;
  rebuild_core();
  auto stored = repository_->get_processing_run(started->processing_run_id);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->status, ProcessingRunStatus::Failed);
  EXPECT_EQ((*stored)->progress.completed_units, told.progress.completed_units);
  EXPECT_EQ((*stored)->progress.total_units, told.progress.total_units);
  EXPECT_EQ((*stored)->counts, told.counts);
}

TEST_F(FullDiskTest, LeftOverRunsThatCannotBeMarkedAreReported) {
  ProcessingRun left;
  left.processing_run_id = "left-running";
  left.status = ProcessingRunStatus::Running;
  ASSERT_TRUE(repository_->save_processing_run(left).has_value());

  stores_->full = true;
  auto marked = mark_interrupted_processing_runs(*stores_);
  ASSERT_FALSE(marked.has_value());
  EXPECT_EQ(marked.error().code, "storage.processing_run_save_failed");

  stores_->full = false;
  ASSERT_TRUE(mark_interrupted_processing_runs(*stores_).has_value());
  auto stored = repository_->get_processing_run("left-running");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->status, ProcessingRunStatus::Failed);
  EXPECT_EQ((*stored)->errors.back().code, "application.task_interrupted");
}

// A run whose end could not be saved, polled while a scan holds the
// writer (one long conversation's rows take seconds): the page's reads and
// a cancel answer the run as it ended at once, with no wait for the writer,
// and the end is saved by the first of them that finds the writer free.
TEST_F(FullDiskTest, ARunWhoseEndWaitsToBeSavedIsAnsweredWhileTheWriterIsHeld) {
  ProcessingRun run;
  run.processing_run_id = "run-ended";
  run.status = ProcessingRunStatus::Running;
  ASSERT_TRUE(repository_->save_processing_run(run).has_value());
  ProcessingRun ended = clone_processing_run(run);
  ended.status = ProcessingRunStatus::Failed;
  core_.processing_runs->unsaved_endings.remember(std::move(ended));

  std::future<Result<std::optional<ProcessingRun>>> polled;
  std::future<Result<std::vector<ProcessingRun>>> recent;
  std::future<Result<CancelRunOutcome>> cancel;
  {
    auto writing = lock_database_connection(*database_);
    ASSERT_TRUE(writing.has_value());
    polled = std::async(std::launch::async, [this] { return get_core_task(core_, "run-ended"); });
    recent = std::async(std::launch::async, [this] { return list_recent_runs(core_, 10); });
    cancel = std::async(std::launch::async, [this] { return cancel_core_task(core_, "run-ended"); });
    const auto answered = [&] {
      const auto ready = [](auto& future) {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      };
      return ready(polled) && ready(recent) && ready(cancel);
    };
    // Answered, or one of them waits for the writer.
    ASSERT_TRUE(testing::comes_true([&] { return answered() || database_->writers_waiting() > 0; }));
    EXPECT_EQ(database_->writers_waiting(), 0u) << "a read or a cancel waited for the writer";
  }
  auto polled_run = polled.get();
  ASSERT_TRUE(polled_run && polled_run->has_value());
  EXPECT_EQ((*polled_run)->status, ProcessingRunStatus::Failed);
  auto recent_runs = recent.get();
  ASSERT_TRUE(recent_runs && recent_runs->size() == 1u);
  EXPECT_EQ(recent_runs->front().status, ProcessingRunStatus::Failed);
  EXPECT_EQ(cancel.get(), CancelRunOutcome::AlreadyFinished);

  auto again = get_core_task(core_, "run-ended");
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->status, ProcessingRunStatus::Failed);
  auto stored = repository_->get_processing_run("run-ended");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->status, ProcessingRunStatus::Failed)
      << "the end was not saved once the writer was free";
}

// The same on a real file system that fills up: SQLite's own failures.
class TmpfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_.emplace(tree_.path("disk"));
    if (!disk_->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk_->reason();
    home_ = tree_.mkdir("home");
    open_core();
  }
  void TearDown() override {
    repository_.reset();
    core_ = ApplicationCore{};
    disk_.reset();
  }

  void open_core() {
    auto db = open_local_databases(tree_.path("disk/state.sqlite3"), tree_.path("disk/index.sqlite3"));
    ASSERT_TRUE(db.has_value()) << db.error().code;
    repository_ = std::make_shared<SqliteRepository>(*db);
    SourceRoots roots{home_ / ".codex/sessions", home_ / ".gemini/antigravity-cli",
                      home_ / ".claude/projects"};
    core_ = build_application_core(repository_, repository_, repository_, repository_, repository_, roots);
  }

  testing::TempTree tree_;
  std::optional<testing::SmallFileSystem> disk_;
  fs::path home_;
  std::shared_ptr<SqliteRepository> repository_;
  ApplicationCore core_;
};

TEST_F(TmpfsTest, AScanAndABatchOnAFullFileSystemEndAndWorkAgainWithRoom) {
  // More text than the 2 MiB file system holds once indexed.
  const std::string long_answer(40000, 'w');
  for (int i = 0; i < 120; ++i) {
    const std::string id = "codex-" + std::to_string(i);
    tree_.write("home/.codex/sessions/2025/11/17/rollout-" + id + ".jsonl",
                codex_rollout(id, "Question about the heron " + std::to_string(i), long_answer));
  }
  auto started = start_all_sources_scan(core_);
  ASSERT_TRUE(started.has_value()) << started.error().code;
  const ProcessingRun ended = wait_as_commands_see(core_, started->processing_run_id);
  ASSERT_EQ(ended.status, ProcessingRunStatus::Failed);
  EXPECT_EQ(ended.errors.back().component, "storage");

  // A batch into the full file system: every write fails, the batch ends,
  // and no temporary file stays.
  const fs::path out = tree_.path("disk/out");
  fs::create_directories(out);
  auto filler = tree_.path("disk/filler");
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(65536, 'f');
    while (fill.write(block.data(), block.size())) {
    }
  }
  BatchExportRequest request;
  request.output_directory = out.string();
  auto batch = launch_batch_export(core_, request);
  ASSERT_TRUE(batch.has_value()) << batch.error().code;
  BatchExportTask task;
  for (int i = 0; i < 3000; ++i) {
    auto polled = get_batch_export_task(core_, batch->task_id);
    ASSERT_TRUE(polled.has_value());
    task = *polled;
    if (!is_active_status(task.status)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(task.status, BatchExportStatus::PartiallySucceeded);
  ASSERT_GT(task.failed, 0u);
  EXPECT_EQ(task.errors.front().code, "application.batch_export_write_failed");
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
  }

  // Room again: the next scan indexes everything, the next batch writes it.
  fs::remove(filler);
  ASSERT_TRUE(disk_->grow());
  auto again = start_all_sources_scan(core_);
  ASSERT_TRUE(again.has_value()) << again.error().code;
  EXPECT_NE(again->processing_run_id, started->processing_run_id);
  EXPECT_EQ(wait_as_commands_see(core_, again->processing_run_id).status, ProcessingRunStatus::Succeeded);
  auto page = repository_->list_session_page(SessionListQuery{});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->total, 120u);
  auto second = launch_batch_export(core_, request);
  ASSERT_TRUE(second.has_value()) << second.error().code;
  for (int i = 0; i < 3000; ++i) {
    auto polled = get_batch_export_task(core_, second->task_id);
    task = *polled;
    if (!is_active_status(task.status)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(task.status, BatchExportStatus::Succeeded);
  EXPECT_EQ(task.succeeded, 120u);
}

}  // namespace
}  // namespace quendrel
