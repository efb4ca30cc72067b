/*
 * Runs batch exports over a real repository and folder and compares the task's counts with the
 * files on disk. A launch checks the folder, selects the sessions, registers a task and hands the
 * work to a thread; the worker then exports session by session, checks for a cancel and records
 * each outcome in the registry. Tests either let that thread run to its end or hold its body and
 * run it themselves, which makes the queued and cancelled states reachable without timing. The
 * spawner, the clock and the held bodies are process-wide, so they are reset around each test.
 * Further tests compare the selection and the size preview with answers worked out by hand or by a
 * slower path.
 */
#include "application/batch_export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "application/export_service.h"
#include "export_fixture.h"
#include "infrastructure/export/docx_reader.h"
#include "infrastructure/export/export_file_names.h"
#include "platform/fs/leftover_files.h"
#include "platform/threads/background_threads.h"
#include "support/ended_process.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using testing::ExportFixture;
using testing::Turn;

// A file that cannot be opened reads as an empty text, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held before. A failed write is not reported here; it shows in the checks
// that follow.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Holds thread bodies instead of starting them, so a test decides when (and
// whether) a worker runs.
std::mutex g_held_mutex;
// Guarded by the mutex above, since a spawn may come from any thread. Holding a body answers true,
// so the launch believes its worker is running and leaves the task queued.
std::vector<std::function<void()>> g_held;
bool hold_thread(std::string, std::function<void()> body) {
  std::lock_guard<std::mutex> lock(g_held_mutex);
  g_held.push_back(std::move(body));
  return true;
}
// The false answer makes the launch take the path of a thread that could not be created.
bool refuse_thread(std::string, std::function<void()>) {
  return false;
}

// 1700000000 seconds and 250000000 nanoseconds make 1700000000250 milliseconds, the number that
// appears in the task ids.
WallClockReading fixed_clock() {
  return {false, 1700000000, 250000000};
}

class BatchExportTest : public ExportFixture {
 protected:
  // The base class comes first, because it builds the core the tests use. Bodies are cleared here
  // and in TearDown, so a worker held by one test cannot be run by the next.
  void SetUp() override {
    ExportFixture::SetUp();
    out_ = tree_.mkdir("out");
    std::lock_guard<std::mutex> lock(g_held_mutex);
    g_held.clear();
  }
  void TearDown() override {
    set_wall_clock_source(nullptr);
    ExportFixture::TearDown();
    std::lock_guard<std::mutex> lock(g_held_mutex);
    g_held.clear();
  }

  // Runs the one held worker body on this thread.
  void run_held_worker() {
    // The body is moved out and the lock released before it runs. Run under the lock, a body that
    // started another thread through hold_thread would wait for itself.
    std::function<void()> body;
    {
      std::lock_guard<std::mutex> lock(g_held_mutex);
      ASSERT_EQ(g_held.size(), 1u);
      body = std::move(g_held.front());
      g_held.clear();
    }
    body();
  }

  // Puts a wrapper around the same repository into the core. Its on_get is called with the session
  // id when an export looks a session up, on the worker's thread, which lets a test act in the
  // middle of a batch.
  std::shared_ptr<testing::HookedCatalog> hook_catalog() {
    auto hooked = std::make_shared<testing::HookedCatalog>(repository_);
    core_.source_catalog = hooked;
    return hooked;
  }

  fs::path out_;
};

TEST_F(BatchExportTest, RegistryKeepsOneActiveBatchAndOrdersIdsByTheirBytes) {
  BatchExportRegistry registry;
  EXPECT_TRUE(registry.list_batch_export_tasks().empty());
  EXPECT_FALSE(registry.get_batch_export_task("export-1-1").has_value());
  EXPECT_FALSE(registry.request_batch_export_cancel("export-1-1"));
  EXPECT_EQ(registry.next_batch_export_sequence(), 1u);
  EXPECT_EQ(registry.next_batch_export_sequence(), 2u);

  // The status is left at its default, which is why the first round of the loop below meets a
  // queued task.
  const auto task = [](std::string id, std::uint64_t total) {
    BatchExportTask t;
    t.task_id = std::move(id);
    t.total_files = total;
    return t;
  };
  // The registry and the worker share this flag: a cancel request sets it, and the worker reads it
  // between steps.
  auto flag = std::make_shared<BatchExportCancelFlag>(false);
  ASSERT_TRUE(registry.register_batch_export_task(task("export-1-9", 3), flag).has_value());
  EXPECT_TRUE(registry.has_active_batch_export());
  // Active in every one of its three active statuses.
  for (const auto step : {0, 1, 2}) {
    SCOPED_TRACE(step);
    // Round 0 leaves the task queued, round 1 makes it running and round 2 cancelling. A second
    // batch must be refused in each.
    if (step == 1) registry.mark_batch_export_running("export-1-9");
    if (step == 2) {
      EXPECT_TRUE(registry.request_batch_export_cancel("export-1-9"));
    }
    auto refused = registry.register_batch_export_task(task("export-1-10", 0), flag);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "application.batch_export_already_running");
    EXPECT_EQ(refused.error().category, ErrorCategory::InvalidInput);
  }
  // The request did both things it has to do: it raised the flag for the worker and changed the
  // status shown to the user.
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(registry.get_batch_export_task("export-1-9")->status, BatchExportStatus::Cancelling);
  EXPECT_TRUE(registry.request_batch_export_cancel("export-1-9"));  // again while cancelling

  // The worker's writes do not look at the status: a cancel after its last
  // check is overtaken by the finish.
  registry.record_batch_export_written("export-1-9", ExportDataSource::Indexed, 10);
  registry.record_batch_export_skipped("export-1-9", ExportDataSource::OnDemand);
  registry.record_batch_export_failure("export-1-9", application_input_error("application.x", "x"));
  registry.finish_batch_export("export-1-9");
  auto finished = *registry.get_batch_export_task("export-1-9");
  // One failure among three files gives PartiallySucceeded, although a cancel had been asked for.
  EXPECT_EQ(finished.status, BatchExportStatus::PartiallySucceeded);
  EXPECT_EQ(finished.completed_files, 3u);
  EXPECT_EQ(finished.succeeded, 1u);
  EXPECT_EQ(finished.skipped, 1u);
  EXPECT_EQ(finished.failed, 1u);
  EXPECT_EQ(finished.indexed_sessions, 1u);
  // The skipped session counts by its source just as the written one does, while the failed one
  // counts in neither: 1 indexed and 1 on demand out of 3 completed.
  EXPECT_EQ(finished.on_demand_sessions, 1u);
  EXPECT_EQ(finished.written_bytes, 10u);
  EXPECT_EQ(finished.errors.size(), 1u);
  EXPECT_TRUE(finished.started_at.has_value());
  EXPECT_TRUE(finished.finished_at.has_value());
  EXPECT_FALSE(registry.has_active_batch_export());
  // A task that has ended cannot be cancelled, and the false answer tells the caller so.
  EXPECT_FALSE(registry.request_batch_export_cancel("export-1-9"));

  // The first task has finished, so the registry takes a new one, with the same flag although it
  // is still set.
  ASSERT_TRUE(registry.register_batch_export_task(task("export-1-10", 0), flag).has_value());
  registry.mark_batch_export_failed("export-1-10", batch_export_worker_panicked_error());
  EXPECT_EQ(registry.get_batch_export_task("export-1-10")->status, BatchExportStatus::Failed);
  EXPECT_FALSE(registry.request_batch_export_cancel("export-1-10"));
  // Unknown ids change nothing.
  registry.mark_batch_export_failed("export-1-11", batch_export_worker_panicked_error());
  registry.finish_batch_export("export-1-11");

  const auto listed = registry.list_batch_export_tasks();
  ASSERT_EQ(listed.size(), 2u);
  // Ids are compared as text: "export-1-10" comes before "export-1-9" because '1' sorts before
  // '9'. Do not read the list as an order of age.
  EXPECT_EQ(listed[0].task_id, "export-1-10");
  EXPECT_EQ(listed[1].task_id, "export-1-9");
  // The finished task is unchanged by the second task and by the calls for an unknown id.
  EXPECT_EQ(listed[1], finished);
}

