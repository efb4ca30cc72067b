// The update facility: asks the update service for a newer release, fetches
// and verifies its package, and puts the package in place of the installed
// executable. The updater service drives it through `UpdateFacility`; tests
// of the service give their own.
//
// The update service (ours):
//   GET https://{host}/api/v1/desktop/updates/{target}/{arch}/{current_version}
//       (target "linux", arch "x86_64", the version percent-encoded)
//   204: no newer release
//   200: a manifest, a JSON object: "version", "notes", "notes_zh",
//        "pub_date", "size", "url" (an https address of the package) and
//        "signature" (the text of a minisign signature of the package)
// The package is the new executable itself. It is kept only when its
// signature verifies under the configured key and, where the trusted comment
// names a version ("version:X" among its blank-separated words), that version
// is the manifest's; then it must be an x86-64 ELF executable whose own bytes
// record the manifest's version (see recorded_version), newer than the
// running one: a signature alone says nothing of a package's age, so an old
// signed package announced as a new release is refused. Before it takes the
// installed file's place, the new file is started once with its version
// option and must answer that version, and the installed file must record an
// older version than the package (or none): another instance of the same
// executable may have installed a newer release since this one started.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "domain/json_value.h"
#include "platform/updates/https_client.h"

namespace quendrel::updates {

// A newer release as the service announced it.
struct ReleaseUpdate {
  std::string version;
  std::optional<std::string> notes;
  JsonValue manifest;  // the whole manifest as received
  std::string package_url;
  std::string signature;
  std::optional<std::uint64_t> announced_size;
  std::string running_version;  // the version it was offered to
};

// After every chunk of the package: its length and the announced total.
using DownloadProgressCallback =
    std::function<void(std::uint64_t chunk_bytes, std::optional<std::uint64_t> announced_total)>;

using Package = std::shared_ptr<const std::string>;

// Why an install left the installed file as it was.
struct InstallFailure {
  std::string text;  // for logs
  // Set when the file at the executable's path already records the
  // package's version or a newer one (another instance of it installed that
  // since this one started): the package would take it back.
  std::optional<std::string> installed_version;
  // Set when the file at the executable's path is one that this user may
  // only run, not read, and that it cannot lend the permission to (another
  // user's, or a set-id one): no install can look at it.
  bool installed_file_unreadable = false;
};

class UpdateFacility {
 public:
  virtual ~UpdateFacility() = default;
  // None: nothing newer. Failure: network, status, manifest, or a version
  // that is not newer (a text for logs).
  virtual tl::expected<std::optional<ReleaseUpdate>, std::string> check(std::string_view current_version) = 0;
  // The complete, verified package.
  virtual tl::expected<Package, std::string> download(const ReleaseUpdate& update,
                                                      const DownloadProgressCallback& on_chunk) = 0;
  virtual tl::expected<void, InstallFailure> install(const ReleaseUpdate& update,
                                                     const std::string& package) = 0;
};

struct UpdateFacilityConfig {
  // The endpoint with its three placeholders "{{target}}", "{{arch}}" and
  // "{{current_version}}".
  std::string endpoint;
  std::string public_key;  // base64 of the minisign public key file
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string user_agent;
  std::optional<std::string> ca_file;  // none: the system's store
  std::filesystem::path executable;    // the file an install replaces

  std::chrono::milliseconds connect_timeout{10'000};
  std::uint64_t manifest_max_bytes = 1u << 20;
  std::chrono::milliseconds manifest_timeout{20'000};
  std::uint64_t package_max_bytes = std::uint64_t{512} << 20;
  std::uint64_t stall_bytes_per_second = 1024;
  std::chrono::seconds stall_window{30};
  // The whole download of a package, by its size (the larger of the
  // manifest's and the announced one): a server that sends just above the
  // stall limit would otherwise keep the download going for days. Past it
  // the download fails, and a new check can begin.
  SizedTimeLimit download_time_limit;
  // How long the new executable's trial start may take before it is killed.
  std::chrono::milliseconds trial_start_limit{5000};
};

// The update endpoint for a host: "https://{host}/api/v1/desktop/updates/...".
std::string update_endpoint_for_host(std::string_view host);

// Builds the facility; fails when the configured key is not a minisign key.
tl::expected<std::shared_ptr<UpdateFacility>, std::string> make_update_facility(UpdateFacilityConfig config);

// The manifest's "size" when it is a JSON integer from 0 to 2^64 - 1; none
// when it is missing, negative, fractional or no number.
std::optional<std::uint64_t> manifest_size(const JsonValue& manifest);

// A version text without its leading "v" and "V" characters.
std::string_view without_version_prefix(std::string_view version);

// Whether `offered` is an update for a build of `running`: both, without
// their leading "v"s, semantic versions, and `offered` strictly above by
// precedence (build metadata left out: a rebuild of the same version is
// none). A text that is not a semantic version is never newer.
bool is_newer_version(std::string_view offered, std::string_view running);

// The value of "version:X" among the trusted comment's blank-separated words.
std::optional<std::string_view> trusted_comment_version(std::string_view trusted_comment);

}  // namespace quendrel::updates
