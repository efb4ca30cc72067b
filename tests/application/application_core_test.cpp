/*
 * Checks how the application core starts, records and closes its runs, against a real repository
 * in a temporary folder. A test saves runs itself or starts them through the core, then reads the
 * same store back to see what was kept. Tests that start scans replace the process-wide thread
 * spawner with a stub, so a run stays queued or fails to start and no worker races with the
 * checks; TearDown puts the real spawner back. The tests at the end use no fixture and check
 * thread names and how discovered sessions are folded to one per id.
 */
#include "application/application_core.h"

#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "application/scan_tasks.h"
#include "application/source_scan.h"
#include "platform/threads/background_threads.h"

namespace quendrel {
namespace {

using testing::AppFixture;

// Times, counts and errors keep their defaults, so whatever a test finds in them later was put
// there by the calls under test.
ProcessingRun stored_run(std::string id, ProcessingRunStatus status) {
  ProcessingRun run;
  run.processing_run_id = std::move(id);
  run.status = status;
  run.component_versions.push_back({"application", "0.8.0"});
  return run;
}

using CoreTest = AppFixture;

// Rebuilding the core over the same store is the restart here: runs that were queued, running or
// cancelling have lost their worker, so start-up closes them as failed and retryable.
TEST_F(CoreTest, StartUpFailsRunsLeftActive) {
  const ProcessingRunStatus statuses[] = {ProcessingRunStatus::Queued, ProcessingRunStatus::Running,
                                          ProcessingRunStatus::Cancelling, ProcessingRunStatus::Succeeded};
  int n = 0;
  for (const auto status : statuses) {
    ProcessingRun run = stored_run("run-" + std::to_string(n++), status);
    // The earlier error shows that start-up appends instead of replacing: an interrupted run ends
    // with two errors, this one at index 0 and the interruption at index 1.
    run.errors.push_back(application_input_error("application.earlier", "earlier"));
    ASSERT_TRUE(repository_->save_processing_run(run).has_value());
  }
  rebuild_core();
  for (int i = 0; i < 4; ++i) {
    auto run = repository_->get_processing_run("run-" + std::to_string(i));
    ASSERT_TRUE(run && run->has_value());
    // Runs 0 to 2 had the three active statuses, in the order of the array. Run 3 had already
    // succeeded and must come through untouched.
    if (i < 3) {
      EXPECT_EQ((*run)->status, ProcessingRunStatus::Failed);
      ASSERT_EQ((*run)->errors.size(), 2u);
      EXPECT_EQ((*run)->errors[1].code, "application.task_interrupted");
      EXPECT_TRUE((*run)->errors[1].retryable);
      EXPECT_TRUE((*run)->finished_at.has_value());
    } else {
      EXPECT_EQ((*run)->status, ProcessingRunStatus::Succeeded);
      EXPECT_EQ((*run)->errors.size(), 1u);
    }
  }
}

TEST_F(CoreTest, StatusBookkeeping) {
  ProcessingRunStore& store = *repository_;
  ASSERT_TRUE(store.save_processing_run(stored_run("a", ProcessingRunStatus::Queued)).has_value());
  // Going from queued straight to cancelling sets neither time: the run has not begun, and it has
  // not ended.
  set_processing_run_status(store, "a", ProcessingRunStatus::Cancelling);
  auto run = *store.get_processing_run("a");
  EXPECT_FALSE((*run).started_at.has_value());
  EXPECT_FALSE((*run).finished_at.has_value());

  set_processing_run_status(store, "a", ProcessingRunStatus::Succeeded);
  EXPECT_EQ((*store.get_processing_run("a"))->status, ProcessingRunStatus::Succeeded);

  ProcessingRun with_failure = stored_run("b", ProcessingRunStatus::Running);
  // One failed item is enough to turn a requested Succeeded into PartiallySucceeded, so a caller
  // need not look at the counts before it reports success.
  with_failure.counts.failed = 1;
  ASSERT_TRUE(store.save_processing_run(with_failure).has_value());
  set_processing_run_status(store, "b", ProcessingRunStatus::Succeeded);
  EXPECT_EQ((*store.get_processing_run("b"))->status, ProcessingRunStatus::PartiallySucceeded);

  // A run that has already ended can still be failed; the new error goes to the end of its list.
  fail_processing_run(store, "b", application_input_error("application.x", "x"));
  auto failed = *store.get_processing_run("b");
  EXPECT_EQ(failed->status, ProcessingRunStatus::Failed);
  EXPECT_EQ(failed->errors.back().code, "application.x");
  // Missing runs are ignored.
  set_processing_run_status(store, "missing", ProcessingRunStatus::Running);
  fail_processing_run(store, "missing", application_input_error("application.x", "x"));
  // The read itself works and finds nothing, so neither call above created a row for the unknown
  // id.
  EXPECT_FALSE(store.get_processing_run("missing")->has_value());
}

TEST_F(CoreTest, CheckpointsAnswerCancelAndProgressAddsTheReceiptOnce) {
  ProcessingRunStore& store = *repository_;
  ASSERT_TRUE(store.save_processing_run(stored_run("r", ProcessingRunStatus::Running)).has_value());
  ProcessingRunHandle handle{"r", repository_};
  // The answer of a checkpoint tells the worker whether to go on: true here, false after the
  // cancel below.
  EXPECT_EQ(record_checkpoint(handle, "k", 0, JsonValue(JsonObject{})), Result<bool>(true));
  ASSERT_EQ(*store.request_processing_run_cancel("r"), CancelRunOutcome::Requested);
  EXPECT_EQ(record_checkpoint(handle, "k", 1, JsonValue(JsonObject{})), Result<bool>(false));
  auto checkpoint = store.load_processing_checkpoint("r", "k");
  ASSERT_TRUE(checkpoint && checkpoint->has_value());
  // The second checkpoint was saved although its answer was false: the stored sequence moved from
  // 0 to 1.
  EXPECT_EQ((*checkpoint)->sequence, 1u);

  AdapterRuleIdentity rule{"local_source_catalog", "1.0.0", "multiple", "1", {}};
  AdapterReceipt receipt = new_adapter_receipt("multiple", "all_local_sources", rule);
  receipt.succeeded = 3;
  receipt.failed = 1;
  receipt.errors.push_back(application_input_error("application.y", "y"));
  // Three updates carry the same receipt, two of them with the last argument true. Adding it each
  // time would give 9 succeeded, 3 errors and 3 outputs; the run must end with 3, 1 and 1.
  ASSERT_TRUE(update_scan_progress(handle, receipt, 1, 3, false).has_value());
  ASSERT_TRUE(update_scan_progress(handle, receipt, 3, 3, true).has_value());
  ASSERT_TRUE(update_scan_progress(handle, receipt, 3, 3, true).has_value());
  auto run = *store.get_processing_run("r");
  EXPECT_EQ(run->status, ProcessingRunStatus::Cancelling);  // the store keeps the cancel
  EXPECT_EQ(run->progress.phase, "indexed");
  EXPECT_EQ(run->counts.succeeded, 3u);
  EXPECT_EQ(run->errors.size(), 1u);
  ASSERT_EQ(run->outputs.size(), 1u);
  // The id joins three of the rule's values given above, "local_source_catalog", "multiple" and
  // "1"; its "1.0.0" is left out.
  EXPECT_EQ(run->outputs[0].reference_id, "local_source_catalog:multiple:1");

  ProcessingRunHandle missing{"missing", repository_};
  // Progress for an unknown run is an error, unlike the status calls, which ignore one.
  EXPECT_EQ(update_scan_progress(missing, receipt, 0, 0, true).error().code, "application.processing_run_missing");
  EXPECT_EQ(scan_input_references({SupportedProduct::antigravity, SupportedProduct::claude_code,
                                   SupportedProduct::codex})
                .size(),
            3u);
}

// Starts nothing, so a run stays queued for as long as a test needs.
bool hold_threads(std::string, std::function<void()>) { return true; }
// Answers as if the system could not start a thread. The body is dropped without being run.
bool refuse_threads(std::string, std::function<void()>) { return false; }

class StarterTest : public AppFixture {
 protected:
  // A null spawner means the real one. Without this reset the stub would stay in place for later
  // tests, and the probe test below would wait for a run that no thread carries out.
  void TearDown() override { set_thread_spawner_for_testing(nullptr); }
};

TEST_F(StarterTest, OneScanAtATimeAndTheMarker) {
  set_thread_spawner_for_testing(hold_threads);
  auto first = start_codex_scan(core_);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::filesystem::exists(*core_.scan_marker_path));
  EXPECT_EQ(first->status, ProcessingRunStatus::Queued);
  // A search by rfind from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(first->processing_run_id.rfind("boundary-", 0), 0u);
  EXPECT_EQ(first->processing_run_id.substr(first->processing_run_id.rfind('-')), "-1");
  ASSERT_EQ(first->inputs.size(), 1u);
  // A start while a scan is active succeeds and hands back the active run, even when it asks for a
  // different kind of scan.
  auto second = start_all_sources_scan(core_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->processing_run_id, first->processing_run_id);

