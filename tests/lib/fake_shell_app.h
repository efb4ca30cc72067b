// A shell application for the tests of the top layer: scripted dialogs, real
// blocking workers and shared state, and exit and restart requests recorded
// instead of carried out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/shell_app.h"

namespace quendrel::testing {

class FakeShellApp final : public shell::ShellApp {
 public:
  explicit FakeShellApp(std::vector<JsonValue> dialog_answers = {}, bool with_window = true)
      : dialogs_(std::move(dialog_answers)), window_(with_window) {}

  void emit(std::string_view event, const JsonValue& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, JsonValue>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  shell::ShellDialogs& dialogs() override { return dialogs_; }
  void exit(int code) override { end(code, false); }
  void restart() override { end(std::nullopt, true); }
  // Asks `may_restart` on the calling thread; a restart it allows is recorded
  // and answered with `restart_answer` (the fake never replaces itself),
  // after `before_exec`, with what the gate answered still held.
  RestartRefusal restart_if(const RestartGate& may_restart) override {
    std::shared_ptr<void> held;
    if (may_restart && !(held = may_restart())) return RestartRefusal::called_off;
    if (before_exec) before_exec();
    // Read before the end is told: a test that sees it may take the fake away.
    const RestartRefusal answer = restart_answer;
    end(std::nullopt, true);
    return answer;
  }
  RestartRefusal restart_answer = RestartRefusal::failed;
  // The moment between the gate's answer and the exec.
  std::function<void()> before_exec;
  std::optional<fs::FolderLockRefusal> instance_lock_refusal;
  // A real lock, held as long as this fake lives; `instance_lock_refusal`
  // refuses it instead.
  tl::expected<void, fs::FolderLockRefusal> hold_instance_lock(const std::filesystem::path& folder,
                                                               std::string_view note_name) override {
    std::lock_guard lock(mutex_);
    if (instance_lock_refusal) return tl::unexpected(*instance_lock_refusal);
    auto taken = fs::FolderLock::acquire(folder, note_name);
    if (!taken) return tl::unexpected(taken.error());
    instance_locks_.push_back(std::move(*taken));
    return {};
  }
  // Recorded; run_end runs them as the shell's end would.
  void at_end(std::function<void(std::chrono::steady_clock::time_point)> close) override {
    std::lock_guard lock(mutex_);
    end_callbacks_.push_back(std::move(close));
  }
  void run_end(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::function<void(std::chrono::steady_clock::time_point)>> callbacks;
    {
      std::lock_guard lock(mutex_);
      callbacks.swap(end_callbacks_);
    }
    for (auto& close : callbacks) close(deadline);
  }
  // Recorded, in order; a fake never restarts, so only a test runs them.
  void before_restart(RestartWriteOut write_out) override {
    std::lock_guard lock(mutex_);
    restart_write_outs_.push_back(std::move(write_out));
  }
  std::vector<RestartWriteOut> restart_write_outs() const {
    std::lock_guard lock(mutex_);
    return restart_write_outs_;
  }
  void note_saves_in(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    save_notes_folder_ = folder;
  }
  void withhold_serving() override {
    std::lock_guard lock(mutex_);
    serving_withheld_ = true;
  }
  bool serving_withheld() const {
    std::lock_guard lock(mutex_);
    return serving_withheld_;
  }
  bool has_window(std::string_view label) const override {
    return label == shell::kMainWindowLabel && window_;
  }
  void hide_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    hidden_.emplace_back(label);
  }
  tl::expected<void, std::string> open_in_system_browser(std::string_view) override { return {}; }
  shell::TaskRuntime& tasks() override { return tasks_; }
  shell::SharedState& state() override { return state_; }

  // Waits until an exit or a restart was asked for; false when none came.
  bool wait_for_end(std::chrono::seconds patience = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, patience, [&] { return exit_code_.has_value() || restarts_ > 0; });
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  std::vector<std::string> hidden_windows() const {
    std::lock_guard lock(mutex_);
    return hidden_;
  }
  std::vector<shell::DialogCall> dialog_calls() const { return dialogs_.calls(); }

 private:
  void end(std::optional<int> code, bool restart) {
    // Told under the lock: a test that sees the end may take the app away.
    std::lock_guard lock(mutex_);
    if (code) exit_code_ = code;
    if (restart) ++restarts_;
    ended_.notify_all();
  }

  shell::ScriptedDialogs dialogs_;
  bool window_;
  // Let go after the shared state, as the shell does.
  std::vector<fs::FolderLock> instance_locks_;
  shell::SharedState state_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  std::vector<std::string> hidden_;
  bool serving_withheld_ = false;
  std::vector<std::pair<std::string, JsonValue>> events_;
  std::vector<std::function<void(std::chrono::steady_clock::time_point)>> end_callbacks_;
  std::vector<RestartWriteOut> restart_write_outs_;
  std::optional<std::filesystem::path> save_notes_folder_;
  // Last: its jobs refer to the members above, so it stops first.
  shell::TaskRuntime tasks_{2};
};

}  // namespace quendrel::testing
