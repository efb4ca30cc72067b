// The update on the real executable (a test build of it) where it can go
// wrong from outside: two instances of one executable installing different
// releases, a package that trickles in, something other than a file put at
// the executable's path during the install, a file there that another
// program keeps rewriting, and a package that hangs in its trial start while
// the application ends.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "domain/json_value.h"
#include "platform/shell/demo_process.h"
#include "served_invoke.h"
#include "platform/updates/update_package.h"
#include "support/ended_process.h"
#include "support/file_rewriter.h"
#include "support/temp_tree.h"
#include "support/update_server.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using shell::testing::DemoProcess;
using shell::testing::invoke_request;
using shell::testing::send_http;
using testing::Answer;
using testing::invoke;
using testing::json_text;
using testing::text_of;
using namespace std::chrono_literals;

// What the update service offers a build of 0.8.0: a version, its package
// and how the package is sent. The test changes the offer as it goes.
struct Offer {
  std::string version;
  std::string package;
  std::string signature;
  std::size_t trickle_chunk = 0;  // 0: the package at once
  std::chrono::milliseconds trickle_pause{0};
};

class UpdaterFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(executable_.parent_path());
    fs::copy_file(QUENDREL_UPDATER_TEST_APP, executable_);
    ::chmod(executable_.c_str(), 0755);
    server_.get("/api/v1/desktop/updates/linux/x86_64/(.*)", [this](const httplib::Request& request,
                                                                    httplib::Response& response) {
      std::shared_ptr<const Offer> offer = current();
      if (request.matches[1] != "0.8.0" || !offer) {
        response.status = 204;
        return;
      }
      response.set_content("{\"version\":" + json_text(offer->version) +
                               ",\"size\":" + std::to_string(offer->package.size()) +
                               ",\"url\":" + json_text(server_.origin() + "/package/" + offer->version) +
                               ",\"signature\":" + json_text(offer->signature) + "}",
                           "application/json");
    });
    server_.get("/package/(.*)", [this](const httplib::Request&, httplib::Response& response) {
      std::shared_ptr<const Offer> offer = current();
      if (!offer) {
        response.status = 404;
        return;
      }
      if (offer->trickle_chunk == 0) {
        response.set_content(offer->package, "application/octet-stream");
        return;
      }
      response.set_content_provider(offer->package.size(), "application/octet-stream",
                                    [offer](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset > 0) std::this_thread::sleep_for(offer->trickle_pause);
                                      const std::size_t length =
                                          std::min(offer->trickle_chunk, offer->package.size() - offset);
                                      return sink.write(offer->package.data() + offset, length);
                                    });
    });
    server_.start();
  }

  void offer(Offer next) {
    auto shared = std::make_shared<const Offer>(std::move(next));
    std::lock_guard lock(mutex_);
    offer_ = std::move(shared);
  }
  std::shared_ptr<const Offer> current() {
    std::lock_guard lock(mutex_);
    return offer_;
  }

  // A newer build of the test executable itself, as the service offers it.
  Offer newer_build(std::string_view version) { return newer_build_of(executable_, version); }
  // A newer build of `executable` (a build of 0.8.0), signed.
  Offer newer_build_of(const fs::path& executable, std::string_view version) {
    auto build = testing::newer_test_build(executable, key_, version);
    EXPECT_TRUE(build.has_value()) << "no version slot of 0.8.0";
    if (!build) return {};
    return Offer{std::string(version), std::move(build->bytes), std::move(build->signature)};
  }

  // The copy of the executable served, with the update service of this
  // test and the environment additions given.
  std::unique_ptr<DemoProcess> start(std::vector<std::string> environment = {}) {
    environment.push_back("QUENDREL_TEST_UPDATE_HOST=" + server_.host());
    environment.push_back("QUENDREL_TEST_UPDATE_KEY=" + key_.configured_public_key());
    environment.push_back("QUENDREL_TEST_UPDATE_CA=" + certificates_.ca_file().string());
    environment.push_back("QUENDREL_TEST_STARTUP_DELAY_MS=600000");
    auto app = std::make_unique<DemoProcess>(std::vector<std::string>{"--serve"}, std::move(environment),
                                             executable_.string());
    EXPECT_TRUE(app->wait_until_serving()) << app->stderr_text();
    return app;
  }

  testing::TempTree tree_;
  const fs::path executable_ = tree_.path("app/quendrel");
  testing::TestSigningKey key_;
  testing::TestCertificates certificates_{tree_.path("tls")};
  std::mutex mutex_;
  std::shared_ptr<const Offer> offer_;
  // Last: its threads use the members above until it is gone.
  testing::TestServer server_{certificates_};
};