  set_processing_run_status(*repository_, first->processing_run_id, ProcessingRunStatus::Succeeded);
  auto third = start_all_sources_scan(core_);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->processing_run_id, first->processing_run_id);
  // The number is 2 and not 3: the start that was answered with the running scan used up no
  // number.
  EXPECT_EQ(third->processing_run_id.substr(third->processing_run_id.rfind('-')), "-2");
  EXPECT_EQ(third->inputs.size(), 3u);
}

// The marker is a file of the data folder like the databases: the owner's
// alone, whatever the umask of the process that made it.
TEST_F(StarterTest, TheMarkerIsMadeForItsOwnerAloneWhateverTheUmask) {
  set_thread_spawner_for_testing(hold_threads);
  // The mask 0 would leave open whatever the creation mode does not forbid. The mask 0277 takes
  // away the owner's own write bit: 0600 created under it comes out as 0400, so a creation mode
  // alone is not enough to reach 0600.
  for (const mode_t umask : {mode_t{022}, mode_t{0}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << umask);
    // The marker has to be created anew in each round. The run of the first round is still queued
    // and is returned by the later starts, which must make the marker all the same.
    std::filesystem::remove(*core_.scan_marker_path);
    // The old mask comes back from this call and is restored before the first ASSERT, so a failed
    // case cannot leave it changed for other tests.
    const mode_t before = ::umask(umask);
    auto run = start_codex_scan(core_);
    ::umask(before);
    ASSERT_TRUE(run.has_value()) << run.error().code;
    struct stat marker {};
    ASSERT_EQ(::stat(core_.scan_marker_path->c_str(), &marker), 0);
    // 07777 keeps the permission bits together with setuid, setgid and sticky, and drops the file
    // type.
    EXPECT_EQ(marker.st_mode & 07777, 0600u);
    EXPECT_EQ(marker.st_size, 0);
  }
}

