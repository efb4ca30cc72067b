// Source locations, their artifacts and the sessions found there.
#include <string>
#include <unordered_set>

#include "domain/json_write.h"
#include "domain/try.h"
#include "infrastructure/sqlite/handing_over_write.h"
#include "infrastructure/sqlite/repository.h"
#include "infrastructure/sqlite/repository_support.h"

namespace quendrel {

using namespace storage_detail;

namespace {

// The conflict clause rewrites the stored row in place, so it keeps its rowid and whatever refers
// to it. INSERT OR REPLACE would delete the old row first, and a delete can set off cascades.
constexpr std::string_view kLocationUpsert =
    "INSERT INTO idx.source_locations "
    "(source_location_id, product_id, product_name, kind, display_name, updated_at_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(source_location_id) DO UPDATE SET "
    "product_id = excluded.product_id, product_name = excluded.product_name, kind = excluded.kind, "
    "display_name = excluded.display_name, updated_at_ms = excluded.updated_at_ms";

// This half names seven parameters in the same order as the guarded replace statement, so
// write_artifact_row can bind either one.
constexpr std::string_view kArtifactInsert =
    "INSERT INTO idx.source_artifacts "
    "(source_artifact_id, source_location_id, relative_path, content_hash, byte_length, observed_at_ms, "
    "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// There is no WHERE here, unlike in the replace's statement: a single upsert may take over an id
// that another location holds and move the artifact to the new location.
constexpr std::string_view kArtifactConflictUpdate =
    " ON CONFLICT(source_artifact_id) DO UPDATE SET "
    "source_location_id = excluded.source_location_id, relative_path = excluded.relative_path, "
    "content_hash = excluded.content_hash, byte_length = excluded.byte_length, "
    "observed_at_ms = excluded.observed_at_ms, updated_at_ms = excluded.updated_at_ms";

// A replace rewrites in place the artifacts that the replaced location (?8)
// holds; an id that another location holds is refused, as a plain INSERT
// after removing the location's artifacts would refuse it.
constexpr std::string_view kReplacedArtifactUpsert =
    "INSERT INTO idx.source_artifacts "
    "(source_artifact_id, source_location_id, relative_path, content_hash, byte_length, observed_at_ms, "
    "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(source_artifact_id) DO UPDATE SET "
    "source_location_id = excluded.source_location_id, relative_path = excluded.relative_path, "
    "content_hash = excluded.content_hash, byte_length = excluded.byte_length, "
    "observed_at_ms = excluded.observed_at_ms, updated_at_ms = excluded.updated_at_ms "
    "WHERE source_artifacts.source_location_id = ?8";

// Rows of the replaced location read a page at a time, in the order of the
// location index (by rowid within a location), to find those the new
// catalogue no longer lists; each page starts where the last one ended.
constexpr std::string_view kLocationArtifactPage =
    "SELECT rowid, source_artifact_id FROM idx.source_artifacts "
    "WHERE source_location_id = ?1 AND rowid > ?2 ORDER BY rowid LIMIT ?3";
// This has the same shape as the artifact page, with the rowid in column 0, the id in column 1 and
// ?1 to ?3 for key, start and size. row_page relies on that to read all three queries.
constexpr std::string_view kLocationSessionPage =
    "SELECT rowid, session_id FROM idx.sessions "
    "WHERE source_location_id = ?1 AND rowid > ?2 ORDER BY rowid LIMIT ?3";
// The sessions of the product that belong to no location.
constexpr std::string_view kLooseSessionPage =
    "SELECT rowid, session_id FROM idx.sessions "
    "WHERE source_location_id IS NULL AND product_id = ?1 AND rowid > ?2 ORDER BY rowid LIMIT ?3";
// The location is checked again here, not just the id. The connection can be handed over after the
// page is read, and a row that has moved to another location by then must survive.
constexpr std::string_view kStaleArtifactDelete =
    "DELETE FROM idx.source_artifacts WHERE source_artifact_id = ?1 AND source_location_id = ?2";
// The schema's cascade takes the session's search rows with it.
constexpr std::string_view kStaleSessionDelete =
    "DELETE FROM idx.sessions WHERE session_id = ?1 "
    "AND (source_location_id = ?2 OR (source_location_id IS NULL AND product_id = ?3))";
// A page bounds both the ids held in memory and the time one read takes. For 2500 rows the pages
// hold 1024, 1024 and 452 ids, and a fourth, empty one ends the walk.
constexpr std::int64_t kIdsPerPage = 1024;

// COALESCE keeps the stored location when the new value is NULL: a session stored under location A
// and saved again without one stays under A, while a given location B replaces A. Every other
// column takes the new value, NULL included. The row is updated rather than replaced because
// deleting it would take its search rows through the cascade.
constexpr std::string_view kSessionUpsert =
    "INSERT INTO idx.sessions "
    "(session_id, source_location_id, product_id, product_name, source_native_id, title, working_directory, "
    "created_at_ms, source_updated_at_ms, observation_ids_json, stored_at_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT(session_id) DO UPDATE SET "
    "source_location_id = COALESCE(excluded.source_location_id, sessions.source_location_id), "
    "product_id = excluded.product_id, product_name = excluded.product_name, "
    "source_native_id = excluded.source_native_id, title = excluded.title, "
    "working_directory = excluded.working_directory, created_at_ms = excluded.created_at_ms, "
    "source_updated_at_ms = excluded.source_updated_at_ms, "
    "observation_ids_json = excluded.observation_ids_json, stored_at_ms = excluded.stored_at_ms";

// The writer appends to `json` by reference, so `json` is declared first and outlives it.
// get_indexed_session reads the column back with parse_json_text and read_text_list, so both ends
// must agree on a plain list of strings.
std::string text_list_json(const std::vector<std::string>& texts) {
  std::string json;
  JsonWriter writer(json);
  writer.string_list(texts);
  return json;
}

// An absent value stays absent and is stored as NULL, which is not the same as a time of 0. A
// present one must fit SQLite's signed 64-bit integer, whose largest value is 9223372036854775807;
// when storable_u64 refuses it, that error is passed on.
Result<std::optional<std::int64_t>> storable_optional(const std::optional<std::uint64_t>& value) {
  if (!value) return std::optional<std::int64_t>();
  std::int64_t v = 0;
  QUENDREL_TRY_ASSIGN(v, storable_u64(*value));
  return std::optional<std::int64_t>(v);
}

// Both the single upsert and the catalogue replace write the location through here. It opens no
// transaction itself, so the row belongs to whatever the caller has open on `db`.
Status write_location_row(SqliteConnection& db, const SourceLocation& location) {
  std::int64_t now = 0;
  QUENDREL_TRY_ASSIGN(now, current_time_ms());
  // The values are bound by position, so their order must follow ?1 to ?6 in kLocationUpsert. The
  // kind is stored as text, which get_source_location turns back into the enum.
  auto saved = execute(db, kLocationUpsert, location.source_location_id, location.product_id,
                       location.product_name, enum_text(location.kind), location.display_name, now);
  if (!saved) return fail_with("storage.source_location_save_failed");
  return {};
}

// Writes one artifact with `statement`, ready to bind (one of the artifact
// upserts). With `replaced_location`, the statement is the replace's
// guarded upsert, which must write the row.
Status write_artifact_row(SqliteConnection& db, SqliteStatement& statement, const SourceArtifact& artifact,
                          const std::string* replaced_location = nullptr) {
  // The conversions come before the first bind, so a value that cannot be stored returns with the
  // statement untouched.
  std::int64_t byte_length = 0;
  std::int64_t observed_at = 0;
  std::int64_t now = 0;
  QUENDREL_TRY_ASSIGN(byte_length, storable_u64(artifact.byte_length));
  QUENDREL_TRY_ASSIGN(observed_at, storable_u64(artifact.observed_at));
  QUENDREL_TRY_ASSIGN(now, current_time_ms());
  SqliteStatus status;
  int i = 0;
  // The index moves on only when a bind is tried, and after the first failure the remaining binds
  // are skipped. That keeps the first error in `status`, and one check before the run covers them
  // all.
  const auto bind = [&](const auto& value) {
    if (status) status = bind_value(statement, ++i, value);
  };
  bind(artifact.source_artifact_id);
  bind(artifact.source_location_id);
  bind(artifact.relative_path);
  bind(artifact.content_hash);
  bind(byte_length);
  bind(observed_at);
  bind(now);
  // This is the eighth value, which only the guarded upsert has. Passing a location with the plain
  // upsert, or none with the guarded one, would put the binds out of step with the statement.
  if (replaced_location) bind(*replaced_location);
  if (!status || !statement.run()) return fail_with("storage.source_artifact_save_failed");
  // When the guard's WHERE is false, SQLite treats the upsert as a success that changes nothing.
  // The count is then 0 instead of 1, and this is the only sign that another location holds the
  // id. It must be read before anything else writes on the connection.
  if (replaced_location && db.changes() != 1) return fail_with("storage.source_artifact_save_failed");
  return {};
}

// Writes one session with `statement`, the session upsert ready to bind.
Status write_session_row(SqliteStatement& statement, const Session& session, const SourceLocation* location) {
  // As with artifacts, times are converted before any bind. A session without times passes through
  // with both values empty.
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  QUENDREL_TRY_ASSIGN(created_at, storable_optional(session.created_at));
  QUENDREL_TRY_ASSIGN(updated_at, storable_optional(session.updated_at));
  const std::string observation_ids = text_list_json(session.observation_ids);
  std::int64_t now = 0;
  QUENDREL_TRY_ASSIGN(now, current_time_ms());
  SqliteStatus status;
  int i = 0;
  const auto bind = [&](const auto& value) {
    if (status) status = bind_value(statement, ++i, value);
  };
  bind(session.session_id);
  // The location comes from the caller, not from the session. A null pointer binds NULL, which the
  // upsert reads as "keep the stored location", or as no location for a new row.
  bind(location ? std::optional<std::string>(location->source_location_id) : std::optional<std::string>());
  bind(session.source_product.product_id);
  bind(session.source_product.display_name);
  bind(session.source_native_id);
  bind(session.title);
  bind(session.working_directory);
  bind(created_at);
  bind(updated_at);
  bind(observation_ids);
  bind(now);
  if (!status || !statement.run()) return fail_with("storage.session_save_failed");
  return {};
}

// What the replace refuses before it writes anything: a time or length that
// SQLite cannot hold, and an artifact listed twice.
Status check_catalogue_values(const std::vector<SourceArtifact>& artifacts,
                              const std::vector<Session>& sessions) {
  // The set holds views into the caller's artifacts rather than copies of their ids, so it must
  // not outlive that vector.
  std::unordered_set<std::string_view> artifact_ids;
  artifact_ids.reserve(artifacts.size());
  for (const auto& artifact : artifacts) {
    // The converted number is dropped, as only the refusal matters here. write_artifact_row
    // converts again, but by then earlier rows may already be committed.
    QUENDREL_TRY(storable_u64(artifact.byte_length));
    QUENDREL_TRY(storable_u64(artifact.observed_at));
    // For ids a, b, a the third insert reports false. The guarded upsert would not catch this: the
    // first write puts the row in the replaced location, so the second would pass the WHERE and
    // silently overwrite it.
    if (!artifact_ids.insert(artifact.source_artifact_id).second) {
      return fail_with("storage.source_artifact_save_failed");
    }
  }
  // Only the times are checked. A session id listed twice is not refused; the later entry rewrites
  // the earlier one.
  for (const auto& session : sessions) {
    QUENDREL_TRY(storable_optional(session.created_at));
    QUENDREL_TRY(storable_optional(session.updated_at));
  }
  return {};
}

// `last_rowid` belongs to the last id in `ids` and is where the next page starts. It stays 0 when
// the page is empty, so callers must test `ids` before using it.
struct RowPage {
  std::vector<std::string> ids;
  std::int64_t last_rowid = 0;
};

// One page of the rows `sql` selects after the rowid `after`: ?1 is `key`,
// ?2 the rowid, ?3 the page size.
Result<RowPage> row_page(SqliteConnection& db, std::string_view sql, const std::string& key,
                         std::int64_t after) {
  // The statement is local, so no read is left open on the connection once the page is returned.
  // The caller may then delete rows or hand the connection over.
  auto statement = prepare_bound(db, sql, key, after, kIdsPerPage);
  if (!statement) return fail_with("storage.source_catalog_replace_failed");
  RowPage page;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail_with("storage.source_catalog_replace_failed");
    // A step without a row ends the page, whether it is full, short or empty. Only a failed step
    // or column read is an error, and then the ids gathered so far are discarded.
    if (!*row) return page;
    auto rowid = statement->column_int64(0);
    auto id = statement->column_text(1);
    if (!rowid || !id) return fail_with("storage.source_catalog_replace_failed");
    page.last_rowid = *rowid;
    page.ids.push_back(std::move(*id));
  }
}

// Deletes, one row a step, the rows `page_sql` finds for `key` that `kept`
// does not hold, with `delete_sql` bound to the id and then `delete_keys`.
template <class... Keys>
Status remove_unlisted(HandingOverWrite& write, const std::unordered_set<std::string_view>& kept,
                       std::string_view page_sql, const std::string& key, std::string_view delete_sql,
                       const Keys&... delete_keys) {
  // Starting after 0 takes in the rowids SQLite assigns by itself, which begin at 1.
  std::int64_t after = 0;
  for (;;) {
    // Another writer may work during this call. The page is therefore read after it and not
    // before.
    QUENDREL_TRY(write.between_steps());
    RowPage page;
    QUENDREL_TRY_ASSIGN(page, row_page(write.connection(), page_sql, key, after));
    if (page.ids.empty()) return {};
    // The start moves past the whole page, including rows that are kept. Paging by rowid rather
    // than by OFFSET means that deleting rows of this page cannot make the next one skip any.
    after = page.last_rowid;
    for (const auto& id : page.ids) {
      // Listed rows cost no step and no statement, so a catalogue that has hardly changed passes
      // through here quickly.
      if (kept.count(id) != 0) continue;
      QUENDREL_TRY(write.between_steps());
      // The statement is asked for anew after each between_steps, since that call may have let the
      // connection go.
      auto statement = write.statement(delete_sql);
      if (!statement) return fail_with("storage.source_catalog_replace_failed");
      SqliteStatus status = (*statement)->bind_text(1, id);
      // The id has taken ?1, so the first extra key is bound to ?2. For a session the location
      // goes to ?2 and the product to ?3; for an artifact there is only the location at ?2.
      int i = 1;
      ((status = status ? bind_value(**statement, ++i, delete_keys) : status), ...);
      // The number of deleted rows is not checked. A row that was removed or moved during a
      // hand-over matches nothing, and that is a fine outcome here.
      if (!status || !(*statement)->run()) return fail_with("storage.source_catalog_replace_failed");
    }
  }
}

}  // namespace