// Two instances of one executable each download a release; the one that
// installs last holds the older package. The file on disk keeps the newer
// release, and the stale instance is told why its install ended.
TEST_F(UpdaterFaults, AStaleInstanceNeverTakesTheInstalledFileBackToAnOlderRelease) {
  const Offer older = newer_build("0.9.0");
  const Offer newest = newer_build("1.0.0");
  offer(older);
  auto stale = start();
  Answer checked = invoke(*stale, "check_for_updates");
  ASSERT_EQ(checked.status, 200) << to_json_text(checked.value);
  ASSERT_EQ(text_of(checked.value, "phase"), "downloaded") << to_json_text(checked.value);

  offer(newest);
  auto other = start();
  checked = invoke(*other, "check_for_updates");
  ASSERT_EQ(text_of(checked.value, "phase"), "downloaded") << to_json_text(checked.value);
  EXPECT_NE(invoke(*other, "install_update").status, 200);
  ASSERT_TRUE(other->wait_until_serving()) << other->stderr_text();
  EXPECT_EQ(text_of(invoke(*other, "get_updater_status").value, "current_version"), "1.0.0");
  ASSERT_EQ(testing::read_file_bytes(executable_), newest.package);

  // The stale instance's install is refused with its reason; it keeps
  // running its own release, and the file stays the newer one.
  const Answer refused = invoke(*stale, "install_update");
  EXPECT_EQ(refused.status, 422) << to_json_text(refused.value);
  EXPECT_EQ(text_of(refused.value, "code"), "application.updater_install_failed");
  EXPECT_EQ(text_of(refused.value, "message"), "The update package could not be installed");
  const JsonValue* details = refused.value.find("details");
  ASSERT_NE(details, nullptr) << to_json_text(refused.value);
  EXPECT_EQ(text_of(*details, "reason"), "installed_version_not_older");
  EXPECT_EQ(text_of(*details, "installed_version"), "1.0.0");
  EXPECT_EQ(testing::read_file_bytes(executable_), newest.package);
  EXPECT_EQ(testing::names_in(executable_.parent_path()), std::vector<std::string>{"quendrel"});
  const JsonValue status = invoke(*stale, "get_updater_status").value;
  EXPECT_EQ(text_of(status, "current_version"), "0.8.0");
  EXPECT_EQ(text_of(status, "phase"), "downloaded");
  EXPECT_EQ(text_of(status, "error_code"), "application.updater_install_failed");

  for (DemoProcess* app : {stale.get(), other.get()}) {
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait_for_exit(), 0);
  }
}

// A package sent just above the stall limit ends at the download's limit by
// size, as a failed download, and the next check starts afresh.
TEST_F(UpdaterFaults, ATricklingDownloadEndsAsFailedAndANewCheckRuns) {
  const std::string package = testing::versioned_elf(60'000, "0.9.0");
  Offer trickle{"0.9.0", package, key_.sign(package, "timestamp:1\tversion:0.9.0")};
  // 100 bytes every 50 ms: 2 kB/s, twice the stall limit, 30 s for all.
  trickle.trickle_chunk = 100;
  trickle.trickle_pause = 50ms;
  offer(trickle);
  // 1 s and the package at 20 kB/s: 4 s in all.
  auto app = start({"QUENDREL_TEST_DOWNLOAD_FLOOR_BPS=20000", "QUENDREL_TEST_DOWNLOAD_ALLOWANCE_MS=1000"});

  const Answer checked = invoke(*app, "check_for_updates");
  ASSERT_EQ(checked.status, 200) << to_json_text(checked.value);
  EXPECT_EQ(text_of(checked.value, "phase"), "available") << to_json_text(checked.value);
  EXPECT_EQ(text_of(checked.value, "error_code"), "application.updater_download_failed");
  EXPECT_TRUE(checked.value.find("download_progress")->is_null());

  Offer at_once = trickle;
  at_once.trickle_chunk = 0;
  offer(at_once);
  const Answer again = invoke(*app, "check_for_updates");
  EXPECT_EQ(text_of(again.value, "phase"), "downloaded") << to_json_text(again.value);
  EXPECT_TRUE(again.value.find("error_code")->is_null());

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait_for_exit(), 0);
}

