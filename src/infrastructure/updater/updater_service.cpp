/*
 * Carries an update from check to restart as a series of phases in one shared, locked record. Each
 * operation claims its phase under the lock, works on its own copies with the lock released, then
 * writes the outcome back and emits the new status. A built-in installation asks its facility and
 * goes straight on to download what was found, while a website installation asks the release
 * endpoint and only reports the answer. Exceptions from the long calls are turned into ordinary
 * failures, because a phase left at Checking, Downloading or Installing would refuse all later
 * work.
 */
#include "infrastructure/updater/updater_service.h"

#include <chrono>
#include <limits>
#include <utility>

#include "domain/identifiers.h"
#include "platform/updates/https_client.h"

namespace quendrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressEventInterval = std::chrono::milliseconds(120);

constexpr std::string_view kReleasePath = "/api/v1/desktop/releases/latest";
constexpr auto kReleaseTimeout = std::chrono::seconds(20);
constexpr auto kReleaseConnectTimeout = std::chrono::seconds(10);
// 1u << 20 is 1,048,576 bytes, the bound on the body of a release answer.
constexpr std::uint64_t kReleaseMaxBytes = 1u << 20;

// What one check found.
struct CheckOutcome {
  // Failure is the default kind, so an outcome that nobody filled in reads as a failed check.
  enum class Kind { failure, none, found } kind = Kind::failure;
  std::optional<UpdateInfo> info;
  // Filled only by ask_facility; a release from the endpoint carries `info` alone, and so can be
  // shown but not downloaded here.
  std::optional<PendingUpdate> pending;
};

CheckOutcome failed_check() {
  return {};
}
CheckOutcome nothing_newer() {
  return {CheckOutcome::Kind::none, std::nullopt, std::nullopt};
}

// A missing builder, a failed build, a null facility and a failed check all end as the same
// failure, and their texts are dropped. An answer that holds no release is a success with nothing
// newer.
CheckOutcome ask_facility(const UpdaterService& service) {
  if (!service.settings->build_facility) return failed_check();
  auto facility = service.settings->build_facility();
  if (!facility || !*facility) return failed_check();
  auto answer = (*facility)->check(service.current_version);
  if (!answer) return failed_check();
  if (!*answer) return nothing_newer();
  // The info is read from the release here, before the next statement moves that release into
  // `pending`.
  CheckOutcome outcome{CheckOutcome::Kind::found, update_info_from_release(**answer), std::nullopt};
  outcome.pending = PendingUpdate{*facility, std::move(**answer)};
  return outcome;
}

CheckOutcome ask_release_endpoint(const UpdaterService& service) {
  auto answer = fetch_latest_release(service.settings->release_endpoint, service.current_version);
  if (!answer) return failed_check();
  if (!*answer) return nothing_newer();
  return {CheckOutcome::Kind::found, std::move(**answer), std::nullopt};
}

// Sets the phase back after an install that did not restart.
Status install_stopped(const UpdaterService& service, UpdaterApp& app, StructuredError error) {
  {
    std::lock_guard lock(service.shared_state->lock);
    auto& state = service.shared_state->state;
    // The package and the pending update are still in the record, so Downloaded lets the install
    // be tried again without another download.
    state.phase = UpdaterPhase::Downloaded;
    // Copied here because `error` is moved into the returned failure below.
    state.error_code = error.code;
  }
  emit_updater_status(service, app);
  return fail(std::move(error));
}

}  // namespace

UpdaterService new_updater_service(std::shared_ptr<UpdaterWorkload> core, std::string current_version,
                                   UpdaterSettings settings) {
  UpdaterService service;
  service.core = std::move(core);
  service.current_version = std::move(current_version);
  service.shared_state = std::make_shared<LockedUpdaterState>();
  // Read before `settings` is moved from on the next line.
  service.installation_method = settings.installation_method;
  service.settings = std::make_shared<const UpdaterSettings>(std::move(settings));
  return service;
}

// Takes no lock, since std::mutex must not be locked twice by one thread: code already holding the
// lock calls this instead of updater_status_snapshot.
UpdaterStatus build_updater_status(const std::string& current_version, InstallationMethod method,
                                   const UpdaterSharedState& state) {
  UpdaterStatus status;
  status.current_version = current_version;
  status.installation_method = method;
  status.phase = state.phase;
  status.checked_at_ms = state.checked_at_ms;
  status.up_to_date = state.up_to_date;
  status.update = state.update;
  status.download_progress = state.download_progress;
  status.error_code = state.error_code;
  return status;
}