// A marker that an older build made readable by others is made its owner's
// alone by the next start; a link at its place is not followed, and the file
// it names keeps its mode.
TEST_F(StarterTest, AMarkerAnOlderBuildLeftIsMadeTheOwnersAloneAndALinkIsNotFollowed) {
  set_thread_spawner_for_testing(hold_threads);
  const std::filesystem::path& marker = *core_.scan_marker_path;
  const std::filesystem::path elsewhere = tree_.write("elsewhere", "");
  // The mode is set outright, so the expected 0644 does not depend on the umask of the test
  // process.
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  struct Case {
    std::string_view name;
    bool link;
    mode_t marker_mode;     // of the marker once the scan has started
    mode_t elsewhere_mode;  // of the file the link names
  };
  // In the second case 0777 is the mode Linux reports for a link itself. The file it names must
  // keep 0644, which a chmod through the link would have changed to 0600.
  constexpr Case kCases[] = {
      {"a marker of mode 0644", false, 0600, 0644},
      {"a link to a file of mode 0644", true, 0777, 0644},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removing a path that is a link removes the link and not its target, so the other file is
    // there for both cases.
    std::filesystem::remove(marker);
    if (c.link) {
      tree_.symlink(elsewhere, "data/scan-authorized");
    } else {
      tree_.write("data/scan-authorized", "");
      ASSERT_EQ(::chmod(marker.c_str(), 0644), 0);
    }
    auto run = start_codex_scan(core_);
    ASSERT_TRUE(run.has_value()) << run.error().code;
    struct stat found {};
    // lstat describes the entry at the marker's path without following it; the stat further down
    // describes the file elsewhere.
    ASSERT_EQ(::lstat(marker.c_str(), &found), 0);
    EXPECT_EQ(S_ISLNK(found.st_mode), c.link);
    EXPECT_EQ(found.st_mode & 07777, c.marker_mode);
    ASSERT_EQ(::stat(elsewhere.c_str(), &found), 0);
    EXPECT_EQ(found.st_mode & 07777, c.elsewhere_mode);
  }
}

