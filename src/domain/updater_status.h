// The updater's state as the front end sees it: the status record of the
// command results and of the "updater://status" event, and the updater's
// errors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/enum_text.h"
#include "domain/json_write.h"
#include "domain/structured_error.h"

namespace quendrel {

enum class UpdaterPhase { Idle, Checking, Available, Downloading, Downloaded, Installing };
enum class InstallationMethod { BuiltIn, Website };

template <>
struct EnumTexts<UpdaterPhase> {
  static constexpr std::array<std::string_view, 6> texts = {"idle",        "checking",   "available",
                                                            "downloading", "downloaded", "installing"};
};
template <>
struct EnumTexts<InstallationMethod> {
  static constexpr std::array<std::string_view, 2> texts = {"built_in", "website"};
};

// A newer release as the update service announced it.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> notes_zh;
  std::optional<std::string> pub_date;  // as received
  std::optional<std::uint64_t> size;    // bytes, as announced
  bool operator==(const UpdateInfo&) const = default;
};

struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;  // none when the server gave no length
  bool operator==(const DownloadProgress&) const = default;
};

struct UpdaterStatus {
  std::string current_version;
  InstallationMethod installation_method = InstallationMethod::BuiltIn;
  UpdaterPhase phase = UpdaterPhase::Idle;
  std::optional<std::uint64_t> checked_at_ms;
  bool up_to_date = false;
  std::optional<UpdateInfo> update;
  std::optional<DownloadProgress> download_progress;
  std::optional<std::string> error_code;
  bool operator==(const UpdaterStatus&) const = default;
};

void serialize_update_info(JsonWriter& out, const UpdateInfo& info);
void serialize_download_progress(JsonWriter& out, const DownloadProgress& progress);
void serialize_updater_phase(JsonWriter& out, UpdaterPhase phase);
// Every member in declaration order, absent values as null.
void write_json(JsonWriter& out, const UpdaterStatus& status);

// The codes that only ever appear in `error_code`.
inline constexpr std::string_view kUpdaterCheckFailedCode = "application.updater_check_failed";
inline constexpr std::string_view kUpdaterDownloadFailedCode = "application.updater_download_failed";

// The refusals and failures of the updater's commands.
StructuredError updater_unsupported_platform_error();  // the one error of severity warning
StructuredError updater_no_pending_update_error();
StructuredError updater_install_blocked_error();
StructuredError updater_install_failed_error();
// A scan or batch export asked for while the restart that finishes an
// install is under way: it would be cut off by the restart, so it is not
// begun.
StructuredError updater_restarting_error();

}  // namespace quendrel