UpdaterStatus updater_status_snapshot(const UpdaterService& service) {
  std::lock_guard lock(service.shared_state->lock);
  return build_updater_status(service.current_version, service.installation_method,
                              service.shared_state->state);
}

void emit_updater_status(const UpdaterService& service, UpdaterApp& app) {
  // The snapshot releases the lock before the application is called, so a receiver that asks for
  // the status in turn does not deadlock.
  UpdaterStatus status = updater_status_snapshot(service);
  try {
    app.emit_updater_status(status);
  } catch (...) {
    // The state change stands whether or not the page heard of it.
  }
}

bool begin_update_check(const UpdaterService& service) {
  std::lock_guard lock(service.shared_state->lock);
  auto& state = service.shared_state->state;
  // Downloaded is refused as well, so a later check cannot throw away a package that waits to be
  // installed.
  if (state.phase != UpdaterPhase::Idle && state.phase != UpdaterPhase::Available) return false;
  state.phase = UpdaterPhase::Checking;
  // `checked_at_ms` is not reset: the time of the previous check goes on showing until this one
  // ends.
  state.error_code.reset();
  state.up_to_date = false;
  state.update.reset();
  state.download_progress.reset();
  state.downloaded_package.reset();
  state.pending_update.reset();
  return true;
}

UpdaterStatus run_update_check(const UpdaterService& service, UpdaterApp& app) {
  // A refused check changes nothing, so it answers the present status without emitting.
  if (!begin_update_check(service)) return updater_status_snapshot(service);
  emit_updater_status(service, app);
  const std::uint64_t check_started_at_ms = unix_time_ms();

  CheckOutcome outcome;
  // An exception that escaped here would leave the phase at Checking, from which
  // begin_update_check refuses every later check.
  try {
    outcome = service.installation_method == InstallationMethod::BuiltIn ? ask_facility(service)
                                                                         : ask_release_endpoint(service);
  } catch (...) {
    outcome = failed_check();
  }

  {
    std::lock_guard lock(service.shared_state->lock);
    auto& state = service.shared_state->state;
    // Written for a failed check too, and it is the time before the request, not the time of the
    // answer.
    state.checked_at_ms = check_started_at_ms;
    switch (outcome.kind) {
      case CheckOutcome::Kind::failure:
        state.phase = UpdaterPhase::Idle;
        state.error_code = std::string(kUpdaterCheckFailedCode);
        break;
      case CheckOutcome::Kind::none:
        state.phase = UpdaterPhase::Idle;
        state.up_to_date = true;
        break;
      case CheckOutcome::Kind::found:
        state.phase = UpdaterPhase::Available;
        // Only `info` and `pending` are moved out; `outcome.kind` stays valid for the test after
        // the lock is released.
        state.update = std::move(outcome.info);
        state.pending_update = std::move(outcome.pending);
        break;
    }
  }
  emit_updater_status(service, app);

  // Runs after the lock is released, because download_pending_update takes it itself. Its result
  // can be dropped: a failed download is already in the record as an error code, which the final
  // snapshot returns.
  if (outcome.kind == CheckOutcome::Kind::found &&
      service.installation_method == InstallationMethod::BuiltIn) {
    (void)download_pending_update(service, app);
  }
  return updater_status_snapshot(service);
}

void startup_update_check(const UpdaterService& service, UpdaterApp& app) {
  (void)run_update_check(service, app);
}

UpdateInfo update_info_from_release(const updates::ReleaseUpdate& release) {
  UpdateInfo info;
  info.version = release.version;
  info.notes = release.notes;
  info.notes_zh = updates::text_member(release.manifest, "notes_zh");
  info.pub_date = updates::text_member(release.manifest, "pub_date");
  info.size = updates::manifest_size(release.manifest);
  return info;
}

bool is_newer_release(std::string_view release, std::string_view current) {
  return updates::is_newer_version(release, current);
}

