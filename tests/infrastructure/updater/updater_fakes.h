// Stand-ins around the updater service: a facility whose answers the test
// scripts, the application (events recorded, restarts answered as told) and
// the workload the install gate asks.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/updater/updater_service.h"

namespace quendrel::testing {

// Each call is counted and then handed to a function that a test can replace, so one step can be
// rescripted while the others keep their defaults: no release found, a package of 8 bytes, an
// install that succeeds. The counters go up before the function runs, so failing calls count as
// well.
class FakeFacility final : public updates::UpdateFacility {
 public:
  std::function<tl::expected<std::optional<updates::ReleaseUpdate>, std::string>()> on_check = [] {
    return tl::expected<std::optional<updates::ReleaseUpdate>, std::string>(std::nullopt);
  };
  std::function<tl::expected<updates::Package, std::string>(const updates::DownloadProgressCallback&)> on_download =
      [](const updates::DownloadProgressCallback& progress) -> tl::expected<updates::Package, std::string> {
    // The first argument is the size of the chunk, not the sum so far: two chunks of 4 make up the
    // total of 8, the length of the package returned below.
    progress(4, 8);
    progress(4, 8);
    return std::make_shared<const std::string>("packaged");
  };
  std::function<tl::expected<void, updates::InstallFailure>(const std::string&)> on_install =
      [](const std::string&) { return tl::expected<void, updates::InstallFailure>(); };
  int checks = 0;
  int downloads = 0;
  int installs = 0;

  tl::expected<std::optional<updates::ReleaseUpdate>, std::string> check(std::string_view) override {
    ++checks;
    return on_check();
  }
  tl::expected<updates::Package, std::string> download(const updates::ReleaseUpdate&,
                                                       const updates::DownloadProgressCallback& progress) override {
    ++downloads;
    return on_download(progress);
  }
  tl::expected<void, updates::InstallFailure> install(const updates::ReleaseUpdate&,
                                                      const std::string& package) override {
    ++installs;
    return on_install(package);
  }
};

// A release as the facility hands it over.
inline updates::ReleaseUpdate release_of(std::string version, std::string manifest_text = "{}") {
  updates::ReleaseUpdate release;
  release.version = std::move(version);
  release.notes = "Notes";
  // The parse result is dereferenced unchecked, so the text passed in must be valid JSON.
  release.manifest = *parse_json_text(manifest_text);
  return release;
}

// Keeps a copy of each status it is told. The mutex is there because a check may report from
// another thread than the one that reads the events.
class FakeUpdaterApp final : public UpdaterApp {
 public:
  void emit_updater_status(const UpdaterStatus& status) override {
    std::lock_guard lock(mutex_);
    events_.push_back(status);
  }
  RestartRefusal restart_application(const RestartGate& may_restart) override {
    // The lock is held while the gate runs, so a gate must not call back into this object: the
    // mutex is not recursive.
    std::lock_guard lock(mutex_);
    ++restart_requests_;
    // A null answer calls the restart off, and it is then not counted in restarts_. A hold that is
    // returned lives only to the end of this condition, so the starts open again before the answer
    // is given.
    if (!may_restart()) return RestartRefusal::called_off;
    ++restarts_;
    return restart_answer;
  }
  std::vector<UpdaterStatus> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<UpdaterPhase> phases() const {
    std::vector<UpdaterPhase> phases;
    // Goes through events(), which takes the lock and returns a copy. Locking here as well would
    // deadlock.
    for (const auto& status : events()) phases.push_back(status.phase);
    return phases;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  // What a restart that was allowed answers (the fake never replaces itself).
  RestartRefusal restart_answer = RestartRefusal::failed;

 private:
  mutable std::mutex mutex_;
  std::vector<UpdaterStatus> events_;
  int restart_requests_ = 0;
  int restarts_ = 0;
};

// Each call is recorded in `calls`, in order: "runs", "batches" and "hold".
class FakeWorkload final : public UpdaterWorkload {
 public:
  Result<std::vector<ProcessingRun>> list_active_processing_runs() override {
    std::lock_guard lock(mutex);
    // Recorded before the failure is decided, so a call that fails still shows in the order.
    calls.push_back("runs");
    if (store_fails) return fail(new_structured_error("storage.processing_run_read_failed", "storage",
                                                      ErrorCategory::Storage, "The local database operation failed",
                                                      false));
    return active_runs;
  }
  std::vector<BatchExportTask> list_batch_export_tasks() override {
    std::lock_guard lock(mutex);
    calls.push_back("batches");
    return batches;
  }
  // Open unless `starts_under_way`; the last hold it gave is watched in
  // `last_hold`.
  std::shared_ptr<void> hold_starts_for_restart() override {
    std::lock_guard lock(mutex);
    calls.push_back("hold");
    if (starts_under_way) return nullptr;
    // Each hold is a new object, watched by a weak pointer that does not keep it alive. It expires
    // when the caller drops its last copy, which is how a test sees that the starts are open
    // again.
    auto hold = std::make_shared<int>();
    last_hold = hold;
    return hold;
  }
  // Public so that a test can change the members while the service may be calling. It must be
  // released before any method of this class is called, since each of them takes it.
  std::mutex mutex;
  std::vector<ProcessingRun> active_runs;
  std::vector<BatchExportTask> batches;
  bool store_fails = false;
  bool starts_under_way = false;
  std::weak_ptr<void> last_hold;
  // The views point at string literals, so a copied list stays valid.
  std::vector<std::string_view> calls;
};

}  // namespace quendrel::testing