// Something other than a file put at the executable's path while the new
// file is tried (the package's trial start puts it there itself): the
// install looks into nothing of it and answers at once with its failure,
// the status goes back to downloaded, and nothing of the new file is left.
TEST_F(UpdaterFaults, AnythingButAFileAtTheExecutablesPathEndsTheInstallAtOnce) {
  struct Case {
    std::string_view name;
    std::string kind;  // what the package's trial start puts there
    fs::file_type found;
  };
  const fs::path pipe = tree_.path("elsewhere.fifo");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const Case kCases[] = {
      {"a pipe", "fifo", fs::file_type::fifo},
      {"a folder", "folder", fs::file_type::directory},
      {"a socket", "socket", fs::file_type::socket},
      {"a symbolic link to a pipe", "symlink:" + pipe.string(), fs::file_type::symlink},
  };
  offer(newer_build_of(QUENDREL_VERSION_STUB, "0.9.0"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(executable_);
    fs::copy_file(QUENDREL_UPDATER_TEST_APP, executable_);
    ::chmod(executable_.c_str(), 0755);
    auto app =
        start({"QUENDREL_TEST_SWAP_PATH=" + executable_.string(), "QUENDREL_TEST_SWAP_KIND=" + c.kind});
    const Answer checked = invoke(*app, "check_for_updates");
    ASSERT_EQ(text_of(checked.value, "phase"), "downloaded") << to_json_text(checked.value);

    const Answer refused = invoke(*app, "install_update");
    if (refused.status == 0) {
      ADD_FAILURE() << "install_update does not answer";
      // A writer lets a reader that waits on a pipe go, and the application end.
      for (const fs::path& reader_of : {executable_, pipe}) {
        const int writer = ::open(reader_of.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
      }
    }
    EXPECT_EQ(refused.status, 422) << to_json_text(refused.value);
    EXPECT_EQ(text_of(refused.value, "code"), "application.updater_install_failed");
    EXPECT_EQ(text_of(refused.value, "message"), "The update package could not be installed");
    const JsonValue status = invoke(*app, "get_updater_status").value;
    EXPECT_EQ(text_of(status, "phase"), "downloaded");
    EXPECT_EQ(text_of(status, "error_code"), "application.updater_install_failed");
    EXPECT_EQ(fs::symlink_status(executable_).type(), c.found);
    EXPECT_EQ(testing::names_in(executable_.parent_path()), std::vector<std::string>{"quendrel"});

    app->signal(SIGTERM);
    EXPECT_EQ(app->wait_for_exit(), 0);
  }
}

// Another program truncates the file at the executable's path and writes it
// anew, over and over (a newer release than the one downloaded), while the
// user asks for the install again and again. The install reads that file,
// never maps it, so its shrinking costs no crash: each install ends with
// its failure, nothing of the new file is left, and the application goes on.
TEST_F(UpdaterFaults, AFileThatAnotherProgramKeepsRewritingEndsEachInstallWithItsError) {
  offer(newer_build("0.9.0"));
  const std::string rewritten = newer_build("1.0.0").package;
  ASSERT_FALSE(rewritten.empty());
  auto app = start();
  const Answer checked = invoke(*app, "check_for_updates");
  ASSERT_EQ(text_of(checked.value, "phase"), "downloaded") << to_json_text(checked.value);
  // The running file cannot be written; another file put at its path can.
  const fs::path other = tree_.path("app/.other");
  fs::copy_file(executable_, other);
  fs::rename(other, executable_);
  struct stat before {};
  ASSERT_EQ(::stat(executable_.c_str(), &before), 0);

  {
    std::jthread rewriter(
        [&](std::stop_token stop) { testing::keep_rewriting(executable_, rewritten, stop); });
    for (int attempt = 0; attempt < 10; ++attempt) {
      SCOPED_TRACE("install " + std::to_string(attempt + 1));
      const Answer refused = invoke(*app, "install_update");
      ASSERT_NE(refused.status, 0) << "no answer; the application ended with " << app->wait_for_exit(5s)
                                   << " (-1: a signal) " << app->stderr_text();
      ASSERT_EQ(refused.status, 422) << to_json_text(refused.value);
      EXPECT_EQ(text_of(refused.value, "code"), "application.updater_install_failed");
    }
  }
  EXPECT_EQ(text_of(invoke(*app, "get_updater_status").value, "phase"), "downloaded");
  EXPECT_EQ(testing::names_in(executable_.parent_path()), std::vector<std::string>{"quendrel"});
  struct stat after {};
  ASSERT_EQ(::stat(executable_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file at the path was replaced";
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait_for_exit(), 0);
}

// Waits until a file of the folder that `watch` watches, whose name starts
// with `prefix`, was closed without having been written through that
// descriptor (or a minute has gone by); answers whether one was.
bool wait_for_a_close(int watch, std::string_view prefix) {
  alignas(inotify_event) char events[4096];
  for (;;) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 60'000) <= 0) return false;
    const ssize_t got = ::read(watch, events, sizeof events);
    if (got <= 0) return false;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_CLOSE_NOWRITE) != 0 && event->len > 0 &&
          std::string_view(event->name).starts_with(prefix)) {
        return true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// The application is ended while its install waits for the lock that
// another program holds on the executable: the wait ends with the end, and
// the new file written beside the executable goes with it.
TEST_F(UpdaterFaults, AnEndWhileTheInstallWaitsForTheExecutablesLockLeavesNothingBeside) {
  offer(newer_build("0.9.0"));
  auto app = start();
  const Answer checked = invoke(*app, "check_for_updates");
  ASSERT_EQ(text_of(checked.value, "phase"), "downloaded") << to_json_text(checked.value);

  // Another program holds a lock on the executable (a shared one, as a
  // reader takes it), and keeps it.
  const int held = ::open(executable_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, executable_.parent_path().c_str(), IN_CLOSE_NOWRITE), 0);

  DemoProcess& running = *app;
  auto install = std::async(std::launch::async, [&running] { return invoke(running, "install_update"); });
  // The new file has been started once and has ended (its image closed):
  // the install goes on to its last look, and waits there for the lock.
  EXPECT_TRUE(wait_for_a_close(watch, ".quendrel.update-")) << app->stderr_text();
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait_for_exit(), 0);
  install.wait();
  ::close(watch);
  ::close(held);
  EXPECT_EQ(testing::names_in(executable_.parent_path()), std::vector<std::string>{"quendrel"});
}

// The processes a trial start left, by kind ("trial", "child").
std::vector<pid_t> left_pids(const fs::path& folder, std::string_view kind) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(std::string(kind) + "-")) pids.push_back(std::stoi(name.substr(kind.size() + 1)));
  }
  return pids;
}

