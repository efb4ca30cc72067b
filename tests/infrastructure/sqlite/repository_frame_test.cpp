/*
 * Tests the handling that the repository's operations share: taking the connection lock, opening
 * and ending a transaction, stamping the time, and giving way to other threads. A table of
 * type-erased calls lets tests run many operations alike, with results of different types reduced
 * to an optional error. The transaction tests first store good rows, then make a write fail, and
 * compare both the traced transaction statements and the stored rows with what stood before. Fixed
 * clocks, scoped to a block or test, replace the time where a stamp matters. The last tests run
 * writers from several threads and call the settings writers directly under a held guard.
 */
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "infrastructure/sqlite/settings_rows.h"
#include "storage_test_support.h"

namespace quendrel {
namespace {

using testing::make_location;
using testing::make_segment;
using testing::make_session;
using testing::RawDatabase;

// Fields other than the id and status keep the defaults of ProcessingRun, so two records with one
// id differ only in status.
ProcessingRun run_record(std::string id, ProcessingRunStatus status = ProcessingRunStatus::Running) {
  ProcessingRun run;
  run.processing_run_id = std::move(id);
  run.status = status;
  return run;
}

// One repository call with its result type erased. The repository is passed in at call time, so a
// table can be built once and run again after the state of the lock has changed.
struct Operation {
  const char* name;
  std::function<std::optional<StructuredError>(SqliteRepository&)> call;
};

// Success becomes nullopt and the value is dropped. The test is on the result, not on what it
// holds: a lookup that answers false has still succeeded. error() is read only on the failure
// path, where there is one.
template <class R>
std::optional<StructuredError> error_of(const R& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Every operation of every interface, in slot order.
std::vector<Operation> all_operations() {
  // The lambdas below capture this session by copy, because they outlive the function inside the
  // returned vector; a reference would dangle.
  const Session session = make_session("session:1");
  return {
      {"save_processing_run", [](auto& r) { return error_of(r.save_processing_run(run_record("run"))); }},
      {"get_processing_run", [](auto& r) { return error_of(r.get_processing_run("run")); }},
      {"list_active_processing_runs", [](auto& r) { return error_of(r.list_active_processing_runs()); }},
      {"request_processing_run_cancel",
       [](auto& r) { return error_of(r.request_processing_run_cancel("run")); }},
      {"is_processing_run_cancel_requested",
       [](auto& r) { return error_of(r.is_processing_run_cancel_requested("run")); }},
      {"save_processing_checkpoint",
       [](auto& r) {
         return error_of(r.save_processing_checkpoint({"run", "k", 1, JsonValue(), 0}));
       }},
      {"load_processing_checkpoint",
       [](auto& r) { return error_of(r.load_processing_checkpoint("run", "k")); }},
      {"replace_source_catalog",
       [session](auto& r) {
         return error_of(r.replace_source_catalog(make_location("source:a"), {}, {session}));
       }},
      {"upsert_source_location",
       [](auto& r) { return error_of(r.upsert_source_location(make_location("source:a"))); }},
      {"upsert_source_artifact",
       [](auto& r) {
         return error_of(r.upsert_source_artifact({"artifact:1", "source:a", "a", {}, 1, 1}));
       }},
      {"upsert_session", [session](auto& r) { return error_of(r.upsert_session(session)); }},
      {"get_indexed_session", [](auto& r) { return error_of(r.get_indexed_session("session:1")); }},
      {"get_source_location", [](auto& r) { return error_of(r.get_source_location("source:a")); }},
      {"get_source_artifact", [](auto& r) { return error_of(r.get_source_artifact("artifact:1")); }},
      {"list_session_page", [](auto& r) { return error_of(r.list_session_page(SessionListQuery{})); }},
      {"list_recent_processing_runs", [](auto& r) { return error_of(r.list_recent_processing_runs(10)); }},
      {"count_indexed_sessions_by_product",
       [](auto& r) { return error_of(r.count_indexed_sessions_by_product()); }},
      {"list_working_directory_counts", [](auto& r) { return error_of(r.list_working_directory_counts()); }},
      {"set_favorite_flag", [](auto& r) { return error_of(r.set_favorite_flag("session:1", true)); }},
      {"count_indexed_favorites", [](auto& r) { return error_of(r.count_indexed_favorites()); }},
      {"is_favorite_session", [](auto& r) { return error_of(r.is_favorite_session("session:1")); }},
      {"list_recent_filter_groups", [](auto& r) { return error_of(r.list_recent_filter_groups(3)); }},
      {"list_sessions_in_list_order",
       [](auto& r) {
         // The predicate accepts each session, so the filter itself drops nothing from the
         // listing.
         return error_of(r.list_sessions_in_list_order([](const SessionSummary&) { return true; }));
       }},
      {"load_ui_preferences", [](auto& r) { return error_of(r.load_ui_preferences()); }},
      {"save_ui_preferences", [](auto& r) { return error_of(r.save_ui_preferences(UiPreferences{})); }},
      {"get_search_index_state", [](auto& r) { return error_of(r.get_search_index_state("session:1")); }},
      {"replace_session_search_index",
       [session](auto& r) {
         return error_of(
             r.replace_session_search_index(session, "rev", {make_segment("m", 1, MessageRole::User, "b")}));
       }},
      {"remove_session_search_index",
       [](auto& r) { return error_of(r.remove_session_search_index("session:1")); }},
      {"search_indexed_messages",
       [](auto& r) {
         // The word has four characters, so the search is planned as a full-text query and has to
         // reach the database. A text with a one-character term is planned as no match and would
         // not exercise the lock.
         return error_of(r.search_indexed_messages({"word", 0, 10}));
       }},
      {"read_session_search_segments",
       [](auto& r) { return error_of(r.read_session_search_segments("session:1")); }},
      {"read_indexed_text_sizes", [](auto& r) { return error_of(r.read_indexed_text_sizes({"session:1"})); }},
  };
}

class RepositoryFrame : public testing::StorageFixture {};

// Runs the table with a usable lock, ends a guard by an exception, then runs the table twice more.
// The first pass shows that the calls succeed by themselves, so the later errors can only come
// from the lock. It follows table order, where early entries store the run and session that later
// ones name.
TEST_F(RepositoryFrame, APoisonedLockFailsEveryOperationOfEveryInterface) {
  const auto operations = all_operations();
  for (const auto& op : operations) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(repo()), std::nullopt);
  }
  try {
    // The guard has to live inside the try block: the throw below then destroys it during stack
    // unwinding, which is the abnormal end under test. Caught inside the guard's scope, the
    // exception would leave it to end normally.
    auto guard = lock_database_connection(*database_);
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("holder ends abnormally");
  } catch (const std::runtime_error&) {
  }
  for (int round = 0; round < 2; ++round) {  // never cleared, and each failure leaves the lock free
    for (const auto& op : operations) {
      SCOPED_TRACE(op.name);
      auto error = op.call(repo());
      // Stops the test before the error is dereferenced, since a call that succeeded gives an
      // empty optional.
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->code, "storage.database_lock_failed");
      EXPECT_EQ(error->message, "The local database is temporarily unavailable");
    }
  }
  // A search refused before any database work does not need the lock.
  auto refused = repo().search_indexed_messages({std::string(257, 'a'), 0, 10});
  // The text has 257 characters, one more than the 256 a search accepts. The length error, in
  // place of the lock error, shows that the check comes first.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "storage.search_query_too_long");
}

