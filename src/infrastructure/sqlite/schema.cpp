#include "infrastructure/sqlite/schema.h"

#include <optional>
#include <string_view>

#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/storage_frame.h"

namespace quendrel {

const char* const kStateSchemaScript = R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY NOT NULL,
  value_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
INSERT OR IGNORE INTO settings (key, value_json, updated_at_ms)
  VALUES ('conversation.display_fields', '["user","assistant"]', 0);
CREATE TABLE favorites (
  conversation_id TEXT PRIMARY KEY NOT NULL,
  favorited_at_ms INTEGER NOT NULL
);
CREATE INDEX favorites_favorited_at_idx ON favorites(favorited_at_ms DESC);
PRAGMA main.application_id = 1363432276;
PRAGMA main.user_version = 1;
)sql";

const char* const kIndexSchemaScript = R"sql(
CREATE TABLE idx.source_locations (
  source_location_id TEXT PRIMARY KEY NOT NULL,
  product_id TEXT NOT NULL,
  product_name TEXT NOT NULL,
  kind TEXT NOT NULL,
  display_name TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE idx.source_artifacts (
  source_artifact_id TEXT PRIMARY KEY NOT NULL,
  source_location_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  content_hash TEXT,
  byte_length INTEGER NOT NULL CHECK(byte_length >= 0),
  observed_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  FOREIGN KEY (source_location_id) REFERENCES source_locations(source_location_id) ON DELETE CASCADE
);
CREATE INDEX idx.source_artifacts_location_idx ON source_artifacts(source_location_id);
CREATE TABLE idx.sessions (
  session_id TEXT PRIMARY KEY NOT NULL,
  source_location_id TEXT,
  product_id TEXT NOT NULL,
  product_name TEXT NOT NULL,
  source_native_id TEXT,
  title TEXT,
  working_directory TEXT,
  created_at_ms INTEGER,
  source_updated_at_ms INTEGER,
  observation_ids_json TEXT NOT NULL DEFAULT '[]',
  source_revision TEXT,
  indexed_at_ms INTEGER,
  stored_at_ms INTEGER NOT NULL,
  FOREIGN KEY (source_location_id) REFERENCES source_locations(source_location_id) ON DELETE CASCADE
);
CREATE INDEX idx.sessions_product_updated_idx
  ON sessions(product_id, source_updated_at_ms DESC, created_at_ms DESC);
CREATE INDEX idx.sessions_directory_idx ON sessions(working_directory) WHERE working_directory IS NOT NULL;
CREATE INDEX idx.sessions_source_location_idx ON sessions(source_location_id);
CREATE TABLE idx.processing_runs (
  processing_run_id TEXT PRIMARY KEY NOT NULL,
  status TEXT NOT NULL,
  cancel_requested INTEGER NOT NULL DEFAULT 0 CHECK(cancel_requested IN (0, 1)),
  payload_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX idx.processing_runs_status_idx ON processing_runs(status, updated_at_ms DESC);
CREATE TABLE idx.processing_checkpoints (
  processing_run_id TEXT NOT NULL,
  checkpoint_key TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  payload_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (processing_run_id, checkpoint_key),
  FOREIGN KEY (processing_run_id) REFERENCES processing_runs(processing_run_id) ON DELETE CASCADE
);
CREATE TABLE idx.search_messages (
  message_rowid INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  role TEXT NOT NULL CHECK(role IN ('user', 'assistant')),
  body TEXT NOT NULL,
  created_at_ms INTEGER,
  UNIQUE(session_id, message_id),
  FOREIGN KEY (session_id) REFERENCES sessions(session_id) ON DELETE CASCADE
);
CREATE INDEX idx.search_messages_session_idx ON search_messages(session_id, sequence);
CREATE VIRTUAL TABLE idx.search_messages_fts USING fts5(
  body,
  content='search_messages',
  content_rowid='message_rowid',
  tokenize='trigram'
);
CREATE TRIGGER idx.search_messages_insert AFTER INSERT ON search_messages BEGIN
  INSERT INTO search_messages_fts(rowid, body) VALUES (new.message_rowid, new.body);
END;
CREATE TRIGGER idx.search_messages_delete AFTER DELETE ON search_messages BEGIN
  INSERT INTO search_messages_fts(search_messages_fts, rowid, body) VALUES ('delete', old.message_rowid, old.body);
END;
CREATE TRIGGER idx.search_messages_update AFTER UPDATE ON search_messages BEGIN
  INSERT INTO search_messages_fts(search_messages_fts, rowid, body) VALUES ('delete', old.message_rowid, old.body);
  INSERT INTO search_messages_fts(rowid, body) VALUES (new.message_rowid, new.body);
END;
-- Every session's rows are replaced in a transaction of its own, so the
-- full-text index gains one small segment per session; merging them sixteen at
-- a time rather than four rewrites the index far less often.
INSERT INTO idx.search_messages_fts(search_messages_fts, rank) VALUES ('automerge', 16);
PRAGMA idx.application_id = 1363429720;
PRAGMA idx.user_version = 1;
)sql";

// Indexes the version-1 layouts gained after files of that version were in
// use. They change no answer, only how fast one is found, so they need no
// version of their own: every open of a database creates those it lacks.

// The favourites' list order: most recently favourited first, ties by id.
const char* const kStateSchemaAdditions = R"sql(
CREATE INDEX IF NOT EXISTS main.favorites_order_idx ON favorites(favorited_at_ms DESC, conversation_id);
)sql";

