// SQLite's own error log, kept for the tests that print it when they fail:
// every statement that aborts, with its extended code and its SQL, and the
// system calls that failed beneath it. The stores turn a failure into their
// own code and drop SQLite's, which is what tells a busy file from a full
// disk or a misuse. Installed before main, while SQLite is not yet
// initialized (it refuses the log afterwards), for the whole test program;
// the callback only copies into a small ring, as SQLite asks of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <sqlite3.h>

namespace quendrel::testing {

class SqliteErrorLog {
 public:
  static SqliteErrorLog& instance() {
    static SqliteErrorLog log;
    return log;
  }
  bool installed() const { return installed_; }
  // Entries logged so far, to hand to since() later.
  std::uint64_t mark() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return logged_;
  }
  // The entries logged after `mark`, one a line ("(extended code, its
  // text) message"), the oldest of them dropped past the ring's size.
  std::string since(std::uint64_t mark) const {
    const std::lock_guard<std::mutex> guard(mutex_);
    std::string text;
    if (!installed_) return "SQLite's error log could not be installed\n";
    const std::uint64_t first_kept = logged_ - kept_.size();
    if (mark < first_kept) text += "(" + std::to_string(first_kept - mark) + " earlier entries dropped)\n";
    for (std::uint64_t i = std::max(mark, first_kept); i < logged_; ++i) {
      const Entry& entry = kept_[i - first_kept];
      text +=
          "(" + std::to_string(entry.code) + ", " + sqlite3_errstr(entry.code) + ") " + entry.message + "\n";
    }
    if (mark >= logged_) text += "SQLite logged nothing\n";
    return text;
  }

 private:
  static constexpr std::size_t kKept = 64;
  struct Entry {
    int code;
    std::string message;
  };

  SqliteErrorLog() {
    installed_ = sqlite3_config(SQLITE_CONFIG_LOG, &SqliteErrorLog::record, this) == SQLITE_OK;
  }

  static void record(void* self, int code, const char* message) {
    auto& log = *static_cast<SqliteErrorLog*>(self);
    Entry entry{code, message != nullptr ? message : ""};
    const std::lock_guard<std::mutex> guard(log.mutex_);
    if (log.kept_.size() == kKept) log.kept_.pop_front();
    log.kept_.push_back(std::move(entry));
    ++log.logged_;
  }

  mutable std::mutex mutex_;
  std::deque<Entry> kept_;    // guarded by mutex_
  std::uint64_t logged_ = 0;  // guarded by mutex_
  bool installed_ = false;    // set before main, read only afterwards
};

// Before main: SQLite takes the log only until it is initialized.
inline SqliteErrorLog& sqlite_error_log_at_start = SqliteErrorLog::instance();

}  // namespace quendrel::testing