TEST_F(RepositoryFrame, AGuardThatEndsNormallyLeavesTheLockUsable) {
  { auto guard = lock_database_connection(*database_); }
  try {
    throw std::runtime_error("outside any guard");
  } catch (const std::runtime_error&) {
    // A guard taken and released while another exception is in flight is no abnormal end.
    auto guard = lock_database_connection(*database_);
    ASSERT_TRUE(guard.has_value());
  }
  // Both guards are gone by now, each released at the end of its block, so this call can take the
  // lock. Only success is checked, not the count.
  EXPECT_TRUE(repo().count_indexed_favorites().has_value());
}

// The transaction statements the trace recorded since it was last taken:
// each write's frame.
std::vector<std::string> take_frame(testing::StatementTrace& trace) {
  // Taking the trace empties it, so the next call sees only later statements. COMMIT and ROLLBACK
  // must match exactly, while BEGIN is matched as a prefix so that its mode stays visible: BEGIN
  // DEFERRED, an INSERT and COMMIT become BEGIN DEFERRED, COMMIT.
  std::vector<std::string> frame = trace.take();
  std::erase_if(frame, [](const std::string& sql) {
    return sql != "COMMIT" && sql != "ROLLBACK" && sql.rfind("BEGIN", 0) != 0;
  });
  return frame;
}

