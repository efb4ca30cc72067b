/*
 * Writes the updater's status as JSON and builds the errors its commands can return. The status
 * writer emits a fixed set of keys and hands the phase, the update and the progress to three
 * smaller serializers, which write one value each and leave the key to their caller. The error
 * builders take no input: each pairs a fixed code with a fixed message.
 */
#include "domain/updater_status.h"

namespace quendrel {

void serialize_update_info(JsonWriter& out, const UpdateInfo& info) {
  out.begin_object();
  out.key("version");
  out.string(info.version);
  out.key("notes");
  out.optional_string(info.notes);
  out.key("notes_zh");
  out.optional_string(info.notes_zh);
  out.key("pub_date");
  out.optional_string(info.pub_date);
  out.key("size");
  out.optional_u64(info.size);
  out.end_object();
}

void serialize_download_progress(JsonWriter& out, const DownloadProgress& progress) {
  out.begin_object();
  out.key("downloaded_bytes");
  out.u64(progress.downloaded_bytes);
  out.key("total_bytes");
  out.optional_u64(progress.total_bytes);
  out.end_object();
}

void serialize_updater_phase(JsonWriter& out, UpdaterPhase phase) {
  out.enumeration(phase);
}

void write_json(JsonWriter& out, const UpdaterStatus& status) {
  out.begin_object();
  out.key("current_version");
  out.string(status.current_version);
  out.key("installation_method");
  out.enumeration(status.installation_method);
  out.key("phase");
  serialize_updater_phase(out, status.phase);
  out.key("checked_at_ms");
  out.optional_u64(status.checked_at_ms);
  out.key("up_to_date");
  out.boolean(status.up_to_date);
  out.key("update");
  // The key is already out, so a value has to follow in both cases; null keeps the object well
  // formed.
  if (status.update) {
    serialize_update_info(out, *status.update);
  } else {
    out.null();
  }
  out.key("download_progress");
  // What is written depends on the optional alone, not on the phase, so the code that fills the
  // status decides when an old progress disappears.
  if (status.download_progress) {
    serialize_download_progress(out, *status.download_progress);
  } else {
    out.null();
  }
  out.key("error_code");
  out.optional_string(status.error_code);
  out.end_object();
}

// Built through new_structured_error because it needs the category Unsupported; the severity is
// set afterwards and replaces the one chosen there.
StructuredError updater_unsupported_platform_error() {
  StructuredError error = new_structured_error("application.updater_unsupported_platform", "application",
                                               ErrorCategory::Unsupported,
                                               "This platform installs updates from the website", false);
  error.severity = ErrorSeverity::Warning;
  return error;
}

StructuredError updater_no_pending_update_error() {
  return application_internal_error("application.updater_no_pending_update",
                                    "No update package is ready to install", false);
}

StructuredError updater_install_blocked_error() {
  return application_internal_error("application.updater_install_blocked",
                                    "A scan or export is still running", true);
}

StructuredError updater_install_failed_error() {
  return application_internal_error("application.updater_install_failed",
                                    "The update package could not be installed", true);
}

StructuredError updater_restarting_error() {
  return application_internal_error("application.updater_restarting",
                                    "The application is restarting to finish the update", true);
}

}  // namespace quendrel
