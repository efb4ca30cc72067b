// The page's commands while a scan writes its catalogue: run as the shell
// runs them, over the real stores, with the scan's write held part way.
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/app_fixture.h"
#include "command_support.h"
#include "support/held_write.h"

namespace quendrel::commands {
namespace {

using testing::call;

class CommandsDuringAScan : public quendrel::testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    shared_ = testing::shared_core(std::make_shared<ApplicationCore>(core_));
  }

  void write_rollouts(int first, int count) {
    for (int n = first; n < first + count; ++n) {
      tree_.write(
          "home/.codex/sessions/2025/11/17/rollout-" + std::to_string(n) + ".jsonl",
          quendrel::testing::codex_rollout("codex-" + std::to_string(n), "Question " + std::to_string(n),
                                           "Answer about the heron"));
    }
  }

  CommandReply run(std::string_view command, std::string_view arguments = "{}") {
    return call(command, arguments, shared_);
  }

  SharedObjects shared_;
};

TEST_F(CommandsDuringAScan, ThePageIsAnsweredWhileTheCatalogueIsWritten) {
  // The library of an earlier scan, with a favourite.
  write_rollouts(0, 20);
  CommandReply first = run("scan_all_sources");
  ASSERT_TRUE(first.resolved);
  ASSERT_EQ(wait_for_run(*first.value().find_string("processing_run_id")).status,
            ProcessingRunStatus::Succeeded);
  auto page = repository_->list_session_page(SessionListQuery{});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->total, 20u);
  const std::string favourite = page->items.front().session_id;
  ASSERT_TRUE(
      run("set_session_favorite", R"({"sessionId":")" + favourite + R"(","isFavorite":true})").resolved);

  // Forty transcripts more: the next scan inserts their sessions, and is
  // held at the 10th and at the 30th.
  write_rollouts(20, 40);
  struct Answers {
    CommandReply runs, task, sessions, favourites, filters, search;
  };
  std::promise<std::string> started;
  std::shared_future<std::string> run_id_of_the_scan = started.get_future().share();
  std::future<Answers> reads;
  std::future<CommandReply> write;
  bool read_while_held = false, written_while_held = false;
  quendrel::testing::HeldWrite hold(*database_, [&](const std::string&, std::uint64_t inserted) {
    if (inserted == 10) {
      reads = std::async(std::launch::async, [&] {
        Answers a;
        a.runs = run("list_recent_runs");
        // The scan's id, once its command has answered the test.
        std::string run_id;
        if (run_id_of_the_scan.wait_for(quendrel::testing::kHangBound) == std::future_status::ready) {
          run_id = run_id_of_the_scan.get();
        }
        a.task = run("get_core_task", R"({"processingRunId":")" + run_id + R"("})");
        a.sessions = run("list_sessions", R"({"query":{"offset":0,"limit":30}})");
        a.favourites = run("count_favorite_sessions");
        a.filters = run("list_sidebar_recent_filters");
        a.search = run("search_sessions", R"({"query":{"text":"heron"}})");
        return a;
      });
      read_while_held = quendrel::testing::arrives(reads);
      // The state file is not the scan's to hold: written at once.
      write = std::async(std::launch::async, [&] {
        return run("set_session_favorite", R"({"sessionId":")" + favourite + R"(","isFavorite":false})");
      });
      written_while_held = quendrel::testing::arrives(write);
    }
    return true;
  });
  CommandReply second = run("scan_all_sources");
  ASSERT_TRUE(second.resolved);
  const std::string run_id = *second.value().find_string("processing_run_id");
  started.set_value(run_id);
  EXPECT_EQ(wait_for_run(run_id).status, ProcessingRunStatus::Succeeded);

  EXPECT_TRUE(read_while_held) << "the page's questions waited for the catalogue write";
  EXPECT_TRUE(written_while_held) << "the favourite waited for the catalogue write";
  ASSERT_TRUE(reads.valid() && write.valid());
  const Answers a = reads.get();
  ASSERT_TRUE(a.task.resolved) << a.task.json;
  EXPECT_EQ(*a.task.value().find_string("processing_run_id"), run_id);
  EXPECT_EQ(*a.task.value().find_string("status"), "running");
  ASSERT_TRUE(a.sessions.resolved) << a.sessions.json;
  // The earlier library whole, and what of the new one was committed before
  // the hold.
  const std::uint64_t total = a.sessions.value().find("total")->as_unsigned();
  EXPECT_GE(total, 20u);
  EXPECT_LE(total, 29u);
  ASSERT_TRUE(a.runs.resolved) << a.runs.json;
  EXPECT_EQ(a.runs.value().as_array().size(), 2u);
  EXPECT_EQ(a.favourites.json, "1");
  EXPECT_TRUE(a.filters.resolved) << a.filters.json;
  EXPECT_TRUE(a.search.resolved) << a.search.json;
  EXPECT_EQ(a.search.value().find("total")->as_unsigned(), 20u);
  EXPECT_EQ(write.get().json, "null");

  EXPECT_EQ(run("count_favorite_sessions").json, "0");
  EXPECT_EQ(run("list_sessions", R"({"query":{"offset":0,"limit":30}})").value().find("total")->as_unsigned(),
            60u);
}

