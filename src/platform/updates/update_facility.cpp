/*
 * Carries an update from question to installed file in three calls made in order. check() asks the
 * endpoint and yields a ReleaseUpdate holding the offered and the running version; download()
 * fetches the package it names and verifies the bytes; install() takes both and swaps the
 * executable. The version is tested on firmer ground at each step: the manifest's claim, then the
 * package's own bytes, then also the file on disk. The facility keeps nothing between calls beyond
 * its configuration and key, so what one step learns travels in the values it returns.
 */
#include "platform/updates/update_facility.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "domain/semantic_version.h"
#include "platform/updates/executable_file.h"
#include "platform/updates/https_client.h"
#include "platform/updates/minisign.h"

namespace quendrel::updates {
namespace {

constexpr std::string_view kEndpointPath = "/api/v1/desktop/updates/{{target}}/{{arch}}/{{current_version}}";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search resumes after the inserted value, so a value that contains the placeholder is not
  // expanded again, which would loop forever.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

bool is_https_address(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

std::optional<SemanticVersion> parse_release_version(std::string_view text) {
  return parse_semantic_version(without_version_prefix(text));
}

// The version the package's own bytes record must be the manifest's and
// newer than the running one: only signed bytes prove a package's version.
tl::expected<void, std::string> check_recorded_version(std::string_view package,
                                                       const ReleaseUpdate& update) {
  const auto recorded = recorded_version(package);
  if (!recorded) return tl::unexpected(std::string("the package records no version of its own"));
  // Compared as text, so build metadata counts here: a recorded "1.3.0" matches a manifest's
  // "v1.3.0" but not its "1.3.0+2".
  if (*recorded != without_version_prefix(update.version)) {
    return tl::unexpected("the package is version " + *recorded + ", not " + update.version);
  }
  if (!is_newer_version(*recorded, update.running_version)) {
    return tl::unexpected("the package's version " + *recorded + " is not newer than " +
                          update.running_version);
  }
  return {};
}

class LinuxUpdateFacility final : public UpdateFacility {
 public:
  LinuxUpdateFacility(UpdateFacilityConfig config, MinisignPublicKey key)
      : config_(std::move(config)), key_(key) {}

  tl::expected<std::optional<ReleaseUpdate>, std::string> check(std::string_view current_version) override;
  tl::expected<Package, std::string> download(const ReleaseUpdate& update,
                                              const DownloadProgressCallback& on_chunk) override;
  tl::expected<void, InstallFailure> install(const ReleaseUpdate& update,
                                             const std::string& package) override;

 private:
  // Fills in what both requests share. The limits on size and time differ, so each caller sets its
  // own; left out, HttpsRequest's defaults would hold, 1 MiB for the body.
  HttpsRequest request_for(std::string url, std::string accept) const {
    HttpsRequest request;
    request.url = std::move(url);
    request.headers = {"Accept: " + accept};
    request.user_agent = config_.user_agent;
    request.ca_file = config_.ca_file;
    request.connect_timeout = config_.connect_timeout;
    request.low_speed_bytes_per_second = config_.stall_bytes_per_second;
    request.low_speed_window = config_.stall_window;
    return request;
  }

  UpdateFacilityConfig config_;
  MinisignPublicKey key_;
};

tl::expected<std::optional<ReleaseUpdate>, std::string> LinuxUpdateFacility::check(
    std::string_view current_version) {
  auto current = parse_release_version(current_version);
  if (!current)
    return tl::unexpected("the running version " + std::string(current_version) + " is not a version");

  std::string url = config_.endpoint;
  // Escaping keeps a value within its own path segment: "1.3.0+2" goes out as "1.3.0%2B2", and a
  // slash or a brace cannot add a segment or form another placeholder.
  replace_all(url, "{{target}}", escape_path_segment(config_.target));
  replace_all(url, "{{arch}}", escape_path_segment(config_.arch));
  replace_all(url, "{{current_version}}", escape_path_segment(current_version));
  HttpsRequest request = request_for(std::move(url), "application/json");
  request.total_timeout = config_.manifest_timeout;
  request.max_body_bytes = config_.manifest_max_bytes;
  auto answer = https_get_json_object(request);
  if (!answer) return tl::unexpected(answer.error());
  if (!*answer) return std::nullopt;
  JsonValue& manifest = **answer;
  ReleaseUpdate update;
  auto version = text_member(manifest, "version");
  auto package_url = text_member(manifest, "url");
  auto signature = text_member(manifest, "signature");
  if (!version || !package_url || !signature) {
    return tl::unexpected(std::string("the manifest lacks its version, url or signature"));
  }
  if (!is_https_address(*package_url)) return tl::unexpected(std::string("the package address is not https"));
  auto offered = parse_release_version(*version);
  if (!offered) return tl::unexpected("the manifest's version " + *version + " is not a version");
  // Only an offer that is newer by precedence goes on; the package itself
  // must prove that version when it is downloaded.
  if (compare_precedence(*offered, *current) <= 0) return std::nullopt;

  update.version = std::move(*version);
  update.running_version = std::string(current_version);
  update.notes = text_member(manifest, "notes");
  update.package_url = std::move(*package_url);
  update.signature = std::move(*signature);
  update.announced_size = manifest_size(manifest);
  // Moved last, because the notes and the size above are still read from it.
  update.manifest = std::move(manifest);
  return update;
}

tl::expected<Package, std::string> LinuxUpdateFacility::download(const ReleaseUpdate& update,
                                                                 const DownloadProgressCallback& on_chunk) {
  // Parsed before the request, so a malformed or legacy signature costs no transfer.
  auto signature = parse_minisign_signature(update.signature);
  if (!signature) return tl::unexpected(signature.error());
  // The comment is not verified yet at this point; a mismatch just ends the attempt early, and a
  // match gains its weight from the signature check after the transfer. A comment without a
  // version passes, and the package's own bytes decide.
  if (auto named = trusted_comment_version(signature->trusted_comment); named && *named != update.version) {
    return tl::unexpected("the package is signed as version " + std::string(*named) + ", not " +
                          update.version);
  }

  HttpsRequest request = request_for(update.package_url, "application/octet-stream");
  request.max_body_bytes = config_.package_max_bytes;
  request.sized_time_limit = config_.download_time_limit;
  request.expected_body_bytes = update.announced_size;
  std::uint64_t received = 0;
  const std::uint64_t cap = config_.package_max_bytes;
  auto response = https_get(request, [&](std::string_view chunk, std::optional<std::uint64_t> announced) {
    received += chunk.size();
    // More than the larger of the two announced lengths is more than any
    // honest server sends.
    if (update.announced_size || announced) {
      // With 120 bytes in the manifest and 100 announced, the bound is 120, or 110 under a cap of
      // 110. When neither length is known, max_body_bytes is the bound.
      std::uint64_t allowed =
          std::min(cap, std::max(update.announced_size.value_or(0), announced.value_or(0)));
      if (received > allowed) return false;
    }
    if (on_chunk) on_chunk(chunk.size(), announced);
    return true;
  });
  if (!response) return tl::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return tl::unexpected("the package address answered " + std::to_string(response->status));
  }
  // The manifest's size is an upper bound and is not compared here. Without an announced length, a
  // body cut short goes on to the signature check, which its digest fails.
  if (response->content_length && *response->content_length != response->body.size()) {
    return tl::unexpected(std::string("the package is shorter than announced"));
  }
  // The signature comes first, so that the ELF and version checks read bytes that the configured
  // key has signed.
  if (auto verified = verify_minisign_signature(key_, *signature, response->body); !verified) {
    return tl::unexpected(verified.error());
  }
  if (auto elf = check_elf_executable(response->body); !elf) return tl::unexpected(elf.error());
  if (auto proven = check_recorded_version(response->body, update); !proven) {
    return tl::unexpected(proven.error());
  }
  return std::make_shared<const std::string>(std::move(response->body));
}

tl::expected<void, InstallFailure> LinuxUpdateFacility::install(const ReleaseUpdate& update,
                                                                const std::string& package) {
  const auto refused = [](std::string text) {
    return tl::unexpected(InstallFailure{std::move(text), {}, false});
  };
  // The bytes arrive as a separate argument, so they are matched with `update` once more. The
  // signature is not checked again: the package must be one that download() returned.
  if (auto elf = check_elf_executable(package); !elf) return refused(elf.error());
  if (auto proven = check_recorded_version(package, update); !proven) return refused(proven.error());
  // A package cut short or otherwise broken can pass every check of its
  // bytes; started once where it lies, it shows whether it runs at all
  // before the working executable is given up.
  const std::string version(without_version_prefix(update.version));
  const auto limit = config_.trial_start_limit;
  const auto starts = [&version, limit](const std::filesystem::path& written) {
    return trial_start(written, version, limit);
  };
  // The running version was checked when the package was downloaded, but the
  // file on disk is what the next start runs: another instance of this
  // executable may have installed a newer release since.
  std::optional<std::string> installed_version;
  // Fills installed_version by reference while replace_executable runs, so that one is read after
  // the call. An equal version is refused as well: 1.3.0 is not newer than 1.3.0.
  const auto older_installed =
      [&](const std::optional<std::string>& recorded) -> tl::expected<void, std::string> {
    // A file that records no version is a build from before versions were
    // recorded, older than any package.
    if (!recorded || is_newer_version(version, *recorded)) return {};
    installed_version = *recorded;
    return tl::unexpected("the installed executable is already version " + *recorded + ", not older than " +
                          version);
  };
  auto replaced = replace_executable(config_.executable, package, starts, older_installed);
  if (!replaced) {
    // installed_version is still empty unless older_installed refused, which tells that case apart
    // from other failures.
    return tl::unexpected(InstallFailure{std::move(replaced.error().text), std::move(installed_version),
                                         replaced.error().installed_file_unreadable});
  }
  return {};
}

}  // namespace

std::string update_endpoint_for_host(std::string_view host) {
  return "https://" + std::string(host) + std::string(kEndpointPath);
}

tl::expected<std::shared_ptr<UpdateFacility>, std::string> make_update_facility(UpdateFacilityConfig config) {
  // Parsed before the configuration is moved away, and here rather than at the first download, so
  // a bad key yields no facility at all.
  auto key = parse_configured_public_key(config.public_key);
  if (!key) return tl::unexpected(key.error());
  return std::make_shared<LinuxUpdateFacility>(std::move(config), *key);
}

std::optional<std::uint64_t> manifest_size(const JsonValue& manifest) {
  const JsonValue* size = manifest.find("size");
  // None is not an error: download() then goes by the length the server announces, or by the
  // configured cap.
  if (size == nullptr || !size->is_unsigned()) return std::nullopt;
  return size->as_unsigned();
}

std::string_view without_version_prefix(std::string_view version) {
  while (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
  // A view into the caller's text, which must outlive it; "vV1.3.0" gives "1.3.0".
  return version;
}

bool is_newer_version(std::string_view offered, std::string_view running) {
  auto newer = parse_release_version(offered);
  auto older = parse_release_version(running);
  // A text that does not parse gives false, which the callers here take as a reason to refuse.
  // Numbers compare as numbers: 1.10.0 is above 1.9.0.
  return newer && older && compare_precedence(*newer, *older) > 0;
}

std::optional<std::string_view> trusted_comment_version(std::string_view trusted_comment) {
  constexpr std::string_view kKey = "version:";
  constexpr std::string_view kBlanks = " \t";
  while (!trusted_comment.empty()) {
    std::size_t start = trusted_comment.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) break;
    trusted_comment.remove_prefix(start);
    std::size_t end = trusted_comment.find_first_of(kBlanks);
    std::string_view word = trusted_comment.substr(0, end);
    // The first match wins: "file:a version:1.3.0" gives "1.3.0". A blank after the colon ends the
    // word, so the value is then empty, not none, and download() refuses it as a mismatch.
    if (word.starts_with(kKey)) return word.substr(kKey.size());
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace quendrel::updates
