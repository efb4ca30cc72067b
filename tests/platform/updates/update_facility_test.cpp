// The update facility against a local HTTPS server with a throwaway
// certificate authority and a key pair of this run: what the check makes of
// the service's answers, and which downloads are kept.
#include "platform/updates/update_facility.h"

#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/updates/update_package.h"
#include "support/temp_tree.h"
#include "support/update_server.h"

namespace quendrel::updates {
namespace {

using namespace std::chrono_literals;
using testing::json_text;
using testing::tiny_elf;
using testing::versioned_elf;
namespace fs = std::filesystem;

// Drives an update facility through its check, download and install steps against a local HTTPS
// server, then tests two small functions on their own. The fixture serves a manifest path, a
// package path and a redirect between them, and a test changes the answers by assigning a new
// route while the server runs. A download case first calls release(), which stores the package
// bytes, then a serve_package_ helper, which copies those bytes into the route, and then
// download(), which records each progress report. The install tests skip the server's routes and
// hand package bytes straight to the facility, checking the target file and its folder afterwards.
constexpr std::string_view kUpdatePath = "/api/v1/desktop/updates/linux/x86_64/";

using Route = std::function<void(const httplib::Request&, httplib::Response&)>;

// A route a test replaces while the server's threads may still be answering
// with the one before (a stalled transfer outlives its case).
class SwappableRoute {
 public:
  explicit SwappableRoute(Route route) : route_(std::make_shared<const Route>(std::move(route))) {}
  // The new route is built before the lock is taken, so the lock covers just the pointer change. A
  // request that already took the old pointer finishes with the old route; requests that come
  // later get the new one.
  SwappableRoute& operator=(Route route) {
    auto next = std::make_shared<const Route>(std::move(route));
    std::lock_guard lock(mutex_);
    route_ = std::move(next);
    return *this;
  }
  // Copies the pointer under the lock and calls the route after releasing it. The copy keeps the
  // route alive if a test replaces it during the call, and a slow route does not block the
  // assignment or other requests. Two server threads may therefore run one route at the same time,
  // so a route must not change its own state unguarded.
  void operator()(const httplib::Request& request, httplib::Response& response) {
    std::shared_ptr<const Route> route;
    {
      std::lock_guard lock(mutex_);
      route = route_;
    }
    (*route)(request, response);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const Route> route_;
};

class UpdateFacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pattern takes whatever follows the fixed path, which is where the client puts the
    // running version. The request is recorded under the lock because this runs on a server
    // thread, and the lock is released before the route answers.
    server_.get(std::string(kUpdatePath) + ".*",
                [this](const httplib::Request& request, httplib::Response& response) {
                  {
                    std::lock_guard lock(mutex_);
                    seen_paths_.push_back(request.target);
                    seen_accept_ = request.get_header_value("Accept");
                    seen_agent_ = request.get_header_value("User-Agent");
                  }
                  manifest_route_(request, response);
                });
    server_.get("/package", [this](const httplib::Request& request, httplib::Response& response) {
      package_route_(request, response);
    });
    server_.get("/moved", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(server_.origin() + "/package");
    });
    server_.start();
  }

  // Points the facility at this run's server, authority and key. The executable is a path inside
  // the temporary tree and no file is created there, so an install test has to write one first.
  // Tests change a copy of this result to vary one setting.
  UpdateFacilityConfig config() const {
    UpdateFacilityConfig config;
    config.endpoint = update_endpoint_for_host(server_.host());
    config.public_key = key_.configured_public_key();
    config.user_agent = "Quendrel/0.8.0";
    config.ca_file = certificates_.ca_file().string();
    config.executable = tree_.path("app/quendrel");
    return config;
  }
  // Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value.
  // Where a failed build is the expected result, call make_update_facility directly, since this
  // helper reports it as a test failure.
  std::shared_ptr<UpdateFacility> facility(const UpdateFacilityConfig& settings) const {
    auto made = make_update_facility(settings);
    EXPECT_TRUE(made.has_value()) << made.error();
    return made ? *made : nullptr;
  }
  std::shared_ptr<UpdateFacility> facility() const { return facility(config()); }