// The session list's order, newest activity first, ties by id. The product
// and the directory follow in each entry, so a filtered page judges the
// sessions it skips on the entry alone.
const char* const kIndexSchemaAdditions = R"sql(
CREATE INDEX IF NOT EXISTS idx.sessions_list_order_idx ON sessions(
  COALESCE(source_updated_at_ms, created_at_ms, 0) DESC, session_id, product_id, working_directory);
)sql";

namespace {

struct SchemaRoutine {
  std::string_view schema;
  const char* script;
  const char* additions;  // run on every open; may be null
  std::string_view create_failed_code;
  std::string_view unsupported_code;
  std::string_view unsupported_message;
};

// Creates the schema in one transaction, so a first start interrupted half
// way leaves either nothing or the whole schema, additions included. The
// transaction takes the write lock first and reads the version again inside
// it: another process that created the schema meanwhile is seen, not raced.
Status open_schema(SqliteConnection& connection, const SchemaRoutine& routine) {
  const auto version_failure = [] {
    return storage_error("storage.schema_version_read_failed", kSchemaInitFailed);
  };
  const auto unsupported = [&] {
    return storage_error(routine.unsupported_code, routine.unsupported_message);
  };
  const auto create_failed = [&] { return storage_error(routine.create_failed_code, kSchemaInitFailed); };

  auto version = read_pragma_integer(connection, routine.schema, "user_version");
  if (!version) return fail(version_failure());
  if (*version == kSchemaVersion) {
    // A file made before an addition gains it now. The additions only speed
    // reads up, so one that cannot be made (a full disk, another process
    // writing past the busy timeout) leaves the file as usable as it was,
    // and the next open tries again.
    if (routine.additions) (void)connection.execute_script(routine.additions);
    return {};
  }
  if (*version != 0) return fail(unsupported());

  auto transaction = SqliteTransaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return fail(create_failed());
  version = read_pragma_integer(connection, routine.schema, "user_version");
  if (!version) return fail(version_failure());
  if (*version == kSchemaVersion) return {};
  if (*version != 0) return fail(unsupported());
  if (!connection.execute_script(routine.script)) return fail(create_failed());
  if (routine.additions && !connection.execute_script(routine.additions)) return fail(create_failed());
  if (!transaction->commit()) return fail(create_failed());
  return {};
}

}  // namespace

Status open_state_schema(SqliteConnection& connection) {
  return open_schema(connection,
                     {"main", kStateSchemaScript, kStateSchemaAdditions, "storage.state_schema_create_failed",
                      "storage.state_database_version_unsupported",
                      "The application state database uses an unsupported schema version"});
}

Status open_index_schema(SqliteConnection& connection) {
  return open_schema(connection,
                     {"idx", kIndexSchemaScript, kIndexSchemaAdditions, "storage.index_schema_create_failed",
                      "storage.index_database_version_unsupported",
                      "The rebuildable index database uses an unsupported schema version"});
}

}  // namespace quendrel
