// Holds a write of the stores part way: a TEMP trigger on the writing
// connection calls back into the test each time a row is inserted into
// `table` (by default a session row of the catalogue; the search rows of a
// conversation with kSearchRows), inside the write's open transaction and
// with the writer's lock held, on the thread that writes. The callback gets
// the row's session id and the number of rows inserted so far (from 1); an
// exception or a false return is turned into a failure of the statement,
// so the write fails there.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/sqlite/database.h"

namespace quendrel::testing {

class HeldWrite {
 public:
  using Callback = std::function<bool(const std::string& session_id, std::uint64_t inserted)>;

  static constexpr const char* kSessionRows = "idx.sessions";
  static constexpr const char* kSearchRows = "idx.search_messages";

  HeldWrite(LocalDatabase& database, Callback callback, const char* table = kSessionRows)
      : database_(database), callback_(std::move(callback)) {
    auto guard = lock_database_connection(database_);
    if (!guard) {
      ADD_FAILURE() << guard.error().code;
      return;
    }
    sqlite3* db = guard->connection().handle();
    const std::string trigger = std::string("CREATE TEMP TRIGGER test_held_write AFTER INSERT ON ") + table +
                                " BEGIN SELECT test_held_write(new.session_id); END";
    if (sqlite3_create_function_v2(db, "test_held_write", 1, SQLITE_UTF8, this, &call, nullptr, nullptr,
                                   nullptr) != SQLITE_OK ||
        sqlite3_exec(db, trigger.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db);
    }
  }
  ~HeldWrite() {
    auto guard = lock_database_connection(database_);
    if (!guard) return;
    sqlite3* db = guard->connection().handle();
    sqlite3_exec(db, "DROP TRIGGER IF EXISTS temp.test_held_write", nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "test_held_write", 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

 private:
  static void call(sqlite3_context* context, int, sqlite3_value** values) {
    auto* self = static_cast<HeldWrite*>(sqlite3_user_data(context));
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    bool go_on = false;
    try {
      go_on = self->callback_(text ? text : "", ++self->inserted_);
    } catch (...) {
    }
    if (!go_on) sqlite3_result_error(context, "the test stopped the write here", -1);
  }

  LocalDatabase& database_;
  Callback callback_;
  std::uint64_t inserted_ = 0;
};

// A bound for hangs only: what a test waits for here comes at once unless
// something waits for a lock it should not need.
inline constexpr std::chrono::seconds kHangBound{60};

// Whether `future` got its value within the hang bound.
template <class T>
bool arrives(std::future<T>& future) {
  return future.wait_for(kHangBound) == std::future_status::ready;
}

// Waits (within the hang bound) until `condition` holds; whether it came.
inline bool comes_true(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quendrel::testing
