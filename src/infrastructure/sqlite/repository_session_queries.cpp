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
// Up to this many matching sessions a filtered page reads the matches by the
// filter's own index and sorts them; beyond it, walking the list order past
// the sessions that do not match costs less than sorting the matches.
constexpr std::uint64_t kSortedMatchesLimit = 4096;
constexpr std::uint64_t kMaxRecentRuns = 20;
constexpr std::string_view kActivityTime =
    "COALESCE(sessions.source_updated_at_ms, sessions.created_at_ms, 0)";

std::optional<std::uint64_t> positive_time(std::int64_t value) {
  if (value <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// The statement texts and values of one page query. Each filter appears once
// in a statement, its values bound in order through plain "?" placeholders,
// which SQLite numbers in text order: a numbered or named placeholder is
// looked up among those before it as the statement is compiled, so a list
// of n numbered values would cost n * n steps (175,000 product ids: most
// of a minute). The page's size and offset come after, numbered.
struct SessionPageSql {
  std::string from;                     // FROM and its joins
  std::vector<std::string> conditions;  // the filters, joined by AND
  // The same filters for a walk down the list order: the IN lists are kept
  // from choosing an index (a leading "+"), so that the index of the list
  // order serves the walk. Its entries carry the product and the directory,
  // so every filter is judged on the entry and a row the page skips is
  // never read.
  std::vector<std::string> walk_conditions;
  std::string order_key;
  std::string tie_key;             // ascending; the session id or its equal
  std::string favorite_flag;       // the page's last column
  std::vector<std::string> texts;  // product ids, then directories
  std::optional<std::int64_t> updated_until;
  int bound_count() const { return static_cast<int>(texts.size()) + (updated_until ? 1 : 0); }

  static std::string where(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& condition : list) {
      out += out.empty() ? " WHERE " : " AND ";
      out += condition;
    }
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
      condition += '?';
    }
    condition += ')';
    sql.walk_conditions.push_back('+' + condition);
    sql.conditions.push_back(std::move(condition));
  };
  in_list("sessions.product_id", query.source_product_ids);
  in_list("sessions.working_directory", query.working_directories);
  if (query.updated_until) {
    sql.conditions.push_back(std::string(kActivityTime) + " <= ?");
    sql.walk_conditions.push_back(sql.conditions.back());
    sql.updated_until = capped_i64(*query.updated_until);
  }

  // Without the favourites filter the join would only supply each row's
  // flag: a LEFT JOIN on the favourites' key neither adds nor drops a
  // session, so the count and the walk run on the sessions alone and the
  // flag is looked up for the rows of the page only.
  //
  // The favourites' count and page walk the favourites (their page on the
  // index of their order), each favourite's session found by its key: an
  // inner join, which CROSS JOIN keeps in that nesting, where the planner
  // would walk every session and look each up among the favourites. The
  // join makes the favourite's id equal to the session's, so the ties are
  // broken by the id the index holds.
  if (query.favorite_only) {
    sql.from = " FROM favorites CROSS JOIN idx.sessions ON sessions.session_id = favorites.conversation_id";
    sql.favorite_flag = "favorites.conversation_id IS NOT NULL";
  } else {
    sql.from = " FROM idx.sessions";
    sql.favorite_flag =
        "EXISTS (SELECT 1 FROM favorites WHERE favorites.conversation_id = sessions.session_id)";
  }
  // Most recently favourited first, or newest activity first; ties by id.
  sql.order_key = query.favorite_only ? "favorites.favorited_at_ms" : std::string(kActivityTime);
  sql.tie_key = query.favorite_only ? "favorites.conversation_id" : "sessions.session_id";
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

constexpr std::string_view kSummaryColumns =
    "SELECT sessions.session_id, sessions.title, sessions.working_directory, sessions.product_id, "
    "sessions.product_name, sessions.created_at_ms, sessions.source_updated_at_ms, ";

// The page's statement: the list order walked on its index from whichever
// end of the list is nearer the page, the rows before the page skipped by
// OFFSET. A skipped session costs one index entry (a skipped favourite, its
// entry and its session's key): the filters read the entry alone, and the
// columns and the favourite flag are read for the page's rows only. Read
// from the end, the rows come in the reverse of the list order. With few
// matches (`walk` false) the filters keep their own indexes and the matches
// alone are sorted.
//
// Placeholders after the filters: +1 the page size, +2 the rows to skip.
std::string session_page_statement(const SessionPageSql& sql, bool from_the_end, bool walk) {
  const int n = sql.bound_count();
  return std::string(kSummaryColumns) + sql.favorite_flag + sql.from +
         SessionPageSql::where(walk ? sql.walk_conditions : sql.conditions) + " ORDER BY " + sql.order_key +
         (from_the_end ? " ASC, " : " DESC, ") + sql.tie_key + (from_the_end ? " DESC" : " ASC") +
         " LIMIT ?" + std::to_string(n + 1) + " OFFSET ?" + std::to_string(n + 2);
}

// One row of kSummaryColumns and the flag; none when a column has another
// type than the record allows (a NULL session id, say).
std::optional<SessionSummary> read_summary(const SqliteStatement& statement) {
  auto id = statement.column_text(0);
  auto title = statement.column_optional_text(1);
  auto directory = statement.column_optional_text(2);
  auto product_id = statement.column_text(3);
  auto product_name = statement.column_text(4);
  auto created = statement.column_optional_int64(5);
  auto updated = statement.column_optional_int64(6);
  auto favorite = statement.column_flag(7);
  if (!id || !title || !directory || !product_id || !product_name || !created || !updated || !favorite) {
    return std::nullopt;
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
  return summary;
}

}  // namespace

Result<PagedList<SessionSummary>> SqliteRepository::list_session_page(const SessionListQuery& query) {
  using R = Result<PagedList<SessionSummary>>;
  return guarded([&]() -> R {
    const std::uint64_t limit =
        query.limit == 0 ? 1 : (query.limit > kMaxSessionPageSize ? kMaxSessionPageSize : query.limit);
    const SessionPageSql sql = build_session_page_sql(query);
    const int n = sql.bound_count();
    const std::string count_sql = "SELECT COUNT(*)" + sql.from + SessionPageSql::where(sql.conditions);

    const auto begin_failed = [](const SqliteFailure&) {
      return storage_error("storage.session_list_failed");
    };
    return with_read_snapshot(*database_, begin_failed, [&](SqliteConnection& db) -> R {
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
      const bool walk = page.total > kSortedMatchesLimit;
      auto statement = SqliteStatement::prepare(db, session_page_statement(sql, from_the_end, walk));
      if (!statement || !bind_filters(*statement, sql)) return failed();
      if (!statement->bind_int64(n + 1, static_cast<std::int64_t>(size)) ||
          !statement->bind_int64(n + 2, capped_i64(from_the_end ? after : query.offset))) {
        return failed();
      }
      for (;;) {
        auto row = statement->step();
        if (!row) return failed();
        if (!*row) break;
        auto summary = read_summary(*statement);
        if (!summary) return failed();
        page.items.push_back(std::move(*summary));
      }
      if (from_the_end) std::reverse(page.items.begin(), page.items.end());
      return page;
    });
  });
}

Result<std::vector<SessionSummary>> SqliteRepository::list_sessions_in_list_order(
    const std::function<bool(const SessionSummary&)>& keep) {
  using R = Result<std::vector<SessionSummary>>;
  return guarded([&]() -> R {
    const SessionPageSql sql = build_session_page_sql(SessionListQuery{});
    const std::string statement_sql = std::string(kSummaryColumns) + sql.favorite_flag + sql.from +
                                      " ORDER BY " + sql.order_key + " DESC, " + sql.tie_key + " ASC";
    // The whole library in one statement: a long read, which leaves the
    // quick reads their connections however many batches are previewed.
    return with_long_reader(*database_, [&](SqliteConnection& db) -> R {
      const auto failed = [] { return fail_with("storage.session_list_failed"); };
      auto statement = SqliteStatement::prepare(db, statement_sql);
      if (!statement) return failed();
      std::vector<SessionSummary> kept;
      for (;;) {
        auto row = statement->step();
        if (!row) return failed();
        if (!*row) return kept;
        auto summary = read_summary(*statement);
        if (!summary) return failed();
        if (keep(*summary)) kept.push_back(std::move(*summary));
      }
    });
  });
}

Result<std::vector<ProcessingRun>> SqliteRepository::list_recent_processing_runs(std::uint64_t count) {
  const std::uint64_t effective = count == 0 ? 1 : (count > kMaxRecentRuns ? kMaxRecentRuns : count);
  // Before the read, as the run store looks at a single run.
  const std::vector<std::string> noted = database_->noted_cancels().all();
  auto runs = with_reader(*database_, [&](SqliteConnection& db) -> Result<std::vector<ProcessingRun>> {
    auto statement =
        prepare_bound(db, "SELECT payload_json FROM idx.processing_runs ORDER BY updated_at_ms DESC LIMIT ?1",
                      static_cast<std::int64_t>(effective));
    if (!statement) return fail_with("storage.processing_run_list_failed");
    return collect_processing_runs(*statement);
  });
  if (runs && !noted.empty()) {
    for (ProcessingRun& run : *runs) {
      if (std::find(noted.begin(), noted.end(), run.processing_run_id) != noted.end())
        run.status = status_after_cancel_request(run.status);
    }
  }
  return runs;
}

Result<ProductSessionCounts> SqliteRepository::count_indexed_sessions_by_product() {
  return with_reader(*database_, [&](SqliteConnection& db) -> Result<ProductSessionCounts> {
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
  return with_reader(*database_, [&](SqliteConnection& db) -> Result<std::vector<WorkingDirectoryCount>> {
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
  return with_state_writer(*database_, [&](SqliteConnection& db) -> Status {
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
  return with_reader(*database_, [&](SqliteConnection& db) -> Result<std::uint64_t> {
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
  return with_reader(*database_, [&](SqliteConnection& db) -> Result<bool> {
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
  using R = Result<SidebarRecentFilters>;
  const auto begin_failed = [](const SqliteFailure&) {
    return storage_error("storage.sidebar_recent_filters_failed");
  };
  return with_read_snapshot(*database_, begin_failed, [&](SqliteConnection& db) -> R {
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