TEST_F(StarterTest, SpawnFailureReturnsTheFailedRun) {
  set_thread_spawner_for_testing(refuse_threads);
  auto run = start_claude_code_scan(core_);
  // A failed spawn is not an error of the call. The caller gets the run, already closed as failed,
  // and must look at its status.
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, ProcessingRunStatus::Failed);
  ASSERT_EQ(run->errors.size(), 1u);
  EXPECT_EQ(run->errors[0].code, "application.thread_spawn_failed");
  EXPECT_TRUE(run->finished_at.has_value());
}

TEST_F(StarterTest, PoisonedScanLockAndMarkerFailure) {
  core_.scan_slot->lock.poison_for_testing();
  EXPECT_EQ(start_codex_scan(core_).error().code, "application.scan_task_lock_failed");
  // The lock is not reset before the second call, and yet the marker's error is the one reported:
  // the marker is written before the scan lock is taken.
  core_.scan_marker_path = tree_.path("no-such-folder/scan-authorized");
  EXPECT_EQ(start_codex_scan(core_).error().code, "storage.scan_authorization_create_failed");
}

TEST_F(StarterTest, AuthorizedScanNeedsTheMarker) {
  set_thread_spawner_for_testing(hold_threads);
  // The flag is set by hand to show that it is passed on in the answer even when no scan starts.
  core_.index_rebuilt = true;
  auto none = start_authorized_scan(core_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->index_rebuilt);
  EXPECT_FALSE(none->run.has_value());
  // Asking at start-up must not create the marker, or the next start-up would scan without the
  // user having asked for it.
  EXPECT_FALSE(std::filesystem::exists(*core_.scan_marker_path));

  // An empty file is enough; what counts is that the marker exists.
  tree_.write("data/scan-authorized", "");
  auto started = start_authorized_scan(core_);
  ASSERT_TRUE(started.has_value() && started->run.has_value());
  ASSERT_EQ(started->run->inputs.size(), 3u);
  EXPECT_EQ(started->run->inputs[0].reference_id, "antigravity");
  EXPECT_EQ(started->run->inputs[2].reference_id, "codex");
}

// A scan of the page refused because the restart after an install holds
// the starts leaves nothing behind, its authorization marker included: once
// the restart is given up, the start-up's scan does not start what the user
// was told was refused.
TEST_F(StarterTest, AScanRefusedWhileTheRestartHoldsTheStartsLeavesNoMarker) {
  set_thread_spawner_for_testing(hold_threads);
  struct Case {
    std::string_view name;
    Result<ProcessingRun> (*start)(const ApplicationCore&);
  };
  const Case kCases[] = {
      {"all sources", start_all_sources_scan},
      {"Codex", start_codex_scan},
      {"Claude Code", start_claude_code_scan},
      {"Antigravity", start_antigravity_scan},
  };
  {
    // The starts stay held for as long as this pointer lives. The end of the block releases it,
    // which is the restart being given up.
    const std::shared_ptr<void> closed = core_.work_starts->hold_for_restart();
    ASSERT_NE(closed, nullptr);
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name));
      auto refused = c.start(core_);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().code, "application.updater_restarting");
      // Checked after every refusal, because a marker left by one starter would otherwise be
      // blamed on the next.
      const bool marker = std::filesystem::exists(*core_.scan_marker_path);
      std::printf("marker after a refused scan of %s: %s (limit absent)\n", std::string(c.name).c_str(),
                  marker ? "present" : "absent");
      EXPECT_FALSE(marker);
    }
  }
  // The hold is gone by now, so nothing but the missing marker keeps this call from starting a
  // scan.
  auto later = start_authorized_scan(core_);
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(later->run.has_value()) << "the start-up scanned after a refused scan";
  auto runs = repository_->list_recent_processing_runs(10);
  ASSERT_TRUE(runs.has_value());
  // The refused starts stored no run either, not even a failed one.
  EXPECT_TRUE(runs->empty());
}

