// What a cancelled scan's run says: the progress where its index build
// stopped, and as added only the conversations that became searchable. A
// cancel that comes once the work is done stops nothing, and the run says
// the work was done.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "application/scan_tasks.h"
#include "forwarding_stores.h"
#include "infrastructure/adapter_runtime/parallel_work.h"
#include "infrastructure/parsing/source_file.h"
#include "platform/threads/background_threads.h"
#include "support/held_file_read.h"
#include "support/held_write.h"

namespace quendrel {
namespace {

using testing::codex_rollout;

// Records a cancel of the run at a chosen moment of its work, as a press of
// the cancel button would: just before the `cancel_before_checkpoint`-th
// checkpoint (counting from 1), or right after a save of the run's final
// progress (phase "indexed"), or once the probe has asked at its checkpoint.
// The cancel is asked of the run store, or through `cancel_command` when it
// is set, as the page's cancel asks (which raises the run's flag too).
class CancellingStores : public testing::ForwardingStores {
 public:
  using ForwardingStores::ForwardingStores;

  std::size_t cancel_before_checkpoint = 0;  // 0: never
  std::atomic<bool> cancel_after_final_progress{false};
  bool cancel_after_probe_checkpoint = false;
  std::function<Result<CancelRunOutcome>(const std::string& id)> cancel_command;

  Result<bool> save_processing_checkpoint(const ProcessingCheckpoint& checkpoint) override {
    if (++checkpoints_ == cancel_before_checkpoint) cancel(checkpoint.processing_run_id);
    return ForwardingStores::save_processing_checkpoint(checkpoint);
  }

  // Asked once a checkpoint is saved.
  Result<bool> is_processing_run_cancel_requested(std::string_view id) override {
    auto requested = ForwardingStores::is_processing_run_cancel_requested(id);
    if (cancel_after_probe_checkpoint) cancel(std::string(id));
    return requested;
  }

  Status save_processing_run(const ProcessingRun& run) override {
    auto saved = ForwardingStores::save_processing_run(run);
    if (run.progress.phase == "indexed" && cancel_after_final_progress.exchange(false)) {
      cancel(run.processing_run_id);
    }
    return saved;
  }

 private:
  void cancel(const std::string& id) {
    auto outcome = cancel_command ? cancel_command(id) : ForwardingStores::request_processing_run_cancel(id);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
    EXPECT_EQ(*outcome, CancelRunOutcome::Requested);
  }

  std::atomic<std::size_t> checkpoints_{0};
};

class ScanCancelTest : public testing::AppFixture {
 protected:
  static constexpr int kRollouts = 10;

  static std::string word(int n) { return "cancelmark" + std::string(1, static_cast<char>('a' + n)) + "zq"; }

  void write_home(bool with_broken_rollout) {
    for (int n = 0; n < kRollouts; ++n) {
      tree_.write("home/.codex/sessions/2025/11/17/rollout-" + std::to_string(n) + ".jsonl",
                  codex_rollout("codex-" + std::to_string(n), "Question " + std::to_string(n), word(n)));
    }
    if (with_broken_rollout) {
      // No session metadata: its parse fails, and it is never searchable.
      tree_.write("home/.codex/sessions/2025/11/17/rollout-broken.jsonl",
                  R"({"timestamp":"2025-11-17T21:30:45.025Z","type":"response_item","payload":{}})"
                  "\n");
    }
  }

  // The core over fresh databases in `folder`, its runs saved through
  // `stores`, reading the home folder `home` (by default the fixture's).
  void use_databases(const std::string& folder, std::shared_ptr<CancellingStores>& stores,
                     std::optional<std::filesystem::path> home = std::nullopt) {
    tree_.mkdir(folder);
    auto db =
        open_local_databases(tree_.path(folder + "/state.sqlite3"), tree_.path(folder + "/index.sqlite3"));
    ASSERT_TRUE(db.has_value()) << db.error().code;
    database_ = *db;
    repository_ = std::make_shared<SqliteRepository>(*db);
    stores = std::make_shared<CancellingStores>(repository_);
    const std::filesystem::path& root = home ? *home : home_;
    SourceRoots roots{root / ".codex/sessions", root / ".gemini/antigravity-cli", root / ".claude/projects"};
    core_ = build_application_core(stores, repository_, repository_, repository_, repository_, roots);
  }

