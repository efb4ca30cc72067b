// A source's catalogue written while other threads use the stores: the
// write is held part way (inside its open transaction, with the writer's
// lock held) and the other threads' operations must come back all the same.
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "storage_test_support.h"
#include "support/held_write.h"
#include "support/sqlite_error_log.h"

namespace quendrel {
namespace {

using testing::make_location;
using testing::make_segment;
using testing::make_session;

std::string numbered(const char* prefix, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%04d", prefix, n);
  return text;
}

// The operations that failed, counted by what they were and the store's
// code; SQLite's own codes, which the stores do not keep, are in its log.
class Failures {
 public:
  void note(const char* what, const Status& status) {
    if (!status) ++counts_[std::string(what) + ": " + status.error().code];
  }
  void add(const Failures& other) {
    for (const auto& [failure, count] : other.counts_) counts_[failure] += count;
  }
  std::string text() const {
    std::string text;
    for (const auto& [failure, count] : counts_) text += failure + " x" + std::to_string(count) + "\n";
    return text;
  }

 private:
  std::map<std::string, int> counts_;
};

class HeldCatalogueWrite : public testing::StorageFixture {
 protected:
  // The library before the write: three sessions of one location, one of
  // them searchable and one a favourite, an artifact, a run.
  void SetUp() override {
    StorageFixture::SetUp();
    ASSERT_TRUE(repo().replace_source_catalog(
        make_location("source:a"),
        {{"artifact:old", "source:a", "old.jsonl", {}, 1, 1},
         {"artifact:gone", "source:a", "gone.jsonl", {}, 1, 1}},
        {make_session("old:1"), make_session("old:2"), make_session("old:gone")}));
    ASSERT_TRUE(repo().replace_session_search_index(
        make_session("old:1"), "rev-1",
        {make_segment("m1", 0, MessageRole::User, "needle of the old library")}));
    ProcessingRun run;
    run.processing_run_id = "run";
    run.status = ProcessingRunStatus::Running;
    ASSERT_TRUE(repo().save_processing_run(run));
    ASSERT_TRUE(repo().set_favorite_flag("old:2", true));
  }

  // The new catalogue: the old sessions but one, and `count` new ones.
  static std::vector<Session> new_sessions(int count) {
    std::vector<Session> sessions = {make_session("old:1"), make_session("old:2")};
    for (int i = 1; i <= count; ++i) sessions.push_back(make_session(numbered("new:", i)));
    return sessions;
  }
  static std::vector<SourceArtifact> new_artifacts(int count) {
    std::vector<SourceArtifact> artifacts = {{"artifact:old", "source:a", "old.jsonl", {}, 2, 2}};
    for (int i = 1; i <= count; ++i) {
      artifacts.push_back({numbered("artifact:", i), "source:a", numbered("new-", i) + ".jsonl", {}, 1, 1});
    }
    return artifacts;
  }

  std::future<Status> replace_on_a_thread(int count) {
    return std::async(std::launch::async, [this, count] {
      return repo().replace_source_catalog(make_location("source:a"), new_artifacts(count),
                                           new_sessions(count));
    });
  }