// The catalogue of a large source is more than one hold of the writing
// connection should take, so it is written as a series of transactions that
// hand the connection over between rows (the readers have a connection of
// their own and never wait for it). Each step leaves the tables sound, and
// the order makes every state between them, or left by a failure, a kill or
// a stop, a sound library: the location first; then every listed artifact
// and session, each written whole (inserted, or rewritten in place, keeping
// its search state); last the rows the new catalogue no longer lists, each
// session with its search rows. Until that last part is done the location
// keeps every row it had, so nothing is ever missing that is still on disk,
// and the next replace finishes what a stopped one left.
Result<bool> SqliteRepository::replace_source_catalog_until(const SourceLocation& location,
                                                            const std::vector<SourceArtifact>& artifacts,
                                                            const std::vector<Session>& sessions,
                                                            const std::function<bool()>& stop) {
  // The answer has three forms: true when the whole catalogue was written, false when `stop` ended
  // it early, and an error otherwise. After false or an error, steps already committed remain.
  return guarded([&]() -> Result<bool> {
    HandingOverWrite write(*database_,
                           {"storage.source_catalog_transaction_failed", "storage.source_catalog_commit_failed"},
                           &stop);
    // The work runs in its own lambda so that an early return from any QUENDREL_TRY lands just
    // below, where a stop is told apart from a failure.
    auto written = [&]() -> Status {
      QUENDREL_TRY(write.begin());
      // Checking the whole input before the first row means that a bad value in the last session
      // cannot leave half a catalogue committed.
      QUENDREL_TRY(check_catalogue_values(artifacts, sessions));
      QUENDREL_TRY(write_location_row(write.connection(), location));

      // These views point into the caller's vectors, which must stay unchanged until the removal
      // below has finished.
      std::unordered_set<std::string_view> listed_artifacts;
      listed_artifacts.reserve(artifacts.size());
      for (const auto& artifact : artifacts) {
        QUENDREL_TRY(write.between_steps());
        auto upsert = write.statement(kReplacedArtifactUpsert);
        if (!upsert) return fail_with("storage.source_artifact_save_failed");
        // The location passed last fills ?8 and turns on the check that the row was really
        // written.
        QUENDREL_TRY(write_artifact_row(write.connection(), **upsert, artifact, &location.source_location_id));
        listed_artifacts.insert(artifact.source_artifact_id);
      }
      std::unordered_set<std::string_view> listed_sessions;
      listed_sessions.reserve(sessions.size());
      for (const auto& session : sessions) {
        QUENDREL_TRY(write.between_steps());
        auto upsert = write.statement(kSessionUpsert);
        if (!upsert) return fail_with("storage.session_save_failed");
        // Passing the location also claims sessions that had none, or that were stored under
        // another location, as the session upsert has no guard like the artifacts'.
        QUENDREL_TRY(write_session_row(**upsert, session, &location));
        listed_sessions.insert(session.session_id);
      }

      // Removal may begin only now that the list of kept ids is complete. Run earlier, it would
      // delete rows that the catalogue still lists.
      QUENDREL_TRY(remove_unlisted(write, listed_artifacts, kLocationArtifactPage, location.source_location_id,
                                   kStaleArtifactDelete, location.source_location_id));
      // The second pass covers sessions saved by upsert_session without a location. If such a
      // session is listed, the upsert above has already given it this location and the loose query
      // no longer finds it; if it is not listed, it is deleted here. The pairs hold pointers so
      // that the key strings are not copied.
      for (const auto& [page_sql, key] : {std::pair{kLocationSessionPage, &location.source_location_id},
                                          std::pair{kLooseSessionPage, &location.product_id}}) {
        // Both passes share one delete statement, so both keys are passed each time. Its condition
        // accepts a row of this location, or a row without a location that has this product.
        QUENDREL_TRY(remove_unlisted(write, listed_sessions, page_sql, *key, kStaleSessionDelete,
                                     location.source_location_id, location.product_id));
      }
      // This commits the rows written since the last hand-over; without it, the last stretch of
      // work would not be kept.
      return write.commit();
    }();
    // The stop is asked about before the result is looked at, so a write that was stopped answers
    // false even if the lambda came back with an error.
    if (write.stopped()) return false;
    if (!written) return fail(std::move(written.error()));
    return true;
  });
}

