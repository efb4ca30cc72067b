/*
 * Checks what a start does with the two SQLite files it opens together, the state database and the
 * rebuildable index attached to it as idx. Files are prepared on disk, opened through
 * open_local_databases, then read back as raw bytes or over a separate connection once the outcome
 * is known. State that cannot be used is refused and left untouched, while an unusable index of
 * ours is replaced. Further tests pin the schema, its cascades and triggers, recovery from a
 * half-made schema, file naming and the millisecond clock. Many tests close one set of handles in
 * an inner block before the next step reads the files.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "infrastructure/sqlite/database_files.h"
#include "infrastructure/sqlite/schema.h"
#include "infrastructure/sqlite/storage_frame.h"
#include "storage_test_support.h"

namespace quendrel {
namespace {

using testing::RawDatabase;
using testing::read_file_bytes;
using testing::TempDir;
using testing::write_file_bytes;

// Newer and VersionMinusOne carry our application id (of the state file or
// of the index, as the file is) and a table; VersionZeroWithId, OtherProgram,
// OtherProgramVersioned and OtherIdVersioned hold a table of their own;
// EmptyWithId holds nothing but its application id.
enum class FileKind {
  // No file is written, unlike ZeroBytes, which leaves an existing file of length 0. Both count as
  // a new database, for the state as for the index.
  None,
  ZeroBytes,
  OursV1,
  // Our id with user_version 2, one above the version 1 that a start writes. For the state this is
  // refused, since its content cannot be rebuilt; for the index it leads to a replacement.
  Newer,
  Garbage,
  // Version 1, as in a file of ours, but with the id of the other database of the pair. Only the
  // id tells it apart, so an open that looked at the version alone would accept it.
  Foreign,
  VersionZeroWithId,
  EmptyWithId,
  OtherProgram,
  VersionMinusOne,
  OtherProgramVersioned,  // no id, user_version 7
  OtherIdVersioned,       // another program's id, user_version 3
};

// These 23 bytes are fewer than the 32 of a WAL header, so SQLite can replay nothing from them.
// The text is distinctive enough to be searched for in whatever files remain after an open.
constexpr std::string_view kStaleCompanion = "STALE-COMPANION-CONTENT";

// Writes one kind of file at `path`. "Ours" files are made by a full open in
// a folder of their own and copied, so they are exactly what this version writes.
void make_file(const std::filesystem::path& path, FileKind kind, bool index) {
  // The kinds that need no SQL are finished in this switch and return. The others fall out through
  // default and are built over a raw connection below. The index flag decides which id counts as
  // ours. A failed ASSERT in here leaves just this function, not the calling test.
  switch (kind) {
    case FileKind::None:
      return;
    case FileKind::ZeroBytes:
      write_file_bytes(path, "");
      return;
    case FileKind::Garbage:
      write_file_bytes(path, std::string(8192, 'x') + "not a database");
      return;
    case FileKind::OursV1: {
      // Both databases are made in a separate folder, so that asking for one kind of file does not
      // put its partner, or companion files, beside the path under test.
      TempDir other;
      {
        // The handles must be closed before the copy. In WAL mode recent pages can still be in the
        // -wal file, and only the main file is copied; closing the last connection moves them into
        // it.
        auto opened = open_local_databases(other / "state.sqlite3", other / "index.sqlite3");
        ASSERT_TRUE(opened.has_value());
      }
      std::filesystem::copy_file(other / (index ? "index.sqlite3" : "state.sqlite3"), path);
      return;
    }
    default:
      break;
  }
  RawDatabase raw(path);
  if (kind == FileKind::EmptyWithId) {
    // Setting the id writes a database header, so the file is no longer empty although it has no
    // tables. It returns before foreign_data is created, which is the whole difference from
    // VersionZeroWithId.
    raw.exec("PRAGMA application_id = 7");
    return;
  }
  // Another program's database, with neither an identity nor a version.
  raw.exec("CREATE TABLE foreign_data(x)");
  // The same kind means a different id for each file: Newer at the index path carries the index
  // id, at the state path the state id. The Foreign case below swaps the two.
  const std::string our_id = std::to_string(index ? kIndexApplicationId : kStateApplicationId);
  switch (kind) {
    case FileKind::Newer:
      raw.exec("PRAGMA application_id = " + our_id);
      raw.exec("PRAGMA user_version = 2");
      break;
    case FileKind::VersionMinusOne:
      raw.exec("PRAGMA application_id = " + our_id);
      raw.exec("PRAGMA user_version = -1");
      break;
    case FileKind::OtherProgramVersioned:
      raw.exec("PRAGMA user_version = 7");
      break;
    case FileKind::OtherIdVersioned:
      raw.exec("PRAGMA application_id = 1718185572");  // "fled"
      raw.exec("PRAGMA user_version = 3");
      break;
    case FileKind::Foreign:
      // The other database's identity: a state file copied over the index, or the reverse.
      raw.exec("PRAGMA user_version = 1");
      raw.exec(std::string("PRAGMA application_id = ") +
               std::to_string(index ? kStateApplicationId : kIndexApplicationId));
      break;
    case FileKind::VersionZeroWithId:
      raw.exec("PRAGMA application_id = 7");
      break;
    // OtherProgram arrives here and keeps just its table, with application_id and user_version
    // both at SQLite's default of 0. The table alone has to be enough to have the file refused.
    default:
      break;
  }
}

// One row of the outcome table. A row is read in one of two ways: with an error_code, the start
// must fail with it and index_state is not looked at; with nullptr, the start must succeed and
// report index_state.
struct OpenCase {
  const char* name;
  FileKind state;
  FileKind index;
  const char* error_code;  // nullptr: the open succeeds
  IndexOpenState index_state;
};

// Each row varies one file. Rows on the state leave the index absent, and rows on the index use a
// good state file, so an outcome can be traced to the file named. The two differ on purpose: an
// empty file with id 7 is taken over as a new state database, but as an index it is reported as
// Replaced, not Created. A new FileKind needs a row for both files.
constexpr OpenCase kOpenCases[] = {
    {"state none", FileKind::None, FileKind::None, nullptr, IndexOpenState::Created},
    {"state zero bytes", FileKind::ZeroBytes, FileKind::None, nullptr, IndexOpenState::Created},
    {"state ours", FileKind::OursV1, FileKind::None, nullptr, IndexOpenState::Created},
    {"state newer", FileKind::Newer, FileKind::None, "storage.state_database_created_by_newer_version", {}},
    {"state version -1",
     FileKind::VersionMinusOne,
     FileKind::None,
     "storage.state_database_created_by_newer_version",
     {}},
    {"state garbage", FileKind::Garbage, FileKind::None, "storage.schema_version_read_failed", {}},
    {"state foreign", FileKind::Foreign, FileKind::None, "storage.state_database_identity_mismatch", {}},
    {"state version 0 with an id, empty", FileKind::EmptyWithId, FileKind::None, nullptr,
     IndexOpenState::Created},
    // Version 0 counts as new only without tables: the schema script would
    // otherwise write into another program's database.
    {"state version 0 with an id and a table",
     FileKind::VersionZeroWithId,
     FileKind::None,
     "storage.state_database_identity_mismatch",
     {}},
    {"state of another program",
     FileKind::OtherProgram,
     FileKind::None,
     "storage.state_database_identity_mismatch",
     {}},
    // A version is only ours to judge in a file with our id: "newer" would
    // offer to reset (delete) another program's database.
    {"state of another program, versioned",
     FileKind::OtherProgramVersioned,
     FileKind::None,
     "storage.state_database_identity_mismatch",
     {}},
    {"state with another program's id, versioned",
     FileKind::OtherIdVersioned,
     FileKind::None,
     "storage.state_database_identity_mismatch",
     {}},
    {"index none", FileKind::OursV1, FileKind::None, nullptr, IndexOpenState::Created},
    {"index zero bytes", FileKind::OursV1, FileKind::ZeroBytes, nullptr, IndexOpenState::Created},
    {"index ours", FileKind::OursV1, FileKind::OursV1, nullptr, IndexOpenState::Existing},
    {"index newer", FileKind::OursV1, FileKind::Newer, nullptr, IndexOpenState::Replaced},
    {"index garbage", FileKind::OursV1, FileKind::Garbage, nullptr, IndexOpenState::Replaced},
    {"index foreign", FileKind::OursV1, FileKind::Foreign, "storage.index_database_identity_mismatch", {}},
    {"index version -1", FileKind::OursV1, FileKind::VersionMinusOne, nullptr, IndexOpenState::Replaced},
    {"index version 0 with an id, empty", FileKind::OursV1, FileKind::EmptyWithId, nullptr,
     IndexOpenState::Replaced},
    // Whose file it is comes before its version: a file that is not ours is
    // never deleted to make room for the index.
    {"index version 0 with another id and a table",
     FileKind::OursV1,
     FileKind::VersionZeroWithId,
     "storage.index_database_identity_mismatch",
     {}},
    {"index of another program",
     FileKind::OursV1,
     FileKind::OtherProgram,
     "storage.index_database_identity_mismatch",
     {}},
    {"index of another program, versioned",
     FileKind::OursV1,
     FileKind::OtherProgramVersioned,
     "storage.index_database_identity_mismatch",
     {}},
    {"index with another program's id, versioned",
     FileKind::OursV1,
     FileKind::OtherIdVersioned,
     "storage.index_database_identity_mismatch",
     {}},
};

// Every row gets its own folder and goes through the same steps: make the files, plant companions,
// record the bytes, open and close, compare. The outcome is carried out of the inner block in
// opened_state and code, because the files are inspected after the databases are closed.
TEST(OpenLocalDatabases, OutcomeForEveryKindOfStateAndIndexFile) {
  for (const auto& c : kOpenCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto state = dir / "state.sqlite3";
    const auto index = dir / "index.sqlite3";
    make_file(state, c.state, false);
    make_file(index, c.index, true);
    // Stale companions of the index must go with a replaced file and stay otherwise.
    const bool index_given = c.index != FileKind::None;
    // Companions are planted after make_file, since SQLite would treat a -wal file already there
    // as belonging to the database being built. Without an index there is nothing for them to
    // accompany, so none are written.
    if (index_given) {
      write_file_bytes(dir / "index.sqlite3-wal", kStaleCompanion);
      write_file_bytes(dir / "index.sqlite3-shm", kStaleCompanion);
    }
    // Both files are recorded, not just the one the row is about: a refusal caused by the index
    // must leave the state file as it was, and the reverse.
    const std::string state_before = read_file_bytes(state);
    const std::string index_before = read_file_bytes(index);

    std::optional<IndexOpenState> opened_state;
    std::string code;
    {
      auto opened = open_local_databases(state, index);
      if (opened) {
        opened_state = (*opened)->index_open_state();
      } else {
        // The code is copied because the error goes away with the block. The three checks after it
        // hold for every refusal in the table: the same component and category, and not retryable,
        // since trying again with the same files gives the same answer.
        code = opened.error().code;
        EXPECT_EQ(opened.error().component, "storage");
        EXPECT_EQ(opened.error().category, ErrorCategory::Storage);
        EXPECT_FALSE(opened.error().retryable);
      }
    }

    if (c.error_code != nullptr) {
      EXPECT_EQ(code, c.error_code);
      // A refused file is left exactly as it was, and so is the other one.
      EXPECT_EQ(read_file_bytes(state), state_before);
      EXPECT_EQ(read_file_bytes(index), index_before);
      if (index_given) {
        EXPECT_EQ(read_file_bytes(dir / "index.sqlite3-wal"), kStaleCompanion);
      }
      // When the row had no index, a refused state must not lead to one being created, so
      // existence is checked apart from the bytes.
      EXPECT_EQ(std::filesystem::exists(index), index_given);
      continue;
    }
    ASSERT_TRUE(opened_state.has_value()) << code;
    EXPECT_EQ(*opened_state, c.index_state);
    // The search covers the main file and its companions, and runs for each successful row,
    // Existing included. A leftover WAL beside a freshly made index must not be taken for part of
    // it.
    for (const auto& file : database_file_set(index)) {
      EXPECT_EQ(read_file_bytes(file).find(kStaleCompanion), std::string::npos)
          << file << " still holds the content of the incompatible index";
    }
    // Read-only, so that the check cannot create or alter the file it judges. Whatever the file
    // held before, both databases must end with version 1 and their own id; the state row that
    // began with id 7 shows that the id is overwritten.
    RawDatabase raw_state(state, SQLITE_OPEN_READONLY);
    EXPECT_EQ(raw_state.scalar("PRAGMA user_version"), "1");
    EXPECT_EQ(raw_state.scalar("PRAGMA application_id"), std::to_string(kStateApplicationId));
    RawDatabase raw_index(index, SQLITE_OPEN_READONLY);
    EXPECT_EQ(raw_index.scalar("PRAGMA user_version"), "1");
    EXPECT_EQ(raw_index.scalar("PRAGMA application_id"), std::to_string(kIndexApplicationId));
  }
}

// A state file of ours whose header and schema table are whole but whose
// pages of rows are not: the start stops before the index is looked at, and
// neither file is changed (an index that would be rebuilt stays too).
TEST(OpenLocalDatabases, AStateFileDamagedBelowItsSchemaIsRefusedAndLeftAsItIs) {
  TempDir made;
  {
    auto opened = open_local_databases(made / "state.sqlite3", made / "index.sqlite3");
    ASSERT_TRUE(opened.has_value());
  }
  {
    RawDatabase raw(made / "state.sqlite3");
    // Adds 800 keys of 68 characters each, 8 for the prefix and 60 for the padded number. That is
    // over 54000 bytes of keys in the table alone, enough to spread rows and index entries well
    // beyond the pages damaged below.
    raw.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800) "
        "INSERT INTO favorites SELECT 'session:' || printf('%060d', i), i FROM n");
    // The damage reaches up to page 7 and its offsets assume 4096-byte pages. If either assumption
    // stopped holding, the test would damage something else, so it stops here instead.
    ASSERT_GE(std::stoi(raw.scalar("PRAGMA page_count")), 12);
    ASSERT_EQ(raw.scalar("PRAGMA page_size"), "4096");
  }
  const std::string whole = read_file_bytes(made / "state.sqlite3");
  ASSERT_TRUE(std::filesystem::exists(made / "state.sqlite3"));
  // A remaining WAL would mean that rows are missing from the main file, and the bytes read above
  // would not be the complete database.
  ASSERT_FALSE(std::filesystem::exists(made / "state.sqlite3-wal"));

  constexpr std::size_t kPage = 4096;
  std::string random_page2 = whole;
  std::uint64_t seed = 0x2545F4914F6CDD1DULL;
  // Page n covers bytes (n - 1) * 4096 up to n * 4096, so page 2 is bytes 4096 to 8191. Page 1,
  // with the header and the root of the schema table, is not touched. The fixed seed gives the
  // same bytes on each run, so a failure can be repeated.
  for (std::size_t i = kPage; i < 2 * kPage; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    random_page2[i] = static_cast<char>(seed & 0xFF);
  }
  std::string zeroed_pages3to7 = whole;
  // Bytes 8192 to 28671, which are pages 3 to 7. Page 2 stays whole here, so the two cases damage
  // different parts of the file in different ways.
  std::fill(zeroed_pages3to7.begin() + 2 * kPage, zeroed_pages3to7.begin() + 7 * kPage, '\0');
  struct Case {
    const char* name;
    const std::string& bytes;
  };
  const Case kCases[] = {{"page 2 random", random_page2}, {"pages 3 to 7 zeroed", zeroed_pages3to7}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file_bytes(dir / "state.sqlite3", c.bytes);
    write_file_bytes(dir / "index.sqlite3", "not an index");
    {
      auto opened = open_local_databases(dir / "state.sqlite3", dir / "index.sqlite3");
      EXPECT_FALSE(opened.has_value()) << "the damaged state file was opened";
      if (!opened) {
        EXPECT_EQ(opened.error().code, "storage.state_database_damaged");
        EXPECT_EQ(opened.error().message, "The application state database is damaged");
        EXPECT_EQ(opened.error().category, ErrorCategory::Storage);
        EXPECT_NE(opened.error().details.find("finding"), nullptr);
      }
    }
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
    // binary files.
    EXPECT_TRUE(read_file_bytes(dir / "state.sqlite3") == c.bytes) << "the damaged file was changed";
    EXPECT_EQ(read_file_bytes(dir / "index.sqlite3"), "not an index");
  }
}

// The first pair is closed before the second open, so the favourite has to come back from disk.
// The index must be Existing, neither created again nor replaced. The settings query expects
// exactly one row, still stamped 0: a second start must neither add the default again nor change
// it.
TEST(OpenLocalDatabases, ReopeningChangesNothing) {
  TempDir dir;
  {
    auto first = open_local_databases(dir / "state.sqlite3", dir / "index.sqlite3");
    ASSERT_TRUE(first.has_value());
    SqliteRepository repo(*first);
    ASSERT_TRUE(repo.set_favorite_flag("session:a", true));
  }
  auto second = open_local_databases(dir / "state.sqlite3", dir / "index.sqlite3");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->index_open_state(), IndexOpenState::Existing);
  SqliteRepository repo(*second);
  EXPECT_EQ(repo.is_favorite_session("session:a"), true);
  RawDatabase raw(dir / "state.sqlite3", SQLITE_OPEN_READONLY);
  EXPECT_EQ(raw.rows("SELECT key, value_json, updated_at_ms FROM settings"),
            std::vector<std::string>{"conversation.display_fields|[\"user\",\"assistant\"]|0"});
}

TEST(OpenLocalDatabases, SchemaObjectsAndIdentityAreExactlyTheseOnes) {
  TempDir dir;
  auto opened = open_local_databases(dir / "state.sqlite3", dir / "index.sqlite3");
  ASSERT_TRUE(opened.has_value());
  // The guard is held to the end of the test because db is a bare handle taken from it. One
  // connection sees both files: main is the state and idx the index.
  auto guard = lock_database_connection(**opened);
  ASSERT_TRUE(guard.has_value());
  sqlite3* db = guard->connection().handle();
  // Lists every object except SQLite's automatic indexes, which are counted further down. Sorting
  // by type and name makes the result independent of creation order. A table, index or trigger
  // that is added or removed has to be entered in the lists below too.
  const auto objects = [&](const char* schema) {
    return RawDatabase::query_rows(
        db, std::string("SELECT type, name, tbl_name FROM ") + schema +
                ".sqlite_master WHERE name NOT LIKE 'sqlite_autoindex_%' ORDER BY type, name");
  };
  EXPECT_EQ(objects("main"), (std::vector<std::string>{
                                 "index|favorites_favorited_at_idx|favorites",
                                 "index|favorites_order_idx|favorites",
                                 "table|favorites|favorites",
                                 "table|settings|settings",
                             }));
  // The four search_messages_fts_ tables are made by FTS5 for its own use. There is none for
  // content, because the full-text table reads its text from search_messages.
  EXPECT_EQ(objects("idx"), (std::vector<std::string>{
                                "index|processing_runs_status_idx|processing_runs",
                                "index|search_messages_session_idx|search_messages",
                                "index|sessions_directory_idx|sessions",
                                "index|sessions_list_order_idx|sessions",
                                "index|sessions_product_updated_idx|sessions",
                                "index|sessions_source_location_idx|sessions",
                                "index|source_artifacts_location_idx|source_artifacts",
                                "table|processing_checkpoints|processing_checkpoints",
                                "table|processing_runs|processing_runs",
                                "table|search_messages|search_messages",
                                "table|search_messages_fts|search_messages_fts",
                                "table|search_messages_fts_config|search_messages_fts_config",
                                "table|search_messages_fts_data|search_messages_fts_data",
                                "table|search_messages_fts_docsize|search_messages_fts_docsize",
                                "table|search_messages_fts_idx|search_messages_fts_idx",
                                "table|sessions|sessions",
                                "table|source_artifacts|source_artifacts",
                                "table|source_locations|source_locations",
                                "trigger|search_messages_delete|search_messages",
                                "trigger|search_messages_insert|search_messages",
                                "trigger|search_messages_update|search_messages",
                            }));
  // SQLite keeps the text of a CREATE statement as it was written, so the fragments searched for
  // below include its line breaks and spacing. Reformatting the schema script can therefore fail
  // this test. An unknown name makes at(0) throw, which also fails it.
  const auto sql_of = [&](const char* name) {
    return RawDatabase::query_rows(
               db, std::string("SELECT sql FROM idx.sqlite_master WHERE name = '") + name + "'")
        .at(0);
  };
  EXPECT_NE(sql_of("search_messages_fts")
                .find("fts5(\n  body,\n  content='search_messages',\n  content_rowid='message_rowid',\n  "
                      "tokenize='trigram'\n)"),
            std::string::npos);
  EXPECT_NE(sql_of("sessions_directory_idx").find("WHERE working_directory IS NOT NULL"), std::string::npos);
  // SQLite uses an index on an expression only for queries that contain the same expression, so
  // this COALESCE has to stay in step with the ordering of the session list.
  EXPECT_NE(sql_of("sessions_list_order_idx")
                .find("COALESCE(source_updated_at_ms, created_at_ms, 0) DESC, session_id, product_id, "
                      "working_directory)"),
            std::string::npos);
  // Autoindexes of the keys: one per primary key or unique constraint that is not a rowid.
  EXPECT_EQ(RawDatabase::query_rows(
                db, "SELECT count(*) FROM idx.sqlite_master WHERE name LIKE 'sqlite_autoindex_%'"),
            std::vector<std::string>{"6"});
  const auto pragma = [&](const char* text) { return RawDatabase::query_rows(db, text).at(0); };
  // Written as plain numbers, not as the constants that other tests use. Changing a constant would
  // make existing files count as another program's, and this is where such a change shows.
  EXPECT_EQ(pragma("PRAGMA main.application_id"), "1363432276");
  EXPECT_EQ(pragma("PRAGMA idx.application_id"), "1363429720");
  EXPECT_EQ(pragma("PRAGMA main.user_version"), "1");
  EXPECT_EQ(pragma("PRAGMA idx.user_version"), "1");
  EXPECT_EQ(pragma("PRAGMA main.journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA idx.journal_mode"), "wal");
  // SQLite has foreign keys off by default and keeps the setting per connection, not in the file.
  // The cascades tested below do nothing on a connection that leaves it off.
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma("PRAGMA main.synchronous"), "2");  // FULL: settings and favourites
  EXPECT_EQ(pragma("PRAGMA idx.synchronous"), "1");   // NORMAL: rebuildable
  EXPECT_EQ(RawDatabase::query_rows(db, "SELECT key, value_json, updated_at_ms FROM main.settings"),
            std::vector<std::string>{"conversation.display_fields|[\"user\",\"assistant\"]|0"});
}

class SchemaConstraints : public testing::StorageFixture {};

// The delete travels in two ways. Foreign keys carry it from the location to artifacts and
// sessions, and from sessions to search_messages. A full-text table cannot take part in foreign
// keys, so from there the delete trigger removes the entries.
TEST_F(SchemaConstraints, DeletingALocationCascadesToSessionsAndTheirSearchEntries) {
  ASSERT_TRUE(repo().replace_source_catalog(testing::make_location("source:a"),
                                            {SourceArtifact{"artifact:1", "source:a", "a.jsonl", {}, 10, 1}},
                                            {testing::make_session("session:1")}));
  ASSERT_TRUE(repo().replace_session_search_index(
      testing::make_session("session:1"), "rev",
      {testing::make_segment("m1", 1, MessageRole::User, "cascading trigram body")}));
  // The entry must be found before the delete; otherwise the count of 0 afterwards would prove
  // nothing.
  ASSERT_EQ(
      scalar("SELECT count(*) FROM idx.search_messages_fts WHERE search_messages_fts MATCH '\"trigram\"'"),
      "1");

  exec("DELETE FROM idx.source_locations WHERE source_location_id = 'source:a'");
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.source_artifacts"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.sessions"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.search_messages"), "0");
  // This count speaks for one word only. The integrity check after it, with rank 1, compares the
  // whole full-text index with the rows of search_messages and makes the statement fail on any
  // difference.
  EXPECT_EQ(
      scalar("SELECT count(*) FROM idx.search_messages_fts WHERE search_messages_fts MATCH '\"trigram\"'"),
      "0");
  // The full-text index itself is consistent with its content table.
  exec("INSERT INTO idx.search_messages_fts(search_messages_fts, rank) VALUES ('integrity-check', 1)");
}

TEST_F(SchemaConstraints, RunsCascadeToCheckpointsRolesAreCheckedAndUpdatesReindex) {
  exec(
      "INSERT INTO idx.processing_runs (processing_run_id, status, payload_json, updated_at_ms) "
      "VALUES ('run', 'queued', '{}', 0)");
  exec("INSERT INTO idx.processing_checkpoints VALUES ('run', 'k', 1, 'null', 0)");
  exec("DELETE FROM idx.processing_runs");
  EXPECT_EQ(scalar("SELECT count(*) FROM idx.processing_checkpoints"), "0");

  // The messages below need this parent row. Without it the inserts would be refused for the
  // missing session, and the test would pass even if roles were not checked.
  ASSERT_TRUE(repo().upsert_session(testing::make_session("session:1")));
  for (const char* role : {"tool", "system"}) {
    SCOPED_TRACE(role);
    auto guard = lock_database_connection(*database_);
    ASSERT_TRUE(guard.has_value());
    const std::string sql =
        std::string(
            "INSERT INTO idx.search_messages (session_id, message_id, sequence, role, body) "
            "VALUES ('session:1', 'm', 1, '") +
        role + "', 'x')";
    // Only failure is expected here. The insert after the loop uses the same session, message id
    // and sequence with role user and must succeed, which leaves the role as the reason for the
    // refusal.
    EXPECT_NE(sqlite3_exec(guard->connection().handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  exec(
      "INSERT INTO idx.search_messages (session_id, message_id, sequence, role, body) "
      "VALUES ('session:1', 'm', 1, 'user', 'old words here')");
  // The full-text table does not follow its content table by itself, so the update trigger has to
  // take out the old words and put in the new ones. Afterwards "words" must give 0 hits and
  // "phrase" 1.
  exec("UPDATE idx.search_messages SET body = 'new phrase now'");
  // The term is put in double quotes so that it is matched as a phrase and not read as query
  // syntax. The trigram tokenizer needs terms of at least three characters; a shorter one would
  // give 0 hits whatever the text.
  const auto hits = [&](const char* term) {
    return scalar(
        std::string("SELECT count(*) FROM idx.search_messages_fts WHERE search_messages_fts MATCH '\"") +
        term + "\"'");
  };
  EXPECT_EQ(hits("words"), "0");
  EXPECT_EQ(hits("phrase"), "1");
}

// A first start that stops half way through creating a schema leaves nothing
// behind, so the next start creates the whole schema. The schema routine is
// stopped by a table of its own name, made on the routine's connection: a
// file holding such a table before the start would be another program's.
TEST(SchemaCreation, AFailedCreationLeavesNothingAndTheNextStartSucceeds) {
  struct Case {
    const char* name;
    const char* file;
    const char* blocking_table;  // created in `schema`
    const char* schema;
    // Both routines have the same signature and work on a bare connection, so one loop can test
    // either without going through open_local_databases. The index routine relies on idx being
    // attached already.
    Status (*routine)(SqliteConnection&);
    const char* code;
    // A table other than the blocking one, looked for at the end to show that the next start built
    // the schema and did not merely open the file.
    const char* first_table;
  };
  const Case kCases[] = {
      {"state", "state.sqlite3", "favorites", "main", open_state_schema, "storage.state_schema_create_failed",
       "settings"},
      {"index", "index.sqlite3", "search_messages", "idx", open_index_schema,
       "storage.index_schema_create_failed", "source_locations"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto connection = SqliteConnection::open(sqlite_filename(dir / "state.sqlite3"),
                                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
      ASSERT_TRUE(connection.has_value());
      const std::string attach = "ATTACH DATABASE '" + (dir / "index.sqlite3").string() + "' AS idx";
      ASSERT_TRUE(connection->execute_script(attach.c_str()).has_value());
      const std::string block = std::string("CREATE TABLE ") + c.schema + "." + c.blocking_table + "(x)";
      ASSERT_TRUE(connection->execute_script(block.c_str()).has_value());
      auto created = c.routine(*connection);
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().code, c.code);
      // Only the blocking table is removed by hand. If the file is empty afterwards, the routine
      // itself has undone everything else it had begun.
      const std::string drop = std::string("DROP TABLE ") + c.schema + "." + c.blocking_table;
      ASSERT_TRUE(connection->execute_script(drop.c_str()).has_value());
    }
    {
      RawDatabase raw(dir / c.file);
      // The version and the id are stored in the file header and roll back together with the
      // tables. Version 0 without tables is what lets the next start treat the file as new.
      EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master"), "0");
      EXPECT_EQ(raw.scalar("PRAGMA user_version"), "0");
      EXPECT_EQ(raw.scalar("PRAGMA application_id"), "0");
    }
    auto reopened = open_local_databases(dir / "state.sqlite3", dir / "index.sqlite3");
    ASSERT_TRUE(reopened.has_value()) << reopened.error().code;
    RawDatabase raw(dir / c.file);
    EXPECT_EQ(
        raw.scalar(std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + c.first_table + "'"),
        "1");
  }
}

// The names SQLite opens and the names the file system deletes are the same
// bytes, whatever those bytes are.
TEST(DatabaseFiles, NativePathBytesReachSqliteAndTheFileSystem) {
  TempDir dir;
  // The folder name mixes a valid UTF-8 letter, two bytes that are not valid UTF-8, and a colon.
  // Any conversion of the path on its way to SQLite would change it. The file system has to accept
  // such names.
  const std::filesystem::path odd = dir.path() / std::string("caf\xc3\xa9-\xff\xfe-file:x");
  std::filesystem::create_directory(odd);
  const auto index = odd / "index.sqlite3";
  write_file_bytes(index, "garbage that is not a database");
  write_file_bytes(odd / "index.sqlite3-wal", kStaleCompanion);
  {
    auto opened = open_local_databases(odd / "state.sqlite3", index);
    ASSERT_TRUE(opened.has_value()) << opened.error().code;
    // Replacing needs both sides to agree: the old file is deleted through its file system name
    // and the new one is created through the name given to SQLite.
    EXPECT_EQ((*opened)->index_open_state(), IndexOpenState::Replaced);
    EXPECT_TRUE(std::filesystem::exists(odd / "state.sqlite3"));
    EXPECT_EQ(read_file_bytes(odd / "index.sqlite3-wal").find(kStaleCompanion), std::string::npos);
  }
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(odd))
    names.insert(entry.path().filename().native());
  EXPECT_TRUE(names.count("state.sqlite3") && names.count("index.sqlite3")) << names.size();
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path(),
            odd);  // nothing created beside the folder

  const auto files = database_file_set(index);
  // Positions 1 and 2 of the set are the WAL and the shared-memory file, named as SQLite names
  // them, by appending to the full file name. Comparing native() compares the exact bytes.
  EXPECT_EQ(files[1].native(), index.native() + "-wal");
  EXPECT_EQ(files[2].native(), index.native() + "-shm");
  ASSERT_TRUE(remove_database_file_set(index));
  for (const auto& file : files) EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(remove_database_file_set(index));  // absent files are no failure
  // A folder in the way is a failure, not something to delete.
  std::filesystem::create_directory(index);
  // The folder is empty, and std::filesystem::remove would delete an empty folder without
  // complaint. Success here would therefore mean that something other than a database file had
  // been removed. The error names the path that was in the way.
  auto refused = remove_database_file_set(index);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().file, index);
}

TEST(DatabaseFiles, RelativeNamesThatLookLikeUrisOpenAsPlainFiles) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  // Only a relative name can begin with "file:", so the test has to work from inside the folder.
  // The working folder belongs to the whole process and is put back before the checks, which use
  // full paths.
  std::filesystem::current_path(dir.path());
  {
    // Read as a URI, the first name would open a database in memory and leave no file, and the
    // second would create index.sqlite3 without the prefix. The existence checks below rule out
    // both.
    auto opened = open_local_databases("file:state.sqlite3?mode=memory", "file:index.sqlite3");
    ASSERT_TRUE(opened.has_value()) << opened.error().code;
  }
  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::exists(dir / "file:state.sqlite3?mode=memory"));
  EXPECT_TRUE(std::filesystem::exists(dir / "file:index.sqlite3"));
  // The leading "./" names the same file but no longer begins with "file:", so SQLite does not
  // parse it as a URI. An absolute path begins with a slash and needs no change.
  EXPECT_EQ(sqlite_filename("file:a"), "./file:a");
  EXPECT_EQ(sqlite_filename("/tmp/file:a"), "/tmp/file:a");
}

// Each reading gives a before-1970 flag, seconds and nanoseconds. current_time_ms takes no
// argument, so the fixed clock works through shared state, and each one in a block ends before the
// next begins. The first, 5 s before 1970, becomes 0 and not -5000.
TEST(StorageClock, BeforeNineteenSeventyIsZeroAndBeyondSignedRangeIsRefused) {
  {
    testing::FixedClock clock(WallClockReading{true, 5, 0});
    EXPECT_EQ(current_time_ms(), 0);
  }
  {
    testing::FixedClock clock(WallClockReading{false, 1'700'000'000, 123'999'999});
    // Nanoseconds are cut down to whole milliseconds, not rounded: 123'999'999 ns gives 123,
    // although 124 would be nearer.
    EXPECT_EQ(current_time_ms(), 1'700'000'000'123);
  }
  {
    // 2^63 ms lies at 9223372036854775 s + 808 ms.
    testing::FixedClock clock(WallClockReading{false, 9223372036854775ULL, 807'000'000});
    EXPECT_EQ(current_time_ms(), INT64_MAX);
    testing::FixedClock::set_ms(0);
  }
  // One millisecond more than the reading above: 9223372036854775 * 1000 + 808 is INT64_MAX + 1.
  // It has to come back as an error, since a wrapped value would be a negative time.
  testing::FixedClock clock(WallClockReading{false, 9223372036854775ULL, 808'000'000});
  auto beyond = current_time_ms();
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().code, "storage.timestamp_out_of_range");
}

}  // namespace
}  // namespace quendrel