  std::vector<std::string> session_ids() {
    return rows("SELECT session_id FROM idx.sessions ORDER BY session_id");
  }
};

// What the page asks while a scan writes, answered from the library as last
// committed: every session it had is still there, whatever part of the new
// catalogue was committed already.
TEST_F(HeldCatalogueWrite, ReadersAreAnsweredWhileTheWriteIsHeld) {
  struct Seen {
    std::uint64_t total = 0;
    std::uint64_t page_size = 0;
    std::vector<std::string> old_found;
    std::optional<ProcessingRun> run;
    std::uint64_t favorites = 0;
    std::uint64_t hits = 0;
    std::uint64_t products = 0;
    std::uint64_t recent_agents = 0;
    bool preferences = false;
  };
  std::future<Seen> reads;
  bool answered_while_held = false;
  testing::HeldWrite hold(*database_, [&](const std::string&, std::uint64_t inserted) {
    if (inserted != 500) return true;
    reads = std::async(std::launch::async, [this] {
      Seen seen;
      SessionListQuery query;
      query.limit = 30;
      if (auto page = repo().list_session_page(query)) {
        seen.total = page->total;
        seen.page_size = page->items.size();
      }
      for (const char* id : {"old:1", "old:2", "old:gone"}) {
        if (auto old = repo().get_indexed_session(id); old && *old) seen.old_found.push_back(id);
      }
      if (auto run = repo().get_processing_run("run"); run && *run) seen.run = clone_processing_run(**run);
      seen.favorites = repo().count_indexed_favorites().value_or(0);
      if (auto hits = repo().search_indexed_messages({"needle", 0, 10})) seen.hits = hits->total;
      if (auto counts = repo().count_indexed_sessions_by_product()) seen.products = (*counts)["codex"];
      if (auto recent = repo().list_recent_filter_groups(3)) seen.recent_agents = recent->agents.size();
      seen.preferences = repo().load_ui_preferences().has_value();
      return seen;
    });
    answered_while_held = testing::arrives(reads);
    return true;
  });

  // Each hold waits within the hang bound, so the write ends.
  ASSERT_TRUE(replace_on_a_thread(2000).get());
  ASSERT_TRUE(reads.valid());
  EXPECT_TRUE(answered_while_held) << "the reads waited for the catalogue write";
  const Seen seen = reads.get();
  // The old library whole, and at most the new sessions written before the hold.
  EXPECT_GE(seen.total, 3u);
  EXPECT_LE(seen.total, 3u + 499u);
  EXPECT_EQ(seen.page_size, std::min<std::uint64_t>(seen.total, 30));
  EXPECT_EQ(seen.products, seen.total);
  EXPECT_EQ(seen.old_found, (std::vector<std::string>{"old:1", "old:2", "old:gone"}));
  ASSERT_TRUE(seen.run.has_value());
  EXPECT_EQ(seen.run->status, ProcessingRunStatus::Running);
  EXPECT_EQ(seen.favorites, 1u);
  EXPECT_EQ(seen.hits, 1u);
  EXPECT_EQ(seen.recent_agents, 1u);
  EXPECT_TRUE(seen.preferences);

  // The write ended as one written alone would.
  EXPECT_EQ(session_ids().size(), 2u + 2000u);
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.sessions WHERE session_id = 'old:gone'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.source_artifacts"), "2001");
  EXPECT_EQ(repo().get_search_index_state("old:1").value(), "rev-1");
  EXPECT_EQ(repo().search_indexed_messages({"needle", 0, 10}).value().total, 1u);
}

// A writer of the index that comes while the catalogue is written waits for
// one row of it, not for the whole: the catalogue write hands the connection
// over. (Favourites, preferences and cancels do not wait for it at all.)
TEST_F(HeldCatalogueWrite, AWaitingWriterHasItsTurnBeforeTheWriteGoesOn) {
  struct Case {
    const char* name;
    std::function<bool(SqliteRepository&)> write;
  };
  const std::vector<Case> cases = {
      {"save_processing_run",
       [](SqliteRepository& r) {
         ProcessingRun run;
         run.processing_run_id = "run-2";
         run.status = ProcessingRunStatus::Queued;
         return r.save_processing_run(run).has_value();
       }},
      {"upsert_source_location",
       [](SqliteRepository& r) { return r.upsert_source_location(make_location("source:b")).has_value(); }},
  };
  // Each writer is started at one hold and must be done by the next one,
  // 100 rows later; the write then holds the lock again.
  std::vector<std::future<bool>> writes(cases.size());
  std::vector<bool> queued(cases.size()), done_before_next(cases.size());
  testing::HeldWrite hold(*database_, [&](const std::string&, std::uint64_t inserted) {
    if (inserted % 100 != 0 || inserted / 100 > cases.size() + 1) return true;
    const std::size_t now = inserted / 100 - 1;
    if (now > 0) done_before_next[now - 1] = testing::arrives(writes[now - 1]);
    if (now == cases.size()) return true;
    writes[now] = std::async(std::launch::async, [&, now] { return cases[now].write(repo()); });
    queued[now] = testing::comes_true([&] { return database_->writers_waiting() > 0; });
    return true;
  });

  EXPECT_TRUE(replace_on_a_thread(1000).get());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(queued[i]);
    EXPECT_TRUE(done_before_next[i]) << "the writer waited for the whole catalogue write";
    ASSERT_TRUE(writes[i].valid());
    EXPECT_TRUE(writes[i].get());
  }
  EXPECT_TRUE(repo().get_processing_run("run-2").value().has_value());
  EXPECT_TRUE(repo().get_source_location("source:b").value().has_value());
  EXPECT_EQ(session_ids().size(), 2u + 1000u);
}

// A write that stops part way (a failure here; a kill leaves the same, its
// last transaction undone) leaves a library in which nothing that was there
// is missing, and the next write of the same catalogue finishes it.
TEST_F(HeldCatalogueWrite, AWriteStoppedPartWayLeavesASoundLibraryThatTheNextOneMends) {
  std::future<bool> writer;
  Status stopped;
  {
    testing::HeldWrite hold(*database_, [&](const std::string& id, std::uint64_t) {
      if (id == "new:0300") {
        // A writer waiting here makes the write commit what it holds.
        writer = std::async(std::launch::async, [this] {
          return repo().upsert_source_location(make_location("source:b")).has_value();
        });
        EXPECT_TRUE(testing::comes_true([&] { return database_->writers_waiting() > 0; }));
      }
      return id != "new:0400";
    });
    stopped = replace_on_a_thread(600).get();
  }
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "storage.session_save_failed");
  ASSERT_TRUE(writer.valid());
  EXPECT_TRUE(writer.get());

