/*
 * Checks how processing runs, cancel requests and checkpoints are kept in the index database. Runs
 * are written and read through the repository, then the raw rows are queried, so that the status
 * column and the JSON payload can be compared with what the typed calls return. Rows the
 * repository would not write itself are put in with plain SQL to reach the decoding errors. Where
 * the update time matters, the test sets the clock by hand. A checkpoint carries its own time and
 * needs a saved run with its id.
 */
#include "storage_test_support.h"

namespace quendrel {
namespace {

using Status_ = ProcessingRunStatus;

// Everything but the id and the status is the same for each run, so tests that compare or order
// runs differ only in what they pass here or in the clock.
ProcessingRun make_run(std::string id, ProcessingRunStatus status) {
  ProcessingRun run;
  run.processing_run_id = std::move(id);
  run.status = status;
  run.started_at = 10;
  run.progress.phase = "scan";
  return run;
}

class ProcessingRunStoreTest : public testing::StorageFixture {
 protected:
  // Shows the status twice, from the column and from the payload, so a write that changed only one
  // of them would be seen. A queued run cancelled at 7 ms reads "cancelling|1|cancelling|7". The
  // id is pasted into the SQL as it is, so it must hold no single quote.
  std::string stored_row(const std::string& id) {
    return scalar(
        "SELECT status || '|' || cancel_requested || '|' || json_extract(payload_json, '$.status') || '|' || "
        "updated_at_ms FROM idx.processing_runs WHERE processing_run_id = '" +
        id + "'");
  }
};

TEST_F(ProcessingRunStoreTest, SavesInsertThenReplaceAndReadBackWhole) {
  auto clock = testing::FixedClock::at_ms(100);
  ProcessingRun run = make_run("run", Status_::Queued);
  run.errors.push_back(new_structured_error("x.y", "storage", ErrorCategory::Io, "m", true));
  ASSERT_TRUE(repo().save_processing_run(run));
  EXPECT_EQ(stored_row("run"), "queued|0|queued|100");
  EXPECT_EQ(repo().get_processing_run("run").value(), run);

  testing::FixedClock::set_ms(200);
  run.status = Status_::Running;
  run.progress.completed_units = 5;
  ASSERT_TRUE(repo().save_processing_run(run));
  EXPECT_EQ(stored_row("run"), "running|0|running|200");
  EXPECT_EQ(repo().get_processing_run("run").value(), run);
  // An unknown id is a successful read with no run in it, not an error.
  EXPECT_EQ(repo().get_processing_run("missing").value(), std::nullopt);
}

// After a recorded cancel request the store maps the status of every save
// while the run goes on; how it ends is the worker's to say (a cancel asked
// for after the work was done leaves it succeeded).
TEST_F(ProcessingRunStoreTest, StatusMapAfterACancelRequest) {
  struct Case {
    Status_ saved;
    const char* stored;
  };
  constexpr Case kCases[] = {
      {Status_::Queued, "cancelling"},   {Status_::Running, "cancelling"},
      {Status_::Succeeded, "succeeded"}, {Status_::PartiallySucceeded, "partially_succeeded"},
      {Status_::Failed, "failed"},       {Status_::Cancelling, "cancelling"},
      {Status_::Cancelled, "cancelled"},
  };
  for (const auto& c : kCases) {
    const std::string id = std::string("run-") + std::string(enum_text(c.saved));
    SCOPED_TRACE(id);
    // The run is first saved as running because a request is only recorded for an unfinished run
    // that has a row. The save under test then replaces a row whose flag is already 1.
    ASSERT_TRUE(repo().save_processing_run(make_run(id, Status_::Running)));
    ASSERT_EQ(repo().request_processing_run_cancel(id).value(), CancelRunOutcome::Requested);
    ProcessingRun later = make_run(id, c.saved);
    later.finished_at = 99;
    ASSERT_TRUE(repo().save_processing_run(later));
    EXPECT_EQ(later.status, c.saved);  // the caller's run is not changed
    auto stored = repo().get_processing_run(id).value();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(enum_text(stored->status), c.stored);
    EXPECT_EQ(stored->finished_at, 99u);
    // The clock is not set in this test, so the part after the last bar, the update time, is cut
    // off. The flag stays 1 even where the run ends as succeeded: "succeeded|1|succeeded".
    EXPECT_EQ(stored_row(id).substr(0, stored_row(id).rfind('|')), std::string(c.stored) + "|1|" + c.stored);
  }
  // Without a request the status is stored as given.
  ASSERT_TRUE(repo().save_processing_run(make_run("plain", Status_::Succeeded)));
  EXPECT_EQ(repo().get_processing_run("plain").value()->status, Status_::Succeeded);
}

TEST_F(ProcessingRunStoreTest, TheFourCancelOutcomes) {
  struct Case {
    const char* name;
    std::optional<Status_> stored;  // none: no row
    CancelRunOutcome outcome;
    const char* row_after;
  };
  // The run is saved at 5 ms and the cancel asked for at 7, so the last field of each row tells
  // whether the request wrote anything: a finished run keeps its 5. A run saved as cancelling
  // still has flag 0 and so counts as a first request; the flag, not the status, makes a request a
  // repeated one.
  const Case kCases[] = {
      {"no row", std::nullopt, CancelRunOutcome::NotFound, "<no row>"},
      {"queued", Status_::Queued, CancelRunOutcome::Requested, "cancelling|1|cancelling|7"},
      {"running", Status_::Running, CancelRunOutcome::Requested, "cancelling|1|cancelling|7"},
      {"cancelling, flag not yet set", Status_::Cancelling, CancelRunOutcome::Requested,
       "cancelling|1|cancelling|7"},
      {"succeeded", Status_::Succeeded, CancelRunOutcome::AlreadyFinished, "succeeded|0|succeeded|5"},
      {"partially succeeded", Status_::PartiallySucceeded, CancelRunOutcome::AlreadyFinished,
       "partially_succeeded|0|partially_succeeded|5"},
      {"failed", Status_::Failed, CancelRunOutcome::AlreadyFinished, "failed|0|failed|5"},
      {"cancelled", Status_::Cancelled, CancelRunOutcome::AlreadyFinished, "cancelled|0|cancelled|5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("run ") + c.name;
    auto clock = testing::FixedClock::at_ms(5);
    if (c.stored) {
      ASSERT_TRUE(repo().save_processing_run(make_run(id, *c.stored)));
    }
    testing::FixedClock::set_ms(7);
    EXPECT_EQ(repo().request_processing_run_cancel(id).value(), c.outcome);
    EXPECT_EQ(stored_row(id), c.row_after);
    EXPECT_EQ(repo().is_processing_run_cancel_requested(id).value(),
              c.outcome == CancelRunOutcome::Requested);
    // Only a recorded request can be repeated; the other outcomes leave no flag behind.
    if (c.outcome == CancelRunOutcome::Requested) {
      EXPECT_EQ(repo().request_processing_run_cancel(id).value(), CancelRunOutcome::AlreadyRequested);
    }
  }
}

TEST_F(ProcessingRunStoreTest, UndecodablePayloads) {
  exec(
      "INSERT INTO idx.processing_runs (processing_run_id, status, cancel_requested, payload_json, "
      "updated_at_ms) "
      "VALUES ('flagged', 'running', 1, 'not json', 1), ('plain', 'running', 0, '{\"processing_run_id\":1}', "
      "2)");
  // The flag answers before the payload is looked at.
  EXPECT_EQ(repo().request_processing_run_cancel("flagged").value(), CancelRunOutcome::AlreadyRequested);
  // Generic, because the calls below return results of different value types. A success gives
  // "ok", which no expected code equals.
  const auto code = [](const auto& result) { return result ? std::string("ok") : result.error().code; };
  EXPECT_EQ(code(repo().request_processing_run_cancel("plain")), "storage.processing_run_json_invalid");
  EXPECT_EQ(code(repo().get_processing_run("plain")), "storage.processing_run_json_invalid");
  // A list fails as a whole when a row in it cannot be decoded; it does not skip the row.
  EXPECT_EQ(code(repo().list_active_processing_runs()), "storage.processing_run_json_invalid");
  EXPECT_EQ(code(repo().list_recent_processing_runs(10)), "storage.processing_run_json_invalid");
  EXPECT_EQ(repo().get_processing_run("plain").error().message, "Local data could not be decoded");

  // A stored payload that names a member twice is refused too.
  ProcessingRun run = make_run("dup", Status_::Running);
  std::string json = record_to_json_text(run);
  // Position 1 is just past the opening brace, so the added member comes before those the record
  // wrote and the text stays well-formed JSON.
  json.insert(1, "\"kind\":\"scan_source\",");
  exec("DELETE FROM idx.processing_runs");
  exec("INSERT INTO idx.processing_runs VALUES ('dup', 'running', 0, '" + json + "', 1)");
  EXPECT_EQ(code(repo().get_processing_run("dup")), "storage.processing_run_json_invalid");
}

TEST_F(ProcessingRunStoreTest, ActiveRunsOldestFirstByStatusColumn) {
  EXPECT_TRUE(repo().list_active_processing_runs().value().empty());
  // Saved out of order on purpose. The two finished runs have the earliest times, 5 and 1, so they
  // would lead the list if they were not left out. Each run has the same started_at, so only the
  // clock at the save sets their ages apart.
  const struct {
    const char* id;
    Status_ status;
    std::uint64_t at;
  } runs[] = {{"c", Status_::Cancelling, 30},
              {"a", Status_::Queued, 10},
              {"done", Status_::Succeeded, 5},
              {"b", Status_::Running, 20},
              {"f", Status_::Failed, 1}};
  for (const auto& r : runs) {
    auto clock = testing::FixedClock::at_ms(r.at);
    ASSERT_TRUE(repo().save_processing_run(make_run(r.id, r.status)));
  }
  std::vector<std::string> ids;
  const auto active = repo().list_active_processing_runs().value();
  for (const auto& run : active) ids.push_back(run.processing_run_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ProcessingRunStoreTest, CheckpointsOnlyMoveForward) {
  ASSERT_TRUE(repo().save_processing_run(make_run("run", Status_::Running)));
  const auto payload = [](std::uint64_t n) {
    JsonObject object;
    object.set("total", JsonValue(std::uint64_t{100}));
    object.set("completed", JsonValue(n));
    return JsonValue(object);
  };
  struct Case {
    std::uint64_t sequence;
    bool written;
  };
  // Run in this order against one row: 1 is written, 1 again and 0 are turned down, 2 is written.
  // A save turned down is a success holding false, not an error.
  constexpr Case kCases[] = {{1, true}, {1, false}, {0, false}, {2, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sequence);
    EXPECT_EQ(repo().save_processing_checkpoint(
                  {"run", "search_index_cursor", c.sequence, payload(c.sequence), 1000 + c.sequence}),
              c.written);
  }
  // One row is left, that of sequence 2. Its time is 1000 + 2 from the checkpoint itself, and the
  // payload's members come out sorted by name although "total" was set first.
  EXPECT_EQ(
      scalar(
          "SELECT sequence || ' ' || payload_json || ' ' || updated_at_ms FROM idx.processing_checkpoints"),
      "2 {\"completed\":2,\"total\":100} 1002");
  auto loaded = repo().load_processing_checkpoint("run", "search_index_cursor").value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, (ProcessingCheckpoint{"run", "search_index_cursor", 2, payload(2), 1002}));
  EXPECT_EQ(repo().load_processing_checkpoint("run", "other").value(), std::nullopt);
}

TEST_F(ProcessingRunStoreTest, CheckpointRefusals) {
  ASSERT_TRUE(repo().save_processing_run(make_run("run", Status_::Running)));
  const auto save_code = [&](ProcessingCheckpoint c) {
    auto r = repo().save_processing_checkpoint(c);
    return r ? std::string("ok") : r.error().code;
  };
  // SQLite integers are signed 64-bit, so 2^63 is refused and 2^63 - 1 is the largest sequence
  // kept. The timestamp has the same limit.
  EXPECT_EQ(save_code({"run", "k", 9223372036854775808ULL, JsonValue(), 0}),
            "storage.checkpoint_sequence_too_large");
  EXPECT_EQ(save_code({"run", "k", 9223372036854775807ULL, JsonValue(), 0}), "ok");
  // Saved under "t", since "k" now holds the largest sequence and nothing could move it forward.
  EXPECT_EQ(save_code({"run", "t", 1, JsonValue(), 9223372036854775808ULL}),
            "storage.timestamp_out_of_range");
  EXPECT_EQ(save_code({"no-such-run", "k", 1, JsonValue(), 0}), "storage.checkpoint_save_failed");

  struct Case {
    const char* row;
    const char* code;
  };
  // Each row gives sequence, payload and time. The row with all three wrong reports the sequence,
  // which shows that it is checked first. Text in the sequence column is a failed read rather than
  // an invalid sequence.
  constexpr Case kCases[] = {
      {"-1, 'null', 5", "storage.checkpoint_sequence_invalid"},
      {"1, 'not json', 5", "storage.checkpoint_json_invalid"},
      {"1, 'null', -5", "storage.checkpoint_timestamp_invalid"},
      {"-1, 'not json', -5", "storage.checkpoint_sequence_invalid"},
      {"'text', 'null', 5", "storage.checkpoint_read_failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.row);
    // The row of the case before, or of the saves above, has to go so that the load finds only
    // this one.
    exec("DELETE FROM idx.processing_checkpoints");
    exec(std::string("INSERT INTO idx.processing_checkpoints VALUES ('run', 'k', ") + c.row + ")");
    auto loaded = repo().load_processing_checkpoint("run", "k");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code, c.code);
  }
}

TEST_F(ProcessingRunStoreTest, RecentRunsNewestFirstWithClampedCount) {
  for (std::uint64_t i = 1; i <= 25; ++i) {
    auto clock = testing::FixedClock::at_ms(i);
    ASSERT_TRUE(repo().save_processing_run(make_run("run-" + std::to_string(i), Status_::Succeeded)));
  }
  struct Case {
    std::uint64_t count;
    std::size_t returned;
  };
  // The count is held between 1 and 20: 0 still returns one run, and 50 returns 20 of the 25.
  constexpr Case kCases[] = {{0, 1}, {1, 1}, {10, 10}, {20, 20}, {50, 20}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    auto runs = repo().list_recent_processing_runs(c.count).value();
    ASSERT_EQ(runs.size(), c.returned);
    EXPECT_EQ(runs.front().processing_run_id, "run-25");
    // Runs are numbered by age, 25 being the newest, so n runs end at 26 - n: 10 end at run-16,
    // and 20 at run-6.
    EXPECT_EQ(runs.back().processing_run_id, "run-" + std::to_string(26 - c.returned));
  }
}

}  // namespace
}  // namespace quendrel