Status SqliteRepository::replace_source_catalog(const SourceLocation& location,
                                                const std::vector<SourceArtifact>& artifacts,
                                                const std::vector<Session>& sessions) {
  // The empty function means the caller has no way to stop the write, so the true or false in the
  // answer is dropped and only an error is passed on.
  auto written = replace_source_catalog_until(location, artifacts, sessions, {});
  if (!written) return fail(std::move(written.error()));
  return {};
}

// One statement under the writer's lock, with no transaction opened here: SQLite commits it by
// itself or leaves the row as it was.
Status SqliteRepository::upsert_source_location(const SourceLocation& location) {
  return with_writer(*database_,
                     [&](SqliteConnection& db) -> Status { return write_location_row(db, location); });
}

Status SqliteRepository::upsert_source_artifact(const SourceArtifact& artifact) {
  return with_writer(*database_, [&](SqliteConnection& db) -> Status {
    // The two halves are joined into one statement text at each call. No replaced location is
    // passed below, so seven values are bound and the change count is not checked.
    auto statement =
        SqliteStatement::prepare(db, std::string(kArtifactInsert) + std::string(kArtifactConflictUpdate));
    if (!statement) return fail_with("storage.source_artifact_save_failed");
    return write_artifact_row(db, *statement, artifact);
  });
}