  const auto count = [&](const char* condition) {
    return scalar(std::string("SELECT count(*) FROM idx.sessions WHERE ") + condition);
  };
  // Everything that was there still is: nothing stale is removed before the
  // whole new catalogue is written.
  EXPECT_EQ(count("session_id IN ('old:1', 'old:2', 'old:gone')"), "3");
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.source_artifacts WHERE source_artifact_id = 'artifact:gone'"),
            "1");
  EXPECT_EQ(repo().get_search_index_state("old:1").value(), "rev-1");
  EXPECT_EQ(repo().search_indexed_messages({"needle", 0, 10}).value().total, 1u);
  // What was committed before the hand-over stays, each row whole; the rest
  // of the stopped transaction is gone.
  EXPECT_EQ(count("session_id BETWEEN 'new:0001' AND 'new:0300'"), "300");
  EXPECT_EQ(count("session_id BETWEEN 'new:0400' AND 'new:0600'"), "0");
  EXPECT_EQ(count("source_location_id IS NOT 'source:a'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.source_artifacts"), "602");  // every artifact came first

  // The next write finishes it.
  ASSERT_TRUE(
      repo().replace_source_catalog(make_location("source:a"), new_artifacts(600), new_sessions(600)));
  EXPECT_EQ(session_ids().size(), 2u + 600u);
  EXPECT_EQ(count("session_id = 'old:gone'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.source_artifacts"), "601");
  EXPECT_EQ(repo().get_search_index_state("old:1").value(), "rev-1");
}