// With current version 1.2.0, a body of version "1.3.0" and null notes gives an update without
// notes; with current version 1.3.0 the same body gives none. A body without a version text is a
// failure, not none, so the check does not report the application as up to date.
tl::expected<std::optional<UpdateInfo>, std::string> fetch_latest_release(
    const ReleaseEndpoint& endpoint, const std::string& current_version) {
  updates::HttpsRequest request;
  request.url = "https://" + endpoint.host + std::string(kReleasePath);
  request.headers = {"Accept: application/json"};
  request.user_agent = endpoint.user_agent;
  request.ca_file = endpoint.ca_file;
  request.connect_timeout = kReleaseConnectTimeout;
  request.total_timeout = kReleaseTimeout;
  request.max_body_bytes = kReleaseMaxBytes;
  // The answer must come from the configured host itself; a redirect to another place is not
  // followed.
  request.follow_redirects = false;
  auto answer = updates::https_get_json_object(request);
  if (!answer) return tl::unexpected(answer.error());
  // No object in a successful answer means that there is no release to offer.
  if (!*answer) return std::nullopt;
  // Points into `answer`, which must stay alive and unchanged while the members are read.
  const JsonValue* body = &**answer;
  const std::string* version = body->find_string("version");
  if (version == nullptr) return tl::unexpected(std::string("the release has no version text"));
  UpdateInfo info;
  info.version = *version;
  // `texts` and `keys` are paired by position, and the loop bound is their shared length: a new
  // member needs all three changed.
  std::optional<std::string>* texts[] = {&info.notes, &info.notes_zh, &info.pub_date};
  std::string_view keys[] = {"notes", "notes_zh", "pub_date"};
  for (std::size_t i = 0; i < 3; ++i) {
    const JsonValue* member = body->find(keys[i]);
    // Absent and null both leave the field empty. Any other type that is not a text fails the
    // whole answer, even for a release that is not newer, since versions are compared only after
    // this loop.
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string())
      return tl::unexpected("the release's " + std::string(keys[i]) + " is not a text");
    *texts[i] = member->as_string();
  }
  if (!is_newer_release(info.version, current_version)) return std::nullopt;
  return info;
}

Result<UpdaterStatus> download_pending_update(const UpdaterService& service, UpdaterApp& app) {
  if (service.installation_method == InstallationMethod::Website)
    return fail(updater_unsupported_platform_error());

  PendingUpdate pending;
  {
    std::lock_guard lock(service.shared_state->lock);
    auto& state = service.shared_state->state;
    // A busy phase answers the present status rather than an error, so asking twice starts no
    // second download. Idle and Downloaded are refused, for nothing waits to be fetched.
    switch (state.phase) {
      case UpdaterPhase::Checking:
      case UpdaterPhase::Downloading:
      case UpdaterPhase::Installing:
        return build_updater_status(service.current_version, service.installation_method, state);
      case UpdaterPhase::Available:
        // Leaves the switch to start the download; Available without a pending update falls
        // through to the refusal.
        if (state.pending_update) break;
        [[fallthrough]];
      case UpdaterPhase::Idle:
      case UpdaterPhase::Downloaded:
        return fail(updater_no_pending_update_error());
    }
    // A copy, not a move: the record keeps its own for the install, and for another try if this
    // download fails.
    pending = *state.pending_update;
    state.phase = UpdaterPhase::Downloading;
    state.error_code.reset();
    state.download_progress = DownloadProgress{0, std::nullopt};
  }
  emit_updater_status(service, app);

  // Counted from the emit just made, which already showed 0 bytes.
  Clock::time_point last_progress_emit = Clock::now();
  // Holds references to locals of this call, so the facility may use it only until `download`
  // returns.
  auto on_chunk = [&](std::uint64_t chunk_bytes, std::optional<std::uint64_t> announced_total) {
    // Every chunk counts; only one in an interval is told, so the status is
    // copied for that one alone.
    const auto now = Clock::now();
    // With chunks 50 ms apart, those at 50 and 100 ms are only counted and the one at 150 ms is
    // told; the next interval runs from there.
    const bool tell = now - last_progress_emit >= kProgressEventInterval;
    UpdaterStatus snapshot;
    {
      std::lock_guard lock(service.shared_state->lock);
      auto& state = service.shared_state->state;
      if (!state.download_progress) state.download_progress = DownloadProgress{0, std::nullopt};
      auto& progress = *state.download_progress;
      constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
      // The room left is compared before adding, so the sum stops at the largest value instead of
      // wrapping to a small one.
      progress.downloaded_bytes =
          chunk_bytes > kMax - progress.downloaded_bytes ? kMax : progress.downloaded_bytes + chunk_bytes;
      progress.total_bytes = announced_total;
      // Copied while the lock is held, then emitted below once it is released.
      if (tell) snapshot = build_updater_status(service.current_version, service.installation_method, state);
    }
    if (!tell) return;
    last_progress_emit = now;
    // A page that cannot be told of progress must not break off the download, so the exception
    // stops here and does not pass through the facility.
    try {
      app.emit_updater_status(snapshot);
    } catch (...) {
    }
  };

  tl::expected<updates::Package, std::string> package = tl::unexpected(std::string());
  try {
    package = pending.facility->download(pending.release, on_chunk);
  } catch (...) {
    package = tl::unexpected(std::string("the download stopped unexpectedly"));
  }

  {
    std::lock_guard lock(service.shared_state->lock);
    auto& state = service.shared_state->state;
    state.download_progress.reset();
    // Both tests are needed: the first asks whether the download succeeded, the second whether it
    // gave a package. A null package counts as a failure, since the install dereferences it.
    if (package && *package) {
      state.phase = UpdaterPhase::Downloaded;
      state.downloaded_package = std::move(*package);
    } else {
      // `pending_update` is still set, so Available lets the download be asked for again without a
      // new check.
      state.phase = UpdaterPhase::Available;
      state.error_code = std::string(kUpdaterDownloadFailedCode);
    }
  }
  emit_updater_status(service, app);
  return updater_status_snapshot(service);
}

