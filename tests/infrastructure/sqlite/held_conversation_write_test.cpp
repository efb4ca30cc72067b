// One long conversation's search rows written, as a scan writes them, while
// other threads use the stores: the write is held part way (inside its one
// transaction, with the writer's lock held), and what the page writes
// besides must be answered all the same, without waiting for it.
#include <future>
#include <string>
#include <vector>

#include "storage_test_support.h"
#include "support/held_write.h"

namespace quendrel {
namespace {

using testing::make_location;
using testing::make_segment;
using testing::make_session;

class HeldConversationWrite : public testing::StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    ASSERT_TRUE(repo().replace_source_catalog(make_location("source:a"),
                                              {{"artifact:long", "source:a", "long.jsonl", {}, 1, 1}},
                                              {make_session("long:1")}));
    ASSERT_TRUE(repo().save_processing_run(running_run()));
  }

  static ProcessingRun running_run() {
    ProcessingRun run;
    run.processing_run_id = "run";
    run.status = ProcessingRunStatus::Running;
    return run;
  }

  // The conversation's rows with the run that counts them, in one write.
  std::future<Status> write_on_a_thread(int messages) {
    return std::async(std::launch::async, [this, messages] {
      std::vector<MessageSegment> segments;
      for (int i = 0; i < messages; ++i) {
        segments.push_back(make_segment("m" + std::to_string(i), static_cast<std::uint64_t>(i),
                                        i % 2 == 0 ? MessageRole::User : MessageRole::Assistant,
                                        "a heron by the water, message " + std::to_string(i)));
      }
      ProcessingRun run = running_run();
      run.counts.succeeded = 1;
      return repo().save_processing_run_with_search_rows(run, repo(), make_session("long:1"), "rev-1",
                                                         segments);
    });
  }

  // The run's row as last committed, read on a connection of its own (the
  // writer's lock may be held by the very thread that asks).
  std::string stored_run() {
    testing::RawDatabase raw(index_path(), SQLITE_OPEN_READONLY);
    return raw.scalar(
        "SELECT status || ' ' || cancel_requested FROM processing_runs WHERE processing_run_id = 'run'");
  }
};

// The favourite and the preferences go to the state file, which the write
// does not hold; the cancel is answered from what is committed and written
// by the next holder of the writer, before the scan's next step.
TEST_F(HeldConversationWrite, AFavouriteAPreferenceAndACancelAreAnsweredWhileItIsHeld) {
  struct Answers {
    Status favourite;
    Status preferences;
    Result<CancelRunOutcome> cancel = CancelRunOutcome::NotFound;
    Result<CancelRunOutcome> cancel_again = CancelRunOutcome::NotFound;
    std::optional<ProcessingRunStatus> seen, seen_in_list;
    std::uint64_t favourites = 0;
  };
  std::future<Answers> answers;
  bool answered_while_held = false;
  std::string stored_while_held;
  testing::HeldWrite hold(
      *database_,
      [&](const std::string&, std::uint64_t inserted) {
        if (inserted != 300) return true;
        answers = std::async(std::launch::async, [this] {
          Answers a;
          a.favourite = repo().set_favorite_flag("long:1", true);
          UiPreferences preferences;
          preferences.theme = UiTheme::Dark;
          a.preferences = repo().save_ui_preferences(preferences);
          a.cancel = repo().request_processing_run_cancel("run");
          a.cancel_again = repo().request_processing_run_cancel("run");
          if (auto run = repo().get_processing_run("run"); run && *run) a.seen = (*run)->status;
          if (auto runs = repo().list_recent_processing_runs(10); runs && !runs->empty())
            a.seen_in_list = runs->front().status;
          a.favourites = repo().count_indexed_favorites().value_or(0);
          return a;
        });
        answered_while_held = testing::arrives(answers);
        stored_while_held = stored_run();
        return true;
      },
      testing::HeldWrite::kSearchRows);

  ASSERT_TRUE(write_on_a_thread(600).get());
  EXPECT_TRUE(answered_while_held) << "a write of the page waited for the conversation's rows";
  ASSERT_TRUE(answers.valid());
  const Answers a = answers.get();
  EXPECT_TRUE(a.favourite);
  EXPECT_TRUE(a.preferences);
  EXPECT_EQ(a.cancel, CancelRunOutcome::Requested);
  EXPECT_EQ(a.cancel_again, CancelRunOutcome::AlreadyRequested);
  // Answered as the cancel leaves it, while the row still says running.
  EXPECT_EQ(a.seen, ProcessingRunStatus::Cancelling);
  EXPECT_EQ(a.seen_in_list, ProcessingRunStatus::Cancelling);
  EXPECT_EQ(stored_while_held, "running 0");
  EXPECT_EQ(a.favourites, 1u);

  // The conversation's write commits the run it counts as it was; the next
  // step of the scan, which asks whether to go on, writes the cancel first.
  EXPECT_EQ(stored_run(), "running 0");
  EXPECT_EQ(repo().is_processing_run_cancel_requested("run"), true);
  EXPECT_EQ(stored_run(), "cancelling 1");
  EXPECT_EQ(repo().request_processing_run_cancel("run"), CancelRunOutcome::AlreadyRequested);
  ProcessingRun ended = running_run();
  ended.status = ProcessingRunStatus::Cancelled;
  ASSERT_TRUE(repo().save_processing_run(ended));
  EXPECT_EQ(stored_run(), "cancelled 1");

  EXPECT_EQ(repo().is_favorite_session("long:1"), true);
  EXPECT_EQ(repo().load_ui_preferences().value().theme, UiTheme::Dark);
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.search_messages WHERE session_id = 'long:1'"), "600");
}

// A cancel answered while the writer is held is written by whichever write
// holds it next: a catalogue write hands it in between two of its steps.
TEST_F(HeldConversationWrite, ACatalogueWriteTakesInTheCancelsNotedMeanwhile) {
  bool answered_while_held = false;
  std::string stored_at_next_step;
  std::future<Result<CancelRunOutcome>> cancel;
  testing::HeldWrite hold(*database_, [&](const std::string&, std::uint64_t inserted) {
    if (inserted == 10) {
      cancel = std::async(std::launch::async, [this] { return repo().request_processing_run_cancel("run"); });
      answered_while_held = testing::arrives(cancel);
    }
    if (inserted == 11) stored_at_next_step = stored_run();
    return true;
  });
  std::vector<Session> sessions;
  for (int i = 0; i < 20; ++i) sessions.push_back(make_session("catalogue:" + std::to_string(100 + i)));
  ASSERT_TRUE(repo().replace_source_catalog(make_location("source:b"), {}, sessions));
  EXPECT_TRUE(answered_while_held);
  ASSERT_TRUE(cancel.valid());
  EXPECT_EQ(cancel.get(), CancelRunOutcome::Requested);
  EXPECT_EQ(stored_at_next_step, "cancelling 1");
}

}  // namespace
}  // namespace quendrel
