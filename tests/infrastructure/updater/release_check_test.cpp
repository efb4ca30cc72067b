// The release check of website installations against a local HTTPS server,
// and the version order it uses.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/updater/updater_fakes.h"
#include "infrastructure/updater/updater_service.h"
#include "platform/updates/update_package.h"
#include "support/temp_tree.h"
#include "support/update_server.h"

namespace quendrel {
namespace {

// The order is that of semantic versioning, with leading v letters ignored. If either side does
// not parse, the answer is false, so an odd version text can never cause an update to be offered.
TEST(ReleaseCheck, AReleaseIsNewerOnlyWhenItsVersionOrdersAfterTheRunningOne) {
  struct Case {
    std::string_view release;
    std::string_view current;
    bool newer;
  };
  // Numbers compare as numbers: 1.10.0 is after 1.9.0, though as text it would sort before it. A
  // pre-release comes before its release, so 1.2.0 is newer than 1.2.0-beta.1 but not the other
  // way round. A version of two parts, such as 1.3, does not parse and is therefore not newer.
  const Case kCases[] = {
      {"v1.2.0", "1.2.0", false},
      {"1.2.0", "1.2.0-beta.1", true},
      {"1.2.0-beta.2", "1.2.0-beta.1", true},
      {"1.2.0-beta.1", "1.2.0", false},
      {"VV1.3.0", "1.2.0", true},
      {"1.3.0", "v1.2.0", true},
      {"1.10.0", "1.9.0", true},
      // Build metadata is no part of precedence: a rebuild is not newer.
      {"0.8.0+build1", "0.8.0", false},
      {"1.2.0+b2", "1.2.0+b1", false},
      {"1.2.0-rc.1+b", "1.2.0-rc.1", false},
      {"1.2.1+b", "1.2.0+c", true},
      {"latest", "1.2.0", false},
      {"1.3", "1.2.0", false},
      {"1.3.0", "not a version", false},
      {"", "1.2.0", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.release) + " against " + std::string(c.current));
    EXPECT_EQ(is_newer_release(c.release, c.current), c.newer);
  }
}

// Runs the check of a website installation against a real local HTTPS server. A test scripts the
// answer through status_ and body_ and finds the request's Accept header in accept_.
class WebsiteReleaseCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads the members at each request, so one running server can give every case its
    // own answer. It is registered before the server starts.
    server_.get("/api/v1/desktop/releases/latest",
                [this](const httplib::Request& request, httplib::Response& r) {
                  // Written on a server thread. The test reads it only after the check has
                  // returned, when the request has been answered.
                  accept_ = request.get_header_value("Accept");
                  r.status = status_;
                  // The 204 and 500 cases leave the body empty, and they are then sent without
                  // content or a content type.
                  if (!body_.empty()) r.set_content(body_, "application/json");
                });
    server_.start();
  }
  UpdaterService website_service(std::string current) {
    UpdaterSettings settings;
    settings.installation_method = InstallationMethod::Website;
    // The client is given the test certificates' own authority file, since the system's
    // authorities do not know the local server's certificate.
    settings.release_endpoint =
        ReleaseEndpoint{server_.host(), certificates_.ca_file().string(), "Quendrel/0.8.0"};
    return new_updater_service(std::make_shared<testing::FakeWorkload>(), std::move(current),
                               std::move(settings));
  }

  // Declared before the certificates, which are created in a folder of this tree and so need it to
  // exist first.
  testing::TempTree tree_;
  testing::TestCertificates certificates_{tree_.path("tls")};
  int status_ = 200;
  std::string body_;
  std::string accept_;
  // Last: its threads use the members above until it is gone.
  testing::TestServer server_{certificates_};
};