// Each multi-statement write runs in one deferred transaction; a failure
// injected part way through rolls back everything it wrote.
TEST_F(RepositoryFrame, AFailureInsideAWriteRollsItBackWhole) {
  const Session session = make_session("session:1");
  // The catalog goes in first because index rows for a session the index lacks are refused.
  ASSERT_TRUE(repo().replace_source_catalog(
      make_location("source:a"), {SourceArtifact{"artifact:1", "source:a", "a", {}, 1, 1}}, {session}));
  ASSERT_TRUE(repo().replace_session_search_index(session, "rev-1",
                                                  {make_segment("m1", 1, MessageRole::User, "first body"),
                                                   make_segment("m2", 2, MessageRole::Assistant, "second")}));
  // With this row stored, a later save under the same id becomes an update, which is what the
  // BEFORE UPDATE triggers below wait for.
  ASSERT_TRUE(repo().save_processing_run(run_record("run")));
  UiPreferences before;
  before.language = UiLanguage::En;
  ASSERT_TRUE(repo().save_ui_preferences(before));

  // Joins the rows of the listed tables into one list, so a single comparison covers them all. The
  // last query goes through the full-text index itself and counts 1 for the stored "first body";
  // it would show index entries that no longer agree with the message table.
  const auto snapshot = [&] {
    std::vector<std::string> all;
    for (const char* q :
         {"SELECT * FROM idx.source_locations", "SELECT * FROM idx.source_artifacts",
          "SELECT * FROM idx.sessions", "SELECT * FROM idx.search_messages",
          "SELECT * FROM idx.processing_runs", "SELECT * FROM main.settings ORDER BY key",
          "SELECT count(*) FROM idx.search_messages_fts WHERE search_messages_fts MATCH '\"body\"'"}) {
      for (auto& row : rows(q)) all.push_back(row);
    }
    return all;
  };

  struct Case {
    const char* name;
    const char* trigger;  // TEMP trigger that raises part way through the write
    std::function<std::optional<StructuredError>()> write;
    const char* code;
    // The connection that makes the write: the index's writer, or the state
    // file's own for the settings.
    ConnectionLock connection = &lock_database_connection;
  };
  const std::vector<Case> cases = {
      {"replace_session_search_index at its third segment",
       "CREATE TEMP TRIGGER inject BEFORE INSERT ON idx.search_messages WHEN new.sequence = 3 "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [&] {
         // Only n3 has sequence 3, so the trigger lets n1 and n2 through.
         return error_of(
             repo().replace_session_search_index(session, "rev-2",
                                                 {make_segment("n1", 1, MessageRole::User, "new body"),
                                                  make_segment("n2", 2, MessageRole::Assistant, "x"),
                                                  make_segment("n3", 3, MessageRole::User, "y")}));
       },
       "storage.search_index_write_failed"},
      {"replace_session_search_index at the revision update",
       "CREATE TEMP TRIGGER inject BEFORE UPDATE ON idx.sessions BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [&] {
         // The one segment meets no trigger; the failure comes when the session's row is updated,
         // and it has its own error code.
         return error_of(repo().replace_session_search_index(
             session, "rev-2", {make_segment("n1", 1, MessageRole::User, "new body")}));
       },
       "storage.search_index_state_write_failed"},
      {"remove_session_search_index at the revision update",
       "CREATE TEMP TRIGGER inject BEFORE UPDATE ON idx.sessions BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [&] { return error_of(repo().remove_session_search_index("session:1")); },
       "storage.search_index_remove_failed"},
      {"replace_source_catalog at its second session",
       "CREATE TEMP TRIGGER inject BEFORE INSERT ON idx.sessions WHEN new.session_id = 'session:2' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [&] {
         // session:3 is listed first and passes the trigger, which raises for session:2 alone.
         return error_of(repo().replace_source_catalog(
             make_location("source:a"), {SourceArtifact{"artifact:2", "source:a", "b", {}, 2, 2}},
             {make_session("session:3"), make_session("session:2")}));
       },
       "storage.session_save_failed"},
      {"replace_source_catalog at a repeated artifact",
       "CREATE TEMP TRIGGER inject BEFORE INSERT ON idx.source_artifacts WHEN 0 BEGIN SELECT 1; END",
       [&] {
         // This trigger has the condition 0 and does not fire: the repeated id artifact:2 causes
         // the failure. It is created all the same so that the DROP TRIGGER after each case finds
         // one.
         return error_of(
             repo().replace_source_catalog(make_location("source:a"),
                                           {SourceArtifact{"artifact:2", "source:a", "b", {}, 2, 2},
                                            SourceArtifact{"artifact:2", "source:a", "c", {}, 2, 2}},
                                           {}));
       },
       "storage.source_artifact_save_failed"},
      {"save_ui_preferences at its fourth row",
       "CREATE TEMP TRIGGER inject BEFORE INSERT ON main.settings WHEN new.key = 'sidebar.recent_mode' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [&] {
         // These values differ from the stored ones, English among them, so a row left by a
         // half-done write would show in the snapshot. The keys already have rows, but SQLite runs
         // BEFORE INSERT triggers for an upsert even when it ends as an update.
         UiPreferences changed;
         changed.language = UiLanguage::ZhCn;
         changed.theme = UiTheme::Dark;
         changed.display_fields = {"tool_call"};
         return error_of(repo().save_ui_preferences(changed));
       },
       "storage.settings_write_failed", &lock_state_writer},
      {"request_processing_run_cancel at its update",
       "CREATE TEMP TRIGGER inject BEFORE UPDATE ON idx.processing_runs BEGIN SELECT RAISE(ABORT, "
       "'injected'); END",
       [&] { return error_of(repo().request_processing_run_cancel("run")); }, "storage.cancel_write_failed"},
      {"save_processing_run at its upsert",
       "CREATE TEMP TRIGGER inject BEFORE UPDATE ON idx.processing_runs BEGIN SELECT RAISE(ABORT, "
       "'injected'); END",
       [&] {
         // Succeeded differs from the stored Running, so a save that slipped through would be
         // seen.
         return error_of(repo().save_processing_run(run_record("run", ProcessingRunStatus::Succeeded)));
       },
       "storage.processing_run_save_failed"},
  };

  // Taken once, before the loop. Each case must return to this same state, so the cases do not
  // build on one another.
  const auto stored = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A TEMP trigger is visible only to the connection that created it, so it must be made on the
    // one that will write. This comes before the trace starts, which keeps the setup out of the
    // recorded frame.
    exec_on(c.connection, c.trigger);
    testing::StatementTrace trace(*database_);
    auto error = c.write();
    auto frame = take_frame(trace);
    exec_on(c.connection, "DROP TRIGGER temp.inject");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, c.code);
    // Exact equality also rules out a second transaction, or a commit before the rollback.
    EXPECT_EQ(frame, (std::vector<std::string>{"BEGIN DEFERRED", "ROLLBACK"}));
    EXPECT_TRUE(in_autocommit());
    EXPECT_EQ(snapshot(), stored);
  }

  testing::StatementTrace trace(*database_);
  // The same removal failed above under its trigger; with the trigger dropped it goes through and
  // commits.
  ASSERT_TRUE(repo().remove_session_search_index("session:1"));
  EXPECT_EQ(take_frame(trace), (std::vector<std::string>{"BEGIN DEFERRED", "COMMIT"}));
  // An outcome that writes nothing ends its transaction with a rollback too.
  ASSERT_EQ(repo().request_processing_run_cancel("no-such-run"), CancelRunOutcome::NotFound);
  EXPECT_EQ(take_frame(trace), (std::vector<std::string>{"BEGIN DEFERRED", "ROLLBACK"}));
}