bool is_scan_or_export_running(const UpdaterService& service) {
  auto runs = service.core->list_active_processing_runs();
  const bool scanning = !runs || !runs->empty();
  bool exporting = false;
  // The list may also hold tasks in other states; those do not block.
  for (const auto& task : service.core->list_batch_export_tasks()) {
    if (task.status == BatchExportStatus::Queued || task.status == BatchExportStatus::Running ||
        task.status == BatchExportStatus::Cancelling) {
      exporting = true;
    }
  }
  return scanning || exporting;
}

Status install_pending_update(const UpdaterService& service, UpdaterApp& app) {
  if (service.installation_method == InstallationMethod::Website)
    return fail(updater_unsupported_platform_error());
  // Asked before the lock is taken, since it calls into the application, and before the phase
  // moves, so a refusal leaves the record as it was.
  if (is_scan_or_export_running(service)) return fail(updater_install_blocked_error());

  PendingUpdate pending;
  updates::Package package;
  {
    std::lock_guard lock(service.shared_state->lock);
    auto& state = service.shared_state->state;
    if (state.phase != UpdaterPhase::Downloaded || !state.pending_update || !state.downloaded_package) {
      return fail(updater_no_pending_update_error());
    }
    // Copies keep the facility and the package alive through the unlocked install, while the
    // record keeps its own for another try.
    pending = *state.pending_update;
    package = state.downloaded_package;
    state.phase = UpdaterPhase::Installing;
    state.error_code.reset();
  }
  emit_updater_status(service, app);

  tl::expected<void, updates::InstallFailure> installed = tl::unexpected(updates::InstallFailure{});
  try {
    installed = pending.facility->install(pending.release, *package);
  } catch (...) {
    // No installed version and no unreadable file are given, so the error below carries no reason
    // detail.
    installed = tl::unexpected(updates::InstallFailure{"the install stopped unexpectedly", {}, false});
  }
  if (!installed) {
    StructuredError error = updater_install_failed_error();
    // The refusals the user can act on: this copy of the application is
    // older than the one on disk, and a new start runs the newer one; or the
    // file on disk cannot be read by this user, until it is made readable.
    if (const auto& installed_version = installed.error().installed_version) {
      error.with_detail("reason", "installed_version_not_older");
      error.with_detail("installed_version", *installed_version);
    } else if (installed.error().installed_file_unreadable) {
      error.with_detail("reason", "installed_executable_unreadable");
    }
    return install_stopped(service, app, std::move(error));
  }

  // A scan or batch export may have started while the file was replaced; the
  // restart would cut it off, so the gate is asked again at the last moment.
  // The starts run beside the loop that asks it (a batch's walk of the
  // library on a blocking worker, a scan's in its lane), so the gate first
  // closes them: from then on none begins until the restart is given up,
  // and one still under way calls the restart off, as does any work that
  // was started before. Only then does it look (a look first would let a
  // start begin, save its run and be done before the hold, and the exec
  // would cut that scan off). Installing again later only repeats the replacement.
  // The gate holds its own copy of the service: it may be asked after this
  // call has given the restart up and returned.
  auto refusal = app.restart_application([gated = service]() -> std::shared_ptr<void> {
    std::shared_ptr<void> closed = gated.core->hold_starts_for_restart();
    // Returning null drops `closed` here, which lets starts begin again at once when the restart
    // is called off.
    if (!closed || is_scan_or_export_running(gated)) return nullptr;
    return closed;
  });
  // Work that got in the way is reported as blocked, a new start that could not be made as a
  // failed install. Either way the phase returns to Downloaded: if a scan began during the
  // install, the user sees the blocked error and can install again once it ends.
  if (refusal == UpdaterApp::RestartRefusal::called_off) {
    return install_stopped(service, app, updater_install_blocked_error());
  }
  return install_stopped(service, app, updater_install_failed_error());
}

}  // namespace quendrel