Status SqliteRepository::upsert_session(const Session& session) {
  return with_writer(*database_, [&](SqliteConnection& db) -> Status {
    auto statement = SqliteStatement::prepare(db, kSessionUpsert);
    if (!statement) return fail_with("storage.session_save_failed");
    // The null location leaves a known session where it is and stores a new one without a
    // location. The next replace for that product then either claims it or removes it.
    return write_session_row(*statement, session, nullptr);
  });
}

// An unknown id is a success with an empty optional, while an error means that the read itself
// failed or the row could not be understood. Callers need to test both layers. The session's
// location is not among the columns read.
Result<std::optional<Session>> SqliteRepository::get_indexed_session(std::string_view session_id) {
  using R = Result<std::optional<Session>>;
  return with_reader(*database_, [&](SqliteConnection& db) -> R {
    const auto failed = [] { return fail_with("storage.session_read_failed"); };
    auto statement =
        prepare_bound(db,
                      "SELECT session_id, product_id, product_name, source_native_id, title, "
                      "working_directory, created_at_ms, source_updated_at_ms, observation_ids_json "
                      "FROM idx.sessions WHERE session_id = ?1",
                      session_id);
    if (!statement) return failed();
    auto row = statement->step();
    // The outer test is for a failed step, the next one for a step that found no row. Swapping or
    // merging them would report a database error as a missing session.
    if (!row) return failed();
    if (!*row) return R(std::nullopt);
    // The numbers follow the order of the SELECT list, so a column added in the middle shifts all
    // those after it. The optional readers are for columns where NULL is a normal value, such as a
    // session without a title.
    auto id = statement->column_text(0);
    auto product_id = statement->column_text(1);
    auto product_name = statement->column_text(2);
    auto native_id = statement->column_optional_text(3);
    auto title = statement->column_optional_text(4);
    auto directory = statement->column_optional_text(5);
    auto created = statement->column_optional_int64(6);
    auto updated = statement->column_optional_int64(7);
    auto observations_json = statement->column_text(8);
    if (!id || !product_id || !product_name || !native_id || !title || !directory || !created || !updated ||
        !observations_json) {
      return failed();
    }
    // Text that does not parse as JSON, or is not a list of strings, fails the whole read instead
    // of giving a session with no observations.
    auto observations_value = parse_json_text(*observations_json);
    if (!observations_value) return failed();
    auto observation_ids = read_text_list(*observations_value);
    if (!observation_ids) return failed();

    Session session;
    session.session_id = std::move(*id);
    session.source_product = SourceProduct{std::move(*product_id), std::move(*product_name)};
    session.source_native_id = std::move(*native_id);
    session.title = std::move(*title);
    session.working_directory = std::move(*directory);
    // A time that was stored as NULL comes back as an absent time, the reverse of
    // storable_optional.
    session.created_at = stored_time(*created);
    session.updated_at = stored_time(*updated);
    session.observation_ids = std::move(*observation_ids);
    return R(std::move(session));
  });
}

