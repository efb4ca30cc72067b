// The index's WAL beside reads that never pause: clients that search and
// list back to back keep some read-only connection inside a read
// transaction at every moment, so some reader always holds a snapshot older
// than the last commit. A scan's writes must still have the WAL start over
// again and again, so that it stays a few of its marks long whatever the
// reads do, and empty it once they are over.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage_test_support.h"
#include "support/held_write.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using testing::make_location;
using testing::make_segment;
using testing::make_session;

// 1 MiB of pages: what a library's 64 MiB are, at a scale a test writes in
// a second or two.
constexpr int kTestWalMarkFrames = 256;
constexpr int kWrittenSessions = 120;

// The WAL as a look between two writes finds it: the file's size, and from
// the wal-index header (in the shared-memory file) the frames it holds and
// its first salt, which changes each time the log starts over.
struct WalLook {
  std::uintmax_t bytes = 0;
  std::uint32_t frames = 0;
  std::uint32_t salt = 0;
};

WalLook look_at_wal(const fs::path& index) {
  WalLook look;
  std::error_code ec;
  look.bytes = fs::file_size(index.string() + "-wal", ec);
  if (ec) look.bytes = 0;
  std::ifstream shm(index.string() + "-shm", std::ios::binary);
  unsigned char header[40];
  if (!shm.read(reinterpret_cast<char*>(header), sizeof header)) return look;
  std::memcpy(&look.frames, header + 16, sizeof look.frames);  // mxFrame, in the machine's order
  std::memcpy(&look.salt, header + 32, sizeof look.salt);
  return look;
}

// Text of words from a vocabulary of a few hundred, as conversations are:
// the full-text index of each write is about as large as its rows.
std::string transcript_like_text(int seed, std::size_t bytes) {
  static const std::vector<std::string> vocabulary = [] {
    std::vector<std::string> words;
    std::uint32_t state = 7;
    for (int w = 0; w < 400; ++w) {
      std::string word;
      state = state * 1664525u + 1013904223u;
      const std::size_t length = 3 + (state >> 29);
      for (std::size_t i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        word += static_cast<char>('a' + (state >> 27) % 26);
      }
      words.push_back(std::move(word));
    }
    return words;
  }();
  std::string text;
  std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  while (text.size() < bytes) {
    state = state * 1664525u + 1013904223u;
    text += vocabulary[(state >> 16) % vocabulary.size()];
    text += ' ';
  }
  return text;
}

class IndexJournalBesideReads : public testing::StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    std::vector<Session> sessions;
    for (int i = 0; i < kWrittenSessions; ++i) sessions.push_back(make_session("s:" + std::to_string(i)));
    sessions.push_back(make_session("heron"));
    ASSERT_TRUE(repo().replace_source_catalog(make_location("source:a"), {}, sessions));
    std::vector<MessageSegment> found;
    for (int i = 0; i < 200; ++i) {
      found.push_back(make_segment("h" + std::to_string(i), static_cast<std::uint64_t>(i), MessageRole::User,
                                   "a heron by the water " + transcript_like_text(i, 200)));
    }
    ASSERT_TRUE(repo().replace_session_search_index(make_session("heron"), "rev", found));
    database_->set_index_wal_mark(kTestWalMarkFrames);
    // The full-text index merges none of its segments here: every write is
    // then about as large as the others, and so the bound below is tight.
    exec("INSERT INTO idx.search_messages_fts(search_messages_fts, rank) VALUES ('automerge', 0)");
    exec("INSERT INTO idx.search_messages_fts(search_messages_fts, rank) VALUES ('crisismerge', 100000)");
  }
  void TearDown() override { stop_reading(); }

  // `count` clients on their own threads, each searching and listing back
  // to back until the test ends; returns once each has had an answer.
  void start_reading(int count) {
    answers_ = std::vector<std::atomic<std::uint64_t>>(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      readers_.emplace_back([this, i] {
        auto& answered = answers_[static_cast<std::size_t>(i)];
        while (!stop_.load()) {
          auto hits = repo().search_indexed_messages({"heron water", 0, 20});
          auto page = repo().list_session_page({});
          if (!hits || hits->total != 200 || !page) failed_reads_.fetch_add(1);
          answered.fetch_add(1);
        }
      });
    }
    ASSERT_TRUE(testing::comes_true([&] {
      for (const auto& answered : answers_) {
        if (answered.load() == 0) return false;
      }
      return true;
    }));
  }
  void stop_reading() {
    stop_ = true;
    for (auto& reader : readers_) reader.join();
    readers_.clear();
  }

  std::vector<MessageSegment> segments_of(int write) {
    std::vector<MessageSegment> segments;
    for (int m = 0; m < 16; ++m) {
      segments.push_back(make_segment("m" + std::to_string(m), static_cast<std::uint64_t>(m),
                                      m % 2 == 0 ? MessageRole::User : MessageRole::Assistant,
                                      transcript_like_text(write * 100 + m, 1024)));
    }
    return segments;
  }

  std::vector<std::thread> readers_;
  std::vector<std::atomic<std::uint64_t>> answers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> failed_reads_{0};
};

