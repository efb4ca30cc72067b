/*
 * Checks how the repository reached through repo() stores source locations, their artifacts and
 * the indexed sessions. The tests write through repo(), then compare what its read methods return
 * or what raw SQL finds in the idx tables. Some tests also change rows with exec(), so that the
 * readers meet stored values such as negative times or malformed JSON. A location has to be stored
 * before an artifact can name it, which is why some tests set up locations first.
 */
#include "storage_test_support.h"

namespace quendrel {
namespace {

using testing::make_location;
using testing::make_session;

class SourceCatalogStoreTest : public testing::StorageFixture {
 protected:
  // Gives one string per session, so s:a1 in source:a reads "s:a1:source:a". COALESCE is needed
  // because joining with NULL in SQL gives NULL, which would hide the session id of a row without
  // a location. Sorting by id allows comparison with a fixed list.
  std::vector<std::string> sessions_with_locations() {
    return rows(
        "SELECT session_id || ':' || COALESCE(source_location_id, 'none') FROM idx.sessions ORDER BY "
        "session_id");
  }
  // Captures locations and artifacts in full but just three columns of each session. With
  // stored_at_ms among them, a change to that stamp alone makes two snapshots differ.
  std::vector<std::string> catalogue() {
    return snapshot({"SELECT * FROM idx.source_locations", "SELECT * FROM idx.source_artifacts",
                     "SELECT session_id, source_location_id, stored_at_ms FROM idx.sessions"});
  }
  // error() is read only when the status tests false, so success and failure can both be compared
  // as plain strings.
  std::string code_of(const Status& s) { return s ? "ok" : s.error().code; }
};

TEST_F(SourceCatalogStoreTest, ReplaceKeepsListedSessionsAndDropsStaleOnes) {
  // A (codex), B (codex), C (claude); and location-less sessions of both products.
  ASSERT_TRUE(repo().replace_source_catalog(make_location("source:a"), {},
                                            {make_session("s:a1"), make_session("s:a2")}));
  // s:moves starts under source:b so that the later replace of source:a has to take it over from
  // another location.
  ASSERT_TRUE(repo().replace_source_catalog(make_location("source:b"), {},
                                            {make_session("s:b1"), make_session("s:moves")}));
  ASSERT_TRUE(repo().replace_source_catalog(make_location("source:c", "claude"), {},
                                            {make_session("s:c1", "claude")}));
  // upsert_session is given no location, so these three rows start with a NULL source_location_id.
  // They differ in what comes next: one is dropped, one adopted, and one left alone because its
  // product is claude.
  ASSERT_TRUE(repo().upsert_session(make_session("s:loose-codex")));
  ASSERT_TRUE(repo().upsert_session(make_session("s:adopted")));
  ASSERT_TRUE(repo().upsert_session(make_session("s:loose-claude", "claude")));
  // Gives s:a2 a search message, so that dropping the session can be seen to clear its search rows
  // too.
  ASSERT_TRUE(repo().replace_session_search_index(
      make_session("s:a2"), "rev", {testing::make_segment("m", 1, MessageRole::User, "stale text")}));

  // s:a2 is missing from this list and belongs to source:a, so it goes. s:loose-codex goes as
  // well: it has no location and shares the product of source:a.
  ASSERT_TRUE(repo().replace_source_catalog(
      make_location("source:a"), {},
      {make_session("s:a1"), make_session("s:adopted"), make_session("s:moves")}));
  EXPECT_EQ(sessions_with_locations(), (std::vector<std::string>{
                                           "s:a1:source:a",
                                           "s:adopted:source:a",  // a location-less session is adopted
                                           "s:b1:source:b",       // another location of the product survives
                                           "s:c1:source:c",
                                           "s:loose-claude:none",  // another product's loose session survives
                                           "s:moves:source:a",     // moved from B to A
                                       }));
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.search_messages"), "0");  // went with s:a2

  // A later upsert without a location keeps the adopted location.
  ASSERT_TRUE(repo().upsert_session(make_session("s:adopted")));
  EXPECT_EQ(scalar("SELECT source_location_id FROM idx.sessions WHERE session_id = 's:adopted'"), "source:a");

  // An empty list drops every session of the location and the loose ones of its product.
  ASSERT_TRUE(repo().upsert_session(make_session("s:loose-codex")));
  // s:adopted and s:moves belong to source:a by now, so they go together with s:a1.
  ASSERT_TRUE(repo().replace_source_catalog(make_location("source:a"), {}, {}));
  EXPECT_EQ(sessions_with_locations(),
            (std::vector<std::string>{"s:b1:source:b", "s:c1:source:c", "s:loose-claude:none"}));
}

TEST_F(SourceCatalogStoreTest, ReplaceRewritesArtifactsAndRefreshesTheLocationInPlace) {
  // The clock is pinned at 50 and later moved to 60, so updated_at_ms shows which of the two
  // replaces last wrote a row.
  auto clock = testing::FixedClock::at_ms(50);
  ASSERT_TRUE(repo().replace_source_catalog(make_location("source:a"),
                                            {{"artifact:1", "source:a", "one.jsonl", "sha256:1", 10, 100},
                                             {"artifact:2", "source:a", "two.jsonl", std::nullopt, 20, 200}},
                                            {make_session("s:1")}));
  // source:b must exist before artifact:3 can name it; an artifact of an unknown location is
  // refused.
  ASSERT_TRUE(repo().upsert_source_location(make_location("source:b")));
  testing::FixedClock::set_ms(60);
  SourceLocation renamed = make_location("source:a");
  renamed.display_name = "renamed";
  renamed.kind = SourceLocationKind::UserSelectedDirectory;
  // An artifact naming another stored location is written under that one.
  ASSERT_TRUE(repo().replace_source_catalog(
      renamed, {{"artifact:3", "source:b", "three.jsonl", std::nullopt, 30, 300}}, {make_session("s:1")}));
  // artifact:1 and artifact:2 are gone because the second replace of source:a did not list them.
  EXPECT_EQ(rows("SELECT source_artifact_id, source_location_id, updated_at_ms FROM idx.source_artifacts"),
            std::vector<std::string>{"artifact:3|source:b|60"});
  EXPECT_EQ(repo().get_source_location("source:a").value(), renamed);
  EXPECT_EQ(scalar("SELECT updated_at_ms FROM idx.source_locations WHERE source_location_id = 'source:a'"),
            "60");
  EXPECT_EQ(repo().get_source_artifact("artifact:3").value(),
            (SourceArtifact{"artifact:3", "source:b", "three.jsonl", std::nullopt, 30, 300}));
}

// A replace is all or nothing: a bad artifact or session must also undo the location change made
// in the same call.
TEST_F(SourceCatalogStoreTest, RefusedReplacesLeaveTheOldCatalogue) {
  ASSERT_TRUE(repo().replace_source_catalog(
      make_location("source:a"), {{"artifact:1", "source:a", "one", {}, 1, 1}}, {make_session("s:1")}));
  const auto before = catalogue();
  // Each case passes this altered location, so a location row written before the failure would
  // show up as a difference from the snapshot.
  SourceLocation changed = make_location("source:a");
  changed.display_name = "changed";
  struct Case {
    const char* name;
    std::vector<SourceArtifact> artifacts;
    std::vector<Session> sessions;
    const char* code;
  };
  // 2^63 is 9223372036854775808, one more than the largest signed 64-bit integer SQLite can store.
  // An oversized byte length is reported with the same timestamp code as an oversized time. In the
  // duplicate case the first artifact is valid on its own, so only the second can cause the
  // refusal.
  const Case kCases[] = {
      {"one artifact id twice",
       {{"artifact:9", "source:a", "x", {}, 1, 1}, {"artifact:9", "source:a", "y", {}, 1, 1}},
       {},
       "storage.source_artifact_save_failed"},
      {"byte length 2^63",
       {{"artifact:9", "source:a", "x", {}, 9223372036854775808ULL, 1}},
       {},
       "storage.timestamp_out_of_range"},
      {"observed at 2^63",
       {{"artifact:9", "source:a", "x", {}, 1, 9223372036854775808ULL}},
       {},
       "storage.timestamp_out_of_range"},
      {"artifact of an unknown location",
       {{"artifact:9", "source:zzz", "x", {}, 1, 1}},
       {},
       "storage.source_artifact_save_failed"},
      {"session updated at 2^63",
       {},
       {make_session("s:2", "codex", 1, 9223372036854775808ULL)},
       "storage.timestamp_out_of_range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(repo().replace_source_catalog(changed, c.artifacts, c.sessions)), c.code);
    EXPECT_EQ(catalogue(), before);
  }
  // The single-artifact call refuses an unknown location with the same code as the full replace.
  EXPECT_EQ(code_of(repo().upsert_source_artifact({"artifact:9", "source:zzz", "x", {}, 1, 1})),
            "storage.source_artifact_save_failed");
}

TEST_F(SourceCatalogStoreTest, SessionRowsReadBackAsStored) {
  Session full = make_session("s:full", "codex", 5, 6);
  full.source_native_id = "rollout.jsonl";
  full.title = "Title";
  full.working_directory = "/work";
  full.observation_ids = {"observation:1", "observation:2"};
  ASSERT_TRUE(repo().upsert_session(full));
  EXPECT_EQ(repo().get_indexed_session("s:full").value(), full);
  EXPECT_EQ(scalar("SELECT observation_ids_json FROM idx.sessions WHERE session_id = 's:full'"),
            "[\"observation:1\",\"observation:2\"]");
  // An unknown id is a successful read holding no session, not an error.
  EXPECT_EQ(repo().get_indexed_session("s:unknown").value(), std::nullopt);

  struct Case {
    const char* name;
    // SQL assignment placed after SET in the UPDATE below, to alter the stored row directly.
    const char* set;
    const char* code;  // nullptr: reads back
  };
  constexpr Case kCases[] = {
      {"negative created time", "created_at_ms = -5", nullptr},
      {"NULL updated time", "source_updated_at_ms = NULL", nullptr},
      {"empty observation list", "observation_ids_json = '[]'", nullptr},
      {"blanks around the list", "observation_ids_json = ' [\"o\"] '", nullptr},
      {"observation list is an object", "observation_ids_json = '{}'", "storage.session_read_failed"},
      {"observation list holds a number", "observation_ids_json = '[1]'", "storage.session_read_failed"},
      {"text after the list", "observation_ids_json = '[] x'", "storage.session_read_failed"},
      {"product id is a blob", "product_id = x'41'", "storage.session_read_failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Storing the full session again overwrites the column altered by the previous case, so each
    // case starts from a good row.
    ASSERT_TRUE(repo().upsert_session(full));
    exec(std::string("UPDATE idx.sessions SET ") + c.set + " WHERE session_id = 's:full'");
    auto read = repo().get_indexed_session("s:full");
    if (c.code != nullptr) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().code, c.code);
    } else {
      ASSERT_TRUE(read.has_value());
      // The outer check says that the read succeeded, the inner one that a row was found.
      ASSERT_TRUE(read->has_value());
    }
  }
  ASSERT_TRUE(repo().upsert_session(full));
  exec(
      "UPDATE idx.sessions SET created_at_ms = -5, source_updated_at_ms = NULL, observation_ids_json = '[]'");
  const Session read = repo().get_indexed_session("s:full").value().value();
  // A created time of -5 and a NULL updated time both read back as absent instead of failing the
  // read.
  EXPECT_EQ(read.created_at, std::nullopt);
  EXPECT_EQ(read.updated_at, std::nullopt);
  EXPECT_TRUE(read.observation_ids.empty());
}

// Updating a session must leave its index revision in place: the title changes while "rev-7"
// stays.
TEST_F(SourceCatalogStoreTest, UpsertKeepsTheSearchStateOfASession) {
  ASSERT_TRUE(repo().upsert_session(make_session("s:1")));
  ASSERT_TRUE(repo().replace_session_search_index(make_session("s:1"), "rev-7", {}));
  Session changed = make_session("s:1");
  changed.title = "new title";
  ASSERT_TRUE(repo().upsert_session(changed));
  EXPECT_EQ(repo().get_search_index_state("s:1").value(), "rev-7");
  EXPECT_EQ(repo().get_indexed_session("s:1").value()->title, "new title");
}

TEST_F(SourceCatalogStoreTest, StoredLocationsAndArtifactsAreCheckedOnRead) {
  ASSERT_TRUE(repo().replace_source_catalog(make_location("source:a"),
                                            {{"artifact:1", "source:a", "one", {}, 1, 1}}, {}));
  // A negative observed time reads back as 0 here, whereas a negative created time of a session
  // reads back as absent.
  exec("UPDATE idx.source_artifacts SET observed_at_ms = -1, byte_length = 0");
  EXPECT_EQ(repo().get_source_artifact("artifact:1").value()->observed_at, 0u);
  // A kind the reader does not accept fails the whole read; no default kind is put in its place.
  exec("UPDATE idx.source_locations SET kind = 'Installed_Application'");
  auto location = repo().get_source_location("source:a");
  ASSERT_FALSE(location.has_value());
  EXPECT_EQ(location.error().code, "storage.source_location_read_failed");
  // Looking up an id that is not stored still succeeds with an empty result, even while the table
  // holds a row that cannot be read.
  EXPECT_EQ(repo().get_source_location("unknown").value(), std::nullopt);
  EXPECT_EQ(repo().get_source_artifact("unknown").value(), std::nullopt);
}

}  // namespace
}  // namespace quendrel