// This follows the same pattern as the session read: an error for a failed read, an empty optional
// for an unknown id. It runs on the read-only connection, so it sees committed rows only and may
// find a location whose catalogue is still being replaced.
Result<std::optional<SourceLocation>> SqliteRepository::get_source_location(
    std::string_view source_location_id) {
  using R = Result<std::optional<SourceLocation>>;
  return with_reader(*database_, [&](SqliteConnection& db) -> R {
    const auto failed = [] { return fail_with("storage.source_location_read_failed"); };
    auto statement = prepare_bound(db,
                                   "SELECT source_location_id, product_id, product_name, kind, display_name "
                                   "FROM idx.source_locations WHERE source_location_id = ?1",
                                   source_location_id);
    if (!statement) return failed();
    auto row = statement->step();
    if (!row) return failed();
    if (!*row) return R(std::nullopt);
    auto id = statement->column_text(0);
    auto product_id = statement->column_text(1);
    auto product_name = statement->column_text(2);
    auto kind_text = statement->column_text(3);
    auto display_name = statement->column_text(4);
    if (!id || !product_id || !product_name || !kind_text || !display_name) return failed();
    // The kind is stored as text, so a word that matches no enum value is possible. It is reported
    // as a failed read rather than replaced by some default kind.
    const auto kind = enum_from_text<SourceLocationKind>(*kind_text);
    if (!kind) return failed();
    return R(SourceLocation{std::move(*id), std::move(*product_id), std::move(*product_name), *kind,
                            std::move(*display_name)});
  });
}