// Every writer that stamps the current time refuses a clock beyond the signed
// range and writes nothing; a clock before 1970 stamps 0.
TEST_F(RepositoryFrame, StampingWritersFollowTheStorageClock) {
  const Session session = make_session("session:1");
  ASSERT_TRUE(repo().upsert_session(session));
  // Stored under the ordinary clock, because the cancel below needs a run that exists: an unknown
  // id ends as not found and writes nothing.
  ASSERT_TRUE(repo().save_processing_run(run_record("run-queued", ProcessingRunStatus::Queued)));
  const auto before = snapshot(
      {"SELECT * FROM idx.sessions", "SELECT processing_run_id, updated_at_ms FROM idx.processing_runs"});
  {
    // 9223372036854775 seconds are 9223372036854775000 ms, and 808000000 ns add 808 ms. The sum,
    // 9223372036854775808, is 2^63, one more than a signed 64-bit integer holds. The block ends
    // this clock before the next one is made.
    testing::FixedClock clock(WallClockReading{false, 9223372036854775ULL, 808'000'000});
    const std::vector<Operation> writers = {
        {"save_processing_run", [](auto& r) { return error_of(r.save_processing_run(run_record("run"))); }},
        {"request_processing_run_cancel",
         [](auto& r) { return error_of(r.request_processing_run_cancel("run-queued")); }},
        {"replace_source_catalog",
         [session](auto& r) {
           return error_of(r.replace_source_catalog(make_location("source:a"), {}, {session}));
         }},
        {"upsert_source_location",
         [](auto& r) { return error_of(r.upsert_source_location(make_location("source:b"))); }},
        {"upsert_session", [](auto& r) { return error_of(r.upsert_session(make_session("session:2"))); }},
        {"set_favorite_flag", [](auto& r) { return error_of(r.set_favorite_flag("session:1", true)); }},
        {"save_ui_preferences", [](auto& r) { return error_of(r.save_ui_preferences(UiPreferences{})); }},
        {"replace_session_search_index",
         [session](auto& r) { return error_of(r.replace_session_search_index(session, "rev", {})); }},
    };
    for (const auto& op : writers) {
      SCOPED_TRACE(op.name);
      auto error = op.call(repo());
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->code, "storage.timestamp_out_of_range");
    }
  }
  EXPECT_EQ(snapshot({"SELECT * FROM idx.sessions",
                      "SELECT processing_run_id, updated_at_ms FROM idx.processing_runs"}),
            before);
  // scalar returns text, so + joins the counts instead of adding them: 0 favorites, 1 settings row
  // and 0 source locations read "010".
  EXPECT_EQ(scalar("SELECT count(*) FROM favorites") + scalar("SELECT count(*) FROM settings") +
                scalar("SELECT count(*) FROM idx.source_locations"),
            "010");

  // This reading lies 86400 seconds before 1970, which converted directly would be -86400000 ms.
  testing::FixedClock clock(WallClockReading{true, 86400, 0});
  ASSERT_TRUE(repo().set_favorite_flag("session:1", true));
  ASSERT_TRUE(repo().save_ui_preferences(UiPreferences{}));
  EXPECT_EQ(scalar("SELECT favorited_at_ms FROM favorites"), "0");
  // DISTINCT leaves a single "0" only if every settings row carries that stamp.
  EXPECT_EQ(rows("SELECT DISTINCT updated_at_ms FROM settings"), std::vector<std::string>{"0"});
}

