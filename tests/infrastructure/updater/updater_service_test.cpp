// The updater service over a scripted facility: the status record, every
// phase rule and transition with its events in order, the throttled progress,
// overlapping checks, and the install gate before the install and again at
// the restart.
#include "infrastructure/updater/updater_service.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "domain/identifiers.h"
#include "infrastructure/updater/updater_fakes.h"

namespace quendrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeFacility;
using testing::FakeUpdaterApp;
using testing::FakeWorkload;
using testing::release_of;
using Phase = UpdaterPhase;

WallClockReading fixed_clock() { return {false, 1'700'000'000, 250'000'000}; }
// The same instant in milliseconds: 1,700,000,000 s times 1000, plus 250,000,000 ns divided by
// 1,000,000, gives 1,700,000,000,250.
constexpr std::uint64_t kFixedMs = 1'700'000'000'250;

// Holds the scripted facility, workload and application that the services under test are joined
// to. The clock is fixed for each test and given back afterwards, since its source is shared by
// the whole process.
class UpdaterServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { set_wall_clock_source(fixed_clock); }
  void TearDown() override { set_wall_clock_source(nullptr); }

  // Makes a service of version 0.8.0. The workload is handed over now, so replacing workload_
  // later does not reach this service. The facility is fetched through the fixture when the
  // builder runs, so facility_ and facility_unbuildable_ must be set before the service first
  // needs it, and the service must not build one after the fixture is gone.
  UpdaterService service(InstallationMethod method = InstallationMethod::BuiltIn) {
    UpdaterSettings settings;
    settings.installation_method = method;
    settings.build_facility = [this]() -> tl::expected<std::shared_ptr<updates::UpdateFacility>, std::string> {
      if (facility_unbuildable_) return tl::unexpected(std::string("no key"));
      return facility_;
    };
    return new_updater_service(workload_, "0.8.0", std::move(settings));
  }
  void offer(std::string version = "0.9.0") {
    // Changes the present facility in place, so a service that already holds it sees the offer
    // too. The version is copied into the function because the parameter ends with this call.
    facility_->on_check = [version] {
      return tl::expected<std::optional<updates::ReleaseUpdate>, std::string>(release_of(version));
    };
  }
  // A service whose check found a release and downloaded it.
  UpdaterService downloaded_service() {
    offer();
    UpdaterService made = service();
    // One check is enough to get here: a built-in installation goes on to download the release it
    // finds.
    EXPECT_EQ(run_update_check(made, app_).phase, Phase::Downloaded);
    // Drops the events of the preparation, so that a test sees only what its own calls report. The
    // counters of the facility are not reset.
    app_.clear();
    return made;
  }

  std::shared_ptr<FakeFacility> facility_ = std::make_shared<FakeFacility>();
  std::shared_ptr<FakeWorkload> workload_ = std::make_shared<FakeWorkload>();
  bool facility_unbuildable_ = false;
  FakeUpdaterApp app_;
};

TEST_F(UpdaterServiceTest, AFreshServiceReportsIdleWithEveryFieldInOrder) {
  UpdaterService fresh = service();
  // Compares the whole text, which fixes the order of the fields and shows that absent values are
  // written as null and not left out.
  EXPECT_EQ(record_to_json_text(updater_status_snapshot(fresh)),
            R"({"current_version":"0.8.0","installation_method":"built_in","phase":"idle","checked_at_ms":null,)"
            R"("up_to_date":false,"update":null,"download_progress":null,"error_code":null})");
  // Filled by hand to cover texts that a fresh service does not show: the other installation
  // method, a nested update with its null members, and a progress whose total is unknown.
  UpdaterStatus full;
  full.current_version = "0.8.0";
  full.installation_method = InstallationMethod::Website;
  full.phase = Phase::Downloading;
  full.update = UpdateInfo{"0.9.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  full.download_progress = DownloadProgress{12, std::nullopt};
  EXPECT_EQ(record_to_json_text(full),
            R"({"current_version":"0.8.0","installation_method":"website","phase":"downloading",)"
            R"("checked_at_ms":null,"up_to_date":false,"update":{"version":"0.9.0","notes":null,"notes_zh":null,)"
            R"("pub_date":null,"size":null},"download_progress":{"downloaded_bytes":12,"total_bytes":null},)"
            R"("error_code":null})");
}

TEST_F(UpdaterServiceTest, EachCheckOutcomeMovesThePhaseAndTellsThePageInOrder) {
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    std::vector<Phase> events;
    bool up_to_date;
    std::optional<std::string> error_code;
  };
  // Each case lists its phases in the order the page is told. A failure before a release is known
  // ends in idle, and a failed download ends in available, because the release itself is still
  // good. A facility that cannot be built looks just like a check that failed.
  const std::vector<Case> kCases = {
      {"nothing newer", [] {}, {Phase::Checking, Phase::Idle}, true, std::nullopt},
      {"the check fails",
       [this] {
         facility_->on_check = [] {
           return tl::expected<std::optional<updates::ReleaseUpdate>, std::string>(tl::unexpected(std::string("offline")));
         };
       },
       {Phase::Checking, Phase::Idle},
       false,
       "application.updater_check_failed"},
      {"the facility cannot be built", [this] { facility_unbuildable_ = true; }, {Phase::Checking, Phase::Idle},
       false, "application.updater_check_failed"},
      {"a release, downloaded at once", [this] { offer(); },
       {Phase::Checking, Phase::Available, Phase::Downloading, Phase::Downloaded}, false, std::nullopt},
      {"a release whose download fails",
       [this] {
         offer();
         facility_->on_download = [](const updates::DownloadProgressCallback&) {
           return tl::expected<updates::Package, std::string>(tl::unexpected(std::string("404")));
         };
       },
       {Phase::Checking, Phase::Available, Phase::Downloading, Phase::Available},
       false,
       "application.updater_download_failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new facility drops the functions and counts of the previous case. It has to be in place
    // before arrange runs, as that changes whatever facility_ points to at the time.
    facility_ = std::make_shared<FakeFacility>();
    facility_unbuildable_ = false;
    app_.clear();
    c.arrange();
    UpdaterService checked = service();
    UpdaterStatus status = run_update_check(checked, app_);
    EXPECT_EQ(app_.phases(), c.events);
    // What the caller gets back and what the page was told last must not differ.
    EXPECT_EQ(status, app_.events().back());
    // The time is set for failed checks too, as it tells when a check was made and not whether it
    // succeeded.
    EXPECT_EQ(status.checked_at_ms, kFixedMs);
    EXPECT_EQ(status.up_to_date, c.up_to_date);
    EXPECT_EQ(status.error_code, c.error_code);
    // The progress belongs to the downloading phase and is gone once the download has ended,
    // whether well or badly.
    EXPECT_EQ(status.download_progress, std::nullopt);
    // Four events mark the two cases that found a release. The update stays in the status even
    // when its download failed; the two-event cases carry none.
    EXPECT_EQ(status.update.has_value(), c.events.size() == 4);
  }

  // After a failed download the release stays, and a second download starts
  // again from 0 bytes.
  UpdaterService again = service();
  run_update_check(again, app_);
  app_.clear();
  // From here the download succeeds without reporting any progress, so the only events are those
  // of the two phase changes.
  facility_->on_download = [](const updates::DownloadProgressCallback&) {
    return tl::expected<updates::Package, std::string>(std::make_shared<const std::string>("bytes"));
  };
  auto downloaded = download_pending_update(again, app_);
  ASSERT_TRUE(downloaded.has_value());
  EXPECT_EQ(downloaded->phase, Phase::Downloaded);
  // The error of the first download is cleared by the second one.
  EXPECT_EQ(downloaded->error_code, std::nullopt);
  ASSERT_EQ(app_.phases(), (std::vector<Phase>{Phase::Downloading, Phase::Downloaded}));
  // The opening event counts from 0 and has no total, so nothing of the failed attempt is carried
  // over.
  EXPECT_EQ(app_.events().front().download_progress, (DownloadProgress{0, std::nullopt}));
  EXPECT_EQ(downloaded->update->version, "0.9.0");
}

TEST_F(UpdaterServiceTest, AFoundReleaseReadsItsManifestKeysOrNull) {
  struct Case {
    std::string_view manifest;
    std::optional<std::uint64_t> size;
    std::optional<std::string> notes_zh;
    std::optional<std::string> pub_date;
  };
  // A key of the wrong kind reads as null without spoiling the others. For the size, 0 is a real
  // value, while -1, 12.5 and the text "12" are not sizes. The value 18446744073709551615 is the
  // largest in 64 unsigned bits and must come through exactly, which a detour through a double
  // would not allow. The publication date is passed on as any text, not checked as a date.
  const Case kCases[] = {
      {R"({"size":4096,"notes_zh":"新版本","pub_date":"2026-12-01T10:00:00Z"})", 4096, "新版本",
       "2026-12-01T10:00:00Z"},
      {R"({"size":0})", 0, std::nullopt, std::nullopt},
      {R"({"size":-1})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"size":12.5})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"size":"12","notes_zh":7,"pub_date":null})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"size":18446744073709551615,"pub_date":"yesterday"})", 18446744073709551615u, std::nullopt, "yesterday"},
      {R"({})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.manifest);
    UpdateInfo info = update_info_from_release(release_of("0.9.0", std::string(c.manifest)));
    EXPECT_EQ(info.version, "0.9.0");
    // The notes come from the release's own member, whereas the values below come from the
    // manifest.
    EXPECT_EQ(info.notes, "Notes");
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.notes_zh, c.notes_zh);
    EXPECT_EQ(info.pub_date, c.pub_date);
  }
}

TEST_F(UpdaterServiceTest, ChecksAndDownloadsAnswerBusyPhasesWithTheUnchangedStatus) {
  UpdaterService busy = downloaded_service();
  // The preparation has already made one check, so the count is compared with this value and not
  // with 0.
  const int checks = facility_->checks;
  // downloaded: a check changes nothing and keeps the package.
  UpdaterStatus before = updater_status_snapshot(busy);
  EXPECT_EQ(run_update_check(busy, app_), before);
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(facility_->checks, checks);
  auto refused = download_pending_update(busy, app_);
  ASSERT_FALSE(refused.has_value());
  // In downloaded there is nothing left to download, so the call is an error. The busy phases
  // below answer with their status instead.
  EXPECT_EQ(refused.error().code, "application.updater_no_pending_update");

  for (Phase phase : {Phase::Checking, Phase::Downloading, Phase::Installing}) {
    SCOPED_TRACE(std::string(enum_text(phase)));
    // Set directly, because these phases otherwise last only while another call is at work. Both
    // calls must then return the status as it stands and tell the page nothing.
    busy.shared_state->state.phase = phase;
    UpdaterStatus held = updater_status_snapshot(busy);
    EXPECT_EQ(run_update_check(busy, app_), held);
    auto download = download_pending_update(busy, app_);
    ASSERT_TRUE(download.has_value());
    EXPECT_EQ(*download, held);
    EXPECT_TRUE(app_.events().empty());
  }

  // idle, and available without a pending update: nothing to download.
  UpdaterService idle = service();
  EXPECT_EQ(download_pending_update(idle, app_).error().code, "application.updater_no_pending_update");
  idle.shared_state->state.phase = Phase::Available;
  // The phase alone does not allow a download; the pending release must be there as well.
  EXPECT_EQ(download_pending_update(idle, app_).error().code, "application.updater_no_pending_update");
  EXPECT_TRUE(app_.events().empty());

  // available with a release: a new check drops it before asking again.
  UpdaterService available = service();
  offer();
  // A download that fails is the way to stop in available with a release still pending, since a
  // successful one would move on to downloaded.
  facility_->on_download = [](const updates::DownloadProgressCallback&) {
    return tl::expected<updates::Package, std::string>(tl::unexpected(std::string("cut")));
  };
  run_update_check(available, app_);
  ASSERT_EQ(updater_status_snapshot(available).phase, Phase::Available);
  app_.clear();
  facility_->on_check = [] { return tl::expected<std::optional<updates::ReleaseUpdate>, std::string>(std::nullopt); };
  UpdaterStatus rechecked = run_update_check(available, app_);
  // Already the first event, the start of the check, is without the old release and its error, so
  // the page does not show them while the answer is awaited.
  EXPECT_EQ(app_.events().front().update, std::nullopt);
  EXPECT_EQ(app_.events().front().error_code, std::nullopt);
  EXPECT_EQ(rechecked.phase, Phase::Idle);
  EXPECT_TRUE(rechecked.up_to_date);
  EXPECT_FALSE(available.shared_state->state.pending_update.has_value());

  // A failed check after an up-to-date one sets up_to_date back.
  facility_->on_check = [] {
    return tl::expected<std::optional<updates::ReleaseUpdate>, std::string>(tl::unexpected(std::string("offline")));
  };
  // The same service was up to date a moment ago. A failed check knows nothing of newer releases,
  // so the earlier answer must not stand.
  EXPECT_FALSE(run_update_check(available, app_).up_to_date);
}

TEST_F(UpdaterServiceTest, ProgressEventsComeAtMostEvery120MillisecondsInOrder) {
  offer();
  // All chunks within the first 120 ms: no progress event at all.
  UpdaterService quick = service();
  run_update_check(quick, app_);
  // The default download reports two chunks without a pause. The one downloading event is the
  // opening one, so the final byte count gets no event of its own.
  EXPECT_EQ(app_.phases(), (std::vector<Phase>{Phase::Checking, Phase::Available, Phase::Downloading,
                                               Phase::Downloaded}));

  // Ten chunks of 100 bytes come 40 ms apart. With exact sleeps an event falls due at every third
  // chunk, at 120, 240 and 360 ms, which reports 300, 600 and 900 bytes. Sleeps may run longer, so
  // the test bounds the number of events and does not name the byte counts.
  facility_->on_download = [](const updates::DownloadProgressCallback& progress) {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(40ms);
      progress(100, std::nullopt);
    }
    return tl::expected<updates::Package, std::string>(std::make_shared<const std::string>("bytes"));
  };
  UpdaterService slow = service();
  // Removes the events of the quick service, which reported to the same application.
  app_.clear();
  run_update_check(slow, app_);
  auto events = app_.events();
  std::vector<std::uint64_t> reported;
  for (const auto& status : events) {
    // Leaves out the opening event with 0 bytes, which is sent whatever the pace of the chunks.
    if (status.phase == Phase::Downloading && status.download_progress->downloaded_bytes > 0) {
      reported.push_back(status.download_progress->downloaded_bytes);
      EXPECT_EQ(status.download_progress->total_bytes, std::nullopt);
    }
  }
  // 400 ms of chunks: two to four events, growing.
  EXPECT_GE(reported.size(), 2u);
  EXPECT_LE(reported.size(), 4u);
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  EXPECT_EQ(events.back().phase, Phase::Downloaded);
}

// Forces the overlap with two promises instead of sleeps: the first check is held inside the
// facility until the second one has returned.
TEST_F(UpdaterServiceTest, OfTwoOverlappingChecksOnlyOneAsks) {
  std::promise<void> asked;
  std::promise<void> release;
  // Shared, because std::function needs a callable that can be copied, and a plain future cannot
  // be.
  auto released = release.get_future().share();
  facility_->on_check = [&asked, released] {
    // A promise takes one value only, so a second check that reached the facility would throw here
    // and not pass unnoticed.
    asked.set_value();
    released.wait();
    return tl::expected<std::optional<updates::ReleaseUpdate>, std::string>(std::nullopt);
  };
  UpdaterService shared = service();
  // The start-up check on its thread, the command's check here.
  std::thread startup([&] { startup_update_check(shared, app_); });
  // From here on the first check is known to be inside the facility, so the phase is checking when
  // the second one starts.
  asked.get_future().wait();
  UpdaterStatus second = run_update_check(shared, app_);
  // The second call returns at once with the status of the running check. If it waited for the
  // result, the test would hang, as the release comes only afterwards.
  EXPECT_EQ(second.phase, Phase::Checking);
  // Must come before the join, since the start-up thread cannot end until it is let go.
  release.set_value();
  startup.join();
  EXPECT_EQ(facility_->checks, 1);
  // One pair of events for two calls: the second check told the page nothing.
  EXPECT_EQ(app_.phases(), (std::vector<Phase>{Phase::Checking, Phase::Idle}));
}

TEST_F(UpdaterServiceTest, WebsiteInstallationsRefuseToDownloadAndInstall) {
  UpdaterService website = service(InstallationMethod::Website);
  // Both calls are refused with the same error before any phase change. It is a warning and not
  // retryable, since trying again cannot change how the application was installed.
  for (auto result : {download_pending_update(website, app_).error(), install_pending_update(website, app_).error()}) {
    EXPECT_EQ(result.code, "application.updater_unsupported_platform");
    EXPECT_EQ(result.message, "This platform installs updates from the website");
    EXPECT_EQ(result.category, ErrorCategory::Unsupported);
    EXPECT_EQ(result.severity, ErrorSeverity::Warning);
    EXPECT_FALSE(result.retryable);
  }
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(UpdaterServiceTest, TheInstallGateBlocksWhileAScanOrABatchRuns) {
  BatchExportTask batch;
  struct Case {
    std::string_view name;
    std::function<void(FakeWorkload&)> arrange;
    bool blocked;
  };
  // Makes an arranging function that gives the workload one batch with the given status.
  auto with_batch = [](BatchExportStatus status) {
    return [status](FakeWorkload& w) {
      BatchExportTask task;
      task.status = status;
      w.batches = {task};
    };
  };
  // Work blocks as long as it has not ended, and a cancelling batch has not ended yet. The four
  // final states do not block, so finished batches may stay in the list. A store that cannot be
  // read blocks too, because it cannot be ruled out that a scan is running.
  const std::vector<Case> kCases = {
      {"a queued scan", [](FakeWorkload& w) { w.active_runs = {ProcessingRun{}}; }, true},
      {"an unreadable run store", [](FakeWorkload& w) { w.store_fails = true; }, true},
      {"a queued batch", with_batch(BatchExportStatus::Queued), true},
      {"a running batch", with_batch(BatchExportStatus::Running), true},
      {"a cancelling batch", with_batch(BatchExportStatus::Cancelling), true},
      {"a succeeded batch", with_batch(BatchExportStatus::Succeeded), false},
      {"a partially succeeded batch", with_batch(BatchExportStatus::PartiallySucceeded), false},
      {"a failed batch", with_batch(BatchExportStatus::Failed), false},
      {"a cancelled batch", with_batch(BatchExportStatus::Cancelled), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Replaced before the service is made, because a service keeps the workload it was created
    // with.
    workload_ = std::make_shared<FakeWorkload>();
    c.arrange(*workload_);
    UpdaterService gated = downloaded_service();
    // The application lives through all the cases, so its restarts are compared with the count
    // before. The facility is new for each case, so its installs can be compared with 0 and 1.
    const int restarts_before = app_.restarts();
    // The question on its own must agree with what the install then does.
    EXPECT_EQ(is_scan_or_export_running(gated), c.blocked);
    auto installed = install_pending_update(gated, app_);
    ASSERT_FALSE(installed.has_value());
    if (c.blocked) {
      EXPECT_EQ(installed.error().code, "application.updater_install_blocked");
      EXPECT_EQ(installed.error().message, "A scan or export is still running");
      EXPECT_TRUE(installed.error().retryable);
      // A blocked install leaves everything as it was: the phase stays downloaded, no event is
      // sent and the facility is not asked. The same package can be installed once the work has
      // ended.
      EXPECT_EQ(updater_status_snapshot(gated).phase, Phase::Downloaded);
      EXPECT_TRUE(app_.events().empty());
      EXPECT_EQ(facility_->installs, 0);
    } else {
      // Installed; the fake's restart fails, which the next test takes apart.
      EXPECT_EQ(facility_->installs, 1);
      EXPECT_EQ(app_.restarts(), restarts_before + 1);
    }
    // The next case starts with new counters and with no functions left from this one.
    facility_ = std::make_shared<FakeFacility>();
  }

  // Nothing downloaded yet: nothing to install, whatever the phase.
  UpdaterService nothing = service();
  EXPECT_EQ(install_pending_update(nothing, app_).error().code, "application.updater_no_pending_update");
  nothing.shared_state->state.phase = Phase::Available;
  EXPECT_EQ(install_pending_update(nothing, app_).error().code, "application.updater_no_pending_update");
}

// The shell may ask the restart's gate after the install has given the
// restart up and returned (the end came first), and with it the service the
// command handed in: the gate holds what it asks itself.
TEST_F(UpdaterServiceTest, TheRestartsGateOwnsWhatItAsks) {
  // Keeps a copy of the gate and gives the restart up without asking it, so that the gate can be
  // asked later, after the install has returned.
  class GateKeeper final : public UpdaterApp {
   public:
    void emit_updater_status(const UpdaterStatus&) override {}
    RestartRefusal restart_application(const RestartGate& may_restart) override {
      gate = may_restart;
      return RestartRefusal::failed;
    }
    RestartGate gate;
  };
  // Declared outside the block, so the copied gate outlives the service that is destroyed at the
  // block's end.
  GateKeeper app;
  {
    auto service = std::make_unique<UpdaterService>(downloaded_service());
    EXPECT_EQ(install_pending_update(*service, app).error().code, "application.updater_install_failed");
  }
  std::weak_ptr<FakeWorkload> workload = workload_;
  // With the fixture's pointer gone and the service destroyed, only what the gate itself holds can
  // keep the workload alive. The weak pointer tells whether it does.
  workload_.reset();
  ASSERT_TRUE(app.gate);
  ASSERT_FALSE(workload.expired()) << "the gate asks through the service the caller had, which is gone";
  // Nothing is running, so the gate must still answer with a hold and not only avoid a dead
  // object.
  EXPECT_NE(app.gate(), nullptr);
}

// The restart's gate closes the starts of work before it looks for work
// (looked for first, a start could begin, save its run and be done between
// the look and the hold, and the exec would cut its scan off): a start under
// way calls the restart off; work already there calls it off and opens the
// starts again at once; with neither, the restart holds the starts closed
// until it is given up.
TEST_F(UpdaterServiceTest, TheRestartsGateHoldsTheStartsOfWorkUntilTheRestartIsGivenUp) {
  // Asks the gate as a restart would and notes what it did: which calls it made to the workload,
  // and whether the starts were closed when it returned.
  class Watcher final : public UpdaterApp {
   public:
    explicit Watcher(FakeWorkload& workload) : workload_(workload) {}
    void emit_updater_status(const UpdaterStatus&) override {}
    RestartRefusal restart_application(const RestartGate& may_restart) override {
      {
        std::lock_guard lock(workload_.mutex);
        // Drops the calls made before the install, so that only those of the restart's gate are
        // left. The lock ends with this block because the gate calls the workload, which takes the
        // same mutex; keeping it would deadlock.
        workload_.calls.clear();
      }
      // Kept in a variable so that the hold is still alive when last_hold is looked at below. A
      // temporary would be gone by then, and the starts would look open in each case.
      std::shared_ptr<void> held = may_restart();
      std::lock_guard lock(workload_.mutex);
      // False when the gate refused: either no hold was given, or the gate dropped the one it had
      // taken after it found work.
      closed_after_the_gate = !workload_.last_hold.expired();
      calls_of_the_gate = workload_.calls;
      return held ? RestartRefusal::failed : RestartRefusal::called_off;
    }
    bool closed_after_the_gate = false;
    std::vector<std::string_view> calls_of_the_gate;

   private:
    FakeWorkload& workload_;
  };
  struct Case {
    std::string_view name;
    bool starts_under_way;
    bool work_running;
    std::string_view code;
    bool closed_after_the_gate;
    std::vector<std::string_view> calls_of_the_gate;
  };
  // With a start under way the hold is refused, and the gate stops there without looking for work.
  // With a scan running it gets the hold, finds the run and lets the hold go. With neither, the
  // gate passes and the restart itself fails, hence the other error code.
  const Case kCases[] = {
      {"a start under way", true, false, "application.updater_install_blocked", false, {"hold"}},
      {"a scan running", false, true, "application.updater_install_blocked", false, {"hold", "runs", "batches"}},
      {"nothing under way", false, false, "application.updater_install_failed", true, {"hold", "runs", "batches"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    UpdaterService downloaded = downloaded_service();
    Watcher app(*workload_);
    // Runs after the first gate has passed and before the restart's gate is asked. Work that
    // appears here is what only the second gate can notice.
    facility_->on_install = [&](const std::string&) {
      std::lock_guard lock(workload_->mutex);
      workload_->starts_under_way = c.starts_under_way;
      if (c.work_running) workload_->active_runs = {ProcessingRun{}};
      return tl::expected<void, updates::InstallFailure>();
    };
    auto installed = install_pending_update(downloaded, app);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().code, c.code);
    EXPECT_EQ(app.closed_after_the_gate, c.closed_after_the_gate);
    std::string order;
    for (const std::string_view call : app.calls_of_the_gate) order += (order.empty() ? "" : ", ") + std::string(call);
    std::printf("%s: the gate's calls in order: %s\n", std::string(c.name).c_str(), order.c_str());
    EXPECT_EQ(app.calls_of_the_gate, c.calls_of_the_gate) << "the gate looked for work before it closed the starts";
    std::lock_guard lock(workload_->mutex);
    // Holds for all three cases, also for the one where the gate passed: once the failed restart
    // has been reported, nobody may keep the hold, or no new work could ever start.
    EXPECT_TRUE(workload_->last_hold.expired()) << "the starts stayed closed after the restart was given up";
    // The cases share one workload. A run left over would make the first gate block the next case
    // before its install function is reached.
    workload_->starts_under_way = false;
    workload_->active_runs.clear();
    workload_->last_hold.reset();
  }
}

// Takes one service through a series of installs that all end back in downloaded, each with its
// own error. The package is downloaded once and reused, so the steps depend on the order they
// stand in.
TEST_F(UpdaterServiceTest, AnInstallEndsInARestartOrBackInDownloadedWithItsError) {
  // The facility installs; work starts meanwhile; the restart is called off.
  UpdaterService service_one = downloaded_service();
  std::string installed_bytes;
  facility_->on_install = [&](const std::string& package) {
    installed_bytes = package;
    std::lock_guard lock(workload_->mutex);
    // The first gate found no work. This run appears during the install, so the facility has done
    // its part when the second gate calls the restart off.
    workload_->active_runs = {ProcessingRun{}};
    return tl::expected<void, updates::InstallFailure>();
  };
  auto blocked = install_pending_update(service_one, app_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().code, "application.updater_install_blocked");
  // The facility gets the very bytes that the download returned.
  EXPECT_EQ(installed_bytes, "packaged");
  // A restart that was called off is not counted, although the application was asked for it.
  EXPECT_EQ(app_.restarts(), 0);
  EXPECT_EQ(app_.phases(), (std::vector<Phase>{Phase::Installing, Phase::Downloaded}));
  // Only the closing event carries the error. The installing event before it has none.
  EXPECT_EQ(app_.events().back().error_code, "application.updater_install_blocked");
  EXPECT_EQ(app_.events().front().error_code, std::nullopt);

  // The work ends; a second install repeats the replacement and restarts.
  workload_->active_runs.clear();
  facility_->on_install = [](const std::string&) { return tl::expected<void, updates::InstallFailure>(); };
  app_.clear();
  app_.restart_answer = UpdaterApp::RestartRefusal::failed;
  auto failed_restart = install_pending_update(service_one, app_);
  // Both installs are counted: the blocked one had reached the facility too, and this one repeats
  // it in full.
  EXPECT_EQ(facility_->installs, 2);
  EXPECT_EQ(app_.restarts(), 1);
  // The new start could not be made: back in downloaded, and the call fails.
  ASSERT_FALSE(failed_restart.has_value());
  EXPECT_EQ(failed_restart.error().code, "application.updater_install_failed");
  EXPECT_EQ(failed_restart.error().message, "The update package could not be installed");
  EXPECT_EQ(app_.phases(), (std::vector<Phase>{Phase::Installing, Phase::Downloaded}));
  EXPECT_EQ(updater_status_snapshot(service_one).error_code, "application.updater_install_failed");

  // The facility cannot install: the same, and no restart is asked.
  app_.clear();
  // A failure without a version or a mark gives the general error, with no details to show.
  facility_->on_install = [](const std::string&) {
    return tl::expected<void, updates::InstallFailure>(
        tl::unexpected(updates::InstallFailure{"read-only folder", {}}));
  };
  auto refused = install_pending_update(service_one, app_);
  EXPECT_EQ(refused.error().code, "application.updater_install_failed");
  EXPECT_TRUE(refused.error().details.empty());
  // Still the one restart from the step before: a failed install does not go on to ask for
  // another.
  EXPECT_EQ(app_.restarts(), 1);
  EXPECT_EQ(app_.phases(), (std::vector<Phase>{Phase::Installing, Phase::Downloaded}));
  UpdaterStatus kept = updater_status_snapshot(service_one);
  EXPECT_EQ(kept.phase, Phase::Downloaded);
  EXPECT_TRUE(kept.update.has_value());
  // The package stays in memory beside the release, so another attempt needs no new download.
  EXPECT_NE(service_one.shared_state->state.downloaded_package, nullptr);

  // The file on disk is already at the package's version or newer (another
  // instance installed it): the same state, and the rejection says why.
  app_.clear();
  // The failure names the version it found on disk. That becomes the two details read below, a
  // fixed reason and the version, while the code and message stay the general ones.
  facility_->on_install = [](const std::string&) {
    return tl::expected<void, updates::InstallFailure>(tl::unexpected(
        updates::InstallFailure{"the installed executable is already version 1.0.0", "1.0.0"}));
  };
  auto superseded = install_pending_update(service_one, app_);
  ASSERT_FALSE(superseded.has_value());
  EXPECT_EQ(superseded.error().code, "application.updater_install_failed");
  EXPECT_EQ(superseded.error().message, "The update package could not be installed");
  EXPECT_EQ(superseded.error().details.find("reason")->as_string(), "installed_version_not_older");
  EXPECT_EQ(superseded.error().details.find("installed_version")->as_string(), "1.0.0");
  EXPECT_EQ(app_.restarts(), 1);
  EXPECT_EQ(app_.phases(), (std::vector<Phase>{Phase::Installing, Phase::Downloaded}));
  EXPECT_EQ(updater_status_snapshot(service_one).error_code, "application.updater_install_failed");

  // The file on disk is one that this user may run but not read (another
  // user's): the same state, and the rejection says why.
  app_.clear();
  // Here the version is empty and the last member is set, which selects another reason. As no
  // version could be read, the detail for it is absent and not an empty text.
  facility_->on_install = [](const std::string&) {
    return tl::expected<void, updates::InstallFailure>(tl::unexpected(
        updates::InstallFailure{"the installed executable cannot be read: Permission denied", {}, true}));
  };
  auto unreadable = install_pending_update(service_one, app_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code, "application.updater_install_failed");
  EXPECT_EQ(unreadable.error().details.find("reason")->as_string(), "installed_executable_unreadable");
  EXPECT_EQ(unreadable.error().details.find("installed_version"), nullptr);
  EXPECT_EQ(app_.phases(), (std::vector<Phase>{Phase::Installing, Phase::Downloaded}));
  EXPECT_EQ(updater_status_snapshot(service_one).error_code, "application.updater_install_failed");

  // While installing, a second install is refused and checks change nothing.
  service_one.shared_state->state.phase = Phase::Installing;
  EXPECT_EQ(install_pending_update(service_one, app_).error().code, "application.updater_no_pending_update");
  EXPECT_EQ(run_update_check(service_one, app_).phase, Phase::Installing);
}

}  // namespace
}  // namespace quendrel