// A scan's write of one conversation's search rows is one transaction that
// can take seconds for a long conversation. While it is held, a favourite,
// the preferences and a cancel are answered all the same, and the run's
// record goes from running to cancelling to cancelled.
TEST_F(CommandsDuringAScan, WritesOfThePageAreAnsweredWhileAConversationIsWritten) {
  write_rollouts(0, 5);
  // Every status the run's row is committed with, in order.
  {
    auto guard = lock_database_connection(*database_);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(guard->connection().execute_script(
        "CREATE TEMP TABLE saved_statuses (status TEXT NOT NULL);"
        "CREATE TEMP TRIGGER saved_insert AFTER INSERT ON idx.processing_runs "
        "BEGIN INSERT INTO saved_statuses VALUES (new.status); END;"
        "CREATE TEMP TRIGGER saved_update AFTER UPDATE ON idx.processing_runs "
        "BEGIN INSERT INTO saved_statuses VALUES (new.status); END;"));
  }
  struct Answers {
    CommandReply favourite, preferences, cancel, task;
  };
  std::promise<std::string> started;
  std::shared_future<std::string> run_id_of_the_scan = started.get_future().share();
  std::future<Answers> answers;
  bool answered_while_held = false;
  quendrel::testing::HeldWrite hold(
      *database_,
      [&](const std::string&, std::uint64_t inserted) {
        // The first conversation's rows: four more come after it.
        if (inserted != 1) return true;
        answers = std::async(std::launch::async, [&] {
          Answers a;
          std::string run_id;
          if (run_id_of_the_scan.wait_for(quendrel::testing::kHangBound) == std::future_status::ready) {
            run_id = run_id_of_the_scan.get();
          }
          a.favourite = run("set_session_favorite", R"({"sessionId":"session:any","isFavorite":true})");
          a.preferences = run("update_ui_preferences",
                              R"({"preferences":{"language":"en","theme":"dark","display_fields":["user"],)"
                              R"("sidebar_recent_mode":"agents","sidebar_recent_limit":3}})");
          a.cancel = run("cancel_core_task", R"({"processingRunId":")" + run_id + R"("})");
          a.task = run("get_core_task", R"({"processingRunId":")" + run_id + R"("})");
          return a;
        });
        answered_while_held = quendrel::testing::arrives(answers);
        return true;
      },
      quendrel::testing::HeldWrite::kSearchRows);
  CommandReply scan = run("scan_all_sources");
  ASSERT_TRUE(scan.resolved) << scan.json;
  const std::string run_id = *scan.value().find_string("processing_run_id");
  started.set_value(run_id);
  EXPECT_EQ(wait_for_run(run_id).status, ProcessingRunStatus::Cancelled);

  EXPECT_TRUE(answered_while_held) << "the page's writes waited for the conversation's search rows";
  ASSERT_TRUE(answers.valid());
  const Answers a = answers.get();
  EXPECT_EQ(a.favourite.json, "null");
  EXPECT_EQ(a.preferences.json, "null");
  EXPECT_EQ(a.cancel.json, R"("requested")");
  ASSERT_TRUE(a.task.resolved) << a.task.json;
  EXPECT_EQ(*a.task.value().find_string("status"), "cancelling");
  EXPECT_EQ(run("is_session_favorite", R"({"sessionId":"session:any"})").json, "true");
  EXPECT_EQ(*run("get_ui_preferences").value().find_string("theme"), "dark");

  // Each status once, in the order first committed.
  std::vector<std::string> statuses;
  {
    auto guard = lock_database_connection(*database_);
    ASSERT_TRUE(guard.has_value());
    auto select = SqliteStatement::prepare(guard->connection(),
                                           "SELECT status FROM temp.saved_statuses ORDER BY rowid");
    ASSERT_TRUE(select.has_value());
    while (select->step().value_or(false)) {
      std::string status = select->column_text(0).value_or("?");
      if (statuses.empty() || statuses.back() != status) statuses.push_back(std::move(status));
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "running", "cancelling", "cancelled"}));
}

}  // namespace
}  // namespace quendrel::commands