  ProcessingRun scan_all() {
    auto started = start_all_sources_scan(core_);
    EXPECT_TRUE(started.has_value());
    return started ? wait_for_run(started->processing_run_id) : ProcessingRun{};
  }

  // The rollouts whose text a search finds.
  std::uint64_t searchable_rollouts() {
    std::uint64_t found = 0;
    for (int n = 0; n < kRollouts; ++n) {
      auto page = repository_->search_indexed_messages(SearchQuery{word(n), 0, 40});
      EXPECT_TRUE(page.has_value()) << page.error().code;
      if (page && page->total > 0) ++found;
    }
    return found;
  }
};

TEST_F(ScanCancelTest, ACancelPartWayKeepsTheProgressWhereTheBuildStoppedAndCountsWhatBecameSearchable) {
  write_home(true);
  const std::uint64_t total = kRollouts + 1;
  // The checkpoint before which the cancel comes: the first session's, one
  // in the middle, the last session's.
  constexpr std::size_t kStops[] = {1, 6, kRollouts + 1};
  for (const std::size_t stop : kStops) {
    SCOPED_TRACE("cancel before checkpoint " + std::to_string(stop));
    std::shared_ptr<CancellingStores> stores;
    use_databases("data-" + std::to_string(stop), stores);
    stores->cancel_before_checkpoint = stop;
    const ProcessingRun run = scan_all();

    // Cancelled, also when a damaged transcript was met before the stop.
    EXPECT_EQ(run.status, ProcessingRunStatus::Cancelled);
    EXPECT_TRUE(run.finished_at.has_value());
    EXPECT_EQ(run.progress.completed_units, stop - 1);
    EXPECT_EQ(run.progress.total_units, total);
    EXPECT_EQ(run.progress.phase, "indexing");
    // Added: the conversations a search now finds; every other session the
    // build got to is the damaged one.
    EXPECT_EQ(run.counts.succeeded, searchable_rollouts());
    EXPECT_EQ(run.counts.succeeded + run.counts.failed, stop - 1);
    EXPECT_EQ(run.errors.size(), run.counts.failed);
    // The whole catalogue was written before the build began.
    EXPECT_EQ(repository_->list_session_page(SessionListQuery{})->total, total);
  }
}

// The body of the next thread started, held for the test to run where and
// when it chooses.
std::function<void()>& held_body() {
  static std::function<void()> body;
  return body;
}

bool hold_the_body(std::string, std::function<void()> body) {
  held_body() = std::move(body);
  return true;
}

// A scan lists and reads every transcript and writes a row per file and
// per conversation before its index build asks at its first checkpoint
// whether a cancel came. A cancel that comes before that ends the run where
// it came: what was written stays (the library of an earlier scan, whole,
// and the conversations written before the cancel), nothing more is
// catalogued, the run counts nothing added, and the next scan completes the
// library.
TEST_F(ScanCancelTest, ACancelBeforeTheIndexBuildEndsTheRunWithoutCataloguingTheRest) {
  constexpr int kAll = 400;       // half Claude Code transcripts, half Codex rollouts
  constexpr int kPerFolder = 25;  // conversations of one project's or one day's folder
  constexpr int kEarlier = 50;    // conversations of an earlier scan, in the cases that have one
  // Of the 175 new conversations of each product, the catalogue write's
  // cancel comes among Claude Code's, which are written first: the write
  // stops in the middle of one source's rows and never begins the next's.
  // A cancel among the reads comes at the 100th block of 175 files or more.
  constexpr std::uint64_t kWrittenBeforeTheCancel = 150;
  enum class When { at_once, while_listing, while_reading, while_writing_the_catalogue };
  struct Case {
    const char* name;
    When when;
    int earlier;                          // conversations of an earlier scan's library
    const char* read;                     // while_reading: the root whose reads the cancel comes among
    std::uint64_t listed;                 // after the cancelled scan
    std::optional<std::uint64_t> total;   // the run's total, once known
  };
  const Case kCases[] = {
      {"a first scan, at once, before its thread begins", When::at_once, 0, "", 0, std::nullopt},
      {"a first scan, while the files are listed", When::while_listing, 0, "", 0, std::nullopt},
      {"while Claude Code transcripts are read", When::while_reading, kEarlier, ".claude/projects", kEarlier,
       std::nullopt},
      {"while Codex rollouts are read", When::while_reading, kEarlier, ".codex/sessions", kEarlier,
       std::nullopt},
      {"while the catalogue is written", When::while_writing_the_catalogue, kEarlier, "",
       kEarlier + kWrittenBeforeTheCancel, kAll},
  };
  int number = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string home = "home-stop-" + std::to_string(++number);
    const auto write_conversations = [&](int first, int end) {
      for (int n = first; n < end; ++n) {
        const std::string id = "conversation-" + std::to_string(n);
        const std::string folder = std::to_string(10 + n / kPerFolder);
        const std::string answer = "The heronmark answer " + std::to_string(n);
        if (n % 2 == 0) {
          tree_.write(home + "/.codex/sessions/2025/11/" + folder + "/rollout-" + id + ".jsonl",
                      codex_rollout(id, "Question " + std::to_string(n), answer));
        } else {
          tree_.write(home + "/.claude/projects/-work-p" + folder + "/" + id + ".jsonl",
                      testing::claude_line("user", id, id + "-u", "\"Question " + std::to_string(n) + "\"") +
                          testing::claude_line("assistant", id, id + "-a",
                                               R"([{"type":"text","text":")" + answer + R"("}])"));
        }
      }
    };
    const auto listed = [&] { return repository_->list_session_page(SessionListQuery{})->total; };
    const auto codex_listed = [&]() -> std::uint64_t {
      const auto counts = repository_->count_indexed_sessions_by_product();
      const auto codex = counts->find("codex");
      return codex == counts->end() ? 0 : codex->second;
    };
    // One message of each conversation holds the word.
    const auto searchable = [&] {
      return repository_->search_indexed_messages(SearchQuery{"heronmark", 0, 1})->total;
    };
    std::shared_ptr<CancellingStores> stores;
    use_databases("data-stop-" + std::to_string(number), stores, tree_.path(home));
    write_conversations(0, c.earlier);
    if (c.earlier > 0) {
      ASSERT_EQ(scan_all().status, ProcessingRunStatus::Succeeded);
      ASSERT_EQ(listed(), std::uint64_t(c.earlier));
    }
    write_conversations(c.earlier, kAll);

    set_thread_spawner_for_testing(&hold_the_body);
    auto started = start_all_sources_scan(core_);
    set_thread_spawner_for_testing(nullptr);
    ASSERT_TRUE(started.has_value()) << started.error().code;
    const std::string id = started->processing_run_id;
    // As the cancel button asks, from a thread of its own.
    const auto cancel = [&] {
      auto answered = std::async(std::launch::async, [&] { return cancel_core_task(core_, id); });
      ASSERT_TRUE(testing::arrives(answered));
      auto outcome = answered.get();
      ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
      EXPECT_EQ(*outcome, CancelRunOutcome::Requested);
    };
    // The scan's body runs here, so that the hooks see its reads.
    if (c.when == When::at_once) cancel();
    {
      int folders = 0;
      bool reading = false;
      int blocks = 0;
      SourceReadHooks hooks;
      hooks.before_folder_listed = [&](const std::filesystem::path& folder) {
        if (c.when == When::while_listing && ++folders == 10) cancel();
        if (*c.read) reading = folder.native().find(c.read) != std::string::npos;
      };
      // The 100th block read once the root's files are listed.
      hooks.after_block_read = [&](std::uint64_t) {
        if (reading && ++blocks == 100) cancel();
      };
      ScopedSourceReadHooks installed(std::move(hooks));
      std::optional<testing::HeldWrite> hold;
      if (c.when == When::while_writing_the_catalogue) {
        hold.emplace(*database_, [&](const std::string&, std::uint64_t inserted) {
          if (inserted == kWrittenBeforeTheCancel) cancel();
          return true;
        });
      }
      held_body()();
    }
    held_body() = nullptr;

    auto ended = get_core_task(core_, id);
    ASSERT_TRUE(ended.has_value() && ended->has_value());
    const ProcessingRun& run = **ended;
    EXPECT_EQ(run.status, ProcessingRunStatus::Cancelled);
    EXPECT_TRUE(run.finished_at.has_value());
    EXPECT_EQ(run.counts.succeeded, 0u);
    EXPECT_EQ(run.progress.completed_units, 0u);
    EXPECT_EQ(run.progress.total_units, c.total);
    EXPECT_EQ(listed(), c.listed) << "conversations listed after the cancel";
    EXPECT_EQ(codex_listed(), std::uint64_t(c.earlier / 2)) << "Codex conversations listed after the cancel";
    EXPECT_EQ(searchable(), std::uint64_t(c.earlier));

    const ProcessingRun next = scan_all();
    EXPECT_EQ(next.status, ProcessingRunStatus::Succeeded);
    EXPECT_EQ(next.counts.succeeded, std::uint64_t{kAll});
    EXPECT_EQ(listed(), std::uint64_t{kAll});
    EXPECT_EQ(searchable(), std::uint64_t{kAll});
  }
}

// A cancel that comes while a transcript is read for the listing, with no
// read hooks (which keep the reads on one thread): Claude Code's summaries
// are read side by side, longest first, and Codex's one after another. The
// first block read of one long transcript is held, inside the read, until
// the cancel was answered. The transcript is read no further, the run ends
// cancelled with nothing written and nothing counted failed, and the next
// scan lists and indexes every conversation.
TEST_F(ScanCancelTest, ACancelWhileTheListingReadsATranscriptStopsThatRead) {
  constexpr int kClaudeCode = 300;
  constexpr int kCodex = 50;
  constexpr int kAll = kClaudeCode + kCodex + 2;  // and one long transcript of each
  const std::string home = "home-held";
  for (int n = 0; n < kClaudeCode; ++n) {
    const std::string id = "claude-" + std::to_string(n);
    tree_.write(home + "/.claude/projects/-work-p" + std::to_string(n / 25) + "/" + id + ".jsonl",
                testing::claude_line("user", id, id + "-u", "\"Question " + std::to_string(n) + "\"") +
                    testing::claude_line("assistant", id, id + "-a",
                                         R"([{"type":"text","text":"The heronmark answer"}])"));
  }
  for (int n = 0; n < kCodex; ++n) {
    tree_.write(home + "/.codex/sessions/2025/11/17/rollout-" + std::to_string(n) + ".jsonl",
                codex_rollout("codex-" + std::to_string(n), "Question", "The heronmark answer"));
  }
  // About 24 blocks each, all of which the summary reads: a Claude Code
  // summary reads every line, a Codex one up to the first prompt, here last.
  const std::string filler(1000, 'w');
  std::string long_claude_code = testing::claude_line("assistant", "long", "long-a",
                                                      R"([{"type":"text","text":"The heronmark answer"}])");
  std::string long_codex =
      R"({"timestamp":"2025-11-17T21:30:28.664Z","type":"session_meta","payload":{"id":"codex-long"}})"
      "\n";
  for (int n = 0; long_codex.size() < 24 * 65536; ++n) {
    long_claude_code += testing::claude_line("assistant", "long", "long-" + std::to_string(n),
                                             R"([{"type":"text","text":")" + filler + R"("}])");
    long_codex +=
        R"({"timestamp":"2025-11-17T21:31:45.025Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
        filler + "\"}]}}\n";
  }
  // Then the rollout's prompt and answer, after its own metadata line.
  const std::string prompt_and_answer = codex_rollout("codex-long", "Question", "The heronmark answer");
  long_codex += prompt_and_answer.substr(prompt_and_answer.find('\n') + 1);
  const auto long_claude_code_path =
      tree_.write(home + "/.claude/projects/-work-long/long.jsonl", long_claude_code);
  const auto long_codex_path =
      tree_.write(home + "/.codex/sessions/2025/11/17/rollout-long.jsonl", long_codex);

  struct Case {
    const char* name;
    const std::filesystem::path& held;
  };
  const Case kCases[] = {
      {"Claude Code's longest transcript, read first of the summaries side by side", long_claude_code_path},
      {"a Codex rollout among the others", long_codex_path},
  };
  int number = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CancellingStores> stores;
    use_databases("data-held-" + std::to_string(++number), stores, tree_.path(home));
    const auto searchable = [&] {
      return repository_->search_indexed_messages(SearchQuery{"heronmark", 0, 1})->total;
    };
    ProcessingRun run;
    {
      testing::HeldFileRead held(c.held);
      auto started = start_all_sources_scan(core_);
      ASSERT_TRUE(started.has_value()) << started.error().code;
      EXPECT_TRUE(held.wait_until_held()) << "the transcript was never read";
      const auto outcome = cancel_core_task(core_, started->processing_run_id);
      EXPECT_TRUE(outcome.has_value() && *outcome == CancelRunOutcome::Requested);
      held.let_go();
      run = wait_for_run(started->processing_run_id);
      EXPECT_EQ(held.reads(), 1u)
          << "reads of the transcript once the cancel was answered, the held one included";
    }
    EXPECT_EQ(run.status, ProcessingRunStatus::Cancelled);
    EXPECT_EQ(run.counts.failed, 0u);
    EXPECT_TRUE(run.errors.empty()) << run.errors.front().code;
    EXPECT_EQ(run.counts.succeeded, searchable());
    EXPECT_EQ(run.progress.total_units, std::nullopt);
    EXPECT_EQ(repository_->list_session_page(SessionListQuery{})->total, 0u);

    const ProcessingRun next = scan_all();
    EXPECT_EQ(next.status, ProcessingRunStatus::Succeeded);
    EXPECT_EQ(next.counts.failed, 0u);
    EXPECT_EQ(next.counts.succeeded, std::uint64_t{kAll});
    EXPECT_EQ(searchable(), std::uint64_t{kAll});
  }
}

