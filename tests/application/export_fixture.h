// Sessions put straight into the library (catalogue row and indexed rows, no
// transcript behind them), Codex transcripts scanned in, and stores that let
// a test step into a running batch.
#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "application/batch_export.h"
#include "application/scan_tasks.h"
#include "domain/identifiers.h"
#include "forwarding_stores.h"
#include "infrastructure/adapter_runtime/builtin_rules.h"
#include "platform/threads/background_threads.h"

namespace quendrel::testing {

// Passes every call on; `on_get` runs before each session lookup.
class HookedCatalog : public ForwardingStores {
 public:
  using ForwardingStores::ForwardingStores;
  // Left empty, the hook is skipped. It runs in whichever thread makes the lookup and before the
  // inner store answers, so a test can change stored state or hold the batch at that exact point.
  // Set it before the batch starts, as nothing guards the assignment.
  std::function<void(std::string_view session_id)> on_get;

  Result<std::optional<Session>> get_indexed_session(std::string_view id) override {
    if (on_get) on_get(id);
    return ForwardingStores::get_indexed_session(id);
  }
};

// Passes every call on, noting the offsets of the pages asked for and
// failing the page at `failing_offset`.
class CountingQueries : public SessionQueryStore {
 public:
  explicit CountingQueries(std::shared_ptr<SessionQueryStore> inner) : inner_(std::move(inner)) {}
  // Filled without a lock, so read it once the work that lists pages has ended.
  std::vector<std::uint64_t> offsets;
  // Matched exactly against the start of a page: with 200 here, the page asked for at offset 200
  // fails, while one at 100 that spans more rows still passes. Unset, no page fails.
  std::optional<std::uint64_t> failing_offset;

  Result<PagedList<SessionSummary>> list_session_page(const SessionListQuery& q) override {
    // Recorded ahead of the failure check, so a refused page still shows up in the list.
    offsets.push_back(q.offset);
    if (failing_offset && *failing_offset == q.offset) {
      return fail(new_structured_error("storage.session_list_failed", "storage", ErrorCategory::Storage,
                                       "The local database operation failed", false));
    }
    return inner_->list_session_page(q);
  }
  // The remaining calls are forwarded by hand because this class derives from the interface
  // itself, not from ForwardingStores.
  Result<std::vector<ProcessingRun>> list_recent_processing_runs(std::uint64_t n) override {
    return inner_->list_recent_processing_runs(n);
  }
  Result<ProductSessionCounts> count_indexed_sessions_by_product() override {
    return inner_->count_indexed_sessions_by_product();
  }
  Result<std::vector<WorkingDirectoryCount>> list_working_directory_counts() override {
    return inner_->list_working_directory_counts();
  }
  Status set_favorite_flag(std::string_view id, bool f) override { return inner_->set_favorite_flag(id, f); }
  Result<std::uint64_t> count_indexed_favorites() override { return inner_->count_indexed_favorites(); }
  Result<bool> is_favorite_session(std::string_view id) override { return inner_->is_favorite_session(id); }
  Result<SidebarRecentFilters> list_recent_filter_groups(std::uint64_t n) override {
    return inner_->list_recent_filter_groups(n);
  }

 private:
  std::shared_ptr<SessionQueryStore> inner_;
};

// Input for put_session; the place in the list decides the message's id and sequence.
struct Turn {
  MessageRole role;
  std::string text;
};

class ExportFixture : public AppFixture {
 protected:
  // The spawner is set through a free function and would outlive the fixture, so a test that
  // replaced it must not pass its own on to the next one.
  void TearDown() override { set_thread_spawner_for_testing(nullptr); }

  // A Codex session in the catalogue, with one indexed row per turn.
  Session put_session(std::string name, std::optional<std::string> title,
                      std::optional<std::uint64_t> updated_at,
                      std::vector<Turn> turns = {{MessageRole::User, "question"},
                                                 {MessageRole::Assistant, "answer"}}) {
    // The id is built from the name, so "a" becomes "session:a" and a second call with the same
    // name updates that row instead of adding one.
    Session session;
    session.session_id = "session:" + name;
    session.source_product = source_product(SupportedProduct::codex);
    session.title = std::move(title);
    session.updated_at = updated_at;
    EXPECT_TRUE(repository_->upsert_session(session).has_value());
    // With no turns the index is left untouched, which gives a session that is catalogued but has
    // no indexed rows from here.
    if (!turns.empty()) {
      std::vector<MessageSegment> segments;
      std::uint64_t sequence = 0;
      for (auto& turn : turns) {
        MessageSegment s;
        // The id takes the counter before it is raised and the sequence takes it after: for "a"
        // the first turn is "a-m0" with sequence 1, the second "a-m1" with sequence 2.
        s.message_id = name + "-m" + std::to_string(sequence);
        s.sequence = ++sequence;
        s.role = turn.role;
        s.body = std::move(turn.text);
        segments.push_back(std::move(s));
      }
      // A failed write is recorded without stopping, since a function that returns a value cannot
      // use the ASSERT macros. The session is returned either way.
      EXPECT_TRUE(repository_->replace_session_search_index(session, "rev-1", segments).has_value());
    }
    return session;
  }

  // Writes a Codex rollout, scans every source and answers the session's id.
  std::string scan_codex_session(std::string_view native_id, std::string_view prompt,
                                 std::string_view answer) {
    tree_.write("home/.codex/sessions/2025/11/17/rollout-" + std::string(native_id) + ".jsonl",
                codex_rollout(native_id, prompt, answer));
    auto run = start_all_sources_scan(core_);
    EXPECT_TRUE(run.has_value());
    // The scan must have ended before the id is handed out. The id is computed from the native id,
    // not read back from the scan, so it comes out the same even if nothing was indexed.
    if (run) wait_for_run(run->processing_run_id);
    return derive_session_id("codex_cli", kProductNativeId, {std::string(native_id)});
  }

  // Waits until the batch is no longer active.
  BatchExportTask wait_for_batch(const std::string& task_id) {
    // Up to 3000 polls with 10 ms between them, so a stuck batch fails the test after about 30
    // seconds instead of hanging it.
    for (int i = 0; i < 3000; ++i) {
      auto task = get_batch_export_task(core_, task_id);
      // A failed lookup is retried like an active task. Whatever inactive status comes first ends
      // the wait, so callers have to check the outcome themselves.
      if (task && !is_active_status(task->status)) return *task;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "batch " << task_id << " did not finish";
    return {};
  }

  // Fields other than the folder and the policy keep their defaults.
  BatchExportRequest request_into(const std::filesystem::path& folder,
                                  ConflictPolicy policy = ConflictPolicy::Skip) const {
    BatchExportRequest request;
    request.output_directory = folder.string();
    request.conflict_policy = policy;
    return request;
  }

  // Starts the batch and waits for its end.
  BatchExportTask run_batch(const BatchExportRequest& request) {
    // A refused launch is recorded as a failure with its error code, and the caller then gets a
    // default task.
    auto task = launch_batch_export(core_, request);
    EXPECT_TRUE(task.has_value()) << (task ? "" : task.error().code);
    return task ? wait_for_batch(task->task_id) : BatchExportTask{};
  }

  // Lists the top level only, subfolders included. The set makes comparison independent of
  // directory order, and a missing folder throws.
  static std::set<std::string> entries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      names.insert(e.path().filename().string());
    return names;
  }
};

}  // namespace quendrel::testing
