// The page's quick reads while searches run: a search is held part way
// (inside its read transaction, with its read-only connection held), and
// what the library page asks besides must be answered all the same, from
// the library as last committed, without waiting for the search.
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage_test_support.h"
#include "support/held_read.h"

namespace quendrel {
namespace {

using testing::make_location;
using testing::make_segment;
using testing::make_session;

class ReadsBesideASearch : public testing::StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    ASSERT_TRUE(repo().replace_source_catalog(make_location("source:a"),
                                              {{"artifact:a", "source:a", "a.jsonl", {}, 1, 1}},
                                              {make_session("a:1"), make_session("a:2")}));
    ASSERT_TRUE(repo().replace_session_search_index(
        make_session("a:1"), "rev-1", {make_segment("m1", 0, MessageRole::User, "a heron by the water")}));
    ASSERT_TRUE(repo().set_favorite_flag("a:2", true));
    ProcessingRun run;
    run.processing_run_id = "run";
    run.status = ProcessingRunStatus::Running;
    ASSERT_TRUE(repo().save_processing_run(run));
  }

  std::future<Result<PagedList<SearchHit>>> search_on_a_thread() {
    return std::async(std::launch::async, [this] {
      return repo().search_indexed_messages({"heron", 0, 10});
    });
  }
  // Every quick read of the library page, one after the other.
  std::future<std::vector<std::string>> quick_reads_on_a_thread();
  static void expect_quick_answers(const std::vector<std::string>& got);
  static void expect_searches_answered(std::vector<std::future<Result<PagedList<SearchHit>>>>& running) {
    for (auto& search : running) {
      auto hits = search.get();
      ASSERT_TRUE(hits.has_value()) << hits.error().code;
      EXPECT_EQ(hits->total, 1u);
    }
  }
};

// Each read the library page makes, with what it must answer.
struct QuickRead {
  const char* name;
  std::function<std::string(SqliteRepository&)> answer;
  const char* expected;
};

std::string text_of(bool value) {
  return value ? "true" : "false";
}

const std::vector<QuickRead>& quick_reads() {
  static const std::vector<QuickRead> reads = {
      {"list_session_page",
       [](SqliteRepository& r) {
         auto page = r.list_session_page({});
         return page ? std::to_string(page->total) : page.error().code;
       },
       "2"},
      {"count_indexed_favorites",
       [](SqliteRepository& r) {
         auto count = r.count_indexed_favorites();
         return count ? std::to_string(*count) : count.error().code;
       },
       "1"},
      {"is_favorite_session",
       [](SqliteRepository& r) {
         auto favourite = r.is_favorite_session("a:2");
         return favourite ? text_of(*favourite) : favourite.error().code;
       },
       "true"},
      {"count_indexed_sessions_by_product",
       [](SqliteRepository& r) {
         auto counts = r.count_indexed_sessions_by_product();
         return counts ? std::to_string(counts->size()) : counts.error().code;
       },
       "1"},
      {"list_working_directory_counts",
       [](SqliteRepository& r) {
         auto directories = r.list_working_directory_counts();
         return directories ? std::to_string(directories->size()) : directories.error().code;
       },
       "0"},
      {"list_recent_filter_groups",
       [](SqliteRepository& r) {
         auto groups = r.list_recent_filter_groups(3);
         return groups ? std::to_string(groups->agents.size()) : groups.error().code;
       },
       "1"},
      {"get_processing_run",
       [](SqliteRepository& r) {
         auto run = r.get_processing_run("run");
         return run ? text_of(run->has_value()) : run.error().code;
       },
       "true"},
      {"list_recent_processing_runs",
       [](SqliteRepository& r) {
         auto runs = r.list_recent_processing_runs(10);
         return runs ? std::to_string(runs->size()) : runs.error().code;
       },
       "1"},
      {"load_ui_preferences",
       [](SqliteRepository& r) {
         auto preferences = r.load_ui_preferences();
         return preferences ? std::string(enum_text(preferences->theme)) : preferences.error().code;
       },
       "system"},
  };
  return reads;
}

std::future<std::vector<std::string>> ReadsBesideASearch::quick_reads_on_a_thread() {
  return std::async(std::launch::async, [this] {
    std::vector<std::string> out;
    for (const QuickRead& read : quick_reads()) out.push_back(read.answer(repo()));
    return out;
  });
}

void ReadsBesideASearch::expect_quick_answers(const std::vector<std::string>& got) {
  ASSERT_EQ(got.size(), quick_reads().size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(quick_reads()[i].name);
    EXPECT_EQ(got[i], quick_reads()[i].expected);
  }
}

