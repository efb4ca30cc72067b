// Source locations, their artifacts and the sessions found there.
#include <string>

#include "domain/json_write.h"
#include "domain/try.h"
#include "infrastructure/sqlite/repository.h"
#include "infrastructure/sqlite/repository_support.h"

namespace quendrel {

using namespace storage_detail;

namespace {

constexpr std::string_view kLocationUpsert =
    "INSERT INTO idx.source_locations "
    "(source_location_id, product_id, product_name, kind, display_name, updated_at_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(source_location_id) DO UPDATE SET "
    "product_id = excluded.product_id, product_name = excluded.product_name, kind = excluded.kind, "
    "display_name = excluded.display_name, updated_at_ms = excluded.updated_at_ms";

constexpr std::string_view kArtifactInsert =
    "INSERT INTO idx.source_artifacts "
    "(source_artifact_id, source_location_id, relative_path, content_hash, byte_length, observed_at_ms, "
    "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr std::string_view kArtifactConflictUpdate =
    " ON CONFLICT(source_artifact_id) DO UPDATE SET "
    "source_location_id = excluded.source_location_id, relative_path = excluded.relative_path, "
    "content_hash = excluded.content_hash, byte_length = excluded.byte_length, "
    "observed_at_ms = excluded.observed_at_ms, updated_at_ms = excluded.updated_at_ms";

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

std::string text_list_json(const std::vector<std::string>& texts) {
  std::string json;
  JsonWriter writer(json);
  writer.string_list(texts);
  return json;
}

Result<std::optional<std::int64_t>> storable_optional(const std::optional<std::uint64_t>& value) {
  if (!value) return std::optional<std::int64_t>();
  std::int64_t v = 0;
  QUENDREL_TRY_ASSIGN(v, storable_u64(*value));
  return std::optional<std::int64_t>(v);
}

Status write_location_row(SqliteConnection& db, const SourceLocation& location) {
  std::int64_t now = 0;
  QUENDREL_TRY_ASSIGN(now, current_time_ms());
  auto saved = execute(db, kLocationUpsert, location.source_location_id, location.product_id,
                       location.product_name, enum_text(location.kind), location.display_name, now);
  if (!saved) return fail_with("storage.source_location_save_failed");
  return {};
}

// `statement` is prepared on first use and reused for the rows that follow in
// the same call; it never outlives the call.
Status write_artifact_row(SqliteConnection& db, std::optional<SqliteStatement>& statement,
                          std::string_view sql, const SourceArtifact& artifact) {
  std::int64_t byte_length = 0;
  std::int64_t observed_at = 0;
  std::int64_t now = 0;
  QUENDREL_TRY_ASSIGN(byte_length, storable_u64(artifact.byte_length));
  QUENDREL_TRY_ASSIGN(observed_at, storable_u64(artifact.observed_at));
  QUENDREL_TRY_ASSIGN(now, current_time_ms());
  if (!statement) {
    auto prepared = SqliteStatement::prepare(db, sql);
    if (!prepared) return fail_with("storage.source_artifact_save_failed");
    statement = std::move(*prepared);
  } else {
    statement->reset();
  }
  SqliteStatus status;
  int i = 0;
  const auto bind = [&](const auto& value) {
    if (status) status = bind_value(*statement, ++i, value);
  };
  bind(artifact.source_artifact_id);
  bind(artifact.source_location_id);
  bind(artifact.relative_path);
  bind(artifact.content_hash);
  bind(byte_length);
  bind(observed_at);
  bind(now);
  if (!status || !statement->run()) return fail_with("storage.source_artifact_save_failed");
  return {};
}

Status write_session_row(SqliteConnection& db, std::optional<SqliteStatement>& statement,
                         const Session& session, const SourceLocation* location) {
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  QUENDREL_TRY_ASSIGN(created_at, storable_optional(session.created_at));
  QUENDREL_TRY_ASSIGN(updated_at, storable_optional(session.updated_at));
  const std::string observation_ids = text_list_json(session.observation_ids);
  std::int64_t now = 0;
  QUENDREL_TRY_ASSIGN(now, current_time_ms());
  if (!statement) {
    auto prepared = SqliteStatement::prepare(db, kSessionUpsert);
    if (!prepared) return fail_with("storage.session_save_failed");
    statement = std::move(*prepared);
  } else {
    statement->reset();
  }
  SqliteStatus status;
  int i = 0;
  const auto bind = [&](const auto& value) {
    if (status) status = bind_value(*statement, ++i, value);
  };
  bind(session.session_id);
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
  if (!status || !statement->run()) return fail_with("storage.session_save_failed");
  return {};
}

}  // namespace

Status SqliteRepository::replace_source_catalog(const SourceLocation& location,
                                                const std::vector<SourceArtifact>& artifacts,
                                                const std::vector<Session>& sessions) {
  return with_lock(*database_, [&](SqliteConnection& db) -> Status {
    auto transaction = SqliteTransaction::begin(db);
    if (!transaction) return fail_with("storage.source_catalog_transaction_failed");
    QUENDREL_TRY(write_location_row(db, location));

    std::vector<std::string> kept;
    kept.reserve(sessions.size());
    for (const auto& session : sessions) kept.push_back(session.session_id);
    const std::string kept_json = text_list_json(kept);
    if (!execute(db,
                 "DELETE FROM idx.sessions "
                 "WHERE (source_location_id = ?1 OR (source_location_id IS NULL AND product_id = ?2)) "
                 "AND session_id NOT IN (SELECT value FROM json_each(?3))",
                 location.source_location_id, location.product_id, kept_json)) {
      return fail_with("storage.source_catalog_replace_failed");
    }
    if (!execute(db, "DELETE FROM idx.source_artifacts WHERE source_location_id = ?1",
                 location.source_location_id)) {
      return fail_with("storage.source_catalog_replace_failed");
    }

    std::optional<SqliteStatement> artifact_insert;
    for (const auto& artifact : artifacts)
      QUENDREL_TRY(write_artifact_row(db, artifact_insert, kArtifactInsert, artifact));
    std::optional<SqliteStatement> session_upsert;
    for (const auto& session : sessions)
      QUENDREL_TRY(write_session_row(db, session_upsert, session, &location));

    if (!transaction->commit()) return fail_with("storage.source_catalog_commit_failed");
    return {};
  });
}

Status SqliteRepository::upsert_source_location(const SourceLocation& location) {
  return with_lock(*database_,
                   [&](SqliteConnection& db) -> Status { return write_location_row(db, location); });
}

Status SqliteRepository::upsert_source_artifact(const SourceArtifact& artifact) {
  return with_lock(*database_, [&](SqliteConnection& db) -> Status {
    std::optional<SqliteStatement> statement;
    const std::string sql = std::string(kArtifactInsert) + std::string(kArtifactConflictUpdate);
    return write_artifact_row(db, statement, sql, artifact);
  });
}

Status SqliteRepository::upsert_session(const Session& session) {
  return with_lock(*database_, [&](SqliteConnection& db) -> Status {
    std::optional<SqliteStatement> statement;
    return write_session_row(db, statement, session, nullptr);
  });
}

Result<std::optional<Session>> SqliteRepository::get_indexed_session(std::string_view session_id) {
  using R = Result<std::optional<Session>>;
  return with_lock(*database_, [&](SqliteConnection& db) -> R {
    const auto failed = [] { return fail_with("storage.session_read_failed"); };
    auto statement =
        prepare_bound(db,
                      "SELECT session_id, product_id, product_name, source_native_id, title, "
                      "working_directory, created_at_ms, source_updated_at_ms, observation_ids_json "
                      "FROM idx.sessions WHERE session_id = ?1",
                      session_id);
    if (!statement) return failed();
    auto row = statement->step();
    if (!row) return failed();
    if (!*row) return R(std::nullopt);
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
    session.created_at = stored_time(*created);
    session.updated_at = stored_time(*updated);
    session.observation_ids = std::move(*observation_ids);
    return R(std::move(session));
  });
}

Result<std::optional<SourceLocation>> SqliteRepository::get_source_location(
    std::string_view source_location_id) {
  using R = Result<std::optional<SourceLocation>>;
  return with_lock(*database_, [&](SqliteConnection& db) -> R {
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
    const auto kind = enum_from_text<SourceLocationKind>(*kind_text);
    if (!kind) return failed();
    return R(SourceLocation{std::move(*id), std::move(*product_id), std::move(*product_name), *kind,
                            std::move(*display_name)});
  });
}

Result<std::optional<SourceArtifact>> SqliteRepository::get_source_artifact(
    std::string_view source_artifact_id) {
  using R = Result<std::optional<SourceArtifact>>;
  return with_lock(*database_, [&](SqliteConnection& db) -> R {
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
    return R(SourceArtifact{std::move(*id), std::move(*location_id), std::move(*relative_path),
                            std::move(*content_hash), non_negative(*byte_length),
                            non_negative(*observed_at)});
  });
}

}  // namespace quendrel