TEST_F(BatchExportTest, RefusesAnythingButAnExistingAbsoluteFolderBeforeReadingSessions) {
  put_session("a", "Alpha", 10);
  tree_.write("a-file.txt", "x");
  // The wrapper notes the offset of each page asked for, so an empty list at the end proves that
  // no session was read.
  auto queries = std::make_shared<testing::CountingQueries>(repository_);
  core_.session_queries = queries;
  set_thread_spawner_for_testing(&hold_thread);
  // Each folder text and the rule it breaks, named for the page.
  const struct {
    std::string folder;
    std::string reason;
  } cases[] = {
      {"", "not_absolute"},
      {"out", "not_absolute"},
      {"./out", "not_absolute"},
      {"~/exports", "not_absolute"},
      {tree_.path("a-file.txt").string(), "not_a_folder"},
      {tree_.path("missing").string(), "missing"},
      {out_.string() + std::string(1, '\0') + "elsewhere", "missing"},
  };
  // "~" is not expanded and so is not absolute. The last case has a zero byte after an existing
  // folder's path: read as a C string it would pass as that folder, so it has to be judged at its
  // whole length and reported as missing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    BatchExportRequest request;
    request.output_directory = c.folder;
    auto started = launch_batch_export(core_, request);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code, "application.batch_export_directory_invalid");
    EXPECT_EQ(started.error().category, ErrorCategory::InvalidInput);
    // The page tells the three causes apart by this detail, since the error code is the same for
    // all of them.
    const JsonValue* reason = started.error().details.find("reason");
    ASSERT_NE(reason, nullptr);
    ASSERT_TRUE(reason->is_string());
    EXPECT_EQ(reason->as_string(), c.reason);
  }
  // Both lists are still empty: a bad folder is refused before the selection is read and before a
  // task is registered.
  EXPECT_TRUE(queries->offsets.empty());
  EXPECT_TRUE(list_batch_export_tasks(core_).empty());

  // A link to a folder is followed.
  const fs::path link = tree_.symlink(out_, "link-to-out");
  auto started = launch_batch_export(core_, request_into(link));
  ASSERT_TRUE(started.has_value()) << started.error().code;
  // The task keeps the path as it was given and not the folder behind the link, so the user sees
  // the path they chose.
  EXPECT_EQ(started->output_directory, link.string());
}

TEST_F(BatchExportTest, OneBatchAtATimeWithIdsFromTheClockAndTheSequence) {
  set_wall_clock_source(&fixed_clock);
  set_thread_spawner_for_testing(&hold_thread);
  put_session("a", "Alpha", 10);

  auto first = launch_batch_export(core_, request_into(out_));
  ASSERT_TRUE(first.has_value()) << first.error().code;
  // The id is made of the clock in milliseconds and the registry's sequence, so two batches
  // started in the same millisecond still differ.
  EXPECT_EQ(first->task_id, "export-1700000000250-1");
  EXPECT_EQ(first->status, BatchExportStatus::Queued);
  EXPECT_EQ(first->total_files, 1u);
  EXPECT_FALSE(first->started_at.has_value());
  // The launch returns a copy of what is registered. The held worker has not touched the task, so
  // the two are equal.
  EXPECT_EQ(*get_batch_export_task(core_, first->task_id), *first);
  EXPECT_TRUE(is_batch_export_running(core_));

  // Refused while queued and while cancelling; each refusal uses a number.
  auto while_queued = launch_batch_export(core_, request_into(out_));
  ASSERT_FALSE(while_queued.has_value());
  EXPECT_EQ(while_queued.error().code, "application.batch_export_already_running");
  EXPECT_TRUE(request_batch_export_cancel(core_, first->task_id));
  auto while_cancelling = launch_batch_export(core_, request_into(out_));
  ASSERT_FALSE(while_cancelling.has_value());
  EXPECT_EQ(while_cancelling.error().code, "application.batch_export_already_running");

  // Cancelled before its worker began: the worker stops at its first check.
  run_held_worker();
  // The held worker was run on this thread, so the task is in its final state and no waiting is
  // needed.
  auto cancelled = *get_batch_export_task(core_, first->task_id);
  EXPECT_EQ(cancelled.status, BatchExportStatus::Cancelled);
  EXPECT_EQ(cancelled.completed_files, 0u);
  // The start time is set although nothing was exported: the worker marks the task as running
  // before its first check for a cancel.
  EXPECT_TRUE(cancelled.started_at.has_value());
  EXPECT_TRUE(cancelled.finished_at.has_value());
  EXPECT_TRUE(entries(out_).empty());
  EXPECT_FALSE(is_batch_export_running(core_));
  EXPECT_FALSE(request_batch_export_cancel(core_, first->task_id));

  auto next = launch_batch_export(core_, request_into(out_));
  ASSERT_TRUE(next.has_value());
  // Number 1 went to the first batch and 2 and 3 to the two refusals, so the next is 4. Gaps in
  // the ids are normal.
  EXPECT_EQ(next->task_id, "export-1700000000250-4");
  // The refusals used numbers but left no tasks in the list.
  EXPECT_EQ(list_batch_export_tasks(core_).size(), 2u);
}