  // A manifest answer with the given members as JSON text.
  void serve_manifest(std::string body, int status = 200) {
    // The route owns a copy of the body, so it stays valid after the caller's string is gone. A
    // 204 answer has no content by definition, so the body is left out for that status.
    manifest_route_ = [body = std::move(body), status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      if (status != 204) response.set_content(body, "application/json");
    };
  }
  std::string manifest(
      std::string_view version, std::string_view url, std::string_view signature,
      std::string_view extra = R"("notes":"Faster search","notes_zh":"搜索更快","size":4096)") {
    // `extra` is spliced in as raw JSON members ahead of the others, so it must carry no braces
    // and no trailing comma; the comma is added here unless it is empty. The default begins the
    // object with the two notes and "size":4096, the number the first check test expects as the
    // announced size.
    return "{" + std::string(extra) + (extra.empty() ? "" : ",") + "\"version\":" + json_text(version) +
           ",\"url\":" + json_text(url) + ",\"signature\":" + json_text(signature) + "}";
  }
  // Besides building the update, this stores the package in package_, from which the
  // serve_package_ helpers copy when they are called. Call it before them, or they serve the bytes
  // of an earlier release. Size and signature are taken as given, so a case can announce values
  // that do not fit the package.
  ReleaseUpdate release(std::string package, std::optional<std::uint64_t> size, std::string signature) {
    ReleaseUpdate update;
    update.version = "0.9.0";
    update.package_url = server_.origin() + "/package";
    update.signature = std::move(signature);
    update.announced_size = size;
    update.running_version = "0.8.0";
    package_ = std::move(package);
    return update;
  }
  // The package with a Content-Length.
  void serve_package_whole() {
    package_route_ = [package = package_](const httplib::Request&, httplib::Response& response) {
      response.set_content(package, "application/octet-stream");
    };
  }
  // The package in chunks of `chunk` bytes with `pause` between them, with a
  // Content-Length when `announce` is set, else chunked.
  void serve_package_in_chunks(std::size_t chunk, std::chrono::milliseconds pause, bool announce,
                               std::size_t stop_after = std::string::npos) {
    // The content provider runs after the route handler has returned, so it shares ownership of
    // the bytes instead of referring to the fixture's member. A later release() can then change
    // package_ while an old transfer is still sending.
    auto shared_package = std::make_shared<const std::string>(package_);
    package_route_ = [shared_package, chunk, pause, announce, stop_after](const httplib::Request&,
                                                                          httplib::Response& response) {
      auto provider = [package = shared_package, chunk, pause, stop_after](std::size_t offset,
                                                                           httplib::DataSink& sink) {
        const std::string& package_ = *package;
        // The stop is tested at the start of a chunk, so `stop_after` should be a multiple of
        // `chunk` to cut at that exact byte. With chunks of 1000 and a stop at 5000, offsets 0 to
        // 4000 are sent and the call at 5000 returns false, which drops the connection halfway
        // through a 10,000-byte package. Without a stop, reaching the end finishes the chunked
        // body.
        if (offset >= std::min(stop_after, package_.size())) {
          if (stop_after != std::string::npos) return false;  // cut the connection
          sink.done();
          return true;
        }
        // The first chunk goes out at once, so a pause longer than the stall window shows up as a
        // stall in the middle of a transfer and not as a server that does not begin to answer.
        if (offset > 0) std::this_thread::sleep_for(pause);
        // The last chunk may be shorter: 10,000 bytes in chunks of 4000 end with one of 2000.
        std::size_t length = std::min(chunk, package_.size() - offset);
        return sink.write(package_.data() + offset, length);
      };
      if (announce) {
        response.set_content_provider(shared_package->size(), "application/octet-stream",
                                      [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                        return provider(offset, sink);
                                      });
      } else {
        response.set_chunked_content_provider("application/octet-stream", provider);
      }
    };
  }