// One search, and as many as may run at once: either way a quick read finds
// a connection that no search holds.
TEST_F(ReadsBesideASearch, QuickReadsAreAnsweredWhileSearchesHoldTheirReaders) {
  for (const std::size_t searches : {std::size_t{1}, kLongReadsAtOnce}) {
    SCOPED_TRACE(searches);
    testing::HeldRead hold(*database_);
    hold.arm(searches);
    std::vector<std::future<Result<PagedList<SearchHit>>>> running;
    for (std::size_t i = 0; i < searches; ++i) running.push_back(search_on_a_thread());
    ASSERT_TRUE(hold.wait_until_held());

    auto answers = quick_reads_on_a_thread();
    const bool answered_while_held = testing::arrives(answers);
    hold.let_go();
    EXPECT_TRUE(answered_while_held) << "a quick read waited for a search";
    expect_quick_answers(answers.get());
    expect_searches_answered(running);
  }
}

// Each read that may hold its connection for a second and more on a large
// library, with what it must answer here.
const std::vector<QuickRead>& long_reads() {
  static const std::vector<QuickRead> reads = {
      {"search_indexed_messages",
       [](SqliteRepository& r) {
         auto hits = r.search_indexed_messages({"heron", 0, 10});
         return hits ? std::to_string(hits->total) : hits.error().code;
       },
       "1"},
      {"read_session_search_segments",
       [](SqliteRepository& r) {
         auto segments = r.read_session_search_segments("a:1");
         return segments ? std::to_string(segments->size()) : segments.error().code;
       },
       "1"},
      {"read_indexed_text_sizes",
       [](SqliteRepository& r) {
         auto sizes = r.read_indexed_text_sizes({"a:1", "a:2"});
         return sizes ? std::to_string(sizes->size()) : sizes.error().code;
       },
       "2"},
      {"list_sessions_in_list_order",
       [](SqliteRepository& r) {
         auto sessions = r.list_sessions_in_list_order([](const SessionSummary&) { return true; });
         return sessions ? std::to_string(sessions->size()) : sessions.error().code;
       },
       "2"},
  };
  return reads;
}

// As many searches as may run at once hold their connections: a further
// long read gets none and waits, while the quick reads are still answered;
// it is answered once the searches let go.
TEST_F(ReadsBesideASearch, ALongReadWaitsWhileAsManyAsMayRunHoldTheirs) {
  for (const QuickRead& further : long_reads()) {
    SCOPED_TRACE(further.name);
    testing::HeldRead hold(*database_);
    hold.arm(kLongReadsAtOnce);
    std::vector<std::future<Result<PagedList<SearchHit>>>> running;
    for (std::size_t i = 0; i < kLongReadsAtOnce; ++i) running.push_back(search_on_a_thread());
    ASSERT_TRUE(hold.wait_until_held());

    auto waiting = std::async(std::launch::async, [&] { return further.answer(repo()); });
    // Waiting for a connection, or given one and answered at once.
    ASSERT_TRUE(testing::comes_true([&] {
      return database_->reader_use().waiting == 1 ||
             waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    EXPECT_EQ(database_->reader_use().waiting, 1u)
        << "a long read was given a connection beside " << kLongReadsAtOnce << " searches";
    auto answers = quick_reads_on_a_thread();
    const bool answered_while_held = testing::arrives(answers);
    const LocalDatabase::ReaderUse use = database_->reader_use();
    hold.let_go();
    EXPECT_TRUE(answered_while_held) << "a quick read waited beside the long ones";
    EXPECT_EQ(use.long_reads, kLongReadsAtOnce);
    EXPECT_EQ(use.waiting, 1u);
    expect_quick_answers(answers.get());
    ASSERT_TRUE(testing::arrives(waiting));
    EXPECT_EQ(waiting.get(), further.expected);
    expect_searches_answered(running);
  }
}

// A read that hands its connection over lets the lock go while the
// connection stays its own; when what runs meanwhile throws, the
// connection is given back to the other reads all the same.
TEST_F(ReadsBesideASearch, AReaderHandedOverIsGivenBackWhenWhatRunsMeanwhileThrows) {
  {
    auto read = lock_database_reader(*database_);
    ASSERT_TRUE(read.has_value());
    EXPECT_THROW((void)read->hand_over([](LocalDatabase&) { throw std::runtime_error("meanwhile"); }),
                 std::runtime_error);
  }
  const LocalDatabase::ReaderUse use = database_->reader_use();
  EXPECT_EQ(use.taken, 0u) << "the connection was kept by a read that has ended";
  EXPECT_EQ(use.long_reads, 0u);
}

}  // namespace
}  // namespace quendrel