// A scan's writes of many times the mark beside twelve clients reading back
// to back, and beside none. The WAL starts over every few writes and never
// holds much more than its mark; once the writes are over it is emptied,
// the reads going on.
TEST_F(IndexJournalBesideReads, StartsOverAgainAndAgainWhateverTheReadsDo) {
  for (const int clients : {0, 12}) {
    SCOPED_TRACE(clients);
    if (clients > 0) start_reading(clients);
    const auto page = std::stoull(scalar("PRAGMA idx.page_size"));
    const std::uintmax_t mark_bytes = kTestWalMarkFrames * (page + 24);
    constexpr int kWrites = kWrittenSessions / 2;
    std::uintmax_t peak = 0;
    std::uint32_t largest_write = 0;  // frames
    std::uint32_t restarts = 0;
    for (int write = 0; write < kWrites; ++write) {
      const WalLook before = look_at_wal(index_path());
      ASSERT_TRUE(repo().replace_session_search_index(
          make_session("s:" + std::to_string(write + (clients > 0 ? kWrites : 0))),
          "rev-" + std::to_string(write), segments_of(write)));
      const WalLook after = look_at_wal(index_path());
      peak = std::max(peak, after.bytes);
      // After a restart the write's frames are all the log holds.
      const bool restarted = after.salt != before.salt;
      if (restarted) ++restarts;
      largest_write = std::max(largest_write, restarted ? after.frames : after.frames - before.frames);
    }
    std::uint64_t reads = 0;
    for (const auto& answered : answers_) reads += answered.load();
    std::printf(
        "clients %d: %d writes, WAL peak %.1f MiB (mark %.1f MiB, largest write %.1f MiB), %u restarts, "
        "%ju reads\n",
        clients, kWrites, static_cast<double>(peak) / (1 << 20), static_cast<double>(mark_bytes) / (1 << 20),
        static_cast<double>(largest_write * (page + 24)) / (1 << 20), restarts,
        static_cast<std::uintmax_t>(reads));
    // The mark and the write that passed it, at most (that write counted
    // twice, for what its neighbours may hold more).
    EXPECT_LE(peak, mark_bytes + 2 * largest_write * (page + 24) + 32);
    EXPECT_GE(restarts, 5u) << "the WAL hardly ever started over";
    // The scan's end, the reads going on.
    repo().finish_index_writes();
    EXPECT_EQ(look_at_wal(index_path()).bytes, 0u) << "the writes' WAL outlived them";
    EXPECT_EQ(failed_reads_.load(), 0u);
    stop_reading();
    stop_ = false;
  }
}