  struct Download {
    tl::expected<Package, std::string> package;
    // One entry for each progress report, in order: the length reported and the total known at
    // that moment, or nullopt without one.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    std::uint64_t total() const {
      std::uint64_t sum = 0;
      for (const auto& chunk : chunks) sum += chunk.first;
      return sum;
    }
  };
  Download download(UpdateFacility& with, const ReleaseUpdate& update) {
    // The error here is a placeholder that the next statement overwrites. The callback writes into
    // this local by reference, so it must not be called once the download has returned.
    Download result{tl::unexpected(std::string()), {}};
    result.package = with.download(update, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
      result.chunks.emplace_back(length, total);
    });
    return result;
  }

  testing::TempTree tree_;
  // Needs a path from tree_, so tree_ has to stay declared above it: members are built in the
  // order of declaration.
  testing::TestCertificates certificates_{tree_.path("tls")};
  testing::TestSigningKey key_;
  // Guards the three seen_ members, which server threads write and tests read. The routes have a
  // lock of their own, and package_ is used on the test's thread alone, since routes hold their
  // own copies.
  std::mutex mutex_;
  std::vector<std::string> seen_paths_;
  std::string seen_accept_;
  std::string seen_agent_;
  // Until a test sets a route, the manifest path answers that nothing is newer, and the package
  // path below answers 404.
  SwappableRoute manifest_route_{
      [](const httplib::Request&, httplib::Response& response) { response.status = 204; }};
  SwappableRoute package_route_{
      [](const httplib::Request&, httplib::Response& response) { response.status = 404; }};
  std::string package_;
  // Last: its threads use the members above until it is gone.
  testing::TestServer server_{certificates_};
};

TEST_F(UpdateFacilityTest, TheCheckAsksForThisPlatformAndReadsANewerRelease) {
  const std::string url = server_.origin() + "/package";
  serve_manifest(manifest("0.9.0", url, "SIGNATURE"));
  // The running version holds a plus sign, which must reach the server as %2B, while the hyphen
  // and the dots stay as they are.
  auto found = facility()->check("0.8.0-rc.1+build.7");
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  const ReleaseUpdate& update = **found;
  EXPECT_EQ(update.version, "0.9.0");
  EXPECT_EQ(update.notes, "Faster search");
  EXPECT_EQ(update.package_url, url);
  EXPECT_EQ(update.signature, "SIGNATURE");
  EXPECT_EQ(update.announced_size, 4096u);
  EXPECT_EQ(*update.manifest.find_string("notes_zh"), "搜索更快");
  std::lock_guard lock(mutex_);
  // Comparing the whole list also shows that the check sent a single request.
  EXPECT_EQ(seen_paths_, std::vector<std::string>{std::string(kUpdatePath) + "0.8.0-rc.1%2Bbuild.7"});
  EXPECT_EQ(seen_accept_, "application/json");
  EXPECT_EQ(seen_agent_, "Quendrel/0.8.0");
}