TEST_F(WebsiteReleaseCheck, ANewerReleaseBecomesAvailableAndNothingIsDownloaded) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string current;
    UpdaterPhase phase;
    bool up_to_date;
    std::optional<std::string> error_code;
  };
  const std::string failed(kUpdaterCheckFailedCode);
  // The cases separate two kinds of odd answer. A version that is present but does not parse
  // counts as not newer, so the installation is up to date. A missing version, notes of the wrong
  // type or a body that is not JSON make the check fail, and then up_to_date stays false because
  // nothing was learned.
  const std::vector<Case> kCases = {
      {"newer", 200, R"({"version":"v0.9.0","notes":"n","notes_zh":"新","pub_date":"2026-12-01","x":1})",
       "0.8.0", UpdaterPhase::Available, false, std::nullopt},
      {"the same with a prefix", 200, R"({"version":"v0.8.0"})", "0.8.0", UpdaterPhase::Idle, true,
       std::nullopt},
      {"a release over a pre-release", 200, R"({"version":"0.8.0"})", "0.8.0-beta.1", UpdaterPhase::Available,
       false, std::nullopt},
      {"a version that does not parse", 200, R"({"version":"latest"})", "0.8.0", UpdaterPhase::Idle, true,
       std::nullopt},
      {"204", 204, "", "0.8.0", UpdaterPhase::Idle, true, std::nullopt},
      {"500", 500, "", "0.8.0", UpdaterPhase::Idle, false, failed},
      {"no version", 200, R"({"notes":"n"})", "0.8.0", UpdaterPhase::Idle, false, failed},
      {"notes of the wrong type", 200, R"({"version":"0.9.0","notes":3})", "0.8.0", UpdaterPhase::Idle, false,
       failed},
      {"not JSON", 200, "<html>", "0.8.0", UpdaterPhase::Idle, false, failed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    body_ = c.body;
    testing::FakeUpdaterApp app;
    UpdaterService website = website_service(c.current);
    UpdaterStatus status = run_update_check(website, app);
    EXPECT_EQ(status.phase, c.phase);
    EXPECT_EQ(status.installation_method, InstallationMethod::Website);
    EXPECT_EQ(status.up_to_date, c.up_to_date);
    EXPECT_EQ(status.error_code, c.error_code);
    // One event for the start of the check and one for its outcome. No download follows by itself,
    // even when a newer release was found.
    EXPECT_EQ(app.events().size(), 2u);
    // The found release is shown in the status only. It is not kept as pending, so there is
    // nothing that a download could pick up.
    EXPECT_FALSE(website.shared_state->state.pending_update.has_value());
    EXPECT_EQ(accept_, "application/json");
    if (c.name == "newer") {
      ASSERT_TRUE(status.update.has_value());
      // The version keeps the prefix it was sent with, the unknown key x is ignored, and the size
      // is null because the body gave none.
      EXPECT_EQ(*status.update, (UpdateInfo{"v0.9.0", "n", "新", "2026-12-01", std::nullopt}));
      EXPECT_EQ(download_pending_update(website, app).error().code,
                "application.updater_unsupported_platform");
    }
  }
}