// A long read holds a snapshot older than a scan's write that passes the
// mark, as a search does. The restart that follows waits for that read:
// quick reads are answered meanwhile, and a search that comes waits to
// begin (it would hold the WAL as well). Once the read is done, the WAL is
// empty and the search answered; a close that comes before that has the
// restart give way at once and, once the read is done, closes both files
// whole, their WALs gone.
TEST_F(IndexJournalBesideReads, ARestartWaitsForTheLongReadsUnderWayAndGivesWayToTheClose) {
  for (const bool close_comes : {false, true}) {
    SCOPED_TRACE(close_comes ? "a close comes" : "the read ends");
    reopen();
    database_->set_index_wal_mark(kTestWalMarkFrames);
    repo().finish_index_writes();
    auto held = lock_database_reader_for_long_read(*database_);
    ASSERT_TRUE(held.has_value());
    struct EndRead {
      std::optional<DatabaseConnectionGuard> read;
      void now() {
        if (read) (void)read->connection().execute_script("COMMIT");
        read.reset();
      }
      ~EndRead() { now(); }
    } older{std::move(*held)};
    ASSERT_TRUE(older.read->connection().execute_script("BEGIN; SELECT COUNT(*) FROM idx.search_messages"));

    auto writing = std::async(std::launch::async, [this] {
      std::vector<MessageSegment> segments;
      for (int write = 0; write < 16; ++write) {
        for (MessageSegment& segment : segments_of(write)) {
          segment.message_id += "-" + std::to_string(write);
          segments.push_back(std::move(segment));
        }
      }
      return repo().replace_session_search_index(make_session("s:0"), "rev", segments);
    });
    ASSERT_TRUE(testing::comes_true([&] { return database_->reader_use().long_reads_held_back; }))
        << "the write came to no restart";
    auto page = repo().list_session_page({});
    ASSERT_TRUE(page.has_value()) << page.error().code;
    EXPECT_EQ(page->total, static_cast<std::uint64_t>(kWrittenSessions + 1));
    auto later_search = std::async(std::launch::async, [this] {
      return repo().search_indexed_messages({"heron water", 0, 20});
    });
    ASSERT_TRUE(testing::comes_true([&] { return database_->reader_use().waiting == 1; }));
    EXPECT_NE(writing.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    if (!close_comes) {
      older.now();
      ASSERT_TRUE(testing::arrives(writing));
      EXPECT_TRUE(writing.get().has_value());
      EXPECT_EQ(look_at_wal(index_path()).bytes, 0u) << "the WAL did not start over";
      ASSERT_TRUE(testing::arrives(later_search));
      auto hits = later_search.get();
      ASSERT_TRUE(hits.has_value()) << hits.error().code;
      EXPECT_EQ(hits->total, 200u);
      auto rows = repo().read_session_search_segments("s:0");
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(rows->size(), 16u * 16u);
      continue;
    }
    auto closing = std::async(std::launch::async, [this] {
      return database_->close(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    });
    ASSERT_TRUE(testing::arrives(writing)) << "the restart kept the close waiting";
    EXPECT_TRUE(writing.get().has_value());
    EXPECT_NE(closing.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "closed under a held read";
    older.now();
    ASSERT_TRUE(testing::arrives(closing));
    EXPECT_TRUE(closing.get());
    ASSERT_TRUE(testing::arrives(later_search));
    for (const fs::path& file : {state_path(), index_path()}) {
      for (const char* companion : {"-wal", "-shm"}) {
        EXPECT_FALSE(fs::exists(file.string() + companion)) << file << companion;
      }
    }
  }
}


// A restart that gave way (here to a queued writer) is tried again
// only once the WAL holds another mark past where it was then, even after
// the WAL has started over on its own meanwhile.
TEST_F(IndexJournalBesideReads, ARestartThatGaveWayIsTriedAtTheMarkOnceTheWalStartedOver) {
  repo().finish_index_writes();
  auto held = lock_database_reader_for_long_read(*database_);
  ASSERT_TRUE(held.has_value());
  std::optional<DatabaseConnectionGuard> older{std::move(*held)};
  ASSERT_TRUE(older->connection().execute_script("BEGIN; SELECT COUNT(*) FROM idx.search_messages"));
  auto writing = std::async(std::launch::async, [this] {
    std::vector<MessageSegment> segments;
    for (int write = 0; write < 16; ++write) {
      for (MessageSegment& segment : segments_of(write)) {
        segment.message_id += "-" + std::to_string(write);
        segments.push_back(std::move(segment));
      }
    }
    return repo().replace_session_search_index(make_session("s:0"), "rev", segments);
  });
  ASSERT_TRUE(testing::comes_true([&] { return database_->reader_use().long_reads_held_back; }));
  // Another writer queues: the restart gives way.
  auto queued = std::async(std::launch::async, [this] {
    return repo().replace_session_search_index(make_session("s:1"), "rev", segments_of(1));
  });
  ASSERT_TRUE(testing::arrives(writing));
  ASSERT_TRUE(writing.get().has_value());
  (void)older->connection().execute_script("COMMIT");
  older.reset();
  ASSERT_TRUE(testing::arrives(queued));
  ASSERT_TRUE(queued.get().has_value());
  const WalLook given_way = look_at_wal(index_path());
  // No reader: the next writes copy it all and the WAL starts over at a commit.
  for (int write = 2; write < 6; ++write) {
    ASSERT_TRUE(repo().replace_session_search_index(make_session("s:" + std::to_string(write)), "rev",
                                                    segments_of(write)));
  }
  const WalLook started_over = look_at_wal(index_path());
  std::printf("after the restart gave way: %u frames; after 4 writes without readers: %u frames (salt %s)\n",
              given_way.frames, started_over.frames, started_over.salt != given_way.salt ? "changed" : "same");
  ASSERT_NE(started_over.salt, given_way.salt);
  ASSERT_LT(started_over.frames, static_cast<std::uint32_t>(kTestWalMarkFrames));
  // Clients come back: the WAL should start over at the mark again.
  start_reading(12);
  std::uint32_t peak = 0;
  std::uint32_t before_first_restart = 0;
  bool restarted = false;
  for (int write = 6; write < 60; ++write) {
    const WalLook before = look_at_wal(index_path());
    ASSERT_TRUE(repo().replace_session_search_index(make_session("s:" + std::to_string(write)), "rev",
                                                    segments_of(write)));
    const WalLook after = look_at_wal(index_path());
    peak = std::max(peak, after.frames);
    if (after.salt != before.salt && !restarted) {
      restarted = true;
      before_first_restart = before.frames;
    }
  }
  std::printf("clients back: WAL peak %u frames (mark %d), %u frames before the first restart\n", peak,
              kTestWalMarkFrames, before_first_restart);
  EXPECT_LE(peak, static_cast<std::uint32_t>(kTestWalMarkFrames + 2 * 60));
}

std::atomic<bool> g_stop_asked{false};
bool stop_asked() { return g_stop_asked.load(); }

// The restart gives way to a stop and to a noted cancel as to the
// close, and lifts the hold-back of the searches.
TEST_F(IndexJournalBesideReads, ARestartGivesWayToAStopAndToANotedCancel) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "cancel");
    reopen();
    database_->set_index_wal_mark(kTestWalMarkFrames);
    repo().finish_index_writes();
    auto held = lock_database_reader_for_long_read(*database_);
    ASSERT_TRUE(held.has_value());
    std::optional<DatabaseConnectionGuard> older{std::move(*held)};
    ASSERT_TRUE(older->connection().execute_script("BEGIN; SELECT COUNT(*) FROM idx.search_messages"));
    auto writing = std::async(std::launch::async, [this] {
      std::vector<MessageSegment> segments;
      for (int write = 0; write < 16; ++write) {
        for (MessageSegment& segment : segments_of(write)) {
          segment.message_id += "-" + std::to_string(write);
          segments.push_back(std::move(segment));
        }
      }
      return repo().replace_session_search_index(make_session("s:0"), "rev", segments);
    });
    ASSERT_TRUE(testing::comes_true([&] { return database_->reader_use().long_reads_held_back; }));
    auto later_search = std::async(std::launch::async, [this] {
      return repo().search_indexed_messages({"heron water", 0, 20});
    });
    ASSERT_TRUE(testing::comes_true([&] { return database_->reader_use().waiting == 1; }));
    if (stop) {
      set_database_waits_give_up_when(&stop_asked);
      g_stop_asked = true;
    } else {
      (void)database_->noted_cancels().note("no-such-run");
    }
    ASSERT_TRUE(testing::arrives(writing));
    EXPECT_TRUE(writing.get().has_value());
    EXPECT_FALSE(database_->reader_use().long_reads_held_back);
    ASSERT_TRUE(testing::arrives(later_search));
    EXPECT_TRUE(later_search.get().has_value());
    EXPECT_GT(look_at_wal(index_path()).bytes, 0u);
    g_stop_asked = false;
    set_database_waits_give_up_when(nullptr);
    (void)older->connection().execute_script("COMMIT");
    older.reset();
    database_->noted_cancels().forget("no-such-run");
  }
}

}  // namespace
}  // namespace quendrel
