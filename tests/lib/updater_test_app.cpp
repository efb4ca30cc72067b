// The application as a test build: the update service, its key and its
// certificate authority come from the environment. Its version is the
// application's own slot in the file's bytes, which a test rewrites in a copy
// of this executable to make a signed "newer" build of it.
//
//   QUENDREL_TEST_UPDATE_HOST   the update service ("127.0.0.1:PORT")
//   QUENDREL_TEST_UPDATE_KEY    base64 of the minisign public key file
//   QUENDREL_TEST_UPDATE_CA     the PEM file of the authority to trust
//   QUENDREL_TEST_STARTUP_DELAY_MS  the start-up check's wait
//   QUENDREL_TEST_DOWNLOAD_FLOOR_BPS, QUENDREL_TEST_DOWNLOAD_ALLOWANCE_MS
//                               the download's limit by size: its floor rate
//                               and the time allowed beside it
//   QUENDREL_TEST_PAUSE_AT, QUENDREL_TEST_PAUSE_IN
//                               moments of the shell's (a restart's, see
//                               ShellConfig::pause_at) and of the command
//                               lanes' (before each call, named after the
//                               lane's thread), separated by blanks, at each
//                               of which the process writes its id into the
//                               file of that name in that folder and waits
//                               until the test removes it
//   QUENDREL_TEST_PRINT_AT      moments of those, separated by blanks, at
//                               each of which, before it waits there, another
//                               thread of the process prints a line on
//                               stderr, and the moment goes on once that
//                               thread is in its write (a full stderr holds
//                               it there, and the stream's lock with it);
//                               when it is not there within ten seconds, the
//                               file "MOMENT.unprinted" in the pause folder
//                               says so, for the test to fail on
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "lib/run_application.h"
#include "platform/shell/hold_stop_signals_first.h"

namespace {

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Whether the variable's list of moments names `moment`.
bool named_in(const char* name, std::string_view moment) {
  const std::string_view asked = variable(name);
  for (std::size_t at = 0; at <= asked.size();) {
    const std::size_t end = std::min(asked.find(' ', at), asked.size());
    if (asked.substr(at, end - at) == moment) return true;
    at = end + 1;
  }
  return false;
}

// A thread of its own prints a line on stderr, and this one waits until
// that thread is in write(2, ...) (the kernel's record of the call it waits
// in: its number and first argument); false when ten seconds have passed
// first.
bool print_from_another_thread() {
  // The thread's own: it may outlive this wait.
  auto printer = std::make_shared<std::atomic<long>>(0);
  std::thread([printer] {
    printer->store(::syscall(SYS_gettid));
    std::fprintf(stderr, "Quendrel: a line from another thread\n");
  }).detach();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (const long id = printer->load(); id != 0) {
      std::string call;
      std::getline(std::ifstream("/proc/self/task/" + std::to_string(id) + "/syscall"), call);
      if (call.starts_with("1 0x2 ")) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Holds the moment open until the test lets it go, or a minute has passed.
void pause_while_the_file_is_there(std::string_view moment) {
  const std::filesystem::path folder = variable("QUENDREL_TEST_PAUSE_IN");
  if (named_in("QUENDREL_TEST_PRINT_AT", moment) && !print_from_another_thread()) {
    // Said before the moment is reached, so that a test that waits for it
    // sees the file too. Without a folder, the run ends here, failing.
    if (folder.empty()) std::abort();
    std::ofstream(folder / (std::string(moment) + ".unprinted")) << "not in its write within ten seconds\n";
  }
  if (!named_in("QUENDREL_TEST_PAUSE_AT", moment) || folder.empty()) return;
  const std::filesystem::path file = folder / moment;
  {
    // Written whole under another name and renamed, so that the test never
    // reads half of it.
    const std::filesystem::path written = file.string() + ".writing";
    std::ofstream(written) << ::getpid() << "\n";
    std::error_code failed;
    std::filesystem::rename(written, file, failed);
    if (failed) return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code unreadable;
  while (std::filesystem::exists(file, unreadable) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  quendrel::UpdaterBuildSettings settings = quendrel::default_updater_build_settings();
  settings.host = variable("QUENDREL_TEST_UPDATE_HOST");
  settings.public_key = variable("QUENDREL_TEST_UPDATE_KEY");
  if (*variable("QUENDREL_TEST_UPDATE_CA") != '\0') settings.ca_file = variable("QUENDREL_TEST_UPDATE_CA");
  if (*variable("QUENDREL_TEST_STARTUP_DELAY_MS") != '\0') {
    settings.startup_delay =
        std::chrono::milliseconds(std::atoll(variable("QUENDREL_TEST_STARTUP_DELAY_MS")));
  }
  if (*variable("QUENDREL_TEST_DOWNLOAD_FLOOR_BPS") != '\0') {
    settings.download_time_limit.floor_bytes_per_second =
        std::strtoull(variable("QUENDREL_TEST_DOWNLOAD_FLOOR_BPS"), nullptr, 10);
  }
  if (*variable("QUENDREL_TEST_DOWNLOAD_ALLOWANCE_MS") != '\0') {
    settings.download_time_limit.allowance =
        std::chrono::milliseconds(std::atoll(variable("QUENDREL_TEST_DOWNLOAD_ALLOWANCE_MS")));
  }
  return quendrel::run_application(argc, argv, settings, pause_while_the_file_is_there);
}