// A write asked to stop between two rows (a cancel of the scan) ends there,
// keeping every row written before the stop, and answers that the catalogue
// is not whole: nothing that was there is missing, and the next write of the
// same catalogue finishes it.
TEST_F(HeldCatalogueWrite, AWriteAskedToStopKeepsWhatItWroteAndTheNextOneFinishesIt) {
  std::atomic<bool> stop{false};
  Result<bool> whole = true;
  {
    testing::HeldWrite hold(*database_, [&](const std::string& id, std::uint64_t) {
      if (id == "new:0300") stop = true;
      return true;
    });
    whole = repo().replace_source_catalog_until(make_location("source:a"), new_artifacts(600), new_sessions(600),
                                                [&] { return stop.load(); });
  }
  ASSERT_TRUE(whole.has_value()) << whole.error().code;
  EXPECT_FALSE(*whole);

  const auto count = [&](const char* condition) {
    return scalar(std::string("SELECT count(*) FROM idx.sessions WHERE ") + condition);
  };
  EXPECT_EQ(count("session_id IN ('old:1', 'old:2', 'old:gone')"), "3");
  EXPECT_EQ(repo().get_search_index_state("old:1").value(), "rev-1");
  EXPECT_EQ(repo().search_indexed_messages({"needle", 0, 10}).value().total, 1u);
  EXPECT_EQ(count("session_id BETWEEN 'new:0001' AND 'new:0300'"), "300");
  EXPECT_EQ(count("session_id BETWEEN 'new:0301' AND 'new:0600'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.source_artifacts"), "602");
  // The writer is free once the write has answered.
  EXPECT_TRUE(repo().upsert_source_location(make_location("source:b")));

  stop = false;
  whole = repo().replace_source_catalog_until(make_location("source:a"), new_artifacts(600), new_sessions(600),
                                              [&] { return stop.load(); });
  ASSERT_TRUE(whole.has_value()) << whole.error().code;
  EXPECT_TRUE(*whole);
  EXPECT_EQ(session_ids().size(), 2u + 600u);
  EXPECT_EQ(count("session_id = 'old:gone'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.source_artifacts"), "601");
  EXPECT_EQ(repo().get_search_index_state("old:1").value(), "rev-1");
}

// A catalogue store of the fixed operations alone, over the repository: its
// replace with a stop is the interface's own.
class FixedOperationsCatalogue final : public SourceCatalogStore {
 public:
  explicit FixedOperationsCatalogue(SqliteRepository& inner) : inner_(inner) {}
  Status replace_source_catalog(const SourceLocation& l, const std::vector<SourceArtifact>& a,
                                const std::vector<Session>& s) override {
    return inner_.replace_source_catalog(l, a, s);
  }
  Status upsert_source_location(const SourceLocation& l) override { return inner_.upsert_source_location(l); }
  Status upsert_source_artifact(const SourceArtifact& a) override { return inner_.upsert_source_artifact(a); }
  Status upsert_session(const Session& s) override { return inner_.upsert_session(s); }
  Result<std::optional<Session>> get_indexed_session(std::string_view id) override {
    return inner_.get_indexed_session(id);
  }
  Result<std::optional<SourceLocation>> get_source_location(std::string_view id) override {
    return inner_.get_source_location(id);
  }
  Result<std::optional<SourceArtifact>> get_source_artifact(std::string_view id) override {
    return inner_.get_source_artifact(id);
  }

 private:
  SqliteRepository& inner_;
};

// A store without a replace of its own in steps asks the stop once, before
// the whole replace; an empty stop, as the repository's own replace takes,
// never stops it.
TEST_F(HeldCatalogueWrite, AStoreWithoutStepsAsksTheStopOnceBeforeTheWholeReplace) {
  struct Case {
    const char* name;
    bool given;
    bool raised;
    bool whole;
  };
  // The raised stop first: it leaves the library as it was.
  constexpr Case kCases[] = {
      {"a stop raised", true, true, false},
      {"no stop", false, false, true},
      {"a stop never raised", true, false, true},
  };
  FixedOperationsCatalogue catalogue(repo());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    std::function<bool()> stop;
    if (c.given) {
      stop = [&] {
        ++asked;
        return c.raised;
      };
    }
    auto whole = catalogue.replace_source_catalog_until(make_location("source:a"), new_artifacts(3),
                                                        new_sessions(3), stop);
    ASSERT_TRUE(whole.has_value()) << whole.error().code;
    EXPECT_EQ(*whole, c.whole);
    EXPECT_EQ(asked, c.given ? 1 : 0);
    EXPECT_EQ(session_ids().size(), c.whole ? 2u + 3u : 3u);
  }
}