// No stub is set here: the probe runs on a real thread, and its result has to be waited for.
TEST_F(StarterTest, ProbeLeavesItsCheckpoint) {
  auto run = start_core_boundary_task(core_);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->kind, ProcessingRunKind::BoundaryProbe);
  const ProcessingRun done = wait_for_run(run->processing_run_id);
  EXPECT_EQ(done.status, ProcessingRunStatus::Succeeded);
  auto checkpoint = repository_->load_processing_checkpoint(run->processing_run_id, "boundary_started");
  ASSERT_TRUE(checkpoint && checkpoint->has_value());
  EXPECT_EQ((*checkpoint)->sequence, 1u);
  EXPECT_EQ(to_json_text((*checkpoint)->payload), "{}");
}

TEST(BackgroundThreads, NamesAreCutForTheSystemOnly) {
  // Linux allows 16 bytes for a thread name with its closing null, so 15 remain: the 21 characters
  // of this name are cut after "source".
  EXPECT_EQ(os_thread_name("scan-all-sources-task"), "scan-all-source");
  EXPECT_EQ(os_thread_name("core-boundary-task").size(), 15u);
  EXPECT_EQ(os_thread_name("short"), "short");
  // A cut never splits a character: 14 ASCII bytes and a two-byte letter.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn");

  std::mutex m;
  std::condition_variable cv;
  std::string seen;
  ASSERT_TRUE(spawn_named_thread("scan-all-sources-task", [&] {
    // The notification is sent while the lock is held. The waiting test cannot return, and destroy
    // the condition variable, before notify_one is done.
    std::lock_guard<std::mutex> lock(m);
    seen = current_thread_task_name();
    cv.notify_one();
  }));
  std::unique_lock<std::mutex> lock(m);
  // The condition also covers a thread that finished before the wait began: the text is then
  // already there and the notification is not needed.
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty(); });
  // The task name is kept whole beside the shortened one given to the system, so code that asks
  // for it sees all 21 characters.
  EXPECT_EQ(seen, "scan-all-sources-task");
}

TEST(FoldSessions, MainTranscriptWinsThenTheLatestUpdate) {
  const auto session = [](std::string id, std::optional<std::uint64_t> updated, std::string title) {
    Session s;
    s.session_id = std::move(id);
    s.updated_at = updated;
    s.title = std::move(title);
    return s;
  };
  // For "b", 20 beats 10, a tie keeps the one found first, and a session without a time loses. For
  // "a", the main transcript at 5 beats the other at 50, so the flag is compared before the time.
  // For "c", any time beats none.
  std::vector<DiscoveredSession> discovered = {
      {session("b", 10, "b-first"), false},   {session("b", 20, "b-later"), false},
      {session("b", 20, "b-tie"), false},     {session("b", std::nullopt, "b-none"), false},
      {session("a", 5, "a-main"), true},      {session("a", 50, "a-agent"), false},
      {session("c", std::nullopt, "c-1"), false}, {session("c", 1, "c-2"), false},
  };
  const auto folded = fold_sessions(std::move(discovered));
  ASSERT_TRUE(folded.has_value());
  ASSERT_EQ(folded->size(), 3u);
  // The result is ordered by session id: "a" comes first although "b" was discovered before it.
  EXPECT_EQ((*folded)[0].title, "a-main");
  EXPECT_EQ((*folded)[1].title, "b-later");
  EXPECT_EQ((*folded)[2].title, "c-2");
}

}  // namespace
}  // namespace quendrel