// Operations from many threads share the one connection one at a time: a
// save never falls between a cancel request's read and its write.
TEST_F(RepositoryFrame, ConcurrentSavesAndCancelRequestsSerialise) {
  // All runs are stored before the threads start, so each cancel request finds its run.
  constexpr int kRuns = 20;
  for (int r = 0; r < kRuns; ++r)
    ASSERT_TRUE(repo().save_processing_run(run_record("run-" + std::to_string(r))));
  // Workers only count their failures here; the main thread checks the total after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The locals
    // captured by reference stay alive until the joins below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRuns; ++r) {
        const std::string id = "run-" + std::to_string(r);
        // Threads 0 and 2 save, 1 and 3 request cancels. All walk the same ids in the same order,
        // so saves and cancels of one run tend to meet.
        const bool ok =
            t % 2 == 0 ? repo().save_processing_run(run_record(id, ProcessingRunStatus::Running)).has_value()
                       : repo().request_processing_run_cancel(id).has_value();
        // A failed write skips the search, so one round adds at most one failure.
        if (!ok || !repo().search_indexed_messages({"anything", 0, 10}).has_value()) ++failures;
      }
    });
  }
  // Joining comes before the count is read, and before the vector is destroyed: destroying a
  // joinable std::thread ends the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // A cancel answered while a save held the writer is written by the
  // writer's next holder: the last ones, by this one.
  ASSERT_EQ(repo().is_processing_run_cancel_requested("run-0"), true);
  // This must follow the read above, since a noted cancel may still be waiting until then.
  EXPECT_FALSE(database_->noted_cancels().any());
  // Every run had its cancel recorded, so every later save was mapped.
  EXPECT_EQ(rows("SELECT DISTINCT status, cancel_requested, json_extract(payload_json, '$.status') "
                 "FROM idx.processing_runs"),
            std::vector<std::string>{"cancelling|1|cancelling"});
}

