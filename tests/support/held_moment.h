// A moment of the test build's run held open for a test: the process, once
// there, writes its id into a file and waits until the test removes it
// (QUENDREL_TEST_PAUSE_AT and QUENDREL_TEST_PAUSE_FILE of the updater's test
// application), so that a signal sent meanwhile meets exactly that moment.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace quendrel::testing {

class HeldMoment {
 public:
  // `folder` is the test's own; the file is made there.
  HeldMoment(const std::filesystem::path& folder, std::string_view moment)
      : moment_(moment), file_(folder / ("held-" + std::string(moment))) {}
  // Never leaves the process held.
  ~HeldMoment() { let_go(); }
  HeldMoment(const HeldMoment&) = delete;
  HeldMoment& operator=(const HeldMoment&) = delete;

  // The environment additions that ask for it.
  std::vector<std::string> environment() const {
    return {"QUENDREL_TEST_PAUSE_AT=" + moment_, "QUENDREL_TEST_PAUSE_FILE=" + file_.string()};
  }
  // Waits until the process is held there; false after `patience`.
  bool wait_until_reached(std::chrono::milliseconds patience) const {
    const auto until = std::chrono::steady_clock::now() + patience;
    std::error_code unreadable;
    while (!std::filesystem::exists(file_, unreadable)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // The process goes on from there.
  void let_go() const {
    std::error_code gone;
    std::filesystem::remove(file_, gone);
  }

 private:
  std::string moment_;
  std::filesystem::path file_;
};

}  // namespace quendrel::testing