TEST_F(UpdateFacilityTest, TheCheckAnswersNothingNewerOrFailsAsTheServiceAnswers) {
  // The three results a check can give: an update, a success holding no update, or an error.
  enum class Expect { newer, none, failure };
  const std::string url = server_.origin() + "/package";
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    Expect expect;
  };
  // Versions are compared with 0.8.0 by precedence, where build metadata does not count:
  // 0.8.0+build1 is equal, 0.8.1+build1 is newer by its patch number, and 0.8.0-rc.1 is older as a
  // pre-release. The 404 case carries a valid newer manifest, so the status alone must make it
  // fail. In the last case the signature by itself is 1,048,576 bytes, so the members around it
  // push the manifest over 1 MiB.
  const std::vector<Case> kCases = {
      {"204", 204, "", Expect::none},
      {"an equal version", 200, manifest("0.8.0", url, "S"), Expect::none},
      {"an older version", 200, manifest("0.7.9", url, "S"), Expect::none},
      {"an older version with a newer build", 200, manifest("0.8.0-rc.1", url, "S"), Expect::none},
      {"the same version with build metadata", 200, manifest("0.8.0+build1", url, "S"), Expect::none},
      {"a newer version with build metadata", 200, manifest("0.8.1+build1", url, "S"), Expect::newer},
      {"a prefixed newer version", 200, manifest("v0.9.0", url, "S"), Expect::newer},
      {"a newer pre-release", 200, manifest("0.9.0-beta.1", url, "S"), Expect::newer},
      {"404", 404, manifest("0.9.0", url, "S"), Expect::failure},
      {"500", 500, "oops", Expect::failure},
      {"not JSON", 200, "{\"version\":", Expect::failure},
      {"not an object", 200, "[]", Expect::failure},
      {"no signature", 200, R"({"version":"0.9.0","url":")" + url + R"("})", Expect::failure},
      {"a version that is no version", 200, manifest("latest", url, "S"), Expect::failure},
      {"a plain-http package address", 200, manifest("0.9.0", "http://127.0.0.1/p", "S"), Expect::failure},
      {"a manifest over 1 MiB", 200, manifest("0.9.0", url, std::string(1u << 20, 'x')), Expect::failure},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    serve_manifest(c.body, c.status);
    auto answer = facility()->check("0.8.0");
    switch (c.expect) {
      case Expect::newer:
        // Fatal, because the next line looks inside the answer, which is undefined when it holds
        // an error.
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_TRUE(answer->has_value());
        break;
      case Expect::none:
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_FALSE(answer->has_value());
        break;
      case Expect::failure:
        EXPECT_FALSE(answer.has_value());
        break;
    }
  }
}