// The content hash is the only column here that may be NULL; a missing value in any other one
// makes the read fail.
Result<std::optional<SourceArtifact>> SqliteRepository::get_source_artifact(
    std::string_view source_artifact_id) {
  using R = Result<std::optional<SourceArtifact>>;
  return with_reader(*database_, [&](SqliteConnection& db) -> R {
    const auto failed = [] { return fail_with("storage.source_artifact_read_failed"); };
    auto statement =
        prepare_bound(db,
                      "SELECT source_artifact_id, source_location_id, relative_path, content_hash, "
                      "byte_length, observed_at_ms FROM idx.source_artifacts "
                      "WHERE source_artifact_id = ?1",
                      source_artifact_id);
    if (!statement) return failed();
    auto row = statement->step();
    if (!row) return failed();
    if (!*row) return R(std::nullopt);
    auto id = statement->column_text(0);
    auto location_id = statement->column_text(1);
    auto relative_path = statement->column_text(2);
    auto content_hash = statement->column_optional_text(3);
    auto byte_length = statement->column_int64(4);
    auto observed_at = statement->column_int64(5);
    if (!id || !location_id || !relative_path || !content_hash || !byte_length || !observed_at)
      return failed();
    // The values follow the field order of SourceArtifact, so reordering that struct would put
    // them in the wrong fields. The length and time are signed in SQLite and go through
    // non_negative on their way back to unsigned.
    return R(SourceArtifact{std::move(*id), std::move(*location_id), std::move(*relative_path),
                            std::move(*content_hash), non_negative(*byte_length),
                            non_negative(*observed_at)});
  });
}

}  // namespace quendrel