TEST_F(RepositoryFrame, SettingsWritersUpsertOneRowEach) {
  testing::FixedClock clock = testing::FixedClock::at_ms(1234);
  // The writers below take a connection and not the repository, so the test holds the guard itself
  // until the rows have been read back.
  auto guard = lock_database_connection(*database_);
  ASSERT_TRUE(guard.has_value());
  UiPreferences preferences;
  // The quotes inside the third field check the escaping: they must be stored as \" within the
  // JSON text.
  preferences.display_fields = {"user", "tool_call", "\"quoted\""};
  ASSERT_TRUE(write_display_fields_setting(guard->connection(), preferences));
  ASSERT_TRUE(write_sidebar_recent_mode_setting(guard->connection(), SidebarRecentMode::Directories));
  // 2^64 - 1 is beyond both the signed 64-bit range and the exact integers of a double, so reading
  // back every digit shows that it was stored as text.
  ASSERT_TRUE(write_sidebar_recent_limit_setting(guard->connection(), 18446744073709551615ULL));
  // Reads through the guarded connection's own handle. Each row is key, value and stamp, the last
  // being the fixed clock's 1234.
  EXPECT_EQ(RawDatabase::query_rows(guard->connection().handle(), "SELECT * FROM settings ORDER BY key"),
            (std::vector<std::string>{
                "conversation.display_fields|[\"user\",\"tool_call\",\"\\\"quoted\\\"\"]|1234",
                "sidebar.recent_limit|18446744073709551615|1234",
                "sidebar.recent_mode|\"directories\"|1234",
            }));
}

}  // namespace
}  // namespace quendrel