// Counts the stored revisions the index build reads, and cancels the run
// from the `cancel_at`-th read (counting from 1), as the cancel button would.
class CancellingAtARead : public testing::ForwardingStores {
 public:
  using ForwardingStores::ForwardingStores;

  std::function<void()> cancel;
  std::uint64_t cancel_at = 0;
  std::atomic<std::uint64_t> reads{0};

  Result<std::optional<std::string>> get_search_index_state(std::string_view id) override {
    if (++reads == cancel_at) cancel();
    return ForwardingStores::get_search_index_state(id);
  }
};

// Before its first parse the index build reads the stored revision of every
// later session, for the helpers that parse ahead of it: for a large library
// that takes seconds. A cancel that comes meanwhile stops those reads; the
// build finishes the session at hand and stops at its next checkpoint.
TEST_F(ScanCancelTest, ACancelWhileTheIndexBuildPreparesToParseAheadStopsThePreparation) {
  if (parallel_helper_count() == 0) GTEST_SKIP() << "no helpers parse ahead on one processor";
  constexpr int kConversations = 400;
  for (int n = 0; n < kConversations; ++n) {
    tree_.write("home/.codex/sessions/2025/11/17/rollout-" + std::to_string(n) + ".jsonl",
                codex_rollout("codex-" + std::to_string(n), "Question " + std::to_string(n),
                              "The heronmark answer " + std::to_string(n)));
  }
  auto stores = std::make_shared<CancellingAtARead>(repository_);
  core_ = build_application_core(stores, repository_, repository_, repository_, stores, core_.roots);
  set_thread_spawner_for_testing(&hold_the_body);
  auto started = start_all_sources_scan(core_);
  set_thread_spawner_for_testing(nullptr);
  ASSERT_TRUE(started.has_value()) << started.error().code;
  // The first read is the first session's own; the second, the first of
  // those for the sessions after it.
  stores->cancel_at = 2;
  stores->cancel = [&] {
    auto outcome = cancel_core_task(core_, started->processing_run_id);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().code;
    EXPECT_EQ(*outcome, CancelRunOutcome::Requested);
  };
  held_body()();
  held_body() = nullptr;

  EXPECT_EQ(stores->reads.load(), 2u) << "stored revisions read after the cancel";
  const ProcessingRun run = wait_for_run(started->processing_run_id);
  EXPECT_EQ(run.status, ProcessingRunStatus::Cancelled);
  EXPECT_EQ(run.progress.completed_units, 1u);
  EXPECT_EQ(run.counts.succeeded, 1u);
  EXPECT_EQ(repository_->search_indexed_messages(SearchQuery{"heronmark", 0, 1})->total, 1u);
}

