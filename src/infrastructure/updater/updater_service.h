// The updater service: one shared record of the updater's progress behind the
// "updater state lock", the phase rules every operation obeys, the check,
// the download and the install, and the status event "updater://status".
//
// Every flow changes the record under the lock, releases it, and only then
// emits; nothing slow (network, files, the facility, an emit) happens while
// the lock is held. Since every operation moves the phase under the lock
// before its long work, at most one check, download or install works at a
// time, from whichever thread it was asked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "domain/export_records.h"
#include "domain/processing_run.h"
#include "domain/structured_error.h"
#include "domain/updater_status.h"
#include "platform/updates/update_facility.h"

namespace quendrel {

// What the install gate asks of the application it would restart.
class UpdaterWorkload {
 public:
  virtual ~UpdaterWorkload() = default;
  // Runs queued, running or cancelling.
  virtual Result<std::vector<ProcessingRun>> list_active_processing_runs() = 0;
  virtual std::vector<BatchExportTask> list_batch_export_tasks() = 0;
  // Closes the application's work starts for a restart: null while a start
  // is under way (its work may not be listed yet); otherwise no start begins
  // until the hold goes.
  virtual std::shared_ptr<void> hold_starts_for_restart() = 0;
};

// The running application as the updater uses it.
class UpdaterApp {
 public:
  enum class RestartRefusal {
    called_off,  // `may_restart` answered null, or the library's writers were not had
    failed,      // the new start could not be made
  };
  // Null calls the restart off; anything else is held by the restart until
  // the process is replaced, and let go when the restart is given up.
  using RestartGate = std::function<std::shared_ptr<void>()>;

  virtual ~UpdaterApp() = default;
  // Sends "updater://status"; a failure to deliver is ignored.
  virtual void emit_updater_status(const UpdaterStatus& status) = 0;
  // Replaces this process with a new start of the installed executable.
  // `may_restart` is asked first, at the point after which nothing else of
  // the application runs; its null calls the restart off. Answers only when
  // the process was not replaced.
  virtual RestartRefusal restart_application(const RestartGate& may_restart) = 0;
};

// What the facility found, with the facility that can fetch and install it.
struct PendingUpdate {
  std::shared_ptr<updates::UpdateFacility> facility;
  updates::ReleaseUpdate release;
};

struct UpdaterSharedState {
  std::optional<std::uint64_t> checked_at_ms;  // when the last finished check started
  std::optional<UpdateInfo> update;
  std::optional<DownloadProgress> download_progress;  // only while a download runs
  std::optional<PendingUpdate> pending_update;
  std::optional<std::string> error_code;
  updates::Package downloaded_package;  // the verified package, or null
  bool up_to_date = false;
  UpdaterPhase phase = UpdaterPhase::Idle;
};

// The record and its lock, the "updater state lock".
struct LockedUpdaterState {
  std::mutex lock;
  UpdaterSharedState state;
};

// Builds the facility from the built-in configuration; it may fail.
using UpdateFacilityBuilder =
    std::function<tl::expected<std::shared_ptr<updates::UpdateFacility>, std::string>()>;

// The release endpoint of website installations.
struct ReleaseEndpoint {
  std::string host;                    // "https://{host}/api/v1/desktop/releases/latest"
  std::optional<std::string> ca_file;  // none: the system's store
  std::string user_agent;
};

struct UpdaterSettings {
  InstallationMethod installation_method = InstallationMethod::BuiltIn;
  UpdateFacilityBuilder build_facility;  // built_in
  ReleaseEndpoint release_endpoint;      // website
};

// Cheap to copy: copies share the updater state.
struct UpdaterService {
  std::shared_ptr<UpdaterWorkload> core;
  std::string current_version;
  std::shared_ptr<LockedUpdaterState> shared_state;
  InstallationMethod installation_method = InstallationMethod::BuiltIn;
  std::shared_ptr<const UpdaterSettings> settings;
};

UpdaterService new_updater_service(std::shared_ptr<UpdaterWorkload> core, std::string current_version,
                                   UpdaterSettings settings);

// The status under the lock; the caller of build_updater_status holds it.
UpdaterStatus updater_status_snapshot(const UpdaterService& service);
UpdaterStatus build_updater_status(const std::string& current_version, InstallationMethod method,
                                   const UpdaterSharedState& state);
void emit_updater_status(const UpdaterService& service, UpdaterApp& app);

// The gate of every check: false (nothing changed) unless the phase is idle
// or available; else the record is reset for a new check.
bool begin_update_check(const UpdaterService& service);

// The check, and on built_in installations the download of a release it
// finds. Never fails: a failure shows as phase idle with
// "application.updater_check_failed".
UpdaterStatus run_update_check(const UpdaterService& service, UpdaterApp& app);
// The start-up thread's work: the check, its status dropped.
void startup_update_check(const UpdaterService& service, UpdaterApp& app);

// The release endpoint of website installations: failure (a text), none
// (nothing newer), or the newer release.
tl::expected<std::optional<UpdateInfo>, std::string> fetch_latest_release(const ReleaseEndpoint& endpoint,
                                                                          const std::string& current_version);
// Whether `release` orders strictly after `current` by precedence (build
// metadata left out), each without its leading "v"s; a text that is not a
// semantic version is never newer.
bool is_newer_release(std::string_view release, std::string_view current);
UpdateInfo update_info_from_release(const updates::ReleaseUpdate& release);

// Refusals are errors; a failed download is not: it ends with the status
// (phase available, "application.updater_download_failed").
Result<UpdaterStatus> download_pending_update(const UpdaterService& service, UpdaterApp& app);

// Any processing run active (or the run store unreadable) or any batch
// export queued, running or cancelling.
bool is_scan_or_export_running(const UpdaterService& service);

// Installs the downloaded package and restarts; answers only when it did not
// restart.
Status install_pending_update(const UpdaterService& service, UpdaterApp& app);

}  // namespace quendrel