// Everything the write makes on the writing connection (a statement, a
// transaction) ends inside the hold of the lock it was made in, for the
// connection has no other guard: a thread that takes the lock between the
// write's steps always finds it bare, and the writers queued meanwhile never
// meet a call of the write's on it outside its hold (under the thread
// checker, each call on a connection counts as an access to it). The
// catalogues of many sources are written, as a scan writes them.
TEST_F(HeldCatalogueWrite, NothingMadeOnTheWriterOutlivesAHoldOfItsLock) {
  constexpr int kSources = 8;
  constexpr int kRows = 100;
  const std::uint64_t logged_before = testing::SqliteErrorLog::instance().mark();
  std::atomic<bool> writing{true};
  struct Looks {
    std::uint64_t holds = 0;
    std::uint64_t bare = 0;
  };
  auto inspector = std::async(std::launch::async, [&] {
    Looks looks;
    while (writing) {
      auto guard = lock_database_connection(*database_);
      if (!guard) break;
      ++looks.holds;
      if (guard->connection().is_bare()) ++looks.bare;
    }
    return looks;
  });
  auto writers = std::async(std::launch::async, [&] {
    Failures failures;
    for (int n = 0; writing; ++n) {
      // A favourite now and then: each waits for the state file's sync.
      if (n % 8 == 0) failures.note("favourite", repo().set_favorite_flag("old:1", n % 16 == 0));
      failures.note("location", repo().upsert_source_location(make_location("source:other")));
    }
    return failures;
  });

  Failures failures;
  for (int s = 0; s < kSources; ++s) {
    const std::string location = numbered("source:", s);
    std::vector<SourceArtifact> artifacts;
    std::vector<Session> sessions;
    for (int i = 0; i < kRows; ++i) {
      const std::string id = location + numbered(":", i);
      artifacts.push_back({"artifact:" + id, location, id + ".jsonl", {}, 1, 1});
      sessions.push_back(make_session(id));
    }
    failures.note("catalogue", repo().replace_source_catalog(make_location(location), artifacts, sessions));
  }
  writing = false;
  ASSERT_TRUE(testing::arrives(inspector));
  ASSERT_TRUE(testing::arrives(writers));
  const Looks looks = inspector.get();
  failures.add(writers.get());
  const auto sqlite_said = [&] {
    return "SQLite's log:\n" + testing::SqliteErrorLog::instance().since(logged_before);
  };
  EXPECT_EQ(failures.text(), "") << sqlite_said();
  EXPECT_GT(looks.holds, 0u);
  EXPECT_EQ(looks.bare, looks.holds) << "a statement or a transaction of the write lived on past its hold\n"
                                     << sqlite_said();
  EXPECT_EQ(session_ids().size(), 3u + kSources * kRows) << sqlite_said();
}

// A transaction object that outlives its hold would end the next holder's
// transaction: SQLite may have ended its own (as it does after a full disk),
// so the connection looks idle, and the object's ROLLBACK then lands in
// whatever the next holder began. The guard counts the object, not only
// what SQLite holds open: a build with checks stops there, and one without
// them fails every later operation rather than let it happen.
TEST_F(HeldCatalogueWrite, ATransactionObjectKeptPastItsHoldIsCaughtAsTheLockGoes) {
  const auto keep_past_the_hold = [&] {
    auto guard = lock_database_connection(*database_);
    EXPECT_TRUE(guard.has_value());
    auto transaction = SqliteTransaction::begin(guard->connection());
    EXPECT_TRUE(transaction.has_value());
    EXPECT_TRUE(guard->connection().execute_script("ROLLBACK"));  // ended by SQLite, not by the object
    return std::move(*transaction);
  };
#ifdef NDEBUG
  { SqliteTransaction kept = keep_past_the_hold(); }
  auto refused = repo().set_favorite_flag("old:1", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "storage.database_lock_failed");
#else
  EXPECT_DEATH({ SqliteTransaction kept = keep_past_the_hold(); }, "outlived the hold");
#endif
}

}  // namespace
}  // namespace quendrel