TEST_F(BatchExportTest, AWorkerThatCannotStartLeavesNoTask) {
  put_session("a", "Alpha", 10);
  set_thread_spawner_for_testing(&refuse_thread);
  // By the time the spawn fails the task is registered, so it has to be taken out again. Left in
  // place as queued, it would refuse every later batch as already running.
  auto refused = launch_batch_export(core_, request_into(out_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "application.batch_export_thread_failed");
  EXPECT_TRUE(list_batch_export_tasks(core_).empty());
  // With the real spawner back, the same request goes through, which shows that the failed launch
  // blocks nothing.
  set_thread_spawner_for_testing(nullptr);
  EXPECT_EQ(run_batch(request_into(out_)).status, BatchExportStatus::Succeeded);
}

TEST_F(BatchExportTest, WritesOneFilePerSessionOnItsThreadAndCountsEach) {
  // A session the index does not hold is read from its transcript.
  const std::string codex = scan_codex_session("codex-a", "Fix the flaky parser test please", "Retried");
  // Removes the indexed rows and leaves the session itself, so this one is selected like the
  // others but its text has to come from the transcript.
  ASSERT_TRUE(repository_->remove_session_search_index(codex).has_value());
  put_session("a", "Alpha", 40);
  put_session("b", "  a:b/c?  ", 30);
  put_session("c", std::nullopt, 20);
  // The scan gave this session its title, so the expected file name is worked out from the stored
  // title and not written down here.
  const std::string codex_title = *(*repository_->get_indexed_session(codex))->title;

  auto hooked = hook_catalog();
  // The hook runs on the worker's thread while this set belongs to the test, so both sides take
  // the mutex.
  std::mutex seen_mutex;
  std::set<std::string> threads;
  hooked->on_get = [&](std::string_view) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    threads.insert(current_thread_task_name());
  };

  struct Case {
    ExportScope scope;
    BatchExportFormat format;
    std::string suffix;
  };
  const Case cases[] = {
      {ExportScope::FullConversation, BatchExportFormat::Markdown, ".md"},
      {ExportScope::QuestionAnswerPairs, BatchExportFormat::Word, "-qa.docx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const fs::path folder = tree_.mkdir("out" + c.suffix);
    BatchExportRequest request = request_into(folder);
    request.filter.scope = c.scope;
    request.filter.format = c.format;
    const BatchExportTask task = run_batch(request);
    EXPECT_EQ(task.status, BatchExportStatus::Succeeded);
    EXPECT_EQ(task.total_files, 4u);
    EXPECT_EQ(task.completed_files, 4u);
    EXPECT_EQ(task.succeeded, 4u);
    // "a", "b" and "c" come from the index; the scanned Codex session, whose rows were removed, is
    // the one read on demand.
    EXPECT_EQ(task.indexed_sessions, 3u);
    EXPECT_EQ(task.on_demand_sessions, 1u);
    EXPECT_TRUE(task.errors.empty());
    EXPECT_TRUE(task.started_at && task.finished_at && *task.started_at <= *task.finished_at);
    EXPECT_EQ(task.filter, request.filter);

    // The title "  a:b/c?  " loses its outer spaces, and ':', '/' and '?' become '-', which gives
    // "a-b-c-". A session without a title is named "conversation".
    const std::set<std::string> names = {"Alpha" + c.suffix, "a-b-c-" + c.suffix, "conversation" + c.suffix,
                                         export_file_name(codex_title, c.scope, c.format)};
    EXPECT_EQ(entries(folder), names);
    // The bytes reported must be the sizes of the finished files added up, for Word as well as for
    // Markdown.
    std::uint64_t bytes = 0;
    for (const auto& name : names) bytes += fs::file_size(folder / name);
    EXPECT_EQ(task.written_bytes, bytes);

    // The same session exported directly on this thread must give the same text as the file of the
    // batch. The test's thread has no task name, so this lookup adds an empty name to the set.
    SessionExportQuery query;
    query.session_id = "session:a";
    query.scope = c.scope;
    auto markdown = export_session_markdown(core_, query);
    ASSERT_TRUE(markdown.has_value());
    const std::string written = read_file(folder / ("Alpha" + c.suffix));
    if (c.format == BatchExportFormat::Markdown) {
      EXPECT_EQ(written, markdown->markdown);
    } else {
      // A Word file is a zip archive, so its bytes are not compared with a text; it is enough that
      // the main document part is present once and is well-formed XML.
      const auto parts = test::zip_parts(written);
      ASSERT_EQ(parts.count("word/document.xml"), 1u);
      EXPECT_TRUE(test::XmlDocument(parts.at("word/document.xml")).ok());
    }
  }
  // Every export of the batches ran on the worker thread, none on this one.
  threads.erase("");  // the direct export above
  EXPECT_EQ(threads, (std::set<std::string>{"batch-export-task"}));
}

// The batch meets an existing file, a folder under a target name and two sessions of one title,
// once under each policy. The times 40 down to 10 fix the order, so "same1" is written before
// "same2".
TEST_F(BatchExportTest, ConflictPoliciesSkipKeepBothOrOverwrite) {
  put_session("alpha", "Alpha", 40);
  put_session("beta", "Beta", 30);
  put_session("same1", "Same", 20, {{MessageRole::User, "first"}});
  put_session("same2", "Same", 10, {{MessageRole::User, "second"}});

  struct Case {
    ConflictPolicy policy;
    std::uint64_t succeeded, skipped, failed;
    std::set<std::string> files;
    std::string alpha;  // what Alpha.md holds afterwards ("" for the export)
    std::string same;   // a text Same.md holds
  };
  // The second "Same" of the batch never lands on the first one's file.
  const Case cases[] = {
      {ConflictPolicy::Skip, 2, 2, 0, {"Alpha.md", "Beta.md", "Same.md", "Same (2).md"}, "old", "first"},
      {ConflictPolicy::KeepBoth,
       4,
       0,
       0,
       {"Alpha.md", "Alpha (2).md", "Beta.md", "Beta (2).md", "Same.md", "Same (2).md"},
       "old",
       "first"},
      // The rename cannot replace a folder: that session fails, the rest go on.
      {ConflictPolicy::Overwrite, 3, 0, 1, {"Alpha.md", "Beta.md", "Same.md", "Same (2).md"}, "", "first"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    const fs::path folder = tree_.mkdir("out" + std::to_string(n++));
    // Alpha.md is an ordinary file. Beta.md is a folder, which also counts as taken: "skip" passes
    // over it and "keep both" goes to "Beta (2).md", but "overwrite" cannot rename a file onto it.
    write_file(folder / "Alpha.md", "old");
    fs::create_directory(folder / "Beta.md");
    const BatchExportTask task = run_batch(request_into(folder, c.policy));
    EXPECT_EQ(task.succeeded, c.succeeded);
    EXPECT_EQ(task.skipped, c.skipped);
    EXPECT_EQ(task.failed, c.failed);
    EXPECT_EQ(task.completed_files, 4u);
    // Skipped sessions were exported and count by where their text came from.
    EXPECT_EQ(task.indexed_sessions, c.succeeded + c.skipped);
    // The skip case ends as Succeeded with 2 files written and 2 skipped: a skip is not a failure.
    // The one failed rename of the overwrite case makes the batch partially succeeded.
    EXPECT_EQ(task.status, c.failed ? BatchExportStatus::PartiallySucceeded : BatchExportStatus::Succeeded);
    // The exact list also shows that the failed rename left no temporary file behind.
    EXPECT_EQ(entries(folder), c.files);
    const std::string alpha = read_file(folder / "Alpha.md");
    if (c.alpha.empty()) {
      EXPECT_NE(alpha.find("# Alpha"), std::string::npos);
    } else {
      EXPECT_EQ(alpha, c.alpha);
    }
    EXPECT_NE(read_file(folder / "Same.md").find(c.same), std::string::npos);
    if (c.failed) {
      ASSERT_EQ(task.errors.size(), 1u);
      const StructuredError& error = task.errors[0];
      EXPECT_EQ(error.code, "application.batch_export_commit_failed");
      EXPECT_EQ(error.category, ErrorCategory::Io);
      EXPECT_TRUE(error.retryable);
      // The error names the session it belongs to, since the batch goes on and its list may hold
      // errors of several sessions.
      EXPECT_EQ(error.details.find("session_id")->as_string(), "session:beta");
      EXPECT_TRUE(error.details.find("io_reason") != nullptr);
    }
  }
}

// Sessions that share a title in one batch: every one of them ends in a file
// of its own, whatever the policy, and the receipt counts what is on disk.
// The policy only decides about files that were there before the batch.
TEST_F(BatchExportTest, SessionsSharingATitleInOneBatchEachGetAFileOfTheirOwn) {
  // List order is by time, newest first: pair-1, pair-2, triple-1 ... solo.
  const char* const kSessions[][2] = {{"pair-1", "Pair"},     {"pair-2", "Pair"},     {"triple-1", "Triple"},
                                      {"triple-2", "Triple"}, {"triple-3", "Triple"}, {"solo", "Solo"}};
  // Counting down from 100 to 95 gives every session its own time, so the newest-first order is
  // the order of the table.
  std::uint64_t time = 100;
  for (const auto& [id, title] : kSessions) {
    // The body carries the id, which lets the test tell from a file's text which session was
    // written into it.
    put_session(id, title, time--, {{MessageRole::User, std::string("body of ") + id}});
  }
  const std::map<std::string, std::string> kNone;
  const std::map<std::string, std::string> kBefore = {{"Pair.md", "old pair"},
                                                      {"Triple (2).md", "old triple"}};
  const std::map<std::string, std::string> kEveryOneNew = {
      {"Pair.md", "pair-1"},         {"Pair (2).md", "pair-2"},     {"Triple.md", "triple-1"},
      {"Triple (2).md", "triple-2"}, {"Triple (3).md", "triple-3"}, {"Solo.md", "solo"}};

  struct Case {
    const char* name;
    ConflictPolicy policy;
    // A reference to one of the maps declared above, which live until the end of the test.
    const std::map<std::string, std::string>& before;  // file name -> what it holds
    std::uint64_t succeeded, skipped;
    // Every file afterwards -> the session it holds, or the old text.
    std::map<std::string, std::string> after;
  };
  // A session's name within the batch is settled first and the policy is then applied to it. With
  // "skip", pair-1 meets the old Pair.md and is skipped, yet pair-2 still goes to "Pair (2).md";
  // triple-2 is due at "Triple (2).md", finds the old file and is skipped. With "keep both" the
  // numbering moves past the old files: pair-1 takes 2, pair-2 takes 3, triple-2 takes 3 and
  // triple-3 takes 4.
  const Case kCases[] = {
      {"skip, empty folder", ConflictPolicy::Skip, kNone, 6, 0, kEveryOneNew},
      {"overwrite, empty folder", ConflictPolicy::Overwrite, kNone, 6, 0, kEveryOneNew},
      {"keep both, empty folder", ConflictPolicy::KeepBoth, kNone, 6, 0, kEveryOneNew},
      {"skip, files there before",
       ConflictPolicy::Skip,
       kBefore,
       4,
       2,
       {{"Pair.md", "old pair"},
        {"Pair (2).md", "pair-2"},
        {"Triple.md", "triple-1"},
        {"Triple (2).md", "old triple"},
        {"Triple (3).md", "triple-3"},
        {"Solo.md", "solo"}}},
      {"overwrite, files there before", ConflictPolicy::Overwrite, kBefore, 6, 0, kEveryOneNew},
      {"keep both, files there before",
       ConflictPolicy::KeepBoth,
       kBefore,
       6,
       0,
       {{"Pair.md", "old pair"},
        {"Pair (2).md", "pair-1"},
        {"Pair (3).md", "pair-2"},
        {"Triple.md", "triple-1"},
        {"Triple (2).md", "old triple"},
        {"Triple (3).md", "triple-2"},
        {"Triple (4).md", "triple-3"},
        {"Solo.md", "solo"}}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = tree_.mkdir("same" + std::to_string(n++));
    for (const auto& [name, text] : c.before) write_file(folder / name, text);
    const BatchExportTask task = run_batch(request_into(folder, c.policy));
    EXPECT_EQ(task.status, BatchExportStatus::Succeeded);
    EXPECT_EQ(task.succeeded, c.succeeded);
    EXPECT_EQ(task.skipped, c.skipped);
    EXPECT_EQ(task.failed, 0u);
    EXPECT_EQ(task.completed_files, 6u);

    std::map<std::string, std::string> after;
    std::uint64_t written = 0;
    std::uint64_t written_bytes = 0;
    for (const auto& name : entries(folder)) {
      const std::string text = read_file(folder / name);
      // Starts as the text itself and becomes a session id when a body is recognised, so a file
      // that still equals its text is one from before the batch.
      std::string holds = text;
      for (const auto& [id, title] : kSessions) {
        if (text.find(std::string("body of ") + id) != std::string::npos) holds = id;
      }
      if (holds != text) {
        ++written;
        written_bytes += text.size();
      }
      after[name] = holds;
    }
    EXPECT_EQ(after, c.after);
    // The receipt's counts are the files on disk: one file per written session.
    EXPECT_EQ(written, task.succeeded);
    EXPECT_EQ(written_bytes, task.written_bytes);
    // An overwritten file is counted both in what was there and in what succeeded, so it is taken
    // off once. With the two old files: overwrite leaves 2 + 6 - 2 = 6, skip 2 + 4 = 6 and keep
    // both 2 + 6 = 8.
    const std::uint64_t replaced = c.policy == ConflictPolicy::Overwrite ? c.before.size() : 0;
    EXPECT_EQ(after.size(), c.before.size() + task.succeeded - replaced);
  }
}

TEST_F(BatchExportTest, ExhaustedNamesFailThatSessionAndTheBatchGoesOn) {
  put_session("full", "Full", 20);
  put_session("other", "Other", 10);
  write_file(out_ / "Full.md", "taken");
  // Takes every numbered name from 2 up to the last one allowed; with Full.md itself taken too,
  // "keep both" has nowhere left to go.
  for (std::uint32_t i = 2; i <= kLastKeepBothNumber; ++i) {
    write_file(out_ / keep_both_candidate("Full", i, "md"), "");
  }
  const BatchExportTask task = run_batch(request_into(out_, ConflictPolicy::KeepBoth));
  EXPECT_EQ(task.status, BatchExportStatus::PartiallySucceeded);
  EXPECT_EQ(task.succeeded, 1u);
  EXPECT_EQ(task.failed, 1u);
  ASSERT_EQ(task.errors.size(), 1u);
  // Running out of names is an error of that one session. The search ends at the last number
  // instead of going on, and the next session is written as usual.
  EXPECT_EQ(task.errors[0].code, "application.batch_export_name_exhausted");
  EXPECT_EQ(task.errors[0].details.find("session_id")->as_string(), "session:full");
  EXPECT_TRUE(fs::exists(out_ / "Other.md"));
}

TEST_F(BatchExportTest, FailedSessionsCarryTheirIdAndALinkAtTheTemporaryNameIsNotFollowed) {
  // No indexed rows and no transcript: the re-read fails.
  put_session("nosource", "Nosource", 20, {});
  put_session("linked", "Linked", 10);
  const fs::path victim = tree_.write("victim.txt", "keep me");
  // The temporary name depends on the final name and the process id. The worker is a thread of
  // this process, so the test can work out the name in advance and occupy it.
  const std::string temporary =
      temporary_export_file_name("Linked.md", static_cast<std::uint64_t>(::getpid()));
  tree_.symlink(victim, "out/" + temporary);

  const BatchExportTask task = run_batch(request_into(out_));
  // Every session failed: partially succeeded, not failed.
  EXPECT_EQ(task.status, BatchExportStatus::PartiallySucceeded);
  EXPECT_EQ(task.failed, task.total_files);
  // Errors are in list order: "nosource" at time 20 was tried before "linked" at time 10.
  ASSERT_EQ(task.errors.size(), 2u);
  EXPECT_EQ(task.errors[0].code, "application.session_source_missing");
  EXPECT_EQ(task.errors[0].details.find("session_id")->as_string(), "session:nosource");
  EXPECT_EQ(task.errors[1].code, "application.batch_export_write_failed");
  EXPECT_EQ(task.errors[1].details.find("session_id")->as_string(), "session:linked");
  EXPECT_TRUE(task.errors[1].details.find("io_reason") != nullptr);

  // Opening the temporary file through the link would have emptied or replaced this text.
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(out_ / temporary));
  // The link is the one thing in the folder: neither session produced a file, and the failed write
  // did not remove an entry it had not made.
  EXPECT_EQ(entries(out_), (std::set<std::string>{temporary}));
}

// A batch killed while it wrote a file leaves its temporary file behind. The
// next batch into that folder removes every such file of a process that
// ended, of both formats, whatever it writes itself; nothing else goes.
TEST_F(BatchExportTest, TemporaryFilesOfEndedBatchesGoWhenABatchStartsInTheirFolder) {
  put_session("a", "Alpha", 20);
  // The clean-up decides by the process id in the name, so the test needs an id that no running
  // process has.
  const std::uint64_t ended = testing::ended_process_id();
  const BatchExportFormat kFormats[] = {BatchExportFormat::Markdown, BatchExportFormat::Word};
  int n = 0;
  for (const BatchExportFormat format : kFormats) {
    SCOPED_TRACE(format == BatchExportFormat::Word ? "word batch" : "markdown batch");
    const fs::path folder = tree_.mkdir("left" + std::to_string(n++));
    // The tree's helpers take paths from its root, while write_file takes whole paths; this prefix
    // serves the helpers.
    const std::string relative = folder.filename().string() + "/";
    // The first name to be removed is that of the very file this batch will write, so the clean-up
    // must also clear the way for its own output.
    const std::string written = format == BatchExportFormat::Word ? "Alpha.docx" : "Alpha.md";
    // Gone: an ended process's temporary files, for the file this batch
    // writes and for files it never writes, in either format.
    const std::vector<std::string> gone = {
        temporary_export_file_name(written, ended),
        temporary_export_file_name("Other.md", ended),
        temporary_export_file_name("Other.docx", ended),
        temporary_export_file_name("Notes-qa.docx", ended),
    };
    for (const auto& name : gone) write_file(folder / name, "half a fi");
    // Kept: files of a process that still runs (the first process), a
    // folder and a link under an ended process's names, a name of another
    // program's, and finished files.
    const fs::path victim = tree_.write("victim-" + std::to_string(n), "keep me");
    std::set<std::string> kept = {
        temporary_export_file_name("Other.md", 1),
        ".notes.txt.part-" + std::to_string(ended),
        "Other.md",
        "Other.docx",
    };
    for (const auto& name : kept) write_file(folder / name, "someone's");
    // A folder and a link under names that would qualify: the name alone is not enough, the entry
    // also has to be a regular file.
    const std::string subfolder = temporary_export_file_name("Folder.md", ended);
    tree_.mkdir(relative + subfolder);
    const std::string link = temporary_export_file_name("Linked.docx", ended);
    tree_.symlink(victim, relative + link);
    kept.insert({subfolder, link});

    BatchExportRequest request = request_into(folder);
    request.filter.format = format;
    const BatchExportTask task = run_batch(request);
    EXPECT_EQ(task.status, BatchExportStatus::Succeeded);
    EXPECT_EQ(task.succeeded, 1u);
    // Exactly what was kept plus the one new file. A leftover that stayed or a kept entry that
    // went would both break the comparison.
    std::set<std::string> expected = kept;
    expected.insert(written);
    EXPECT_EQ(entries(folder), expected);
    // The link stayed, and the file it leads to was neither removed nor changed.
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(read_file(folder / "Other.md"), "someone's");
  }
}

// A restart replaces the process image and keeps its id: a temporary file
// of this process's id that no write of this image holds was left by an
// earlier image (cut off in the middle of its write by the exec) and goes
// like any other; one that a write of this image holds stays.
TEST_F(BatchExportTest, AnEarlierImagesTemporaryFileOfThisProcessIdGoesAndOneInUseStays) {
  put_session("a", "Alpha", 20);
  // The process id alone cannot tell these leftovers from a write in progress, since both carry
  // the id of this process.
  const std::uint64_t own = static_cast<std::uint64_t>(::getpid());
  const fs::path folder = tree_.mkdir("same-id");
  const std::vector<std::string> earlier = {
      temporary_export_file_name("Beta.md", own),
      temporary_export_file_name("Other.docx", own),
      temporary_export_file_name("Notes-qa.md", own),
  };
  for (const auto& name : earlier) write_file(folder / name, "half a fi");
  const std::string busy = temporary_export_file_name("Busy.md", own);
  write_file(folder / busy, "being writ");
  // Registers the bare file name as being written for as long as this object lives, here until the
  // end of the test. It must exist before the batch starts, or the file would be removed with the
  // others.
  const ::quendrel::fs::TemporaryInUse in_use(busy);

  const BatchExportTask task = run_batch(request_into(folder));
  EXPECT_EQ(task.status, BatchExportStatus::Succeeded);
  std::size_t left = 0;
  for (const auto& name : earlier) left += fs::exists(folder / name) ? 1 : 0;
  std::printf("an earlier image's temporary files left after a batch in their folder: %zu of %zu (limit 0)\n",
              left, earlier.size());
  // The busy file stays beside the new export, and the three unregistered ones are gone.
  EXPECT_EQ(entries(folder), (std::set<std::string>{"Alpha.md", busy}));
}

// Whatever is at a target name, a link of any kind included, counts as
// taken, and a file is never written through a link: "skip" keeps the
// entry, "keep both" goes past it, and "overwrite" replaces the link itself,
// never what it leads to.
TEST_F(BatchExportTest, ALinkAtTheTargetNameIsAnEntryAndNothingIsWrittenThroughIt) {
  put_session("a", "Alpha", 20);
  enum class Leads { nowhere, to_a_file, to_a_folder };
  enum class After { link_kept, written_in_its_place };
  struct Case {
    const char* name;
    Leads leads;
    ConflictPolicy policy;
    std::uint64_t skipped;
    After alpha;                  // what "Alpha.md" is afterwards
    std::set<std::string> files;  // the folder afterwards
  };
  const std::set<std::string> kAlone = {"Alpha.md"};
  const std::set<std::string> kBoth = {"Alpha.md", "Alpha (2).md"};
  // The outcome depends on the policy and not on where the link leads. A link to a folder can be
  // overwritten although a real folder cannot, because a rename replaces the link itself.
  const Case kCases[] = {
      {"a link to nothing, skip", Leads::nowhere, ConflictPolicy::Skip, 1, After::link_kept, kAlone},
      {"a link to nothing, keep both", Leads::nowhere, ConflictPolicy::KeepBoth, 0, After::link_kept, kBoth},
      {"a link to nothing, overwrite", Leads::nowhere, ConflictPolicy::Overwrite, 0,
       After::written_in_its_place, kAlone},
      {"a link to a file, skip", Leads::to_a_file, ConflictPolicy::Skip, 1, After::link_kept, kAlone},
      {"a link to a file, keep both", Leads::to_a_file, ConflictPolicy::KeepBoth, 0, After::link_kept, kBoth},
      {"a link to a file, overwrite", Leads::to_a_file, ConflictPolicy::Overwrite, 0,
       After::written_in_its_place, kAlone},
      {"a link to a folder, skip", Leads::to_a_folder, ConflictPolicy::Skip, 1, After::link_kept, kAlone},
      {"a link to a folder, keep both", Leads::to_a_folder, ConflictPolicy::KeepBoth, 0, After::link_kept,
       kBoth},
      {"a link to a folder, overwrite", Leads::to_a_folder, ConflictPolicy::Overwrite, 0,
       After::written_in_its_place, kAlone},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(n++);
    const fs::path folder = tree_.mkdir("linked" + id);
    // What the link leads to lies outside the folder, where a write through
    // the link would show.
    const fs::path away = tree_.path("away" + id);
    // For a link to nothing neither line applies, so the path stays absent and the link dangles.
    if (c.leads == Leads::to_a_file) write_file(away, "keep me");
    if (c.leads == Leads::to_a_folder) fs::create_directory(away);
    tree_.symlink(away, "linked" + id + "/Alpha.md");

    const BatchExportTask task = run_batch(request_into(folder, c.policy));
    EXPECT_EQ(task.status, BatchExportStatus::Succeeded);
    EXPECT_EQ(task.skipped, c.skipped);
    // There is one session, so it is either skipped or written: 1 and 0, or 0 and 1.
    EXPECT_EQ(task.succeeded, 1u - c.skipped);
    EXPECT_EQ(entries(folder), c.files);
    if (c.alpha == After::link_kept) {
      // On an entry that is no link, read_symlink gives an empty path and sets the code, so the
      // case fails with a message instead of an exception.
      std::error_code not_a_link;
      EXPECT_EQ(fs::read_symlink(folder / "Alpha.md", not_a_link), away) << not_a_link.message();
    } else {
      // symlink_status looks at the entry itself. A plain status would follow a link to a file and
      // report a regular file even if nothing had been replaced.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "Alpha.md")));
      EXPECT_NE(read_file(folder / "Alpha.md").find("# Alpha"), std::string::npos);
    }
    if (c.files.contains("Alpha (2).md")) {
      EXPECT_NE(read_file(folder / "Alpha (2).md").find("# Alpha"), std::string::npos);
    }
    switch (c.leads) {
      case Leads::nowhere:
        // A write through the dangling link would have created a file here, since opening for
        // writing creates what is missing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(away)));
        break;
      case Leads::to_a_file:
        EXPECT_EQ(read_file(away), "keep me");
        break;
      case Leads::to_a_folder:
        // An export moved into the linked folder, instead of onto the link, would show up here.
        EXPECT_TRUE(fs::is_empty(away));
        break;
    }
  }
}

// The cancel comes from inside the lookup of the second session, on the worker's own thread, so it
// falls between the start of that export and the writing of its file on every run.
TEST_F(BatchExportTest, ACancelDuringAnExportStopsBeforeItsFileAndLeavesNoTemporaryFile) {
  put_session("a", "Alpha", 30);
  put_session("b", "Beta", 20);
  put_session("c", "Gamma", 10);
  const BatchExportFilter formats[] = {
      {std::nullopt, std::nullopt, std::nullopt, ExportScope::FullConversation, BatchExportFormat::Markdown,
       std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, ExportScope::FullConversation, BatchExportFormat::Word,
       std::nullopt},
  };
  int n = 0;
  for (const auto& filter : formats) {
    SCOPED_TRACE(n);
    auto hooked = hook_catalog();
    hooked->on_get = [this](std::string_view id) {
      if (id != "session:b") return;
      for (const auto& t : list_batch_export_tasks(core_)) {
        // The list also holds the task of the earlier round, which has ended; the status check
        // picks the batch now running.
        if (is_active_status(t.status)) request_batch_export_cancel(core_, t.task_id);
      }
    };
    const fs::path folder = tree_.mkdir("out" + std::to_string(n++));
    BatchExportRequest request = request_into(folder);
    request.filter = filter;
    const BatchExportTask task = run_batch(request);
    EXPECT_EQ(task.status, BatchExportStatus::Cancelled);
    EXPECT_EQ(task.total_files, 3u);
    // "a" was finished before the cancel, "b" was dropped in the middle of its export and "c" was
    // not begun. Neither of the last two counts as completed or as failed.
    EXPECT_EQ(task.completed_files, 1u);
    EXPECT_EQ(task.succeeded, 1u);
    // A leftover temporary file would be a second entry. The check on the start of the name holds
    // for both "Alpha.md" and "Alpha.docx".
    EXPECT_EQ(entries(folder).size(), 1u);
    EXPECT_EQ(entries(folder).begin()->rfind("Alpha.", 0), 0u);
  }
}

TEST_F(BatchExportTest, APanicInAnExportFailsTheBatchAndKeepsWhatWasWritten) {
  put_session("a", "Alpha", 20);
  put_session("b", "Beta", 10);
  // The exception leaves the lookup on the worker's thread. If the worker did not catch it, the
  // whole process would end and the task would stay active.
  hook_catalog()->on_get = [](std::string_view id) {
    if (id == "session:b") throw std::runtime_error("unexpected");
  };
  const BatchExportTask task = run_batch(request_into(out_));
  // Failed, and not partially succeeded as when sessions return errors: an unexpected exception
  // ends the batch as a whole.
  EXPECT_EQ(task.status, BatchExportStatus::Failed);
  ASSERT_EQ(task.errors.size(), 1u);
  EXPECT_EQ(task.errors[0].code, "application.batch_export_worker_panicked");
  EXPECT_EQ(task.errors[0].category, ErrorCategory::Internal);
  EXPECT_FALSE(task.errors[0].retryable);
  // The error belongs to the batch and not to a session, so it has no session id, and the
  // exception's text is not passed on either.
  EXPECT_TRUE(task.errors[0].details.empty());
  EXPECT_TRUE(task.finished_at.has_value());
  EXPECT_EQ(entries(out_), (std::set<std::string>{"Alpha.md"}));
}

TEST_F(BatchExportTest, SelectionReadsEveryPageAndJudgesEachSessionByItsTime) {
  // Times run from 1000 to 1249, one per session, so the expected counts can be read off the
  // bounds.
  for (int i = 0; i < 250; ++i) put_session("s" + std::to_string(i), "S", 1000 + i, {});
  Session claude;
  claude.session_id = "session:claude";
  claude.source_product = source_product(SupportedProduct::claude_code);
  claude.created_at = 5000;  // judged by its creation time
  ASSERT_TRUE(repository_->upsert_session(claude).has_value());
  // Has neither an update nor a creation time. It is selected when no bound is set and drops out
  // as soon as one is.
  Session timeless;
  timeless.session_id = "session:timeless";
  timeless.source_product = source_product(SupportedProduct::codex);
  ASSERT_TRUE(repository_->upsert_session(timeless).has_value());

  struct Case {
    const char* name;
    std::optional<std::string> product;
    std::optional<std::uint64_t> after, before;
    std::size_t count;
  };
  // Everything is 250 + 2 = 252. Both bounds are inclusive, so 1100 to 1100 takes one session and
  // an upper bound of 1009 takes the ten from 1000 to 1009. The lower bound of 1200 takes 50
  // numbered sessions and the one created at 5000.
  const Case cases[] = {
      {"everything", std::nullopt, std::nullopt, std::nullopt, 252},
      {"one product", "claude_code", std::nullopt, std::nullopt, 1},
      {"equal bounds", std::nullopt, 1100, 1100, 1},
      {"lower bound only", std::nullopt, 1200, std::nullopt, 51},  // 1200..1249 and the creation time
      {"upper bound only", std::nullopt, std::nullopt, 1009, 10},
      {"nothing", "antigravity", std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CountingQueries queries(repository_);
    BatchExportFilter filter;
    filter.source_product_id = c.product;
    filter.updated_after = c.after;
    filter.updated_before = c.before;
    auto selected = collect_batch_export_sessions(queries, filter);
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(selected->size(), c.count);
    // 252 sessions in pages of 100 need three reads, and the third, with 52, is the last. The
    // offsets are the same for every filter, even one that takes nothing, so pages are counted
    // before the filter is applied.
    EXPECT_EQ(queries.offsets, (std::vector<std::uint64_t>{0, 100, 200}));
  }

  // A page error ends the selection and nothing starts.
  auto failing = std::make_shared<testing::CountingQueries>(repository_);
  // The third page fails after two good ones. The 200 sessions already read must not be exported
  // as if they were the whole selection.
  failing->failing_offset = 200;
  core_.session_queries = failing;
  auto started = launch_batch_export(core_, request_into(out_));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code, "storage.session_list_failed");
  EXPECT_TRUE(list_batch_export_tasks(core_).empty());
}

// The repository reads the selection in one pass and the preview's sizes in
// one statement; both answer what the pages of 100 and each session's rows
// read whole answer, across runs of equal times, sessions judged by their
// creation time or without any time, and every kind of filter.
TEST_F(BatchExportTest, OnePassSelectionAndPreviewEqualThePagedOnes) {
  for (int i = 0; i < 260; ++i) {
    // 53 and 260 have no common factor, so k takes each value from 0 to 259 once, in a scattered
    // order. Equal times can then not come out in the right order merely because the rows were
    // inserted that way.
    const int k = (i * 53) % 260;  // inserted out of id order
    Session session;
    session.session_id = "session:s" + std::to_string(k);
    session.source_product =
        source_product(k % 3 == 0 ? SupportedProduct::claude_code : SupportedProduct::codex);
    session.title = "S" + std::to_string(k);
    // Multiples of 11 get no creation time and multiples of 5 no update time, so the five
    // multiples of 55, 0 included, have neither. Creation times are 900, 950, 1000 or 1050.
    if (k % 11 != 0) session.created_at = 900 + k % 4 * 50;
    if (k % 5 != 0) session.updated_at = 1000 + k % 7 * 10;  // seven runs of equal times
    ASSERT_TRUE(repository_->upsert_session(session).has_value());
    if (k % 2 == 0) {
      std::vector<MessageSegment> rows;
      // Sessions with an even number are indexed, with one row when k % 4 is 0 and three when it
      // is 2.
      for (std::uint64_t r = 0; r <= static_cast<std::uint64_t>(k % 4); ++r) {
        MessageSegment s;
        s.message_id = "m" + std::to_string(r);
        s.sequence = r / 2;  // a question and its answer may share a sequence
        s.role = (r + k) % 3 == 0 ? MessageRole::User : MessageRole::Assistant;
        // The two-byte letter makes bytes and characters differ: the first body has 2 characters
        // and 3 bytes. A size counted in characters would not match.
        s.body = std::string(r + 1, 'x') + "\xc3\xa9";
        rows.push_back(std::move(s));
      }
      ASSERT_TRUE(repository_->replace_session_search_index(session, "rev-1", rows).has_value());
    }
  }
  auto paged = std::make_shared<testing::CountingQueries>(repository_);
  auto whole_rows = std::make_shared<testing::ForwardingStores>(repository_);
  // The copy shares its other parts with the first core. With the two wrappers in place it takes
  // the general path, by pages and whole rows, over the same data.
  ApplicationCore paged_core = core_;
  paged_core.session_queries = paged;
  paged_core.search_index = whole_rows;

  struct Case {
    const char* name;
    std::optional<std::string> product;
    std::optional<std::uint64_t> after, before;
    ExportScope scope;
  };
  // Update times start at 1000, so the bounds 900 to 999 can match only sessions without one that
  // were created at 900 or 950. The bounds 1030 to 1030 fall inside one run of equal times.
  const Case cases[] = {
      {"everything", std::nullopt, std::nullopt, std::nullopt, ExportScope::FullConversation},
      {"one product", "claude_code", std::nullopt, std::nullopt, ExportScope::QuestionAnswerPairs},
      {"a run of equal times", std::nullopt, 1030, 1030, ExportScope::PersonalOnly},
      {"creation times only", std::nullopt, 900, 999, ExportScope::QuestionAnswerPairs},
      {"a product and a lower bound", "codex", 1020, std::nullopt, ExportScope::FullConversation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchExportFilter filter;
    filter.source_product_id = c.product;
    filter.updated_after = c.after;
    filter.updated_before = c.before;
    filter.scope = c.scope;
    // The recorder is shared by the cases and the previews below add to it, so it is emptied
    // before the pages of this case are counted.
    paged->offsets.clear();
    auto want = collect_batch_export_sessions(*paged, filter);
    EXPECT_EQ(paged->offsets, (std::vector<std::uint64_t>{0, 100, 200}));
    auto got = collect_batch_export_sessions(*repository_, filter);
    ASSERT_TRUE(want.has_value());
    ASSERT_TRUE(got.has_value());
    // Two empty selections would be equal as well, so an empty one would prove nothing.
    ASSERT_FALSE(want->empty());
    // The order is compared too, not just the set of sessions, because the batch writes its files
    // and settles shared titles in list order.
    EXPECT_EQ(*got, *want);

    auto preview = preview_batch_export_counts(core_, filter);
    auto paged_preview = preview_batch_export_counts(paged_core, filter);
    ASSERT_TRUE(preview.has_value());
    ASSERT_TRUE(paged_preview.has_value());
    EXPECT_EQ(*preview, *paged_preview);
    // Makes sure that the sizes compared above came from indexed rows in at least one session.
    EXPECT_GT(preview->indexed_sessions, 0u);
  }
}

TEST_F(BatchExportTest, PreviewCountsSessionsAndEstimatesTheirBytes) {
  // The bodies have 3 and 5 bytes, so each sum below shows which of the two messages was counted.
  put_session("indexed", "Indexed", 20, {{MessageRole::User, "abc"}, {MessageRole::Assistant, "defgh"}});
  put_session("unindexed", "Unindexed", 10, {});
  using F = DisplayField;
  struct Case {
    const char* name;
    ExportScope scope;
    BatchExportFormat format;
    std::optional<std::vector<DisplayField>> fields;
    std::uint64_t indexed, bytes;
  };
  // Each session adds a fixed part, 512 bytes for Markdown or 4608 for Word, whether it is indexed
  // or not; the rest is the text taken. "Whole" is 8 + 512 + 512 = 1032. "Personal word" counts
  // the question alone: 3 + 4608 + 4608 = 9219. Pairs without the assistant count no text at all.
  // An empty field list takes nothing, unlike an absent one, which sets no limit.
  const Case cases[] = {
      {"whole", ExportScope::FullConversation, BatchExportFormat::Markdown, std::nullopt, 1, 8 + 512 + 512},
      {"pairs", ExportScope::QuestionAnswerPairs, BatchExportFormat::Markdown, std::nullopt, 1,
       5 + 3 + 512 + 512},
      {"personal word", ExportScope::PersonalOnly, BatchExportFormat::Word, std::nullopt, 1, 3 + 4608 + 4608},
      {"user field", ExportScope::FullConversation, BatchExportFormat::Markdown, std::vector{F::User}, 1,
       3 + 512 + 512},
      {"pairs without assistant", ExportScope::QuestionAnswerPairs, BatchExportFormat::Markdown,
       std::vector{F::User}, 1, 512 + 512},
      {"no field", ExportScope::FullConversation, BatchExportFormat::Word, std::vector<F>{}, 1, 4608 + 4608},
      {"a source field", ExportScope::FullConversation, BatchExportFormat::Markdown,
       std::vector{F::User, F::ToolResult}, 0, 512 + 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchExportFilter filter;
    filter.scope = c.scope;
    filter.format = c.format;
    filter.display_fields = c.fields;
    auto preview = preview_batch_export_counts(core_, filter);
    ASSERT_TRUE(preview.has_value()) << preview.error().code;
    EXPECT_EQ(preview->session_count, 2u);
    EXPECT_EQ(preview->file_count, 2u);
    EXPECT_EQ(preview->indexed_sessions, c.indexed);
    // With a tool result among the fields the index is not enough, so the indexed session moves to
    // the on-demand side and its text no longer adds to the estimate.
    EXPECT_EQ(preview->on_demand_sessions, 2u - c.indexed);
    EXPECT_EQ(preview->estimated_bytes, c.bytes);
  }

  // A filter that takes nothing: an empty preview and a batch that ends at once.
  BatchExportFilter none;
  // No session of this product was stored, so the selection is empty without being an error.
  none.source_product_id = "antigravity";
  auto empty = preview_batch_export_counts(core_, none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, BatchExportPreview{});
  BatchExportRequest request = request_into(out_);
  request.filter = none;
  const BatchExportTask task = run_batch(request);
  // A batch without files still gets a task and ends as succeeded, so the caller needs no special
  // case for an empty selection.
  EXPECT_EQ(task.status, BatchExportStatus::Succeeded);
  EXPECT_EQ(task.total_files, 0u);
}

}  // namespace
}  // namespace quendrel