TEST_F(ScanCancelTest, ACancelAfterTheWorkWasDoneLeavesTheRunAsTheWorkEnded) {
  write_home(false);
  struct Case {
    const char* name;
    bool while_the_end_is_saved;
    bool through_the_command;  // as the page asks, raising the run's flag, or of the run store alone
  };
  constexpr Case kCases[] = {
      // After the final progress, before the thread saves the end.
      {"as the run ends", true, false},
      {"as the run ends, through the cancel command", true, true},
      // Through the command, below.
      {"once the run has ended", false, false},
  };
  int number = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CancellingStores> stores;
    use_databases("data-late-" + std::to_string(++number), stores);
    stores->cancel_after_final_progress = c.while_the_end_is_saved;
    if (c.through_the_command) {
      // From a thread of its own, as the page's cancel comes.
      stores->cancel_command = [this](const std::string& id) {
        return std::async(std::launch::async, [&] { return cancel_core_task(core_, id); }).get();
      };
    }
    ProcessingRun run = scan_all();
    if (!c.while_the_end_is_saved) {
      // Answered as too late, and nothing of the run changes.
      EXPECT_EQ(cancel_core_task(core_, run.processing_run_id), CancelRunOutcome::AlreadyFinished);
      run = **get_core_task(core_, run.processing_run_id);
    }
    EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded);
    EXPECT_EQ(run.progress.completed_units, std::uint64_t{kRollouts});
    EXPECT_EQ(run.progress.total_units, std::uint64_t{kRollouts});
    EXPECT_EQ(run.progress.phase, "indexed");
    EXPECT_EQ(run.counts.succeeded, std::uint64_t{kRollouts});
    EXPECT_EQ(searchable_rollouts(), std::uint64_t{kRollouts});
  }
}

// The probe has one checkpoint: a cancel seen there stops it, one after it
// comes when the probe's work is done.
TEST_F(ScanCancelTest, TheProbeEndsCancelledOnlyWhenItsCheckpointSawTheCancel) {
  struct Case {
    const char* name;
    bool cancel_before;
    ProcessingRunStatus ends;
  };
  constexpr Case kCases[] = {
      {"before its checkpoint", true, ProcessingRunStatus::Cancelled},
      {"after its checkpoint", false, ProcessingRunStatus::Succeeded},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CancellingStores> stores;
    use_databases(std::string("data-probe-") + (c.cancel_before ? "before" : "after"), stores);
    stores->cancel_before_checkpoint = c.cancel_before ? 1 : 0;
    stores->cancel_after_probe_checkpoint = !c.cancel_before;
    auto started = start_core_boundary_task(core_);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(wait_for_run(started->processing_run_id).status, c.ends);
  }
}

}  // namespace
}  // namespace quendrel
