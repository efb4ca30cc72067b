// The library as the front end lists it: session pages, counts, favourites,
// the sidebar's recent groups and the recent runs.
#include <algorithm>
#include <string>

#include "domain/try.h"
#include "infrastructure/sqlite/repository.h"
#include "infrastructure/sqlite/repository_internal.h"
#include "infrastructure/sqlite/repository_support.h"

namespace quendrel {

using namespace storage_detail;

namespace {

constexpr std::uint64_t kMaxSessionPageSize = 100;
constexpr std::uint64_t kMaxRecentRuns = 20;
constexpr std::string_view kActivityTime =
    "COALESCE(sessions.source_updated_at_ms, sessions.created_at_ms, 0)";

std::optional<std::uint64_t> positive_time(std::int64_t value) {
  if (value <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// The statement texts and values of one page query. Only numbered
// placeholders are written into the text (the same filter may appear in
// several parts of one statement); every filter value is bound.
struct SessionPageSql {
  std::string from;                     // FROM and its joins
  std::vector<std::string> conditions;  // the filters, joined by AND
  std::string order_key;
  std::vector<std::string> texts;  // product ids, then directories
  std::optional<std::int64_t> updated_until;
  int bound_count() const { return static_cast<int>(texts.size()) + (updated_until ? 1 : 0); }

  // FROM ... WHERE with the filters and an optional further condition.
  std::string from_where(std::string_view extra = {}) const {
    std::string out = from;
    bool first = true;
    const auto add = [&](std::string_view condition) {
      out += first ? " WHERE " : " AND ";
      out += condition;
      first = false;
    };
    for (const auto& condition : conditions) add(condition);
    if (!extra.empty()) add(extra);
    return out;
  }
};

SessionPageSql build_session_page_sql(const SessionListQuery& query) {
  SessionPageSql sql;
  const auto in_list = [&](std::string_view column, const std::optional<std::vector<std::string>>& values) {
    if (!values || values->empty()) return;
    std::string condition = std::string(column) + " IN (";
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (i > 0) condition += ", ";
      sql.texts.push_back((*values)[i]);
      condition += '?' + std::to_string(sql.texts.size());
    }
    condition += ')';
    sql.conditions.push_back(std::move(condition));
  };
  in_list("sessions.product_id", query.source_product_ids);
  in_list("sessions.working_directory", query.working_directories);
  if (query.updated_until) {
    sql.conditions.push_back(std::string(kActivityTime) + " <= ?" + std::to_string(sql.texts.size() + 1));
    sql.updated_until = capped_i64(*query.updated_until);
  }

  // Without the favourites filter the join only supplies each row's flag: a
  // LEFT JOIN on the favourites' key neither adds nor drops a session, so the
  // count and the ordering run on the sessions alone and the flag is read for
  // the rows of the page only.
  sql.from =
      query.favorite_only
          ? " FROM idx.sessions INNER JOIN favorites ON favorites.conversation_id = sessions.session_id"
          : " FROM idx.sessions";
  // Most recently favourited first, or newest activity first; ties by id.
  sql.order_key = query.favorite_only ? "favorites.favorited_at_ms" : std::string(kActivityTime);
  return sql;
}

SqliteStatus bind_filters(SqliteStatement& statement, const SessionPageSql& sql) {
  int index = 0;
  for (const auto& text : sql.texts) {
    auto status = statement.bind_text(++index, text);
    if (!status) return status;
  }
  if (sql.updated_until) return statement.bind_int64(++index, *sql.updated_until);
  return {};
}

// The page's statement. No index covers the list order, so a page deep in
// the list would make SQLite keep every row before it in its sorter, session
// ids and all. Instead the statement first sorts the order keys alone, from
// whichever end of the list is nearer the page, to find the keys of the
// page's first and last rows; then it reads the rows whose keys lie between
// those two, orders them by key and id, and skips the rows of that key range
// that come before the page (the count of keys above the first one tells
// how many rows precede the range). The rows and their order are those of
// "ORDER BY key DESC, session_id ASC LIMIT limit OFFSET offset"; only the
// page's rows are read whole.
//
// Placeholders after the filters: +1 the page size, +2 the offset into the
// key order, +3 the page's offset.
std::string session_page_statement(const SessionPageSql& sql, bool from_the_end) {
  const int n = sql.bound_count();
  const std::string page_size = "?" + std::to_string(n + 1);
  const std::string key_offset = "?" + std::to_string(n + 2);
  const std::string page_offset = "?" + std::to_string(n + 3);
  const std::string& key = sql.order_key;
  return "WITH keys AS MATERIALIZED (SELECT " + key + " AS k" + sql.from_where() + " ORDER BY k " +
         (from_the_end ? "ASC" : "DESC") + " LIMIT " + page_size + " OFFSET " + key_offset +
         "), bounds AS MATERIALIZED (SELECT max(k) AS hi, min(k) AS lo FROM keys), "
         "candidates AS MATERIALIZED (SELECT sessions.rowid AS rid, " +
         key + " AS activity" +
         sql.from_where(key + " BETWEEN (SELECT lo FROM bounds) AND (SELECT hi FROM bounds)") +
         "), page AS MATERIALIZED (SELECT candidates.rid AS rid, candidates.activity AS activity, "
         "sessions.session_id AS sid FROM candidates JOIN idx.sessions ON sessions.rowid = candidates.rid "
         "ORDER BY activity DESC, sid ASC LIMIT " +
         page_size + " OFFSET " + page_offset + " - (SELECT COUNT(*)" +
         sql.from_where(key + " > (SELECT hi FROM bounds)") +
         ")) "
         "SELECT sessions.session_id, sessions.title, sessions.working_directory, sessions.product_id, "
         "sessions.product_name, sessions.created_at_ms, sessions.source_updated_at_ms, "
         "favorites.conversation_id IS NOT NULL "
         "FROM page JOIN idx.sessions ON sessions.rowid = page.rid "
         "LEFT JOIN favorites ON favorites.conversation_id = sessions.session_id "
         "ORDER BY page.activity DESC, page.sid ASC";
}

}  // namespace

Result<PagedList<SessionSummary>> SqliteRepository::list_session_page(const SessionListQuery& query) {
  using R = Result<PagedList<SessionSummary>>;
  return guarded([&]() -> R {
    const std::uint64_t limit =
        query.limit == 0 ? 1 : (query.limit > kMaxSessionPageSize ? kMaxSessionPageSize : query.limit);
    const SessionPageSql sql = build_session_page_sql(query);
    const int n = sql.bound_count();
    const std::string count_sql = "SELECT COUNT(*)" + sql.from_where();

    return with_lock(*database_, [&](SqliteConnection& db) -> R {
      const auto failed = [] { return fail_with("storage.session_list_failed"); };
      PagedList<SessionSummary> page;
      page.offset = query.offset;
      page.limit = limit;
      {
        auto count = SqliteStatement::prepare(db, count_sql);
        if (!count || !bind_filters(*count, sql)) return failed();
        auto row = count->step();
        if (!row || !*row) return failed();
        auto total = count->column_int64(0);
        if (!total) return failed();
        page.total = non_negative(*total);
      }
      if (query.offset >= page.total) return page;

      // The page holds the rows at positions offset .. offset + size - 1.
      const std::uint64_t size = std::min(limit, page.total - query.offset);
      const std::uint64_t after = page.total - query.offset - size;
      const bool from_the_end = after < query.offset;
      auto statement = SqliteStatement::prepare(db, session_page_statement(sql, from_the_end));
      if (!statement || !bind_filters(*statement, sql)) return failed();
      if (!statement->bind_int64(n + 1, static_cast<std::int64_t>(size)) ||
          !statement->bind_int64(n + 2, capped_i64(from_the_end ? after : query.offset)) ||
          !statement->bind_int64(n + 3, capped_i64(query.offset))) {
        return failed();
      }
      for (;;) {
        auto row = statement->step();
        if (!row) return failed();
        if (!*row) break;
        auto id = statement->column_text(0);
        auto title = statement->column_optional_text(1);
        auto directory = statement->column_optional_text(2);
        auto product_id = statement->column_text(3);
        auto product_name = statement->column_text(4);
        auto created = statement->column_optional_int64(5);
        auto updated = statement->column_optional_int64(6);
        auto favorite = statement->column_flag(7);
        if (!id || !title || !directory || !product_id || !product_name || !created || !updated ||
            !favorite) {
          return failed();
        }
        SessionSummary summary;
        summary.session_id = std::move(*id);
        summary.title = std::move(*title);
        summary.working_directory = std::move(*directory);
        summary.source_product_id = std::move(*product_id);
        summary.source_product_name = std::move(*product_name);
        summary.created_at = stored_time(*created);
        summary.updated_at = stored_time(*updated);
        summary.is_favorite = *favorite;
        page.items.push_back(std::move(summary));
      }
      return page;
    });
  });
}

Result<std::vector<ProcessingRun>> SqliteRepository::list_recent_processing_runs(std::uint64_t count) {
  const std::uint64_t effective = count == 0 ? 1 : (count > kMaxRecentRuns ? kMaxRecentRuns : count);
  return with_lock(*database_, [&](SqliteConnection& db) -> Result<std::vector<ProcessingRun>> {
    auto statement =
        prepare_bound(db, "SELECT payload_json FROM idx.processing_runs ORDER BY updated_at_ms DESC LIMIT ?1",
                      static_cast<std::int64_t>(effective));
    if (!statement) return fail_with("storage.processing_run_list_failed");
    return collect_processing_runs(*statement);
  });
}

Result<ProductSessionCounts> SqliteRepository::count_indexed_sessions_by_product() {
  return with_lock(*database_, [&](SqliteConnection& db) -> Result<ProductSessionCounts> {
    const auto failed = [] { return fail_with("storage.count_sessions_by_product_failed"); };
    auto statement = prepare_bound(db, "SELECT product_id, COUNT(*) FROM idx.sessions GROUP BY product_id");
    if (!statement) return failed();
    ProductSessionCounts counts;
    for (;;) {
      auto row = statement->step();
      if (!row) return failed();
      if (!*row) return counts;
      auto product_id = statement->column_text(0);
      auto count = statement->column_int64(1);
      if (!product_id || !count) return failed();
      counts[std::move(*product_id)] = non_negative(*count);
    }
  });
}

Result<std::vector<WorkingDirectoryCount>> SqliteRepository::list_working_directory_counts() {
  return with_lock(*database_, [&](SqliteConnection& db) -> Result<std::vector<WorkingDirectoryCount>> {
    const auto failed = [] { return fail_with("storage.session_list_failed"); };
    auto statement =
        prepare_bound(db,
                      "SELECT working_directory, COUNT(*) FROM idx.sessions "
                      "WHERE working_directory IS NOT NULL AND working_directory != '' "
                      "GROUP BY working_directory ORDER BY COUNT(*) DESC, working_directory ASC");
    if (!statement) return failed();
    std::vector<WorkingDirectoryCount> counts;
    for (;;) {
      auto row = statement->step();
      if (!row) return failed();
      if (!*row) return counts;
      auto directory = statement->column_text(0);
      auto count = statement->column_int64(1);
      if (!directory || !count) return failed();
      counts.push_back(WorkingDirectoryCount{std::move(*directory), non_negative(*count)});
    }
  });
}

Status SqliteRepository::set_favorite_flag(std::string_view session_id, bool is_favorite) {
  return with_lock(*database_, [&](SqliteConnection& db) -> Status {
    if (is_favorite) {
      std::int64_t now = 0;
      QUENDREL_TRY_ASSIGN(now, current_time_ms());
      if (!execute(db,
                   "INSERT INTO favorites (conversation_id, favorited_at_ms) VALUES (?1, ?2) "
                   "ON CONFLICT(conversation_id) DO NOTHING",
                   session_id, now)) {
        return fail_with("storage.session_favorite_failed");
      }
      return {};
    }
    if (!execute(db, "DELETE FROM favorites WHERE conversation_id = ?1", session_id)) {
      return fail_with("storage.session_favorite_failed");
    }
    return {};
  });
}

Result<std::uint64_t> SqliteRepository::count_indexed_favorites() {
  return with_lock(*database_, [&](SqliteConnection& db) -> Result<std::uint64_t> {
    auto statement =
        prepare_bound(db,
                      "SELECT COUNT(*) FROM favorites "
                      "INNER JOIN idx.sessions ON sessions.session_id = favorites.conversation_id");
    if (!statement) return fail_with("storage.session_favorite_failed");
    auto row = statement->step();
    if (!row || !*row) return fail_with("storage.session_favorite_failed");
    auto count = statement->column_int64(0);
    if (!count) return fail_with("storage.session_favorite_failed");
    return non_negative(*count);
  });
}

Result<bool> SqliteRepository::is_favorite_session(std::string_view session_id) {
  return with_lock(*database_, [&](SqliteConnection& db) -> Result<bool> {
    auto statement =
        prepare_bound(db, "SELECT EXISTS(SELECT 1 FROM favorites WHERE conversation_id = ?1)", session_id);
    if (!statement) return fail_with("storage.session_favorite_failed");
    auto row = statement->step();
    if (!row || !*row) return fail_with("storage.session_favorite_failed");
    auto flag = statement->column_flag(0);
    if (!flag) return fail_with("storage.session_favorite_failed");
    return *flag;
  });
}

Result<SidebarRecentFilters> SqliteRepository::list_recent_filter_groups(std::uint64_t limit_per_kind) {
  const std::int64_t limit =
      limit_per_kind >= 1 && limit_per_kind <= 6 ? static_cast<std::int64_t>(limit_per_kind) : 3;
  return with_lock(*database_, [&](SqliteConnection& db) -> Result<SidebarRecentFilters> {
    const auto failed = [] { return fail_with("storage.sidebar_recent_filters_failed"); };
    SidebarRecentFilters filters;
    {
      auto statement =
          prepare_bound(db,
                        "SELECT sessions.product_id, "
                        "(SELECT latest.product_name FROM idx.sessions AS latest "
                        "WHERE latest.product_id = sessions.product_id "
                        "ORDER BY COALESCE(latest.source_updated_at_ms, latest.created_at_ms, 0) DESC, "
                        "latest.session_id ASC "
                        "LIMIT 1), "
                        "COUNT(*), MAX(COALESCE(source_updated_at_ms, created_at_ms, 0)) AS last_active_at "
                        "FROM idx.sessions AS sessions GROUP BY sessions.product_id "
                        "ORDER BY last_active_at DESC, COUNT(*) DESC, sessions.product_id ASC LIMIT ?1",
                        limit);
      if (!statement) return failed();
      for (;;) {
        auto row = statement->step();
        if (!row) return failed();
        if (!*row) break;
        auto product_id = statement->column_text(0);
        auto product_name = statement->column_text(1);
        auto count = statement->column_int64(2);
        auto last_active = statement->column_int64(3);
        if (!product_id || !product_name || !count || !last_active) return failed();
        filters.agents.push_back(SidebarRecentAgent{std::move(*product_id), std::move(*product_name),
                                                    non_negative(*count), positive_time(*last_active)});
      }
    }
    auto statement =
        prepare_bound(db,
                      "SELECT working_directory, COUNT(*), "
                      "MAX(COALESCE(source_updated_at_ms, created_at_ms, 0)) AS last_active_at "
                      "FROM idx.sessions "
                      "WHERE working_directory IS NOT NULL AND working_directory != '' "
                      "GROUP BY working_directory "
                      "ORDER BY last_active_at DESC, COUNT(*) DESC, working_directory ASC LIMIT ?1",
                      limit);
    if (!statement) return failed();
    for (;;) {
      auto row = statement->step();
      if (!row) return failed();
      if (!*row) break;
      auto directory = statement->column_text(0);
      auto count = statement->column_int64(1);
      auto last_active = statement->column_int64(2);
      if (!directory || !count || !last_active) return failed();
      filters.directories.push_back(
          SidebarRecentDirectory{std::move(*directory), non_negative(*count), positive_time(*last_active)});
    }
    return filters;
  });
}

}  // namespace quendrel