// The application ends while the package it installs hangs in its trial
// start: nothing of the trial is left. Ended by a signal it handles, it ends
// the trial's whole group, the package's own child included; killed, the
// package still dies with it.
TEST_F(UpdaterFaults, NothingOfAHangingTrialStartOutlivesTheApplication) {
  struct Case {
    std::string_view name;
    int signal;
    bool package_forks;
  };
  const Case kCases[] = {
      {"SIGTERM, the package with a child of its own", SIGTERM, true},
      {"SIGINT", SIGINT, false},
      {"SIGKILL", SIGKILL, false},
  };
  const std::string stub = testing::read_file_bytes(QUENDREL_HANGING_TRIAL_STUB);
  ASSERT_FALSE(stub.empty());
  offer(Offer{"0.9.0", stub, key_.sign(stub, "timestamp:1\tversion:0.9.0")});
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path pids = tree_.mkdir("pids-" + std::to_string(n++));
    std::vector<std::string> environment = {"QUENDREL_TEST_TRIAL_PIDS=" + pids.string()};
    if (c.package_forks) environment.push_back("QUENDREL_TEST_TRIAL_FORK=1");
    auto app = start(environment);
    const Answer checked = invoke(*app, "check_for_updates");
    ASSERT_EQ(text_of(checked.value, "phase"), "downloaded") << to_json_text(checked.value);

    // Never answered: the application ends first.
    DemoProcess& running = *app;
    auto install = std::async(std::launch::async, [&running] { return invoke(running, "install_update"); });
    const std::size_t expected = c.package_forks ? 2 : 1;
    std::vector<pid_t> trial;
    std::vector<pid_t> child;
    for (int i = 0; i < 1000 && trial.size() + child.size() < expected; ++i) {
      std::this_thread::sleep_for(10ms);
      trial = left_pids(pids, "trial");
      child = left_pids(pids, "child");
    }
    ASSERT_EQ(trial.size(), 1u) << app->stderr_text();
    ASSERT_EQ(child.size(), expected - 1);

    app->signal(c.signal);
    EXPECT_EQ(app->wait_for_exit(), c.signal == SIGKILL ? -1 : 0);
    install.wait();
    for (const pid_t pid : trial) {
      EXPECT_TRUE(testing::wait_until_process_ended(pid, 5s)) << "the package's process " << pid;
    }
    for (const pid_t pid : child) {
      EXPECT_TRUE(testing::wait_until_process_ended(pid, 5s)) << "the package's child " << pid;
    }
    for (const pid_t pid : trial) ::kill(pid, SIGKILL);
    for (const pid_t pid : child) ::kill(pid, SIGKILL);
    // The new file never took the executable's place.
    EXPECT_NE(testing::read_file_bytes(executable_), stub);
  }
}

}  // namespace
}  // namespace quendrel
