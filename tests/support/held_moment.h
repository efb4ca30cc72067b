// Moments of the test build's run held open for a test: the process, once at
// one of them, writes its id into a file named after it and waits until the
// test removes that file (QUENDREL_TEST_PAUSE_AT and QUENDREL_TEST_PAUSE_IN of
// the updater's test application), so that a signal sent meanwhile meets
// exactly that moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/ended_process.h"

namespace quendrel::testing {

class HeldMoments {
 public:
  // `folder` is the test's own; the files are made there.
  HeldMoments(std::filesystem::path folder, std::vector<std::string_view> moments)
      : folder_(std::move(folder)), moments_(moments.begin(), moments.end()) {}
  // Never leaves the process held.
  ~HeldMoments() {
    for (const std::string& moment : moments_) let_go(moment);
  }
  HeldMoments(const HeldMoments&) = delete;
  HeldMoments& operator=(const HeldMoments&) = delete;

  // The environment additions that ask for them.
  std::vector<std::string> environment() const {
    std::string names;
    for (const std::string& moment : moments_) names += (names.empty() ? "" : " ") + moment;
    return {"QUENDREL_TEST_PAUSE_AT=" + names, "QUENDREL_TEST_PAUSE_IN=" + folder_.string()};
  }
  // Waits until the process is held at `moment`; false after `patience`.
  bool wait_until_reached(std::string_view moment, std::chrono::milliseconds patience) const {
    return reached(moment, std::nullopt, patience);
  }
  // Waits until the process `pid` is held at `moment` (true) or has ended
  // without coming there (false); false after `patience` too.
  bool reached_before_the_end(std::string_view moment, pid_t pid, std::chrono::milliseconds patience) const {
    return reached(moment, pid, patience);
  }
  // The process goes on from `moment`.
  void let_go(std::string_view moment) const {
    std::error_code gone;
    std::filesystem::remove(folder_ / moment, gone);
  }

 private:
  bool reached(std::string_view moment, std::optional<pid_t> pid, std::chrono::milliseconds patience) const {
    const auto until = std::chrono::steady_clock::now() + patience;
    std::error_code unreadable;
    while (!std::filesystem::exists(folder_ / moment, unreadable)) {
      if ((pid && process_has_ended(*pid)) || std::chrono::steady_clock::now() >= until) {
        return std::filesystem::exists(folder_ / moment, unreadable);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::filesystem::path folder_;
  std::vector<std::string> moments_;
};

}  // namespace quendrel::testing
