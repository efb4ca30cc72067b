// The restart after an update install keeps the data folder's lock: a copy
// of the test build installs a signed newer build of itself, and from before
// the install until the new version serves, no other open of the data
// folder can take the lock; afterwards a second start is refused, naming the
// process, which exec kept. So wherever the copy lies: in a folder of its
// own, in the data folder itself (the lock the install takes is never the
// one the instance holds), or in a folder inside it.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "domain/json_value.h"
#include "platform/fs/folder_lock.h"
#include "platform/shell/demo_process.h"
#include "support/temp_tree.h"
#include "support/update_server.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using shell::testing::DemoProcess;
using shell::testing::invoke_request;
using shell::testing::send_http;
using testing::json_text;
using namespace std::chrono_literals;

TEST(SingleInstanceUpdate, TheRestartAfterAnInstallNeverLetsTheDataFolderGo) {
  struct Case {
    std::string_view name;
    std::string_view executable;  // where the copy lies
    std::string_view data_home;   // XDG_DATA_HOME, "home-link" a link to "share"
  };
  constexpr Case kCases[] = {
      {"a folder of its own", "app/quendrel", "share"},
      {"the data folder itself", "share/com.quendrel.desktop/quendrel", "share"},
      {"a bin folder inside the data folder", "share/com.quendrel.desktop/bin/quendrel", "share"},
      {"the data folder itself, named through a link", "share/com.quendrel.desktop/quendrel", "home-link"},
  };
  testing::TempTree keys;
  testing::TestSigningKey key;
  auto build = testing::newer_test_build(QUENDREL_UPDATER_TEST_APP, key);
  ASSERT_TRUE(build.has_value()) << "no version slot of 0.8.0";
  testing::TestCertificates certificates(keys.path("tls"));
  testing::TestServer server(certificates);
  server.get("/api/v1/desktop/updates/linux/x86_64/(.*)", [&](const httplib::Request& request,
                                                              httplib::Response& response) {
    if (request.matches[1] != "0.8.0") {
      response.status = 204;
      return;
    }
    response.set_content("{\"version\":\"0.9.0\",\"size\":" + std::to_string(build->bytes.size()) +
                             ",\"url\":" + json_text(server.origin() + "/package") +
                             ",\"signature\":" + json_text(build->signature) + "}",
                         "application/json");
  });
  server.get("/package", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(build->bytes, "application/octet-stream");
  });
  server.start();

  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tree;
    const fs::path executable = tree.path(c.executable);
    fs::create_directories(executable.parent_path());
    fs::copy_file(QUENDREL_UPDATER_TEST_APP, executable);
    ::chmod(executable.c_str(), 0755);
    fs::create_directories(tree.path("share"));
    tree.symlink(tree.path("share"), "home-link");

    const std::vector<std::string> environment = {
        "XDG_DATA_HOME=" + tree.path(c.data_home).string(), "QUENDREL_TEST_UPDATE_HOST=" + server.host(),
        "QUENDREL_TEST_UPDATE_KEY=" + key.configured_public_key(),
        "QUENDREL_TEST_UPDATE_CA=" + certificates.ca_file().string(),
        "QUENDREL_TEST_STARTUP_DELAY_MS=600000"};
    const fs::path data = tree.path(c.data_home) / "com.quendrel.desktop";
    DemoProcess app({"--serve"}, environment, executable.string());
    ASSERT_TRUE(app.wait_until_serving()) << app.stderr_text();
    const std::uint16_t port = app.port();
    auto invoke = [&](const std::string& command) {
      auto answer = send_http(port, invoke_request(port, command, app.token(), "{}"));
      JsonValue value;
      if (answer) {
        if (auto parsed = parse_json_text(answer->body)) value = *parsed;
      }
      return value;
    };
    ASSERT_EQ(*invoke("check_for_updates").find_string("phase"), "downloaded");

    // Another start in the making, asking for the lock all the time: any
    // moment of the restart in which the lock is free lets it in.
    // It also notes when the new file took the executable's place.
    struct stat installed {};
    ASSERT_EQ(::stat(executable.c_str(), &installed), 0);
    const auto asked_at = std::chrono::steady_clock::now();
    std::atomic<bool> watching{true};
    std::atomic<int> asked{0};
    std::atomic<int> got_in{0};
    std::chrono::steady_clock::time_point replaced_at{};
    std::thread watcher([&] {
      while (watching) {
        if (quendrel::fs::FolderLock::acquire(data, "quendrel.lock")) ++got_in;
        ++asked;
        struct stat now {};
        if (replaced_at == std::chrono::steady_clock::time_point{} && ::stat(executable.c_str(), &now) == 0 &&
            now.st_ino != installed.st_ino) {
          replaced_at = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(200us);
      }
    });
    // Never answered when the install succeeds: the process is replaced.
    const JsonValue refused = invoke("install_update");
    const bool served_again = app.wait_until_serving();
    const auto served_at = std::chrono::steady_clock::now();
    watching = false;
    watcher.join();
    ASSERT_TRUE(served_again) << to_json_text(refused) << app.stderr_text();
    const std::chrono::duration<double> install = replaced_at - asked_at;
    const std::chrono::duration<double> restart = served_at - replaced_at;
    std::printf("%s: the new file was in place %.2f s after the install was asked, served %.2f s later\n",
                std::string(c.name).c_str(), install.count(), restart.count());
    EXPECT_EQ(got_in.load(), 0) << "the lock was free during the restart";
    EXPECT_GT(asked.load(), 10);
    EXPECT_EQ(*invoke("get_updater_status").find_string("current_version"), "0.9.0");

    DemoProcess second({"--serve"}, environment, executable.string());
    EXPECT_EQ(second.wait_for_exit(), 101);
    EXPECT_NE(second.stderr_text().find("another Quendrel (process " + std::to_string(app.pid()) +
                                        ") is already running on the data folder " + data.string()),
              std::string::npos)
        << second.stderr_text();
    // The version of the file in place is told all the same.
    DemoProcess version({"--version"}, environment, executable.string());
    EXPECT_EQ(version.read_line(30s), "0.9.0");
    EXPECT_EQ(version.wait_for_exit(), 0);

    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_for_exit(), 0);
  }
}

}  // namespace
}  // namespace quendrel