// An update service over HTTPS that offers 0.9.0 to 0.8.0 with the given
// package, signed by its key with a trusted comment that names no version
// and sent in ten throttled chunks over about half a second; and the updater
// service of a running 0.8.0 that asks it.
struct HttpsUpdateService {
  // The signature is computed from the stored package with the key, so key, package and signature
  // must stay declared in that order: members are initialised in the order of declaration, not of
  // this list.
  explicit HttpsUpdateService(std::string package_bytes)
      : package(std::move(package_bytes)), signature(key.sign(package)) {
    server.get("/api/v1/desktop/updates/linux/x86_64/0.8.0",
               [this](const httplib::Request&, httplib::Response& r) {
                 // Built at request time, when the server is running and its origin can be asked.
                 // The size is written as a bare number and the address as text.
                 std::string manifest = R"({"version":"0.9.0","size":)" + std::to_string(package.size()) +
                                        R"(,"url":")" + server.origin() + R"(/package","signature":)";
                 // Written through the JSON writer, which adds the quotes and escapes whatever
                 // characters the signature needs escaped.
                 write_json_string(signature, manifest);
                 r.set_content(manifest + "}", "application/json");
               });
    server.get("/package", [this](const httplib::Request&, httplib::Response& r) {
      // The library calls the provider again with a growing offset until the full size has been
      // sent. Each call sends at most 2000 bytes, so 20,000 bytes take ten calls of 50 ms, about
      // 500 ms. The minimum keeps the last call from reading past the end of the package.
      r.set_content_provider(package.size(), "application/octet-stream",
                             [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(50));
                               return sink.write(package.data() + offset,
                                                 std::min<std::size_t>(2000, package.size() - offset));
                             });
    });
    server.start();
  }

  UpdaterService updater() const {
    updates::UpdateFacilityConfig config;
    config.endpoint = updates::update_endpoint_for_host(server.host());
    config.public_key = key.configured_public_key();
    config.ca_file = certificates.ca_file().string();
    UpdaterSettings settings;
    // The configuration is captured by value because the facility may be built after this method
    // has returned. The server it names belongs to this struct, which must therefore outlive the
    // checks made with the updater.
    settings.build_facility = [config] { return updates::make_update_facility(config); };
    return new_updater_service(std::make_shared<testing::FakeWorkload>(), "0.8.0", std::move(settings));
  }

  testing::TempTree tree;
  testing::TestCertificates certificates{tree.path("tls")};
  const testing::TestSigningKey key;
  const std::string package;
  const std::string signature;
  // Last: its threads use the members above until it is gone.
  testing::TestServer server{certificates};
};

// A validly signed old build offered as the newer release: its signature
// names no version, and its own bytes say 0.8.0. It is refused as a failed
// download, and nothing of it is kept.
TEST(UpdaterOverHttps, AnOldSignedPackageOfferedAsNewerEndsAsAFailedDownload) {
  // The bytes say 0.8.0 while the manifest offers 0.9.0, and the signature itself is valid, so
  // only the version inside the package can give the mismatch away.
  HttpsUpdateService service(testing::versioned_elf(20'000, "0.8.0"));
  UpdaterService updater = service.updater();
  testing::FakeUpdaterApp app;
  UpdaterStatus status = run_update_check(updater, app);
  // The check itself succeeded, so the release stays on offer and the phase falls back to
  // available, with the error of the download beside it.
  EXPECT_EQ(status.phase, UpdaterPhase::Available);
  EXPECT_EQ(status.error_code, std::string(kUpdaterDownloadFailedCode));
  EXPECT_EQ(updater.shared_state->state.downloaded_package, nullptr);
}

TEST(UpdaterOverHttps, ASlowDownloadReportsItsProgressInOrderAndEndsDownloaded) {
  const std::string package = testing::versioned_elf(20'000, "0.9.0");
  HttpsUpdateService service(package);
  UpdaterService updater = service.updater();
  testing::FakeUpdaterApp app;
  UpdaterStatus status = run_update_check(updater, app);
  EXPECT_EQ(status.phase, UpdaterPhase::Downloaded);
  EXPECT_EQ(status.error_code, std::nullopt);
  // Compares the contents behind the pointer, so chunks lost, repeated or put in the wrong order
  // would show here.
  EXPECT_EQ(*updater.shared_state->state.downloaded_package, package);

  std::uint64_t last = 0;
  int progress_events = 0;
  for (const auto& event : app.events()) {
    // Passes over the opening event, which reports 0 bytes before the first chunk has arrived.
    if (event.phase != UpdaterPhase::Downloading || event.download_progress->downloaded_bytes == 0) continue;
    ++progress_events;
    EXPECT_GT(event.download_progress->downloaded_bytes, last);
    EXPECT_EQ(event.download_progress->total_bytes, 20'000u);
    last = event.download_progress->downloaded_bytes;
  }
  // Progress is reported at most every 120 ms, so about 500 ms of chunks give about four events.
  // The bounds leave room for a machine that runs slower or groups chunks together.
  EXPECT_GE(progress_events, 2);
  EXPECT_LE(progress_events, 6);
  EXPECT_EQ(app.phases().front(), UpdaterPhase::Checking);
  EXPECT_EQ(app.phases().back(), UpdaterPhase::Downloaded);
}

}  // namespace
}  // namespace quendrel