TEST_F(UpdateFacilityTest, EveryHopIsHttpsToAServerTheAuthorityVouchesFor) {
  // This server has no certificates and answers 204, which a check would take as nothing newer. A
  // failure after the redirect therefore means that the plain-http hop was refused, not that its
  // answer was bad.
  testing::TestServer plain;
  plain.get(".*", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  plain.start();
  manifest_route_ = [&](const httplib::Request& request, httplib::Response& response) {
    response.set_redirect(plain.origin() + request.path);
  };
  auto redirected = facility()->check("0.8.0");
  EXPECT_FALSE(redirected.has_value());

  manifest_route_ = [](const httplib::Request&, httplib::Response& response) { response.status = 204; };
  // The control for the cases below: with the right authority the same server and route succeed,
  // so the later failures come from the changed trust settings.
  ASSERT_TRUE(facility()->check("0.8.0").has_value());
  // The same server under an authority the client does not trust, and under
  // the system's store alone.
  testing::TestCertificates strangers(tree_.path("strangers"));
  UpdateFacilityConfig untrusted = config();
  untrusted.ca_file = strangers.ca_file().string();
  EXPECT_FALSE(facility(untrusted)->check("0.8.0").has_value());
  untrusted.ca_file.reset();
  EXPECT_FALSE(facility(untrusted)->check("0.8.0").has_value());

  // A facility whose key is not a key cannot be built.
  UpdateFacilityConfig bad_key = config();
  bad_key.public_key = "not a key";
  EXPECT_FALSE(make_update_facility(bad_key).has_value());
}

TEST_F(UpdateFacilityTest, ASignedPackageIsKeptWithItsProgressAndTheLengthAnnounced) {
  const std::string bytes = versioned_elf(10'000, "0.9.0");
  const ReleaseUpdate update = release(bytes, bytes.size(), key_.sign(bytes, "timestamp:1\tversion:0.9.0"));
  serve_package_whole();
  auto whole = download(*facility(), update);
  ASSERT_TRUE(whole.package.has_value()) << whole.package.error();
  EXPECT_EQ(**whole.package, bytes);
  EXPECT_EQ(whole.total(), bytes.size());
  // Each report must carry the full length, not the bytes left or received so far.
  for (const auto& chunk : whole.chunks) EXPECT_EQ(chunk.second, bytes.size());

  // Without a Content-Length the total stays unknown.
  serve_package_in_chunks(1000, 0ms, false);
  auto chunked = download(*facility(), update);
  ASSERT_TRUE(chunked.package.has_value()) << chunked.package.error();
  EXPECT_EQ(chunked.total(), bytes.size());
  // The update still announces 10,000 bytes here, so the total given with progress comes from the
  // response header and not from the manifest.
  for (const auto& chunk : chunked.chunks) EXPECT_EQ(chunk.second, std::nullopt);

  // Through an https redirect.
  ReleaseUpdate moved = update;
  // The signature covers the package's bytes and not its address, so the same one still fits after
  // the redirect.
  moved.package_url = server_.origin() + "/moved";
  serve_package_whole();
  EXPECT_TRUE(download(*facility(), moved).package.has_value());

  // A slow server: chunk after chunk, each reported in order.
  serve_package_in_chunks(2000, 30ms, true);
  auto slow = download(*facility(), update);
  ASSERT_TRUE(slow.package.has_value()) << slow.package.error();
  // 10,000 bytes in chunks of 2000 make five writes with pauses between them. The test asks for at
  // least five reports because one write may arrive in several pieces.
  EXPECT_GE(slow.chunks.size(), 5u);
  EXPECT_EQ(slow.total(), bytes.size());
}

TEST_F(UpdateFacilityTest, APackageThatIsCutBrokenOverLongOrBadlySignedIsNotKept) {
  const std::string bytes = versioned_elf(10'000, "0.9.0");
  const std::string signature = key_.sign(bytes, "timestamp:1\tversion:0.9.0");
  testing::TestSigningKey other;
  std::string two_slots = bytes;
  // Overwrites 64 bytes in the filler, so the length stays 10,000 while a second slot joins the
  // one at offset 100. Both name 0.9.0, so the package is refused for having two records and not
  // for a wrong version.
  two_slots.replace(5000, 64, testing::version_slot_bytes("0.9.0"));
  std::string tampered_comment = signature;
  // Both texts are 13 characters long, so the signature text keeps its layout and just the version
  // in the comment changes.
  tampered_comment.replace(tampered_comment.find("version:0.9.0"), 13, "version:0.9.9");

  struct Case {
    std::string_view name;
    std::string package;
    std::optional<std::uint64_t> size;
    std::string signature;
    std::function<void()> serve;
    std::function<void(UpdateFacilityConfig&)> configure;
    std::string_view running = "0.8.0";
  };
  auto whole = [this] { serve_package_whole(); };
  auto none = [](UpdateFacilityConfig&) {};
  // Each case spoils one thing about a good download. For "more bytes than announced" the body is
  // chunked, so the manifest's 3000 is the sole limit on its 10,000 bytes. The stalled transfer
  // sends 100 bytes and then pauses for 1.5 s against a window of 1 s. The running build
  // 0.9.0+build1 has the same precedence as the package's 0.9.0, so that package counts as no
  // upgrade.
  const std::vector<Case> kCases = {
      {"a 404", bytes, bytes.size(), signature,
       [this] { package_route_ = [](const httplib::Request&, httplib::Response& r) { r.status = 404; }; },
       none},
      {"a truncated body", bytes, bytes.size(), signature,
       [this] { serve_package_in_chunks(1000, 0ms, true, 5000); }, none},
      {"more bytes than announced", bytes, 3000, signature,
       [this] { serve_package_in_chunks(1000, 0ms, false); }, none},
      {"a Content-Length over the cap", bytes, bytes.size(), signature, whole,
       [](UpdateFacilityConfig& c) { c.package_max_bytes = 5000; }},
      {"a stalled transfer", bytes, bytes.size(), signature,
       [this] { serve_package_in_chunks(100, 1500ms, true); },
       [](UpdateFacilityConfig& c) { c.stall_window = std::chrono::seconds(1); }},
      {"a signature of other bytes", bytes, bytes.size(), key_.sign(bytes + "x"), whole, none},
      {"a signature by another key", bytes, bytes.size(), other.sign(bytes), whole, none},
      {"a tampered trusted comment", bytes, bytes.size(), tampered_comment, whole, none},
      {"signed as another version", bytes, bytes.size(), key_.sign(bytes, "version:0.7.0"), whole, none},
      {"the legacy signature form", bytes, bytes.size(), key_.sign_legacy(bytes), whole, none},
      {"a signed file that is no executable", "#!/bin/sh\n", 10, key_.sign("#!/bin/sh\n"), whole, none},
      // Signed packages whose trusted comment names no version: only the
      // version their bytes record decides.
      {"an old package replayed as the newer release", versioned_elf(10'000, "0.8.0"), 10'000,
       key_.sign(versioned_elf(10'000, "0.8.0")), whole, none},
      {"a package older than the running build", versioned_elf(10'000, "0.9.0"), 10'000,
       key_.sign(versioned_elf(10'000, "0.9.0")), whole, none, "1.0.0"},
      {"a package of the running version rebuilt", versioned_elf(10'000, "0.9.0"), 10'000,
       key_.sign(versioned_elf(10'000, "0.9.0")), whole, none, "0.9.0+build1"},
      {"a package that records another version", versioned_elf(10'000, "0.9.1"), 10'000,
       key_.sign(versioned_elf(10'000, "0.9.1")), whole, none},
      {"a package that records no version", tiny_elf(10'000), 10'000, key_.sign(tiny_elf(10'000)), whole,
       none},
      {"a package that records two versions", two_slots, two_slots.size(), key_.sign(two_slots), whole, none},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Must come before c.serve(), which copies the package stored here into the route.
    ReleaseUpdate update = release(c.package, c.size, c.signature);
    update.running_version = std::string(c.running);
    c.serve();
    UpdateFacilityConfig settings = config();
    c.configure(settings);
    const auto started = std::chrono::steady_clock::now();
    auto result = download(*facility(settings), update);
    EXPECT_FALSE(result.package.has_value());
    // Shows that a stall is cut off early: sent to its end, that transfer would take 99 pauses of
    // 1.5 s, about 148 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    if (c.name == "a Content-Length over the cap") {
      // The header alone is enough to refuse the package, so no progress is reported.
      EXPECT_TRUE(result.chunks.empty());
    }
    if (c.name == "more bytes than announced") {
      // Bytes beyond the announced size must not be reported as progress either.
      EXPECT_LE(result.total(), 3000u);
    }
  }
}

TEST_F(UpdateFacilityTest, TheInstallPutsInPlaceOnlyAnExecutableThatStartsAsItsVersion) {
  // The content "old" records no version, so the rule against replacing a newer release does not
  // stand in the way of this install.
  const fs::path installed = tree_.write("app/quendrel", "old");
  ASSERT_EQ(::chmod(installed.c_str(), 0755), 0);
  // The stand-in at 0.9.0: its slot rewritten as a newer build's.
  auto newer = testing::newer_test_build(QUENDREL_VERSION_STUB, key_);
  ASSERT_TRUE(newer.has_value());
  const std::string working = newer->bytes;
  std::string other_version = working;
  const std::size_t slot = other_version.find("QUENDREL-VERSION=0.9.0");
  ASSERT_NE(slot, std::string::npos);
  // Both strings are 22 characters long, so nothing else in the executable moves and it still
  // runs. Its trial start then answers 0.9.1, where the update promises 0.9.0.
  other_version.replace(slot, 22, "QUENDREL-VERSION=0.9.1");

  ReleaseUpdate update;
  update.version = "0.9.0";
  update.running_version = "0.8.0";
  struct Case {
    std::string_view name;
    std::string package;
  };
  // Each passes the checks of its bytes but one: they are refused, the old
  // file stays, and nothing is left beside it.
  const Case kRefused[] = {
      {"a shell script", "#!/bin/sh\necho 0.9.0\n"},
      {"an executable header with nothing to run", versioned_elf(100'000, "0.9.0")},
      {"the working executable cut short",
       working.substr(0, working.size() / 3) + testing::version_slot_bytes("0.9.0")},
      {"an executable of another version", other_version},
  };
  // The refused packages run before the good one because each of them expects to find "old" still
  // in place.
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(facility()->install(update, c.package).has_value());
    EXPECT_EQ(testing::read_file_bytes(installed), "old");
    EXPECT_EQ(testing::names_in(installed.parent_path()), std::vector<std::string>{"quendrel"});
  }

  auto done = facility()->install(update, working);
  ASSERT_TRUE(done.has_value()) << done.error().text;
  EXPECT_EQ(testing::read_file_bytes(installed), working);
  EXPECT_EQ(testing::names_in(installed.parent_path()), std::vector<std::string>{"quendrel"});
}

// Two instances of one executable: the one still running an old release
// must not put its package over a newer release the other installed since.
// The file at the executable's path decides, not the running version.
TEST_F(UpdateFacilityTest, TheInstallNeverTakesTheInstalledFileBackToAnOlderRelease) {
  auto newer = testing::newer_test_build(QUENDREL_VERSION_STUB, key_);
  ASSERT_TRUE(newer.has_value());
  ReleaseUpdate update;
  update.version = "0.9.0";
  update.running_version = "0.8.0";
  struct Case {
    std::string_view name;
    std::string installed;
    std::optional<std::string> refused_for;  // the installed version named
  };
  // The package is 0.9.0 and the running build 0.8.0 throughout, so the installed file alone
  // changes the result. It is kept when its version is equal or higher in precedence:
  // 0.9.0+build.2 counts as equal, while 0.9.0-rc.1 is lower and gets replaced. A file without a
  // version record does not block the install.
  const Case kCases[] = {
      {"a newer release", versioned_elf(4096, "1.0.0"), "1.0.0"},
      {"the package's release", versioned_elf(4096, "0.9.0"), "0.9.0"},
      {"a rebuild of the package's release", versioned_elf(4096, "0.9.0+build.2"), "0.9.0+build.2"},
      {"a newer pre-release", versioned_elf(4096, "1.0.0-rc.1"), "1.0.0-rc.1"},
      {"the running release", versioned_elf(4096, "0.8.0"), std::nullopt},
      {"an older pre-release", versioned_elf(4096, "0.9.0-rc.1"), std::nullopt},
      {"a build that records no version", tiny_elf(4096), std::nullopt},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UpdateFacilityConfig settings = config();
    // A folder for each case, app0 to app6, so the listing below shows what this install left
    // behind and nothing from an earlier case.
    settings.executable = tree_.write("app" + std::to_string(n++) + "/quendrel", c.installed);
    ASSERT_EQ(::chmod(settings.executable.c_str(), 0755), 0);
    auto installed = facility(settings)->install(update, newer->bytes);
    if (c.refused_for) {
      ASSERT_FALSE(installed.has_value());
      EXPECT_EQ(installed.error().installed_version, c.refused_for) << installed.error().text;
      EXPECT_EQ(testing::read_file_bytes(settings.executable), c.installed);
    } else {
      ASSERT_TRUE(installed.has_value()) << installed.error().text;
      EXPECT_EQ(testing::read_file_bytes(settings.executable), newer->bytes);
    }
    EXPECT_EQ(testing::names_in(settings.executable.parent_path()), std::vector<std::string>{"quendrel"});
  }
}

// The whole download is bounded by the package's size: a server that sends
// above the stall limit but far below any real connection ends the download
// as failed, while a package that comes at a usual pace is kept.
TEST_F(UpdateFacilityTest, ATricklingDownloadEndsAtItsLimitBySize) {
  const std::string bytes = versioned_elf(20'000, "0.9.0");
  const ReleaseUpdate update = release(bytes, bytes.size(), key_.sign(bytes, "timestamp:1\tversion:0.9.0"));
  UpdateFacilityConfig settings = config();
  // 1 s and the package at 20 kB/s: 2 s in all.
  settings.download_time_limit.floor_bytes_per_second = 20'000;
  settings.download_time_limit.allowance = 1s;

  // 2 kB/s, twice the stall limit: 10 s for the package.
  serve_package_in_chunks(200, 100ms, true);
  // Sent in full, 20,000 bytes in chunks of 200 need 99 pauses of 100 ms, about 9.9 s. The bound
  // of 8 s below lies under that and well above the 2 s limit, which leaves room for a slow
  // machine.
  const auto started = std::chrono::steady_clock::now();
  auto trickled = download(*facility(settings), update);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(trickled.package.has_value());
  EXPECT_LT(trickled.total(), bytes.size());
  EXPECT_LT(took, 8s);

  // Without an announced length the manifest's size sets the limit.
  serve_package_in_chunks(200, 100ms, false);
  EXPECT_FALSE(download(*facility(settings), update).package.has_value());

  // Five chunks with four pauses of 10 ms take about 40 ms, far inside the same 2 s limit.
  serve_package_in_chunks(4000, 10ms, true);
  auto usual = download(*facility(settings), update);
  ASSERT_TRUE(usual.package.has_value()) << usual.package.error();
  EXPECT_EQ(**usual.package, bytes);
}

TEST(SizedTimeLimit, IsTheAllowancePlusTheSizeAtTheFloorRateUpToTheCeiling) {
  // In order: the floor rate in bytes per second, the fixed allowance, and the ceiling.
  const SizedTimeLimit limit{16 * 1024, std::chrono::milliseconds(60'000),
                             std::chrono::milliseconds(3'600'000)};
  struct Case {
    std::optional<std::uint64_t> bytes;
    std::chrono::milliseconds expected;
  };
  // 3,500,000 bytes at 16,384 per second take 213,623.05 ms, rounded up to 213,624 and added to
  // the 60,000 of the allowance. 512 MiB would need 32,768 s, so the ceiling of 3600 s applies.
  // The largest 64-bit size must reach the ceiling too, although multiplying it by 1000 would
  // overflow.
  const Case kCases[] = {
      {0, 60'000ms},
      {16 * 1024, 61'000ms},
      {1, 60'001ms},  // rounded up
      {std::uint64_t{3'500'000}, 60'000ms + 213'624ms},
      {std::uint64_t{512} << 20, 3'600'000ms},  // the ceiling
      {std::numeric_limits<std::uint64_t>::max(), 3'600'000ms},
      {std::nullopt, 3'600'000ms},  // size unknown
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes ? std::to_string(*c.bytes) : "unknown");
    EXPECT_EQ(time_for_body(limit, c.bytes), c.expected);
  }
}

TEST(TrustedComment, AVersionIsReadFromItsBlankSeparatedWords) {
  struct Case {
    std::string_view comment;
    std::optional<std::string_view> version;
  };
  // Tabs and spaces both separate words, and the version may stand anywhere among them. The key
  // must begin its word, so "myversion:1.0.0" gives nothing, and neither does an empty comment.
  const Case kCases[] = {
      {"timestamp:1700000000\tfile:quendrel\tversion:0.9.0", "0.9.0"},
      {"version:1.0.0 file:quendrel", "1.0.0"},
      {"timestamp:1700000000\tfile:quendrel\thashed", std::nullopt},
      {"myversion:1.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(trusted_comment_version(c.comment), c.version);
  }
}

}  // namespace
}  // namespace quendrel::updates
