// The searchable text of the library: one row per user or assistant message.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "domain/adapter_receipt.h"
#include "domain/try.h"
#include "infrastructure/sqlite/repository.h"
#include "infrastructure/sqlite/repository_internal.h"
#include "infrastructure/sqlite/repository_support.h"
#include "infrastructure/sqlite/search_text.h"

namespace quendrel {

using namespace storage_detail;

namespace {

MessageRole stored_role(std::string_view text) {
  return text == "user" ? MessageRole::User : MessageRole::Assistant;
}

StructuredError search_result_invalid() {
  return storage_error("storage.search_result_invalid");
}

StructuredError search_query_failed(const SqliteFailure& failure) {
  StructuredError error = storage_error("storage.search_query_failed");
  error.with_detail("cause", failure.message);
  return error;
}

// Columns: session_id, message_id, sequence, role, body, question,
// created_at_ms, title, working_directory, product_id, product_name.
Result<SearchHit> read_hit(const SqliteStatement& row) {
  auto session_id = row.column_text(0);
  auto message_id = row.column_text(1);
  auto sequence = row.column_int64(2);
  auto role = row.column_text(3);
  auto body = row.column_text(4);
  auto question = row.column_optional_text(5);
  auto created = row.column_optional_int64(6);
  auto title = row.column_optional_text(7);
  auto directory = row.column_optional_text(8);
  auto product_id = row.column_text(9);
  auto product_name = row.column_text(10);
  if (!session_id || !message_id || !sequence || !role || !body || !question || !created || !title ||
      !directory || !product_id || !product_name) {
    return fail(search_result_invalid());
  }
  SearchHit hit;
  hit.session_id = std::move(*session_id);
  hit.message_id = std::move(*message_id);
  hit.sequence = non_negative(*sequence);
  hit.role = stored_role(*role);
  hit.body = std::move(*body);
  hit.question = std::move(*question);
  hit.created_at = stored_time(*created);
  hit.session_title = std::move(*title);
  hit.working_directory = std::move(*directory);
  hit.source_product_id = std::move(*product_id);
  hit.source_product_name = std::move(*product_name);
  return hit;
}

// Inserts the first `created_at.size()` segments in list order, so their row
// ids rise in segment order. Rows go in groups through one multi-row INSERT:
// each statement makes the full-text index flush its pending terms once, so
// one statement per row would write one index segment per message.
constexpr std::size_t kRowsPerInsert = 256;

SqliteStatus insert_search_rows(SqliteConnection& db, const std::string& session_id,
                                const std::vector<MessageSegment>& segments,
                                const std::vector<std::optional<std::int64_t>>& created_at) {
  const std::size_t count = created_at.size();
  std::optional<SqliteStatement> full_group;
  for (std::size_t first = 0; first < count; first += kRowsPerInsert) {
    const std::size_t rows = std::min(kRowsPerInsert, count - first);
    std::optional<SqliteStatement> partial;
    std::optional<SqliteStatement>& statement = rows == kRowsPerInsert ? full_group : partial;
    if (!statement) {
      std::string sql =
          "INSERT INTO idx.search_messages (session_id, message_id, sequence, role, body, created_at_ms) "
          "VALUES ";
      for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t p = r * 6;
        if (r > 0) sql += ", ";
        sql += "(?" + std::to_string(p + 1) + ", ?" + std::to_string(p + 2) + ", ?" + std::to_string(p + 3) +
               ", ?" + std::to_string(p + 4) + ", ?" + std::to_string(p + 5) + ", ?" + std::to_string(p + 6) +
               ")";
      }
      auto prepared = SqliteStatement::prepare(db, sql);
      if (!prepared) return tl::unexpected(std::move(prepared.error()));
      statement = std::move(*prepared);
    } else {
      statement->reset();
    }
    for (std::size_t r = 0; r < rows; ++r) {
      const MessageSegment& segment = segments[first + r];
      const int p = static_cast<int>(r * 6);
      SqliteStatus status = statement->bind_text(p + 1, session_id);
      if (status) status = statement->bind_text(p + 2, segment.message_id);
      if (status) status = statement->bind_int64(p + 3, capped_i64(segment.sequence));
      if (status) status = statement->bind_text(p + 4, enum_text(segment.role));
      if (status) status = statement->bind_text(p + 5, segment.body);
      if (status) status = statement->bind_optional_int64(p + 6, created_at[first + r]);
      if (!status) return status;
    }
    auto done = statement->run();
    if (!done) return done;
  }
  return {};
}

// Reads the hits of rows [first, end) of `order` by row id. false when one
// of them has no session row: the ordered statement leaves such rows out.
template <class Order>
Result<bool> read_hits_by_rowid(SqliteConnection& db, const SearchPlan& plan, const Order& order,
                                std::size_t first, std::size_t end, PagedList<SearchHit>& page) {
  auto statement = SqliteStatement::prepare(db, plan.hit_row_sql);
  if (!statement) return fail(search_query_failed(statement.error()));
  for (std::size_t i = first; i < end; ++i) {
    statement->reset();
    if (auto bound = statement->bind_int64(1, order[i].rowid); !bound)
      return fail(search_query_failed(bound.error()));
    auto row = statement->step();
    if (!row) return fail(search_result_invalid());
    if (!*row) return false;
    SearchHit hit;
    QUENDREL_TRY_ASSIGN(hit, read_hit(*statement));
    page.items.push_back(std::move(hit));
  }
  return true;
}

// The substring page, with the same total, rows and order as the count and
// the ordered statement: the scan over every body runs once and keeps each
// match's order keys, instead of once for the count and once for the page.
template <class BindTexts>
Result<bool> read_scanned_page(SqliteConnection& db, const SearchPlan& plan, BindTexts&& bind_texts,
                               PagedList<SearchHit>& page) {
  struct Match {
    std::int64_t created = 0;
    std::int64_t rowid = 0;
  };
  std::vector<Match> matches;
  {
    auto statement = SqliteStatement::prepare(db, plan.scan_sql);
    if (!statement) return fail(search_query_failed(statement.error()));
    if (auto bound = bind_texts(*statement); !bound) return fail(search_query_failed(bound.error()));
    for (;;) {
      auto row = statement->step();
      if (!row) return fail(search_query_failed(row.error()));
      if (!*row) break;
      auto rowid = statement->column_int64(0);
      auto created = statement->column_int64(1);
      if (!rowid || !created) return fail(search_result_invalid());
      matches.push_back(Match{*created, *rowid});
    }
  }
  page.total = matches.size();
  const auto offset = static_cast<std::uint64_t>(plan.bound_offset);
  if (offset >= matches.size()) return true;
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(offset + plan.page_size, matches.size()));
  // Newer first, then insertion order.
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(wanted), matches.end(),
                    [](const Match& a, const Match& b) {
                      if (a.created != b.created) return a.created > b.created;
                      return a.rowid < b.rowid;
                    });
  // A match before the page whose session row is missing would shift the
  // page, as the ordered statement leaves it out: then that statement runs.
  std::string ids = "[";
  for (std::size_t i = 0; i < wanted; ++i) {
    if (i > 0) ids += ',';
    ids += std::to_string(matches[i].rowid);
  }
  ids += ']';
  auto statement = SqliteStatement::prepare(db, plan.with_session_sql);
  if (!statement) return fail(search_query_failed(statement.error()));
  if (auto bound = statement->bind_text(1, ids); !bound) return fail(search_query_failed(bound.error()));
  auto row = statement->step();
  if (!row || !*row) return fail(search_result_invalid());
  auto with_session = statement->column_int64(0);
  if (!with_session) return fail(search_result_invalid());
  if (static_cast<std::uint64_t>(*with_session) != wanted) return false;
  return read_hits_by_rowid(db, plan, matches, static_cast<std::size_t>(offset), wanted, page);
}

// The page through its one ordered statement.
template <class BindTexts>
Status read_page(SqliteConnection& db, const SearchPlan& plan, BindTexts&& bind_texts,
                 PagedList<SearchHit>& page) {
  auto statement = SqliteStatement::prepare(db, plan.page_sql);
  if (!statement) return fail(search_query_failed(statement.error()));
  if (auto bound = bind_texts(*statement); !bound) return fail(search_query_failed(bound.error()));
  const int next = static_cast<int>(plan.text_values.size());
  if (auto bound = statement->bind_int64(next + 1, static_cast<std::int64_t>(plan.page_size)); !bound) {
    return fail(search_query_failed(bound.error()));
  }
  if (auto bound = statement->bind_int64(next + 2, plan.bound_offset); !bound) {
    return fail(search_query_failed(bound.error()));
  }
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(search_result_invalid());
    if (!*row) return {};
    SearchHit hit;
    QUENDREL_TRY_ASSIGN(hit, read_hit(*statement));
    page.items.push_back(std::move(hit));
  }
}

// The full-text page, with the same rows in the same order as the ordered
// statement, without joining every match to its row: scoring all matches is
// the unavoidable part, and only the best ones (all rows tied with the last
// of the page included) have their time read to break ties. A match whose
// session row is missing would leave the page short; then the answer is
// false and the caller runs the one ordered statement instead.
Result<bool> read_ranked_page(SqliteConnection& db, const SearchPlan& plan, PagedList<SearchHit>& page) {
  struct Ranked {
    double rank = 0;
    std::int64_t created = 0;
    std::int64_t rowid = 0;
  };
  std::vector<Ranked> ranked;
  {
    auto statement = SqliteStatement::prepare(db, plan.rank_sql);
    if (!statement) return fail(search_query_failed(statement.error()));
    if (auto bound = statement->bind_text(1, plan.text_values.at(0)); !bound) {
      return fail(search_query_failed(bound.error()));
    }
    for (;;) {
      auto row = statement->step();
      if (!row) return fail(search_result_invalid());
      if (!*row) break;
      auto rowid = statement->column_int64(0);
      auto rank = statement->column_double(1);
      if (!rowid || !rank) return fail(search_result_invalid());
      ranked.push_back(Ranked{*rank, 0, *rowid});
    }
  }
  const auto offset = static_cast<std::uint64_t>(plan.bound_offset);
  if (offset >= ranked.size()) return true;
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(offset + plan.page_size, ranked.size()));

  // Every row ranked at least as well as the last row of the page.
  std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(wanted - 1), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  const double boundary = ranked[wanted - 1].rank;
  const auto kept_end =
      std::partition(ranked.begin(), ranked.end(), [&](const Ranked& r) { return r.rank <= boundary; });
  ranked.erase(kept_end, ranked.end());

  std::string ids = "[";
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (i > 0) ids += ',';
    ids += std::to_string(ranked[i].rowid);
  }
  ids += ']';
  std::unordered_map<std::int64_t, std::int64_t> created;
  created.reserve(ranked.size());
  {
    auto statement = SqliteStatement::prepare(db, plan.keys_sql);
    if (!statement) return fail(search_query_failed(statement.error()));
    if (auto bound = statement->bind_text(1, ids); !bound) return fail(search_query_failed(bound.error()));
    for (;;) {
      auto row = statement->step();
      if (!row) return fail(search_result_invalid());
      if (!*row) break;
      auto rowid = statement->column_int64(0);
      auto time = statement->column_int64(1);
      if (!rowid || !time) return fail(search_result_invalid());
      created.emplace(*rowid, *time);
    }
  }
  if (created.size() != ranked.size()) return false;
  for (auto& r : ranked) r.created = created[r.rowid];
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.created != b.created) return a.created > b.created;
    return a.rowid < b.rowid;
  });

  return read_hits_by_rowid(db, plan, ranked, static_cast<std::size_t>(offset), wanted, page);
}

}  // namespace

// Asked by the index build alone, between its own writes: on the connection
// it writes with, whose cache those writes keep warm.
Result<std::optional<std::string>> SqliteRepository::get_search_index_state(std::string_view session_id) {
  using R = Result<std::optional<std::string>>;
  return with_writer(*database_, [&](SqliteConnection& db) -> R {
    auto statement =
        prepare_bound(db, "SELECT source_revision FROM idx.sessions WHERE session_id = ?1", session_id);
    if (!statement) return fail_with("storage.search_index_state_read_failed");
    auto row = statement->step();
    if (!row) return fail_with("storage.search_index_state_read_failed");
    if (!*row) return R(std::nullopt);
    auto revision = statement->column_optional_text(0);
    if (!revision) return fail_with("storage.search_index_state_read_failed");
    return R(std::move(*revision));
  });
}

// Asked by the index build beside get_search_index_state, on the same
// connection, for a session found up to date.
Result<bool> SqliteRepository::has_session_search_rows(std::string_view session_id) {
  return with_writer(*database_, [&](SqliteConnection& db) -> Result<bool> {
    auto statement = prepare_bound(
        db, "SELECT EXISTS (SELECT 1 FROM idx.search_messages WHERE session_id = ?1)", session_id);
    if (!statement) return fail_with("storage.search_index_state_read_failed");
    auto row = statement->step();
    if (!row || !*row) return fail_with("storage.search_index_state_read_failed");
    auto held = statement->column_flag(0);
    if (!held) return fail_with("storage.search_index_state_read_failed");
    return *held;
  });
}

void SqliteRepository::finish_index_writes() {
  (void)database_->restart_index_wal();
}

namespace storage_detail {

Status write_session_search_rows(SqliteConnection& db, const Session& session,
                                 std::string_view source_revision,
                                 const std::vector<MessageSegment>& segments) {
  if (!execute(db, "DELETE FROM idx.search_messages WHERE session_id = ?1", session.session_id)) {
    return fail_with("storage.search_index_replace_failed");
  }

  // The segments are checked in list order; those before the first refused
  // one are inserted, then the refusal ends the call (and the rollback takes
  // the inserted rows away again), exactly as if each were inserted in turn.
  std::optional<StructuredError> refusal;
  std::vector<std::optional<std::int64_t>> created_at;
  created_at.reserve(segments.size());
  for (const auto& segment : segments) {
    if (segment.role != MessageRole::User && segment.role != MessageRole::Assistant) {
      refusal = storage_error("storage.search_role_not_allowed",
                              "Only user and assistant messages may enter the local search index");
      break;
    }
    if (segment.created_at) {
      auto value = storable_u64(*segment.created_at);
      if (!value) {
        refusal = std::move(value.error());
        break;
      }
      created_at.emplace_back(*value);
    } else {
      created_at.emplace_back(std::nullopt);
    }
  }
  if (!insert_search_rows(db, session.session_id, segments, created_at)) {
    return fail_with("storage.search_index_write_failed");
  }
  if (refusal) return fail(std::move(*refusal));

  std::int64_t now = 0;
  QUENDREL_TRY_ASSIGN(now, current_time_ms());
  if (!execute(db, "UPDATE idx.sessions SET source_revision = ?2, indexed_at_ms = ?3 WHERE session_id = ?1",
               session.session_id, source_revision, now)) {
    return fail_with("storage.search_index_state_write_failed");
  }
  return {};
}

}  // namespace storage_detail

Status SqliteRepository::replace_session_search_index(const Session& session,
                                                      std::string_view source_revision,
                                                      const std::vector<MessageSegment>& segments) {
  return with_scan_writer(*database_, [&](SqliteConnection& db) -> Status {
    auto transaction = SqliteTransaction::begin(db);
    if (!transaction) return fail_with("storage.search_index_transaction_failed");
    QUENDREL_TRY(write_session_search_rows(db, session, source_revision, segments));
    if (!transaction->commit()) return fail_with("storage.search_index_commit_failed");
    return {};
  });
}

Status SqliteRepository::remove_session_search_index(std::string_view session_id) {
  return with_scan_writer(*database_, [&](SqliteConnection& db) -> Status {
    auto transaction = SqliteTransaction::begin(db);
    if (!transaction) return fail_with("storage.search_index_transaction_failed");
    if (!execute(db, "DELETE FROM idx.search_messages WHERE session_id = ?1", session_id) ||
        !execute(db,
                 "UPDATE idx.sessions SET source_revision = NULL, indexed_at_ms = NULL WHERE session_id = ?1",
                 session_id)) {
      return fail_with("storage.search_index_remove_failed");
    }
    if (!transaction->commit()) return fail_with("storage.search_index_commit_failed");
    return {};
  });
}

Result<PagedList<SearchHit>> SqliteRepository::search_indexed_messages(const SearchQuery& query) {
  using R = Result<PagedList<SearchHit>>;
  return guarded([&]() -> R {
    SearchPlan plan;
    QUENDREL_TRY_ASSIGN(plan, plan_search(query));
    PagedList<SearchHit> page;
    page.offset = query.offset;
    page.limit = plan.page_size;
    if (plan.path == SearchPath::NoMatch) return page;

    return with_long_read_snapshot(*database_, search_query_failed, [&](SqliteConnection& db) -> R {
      const auto bind_texts = [&](SqliteStatement& statement) -> SqliteStatus {
        int index = 0;
        for (const auto& text : plan.text_values) {
          auto status = statement.bind_text(++index, text);
          if (!status) return status;
        }
        return {};
      };
      if (plan.path == SearchPath::Substring) {
        bool done = false;
        QUENDREL_TRY_ASSIGN(done, read_scanned_page(db, plan, bind_texts, page));
        if (done) return page;
        page.items.clear();
      }
      {
        auto count = SqliteStatement::prepare(db, plan.count_sql);
        if (!count) return fail(search_query_failed(count.error()));
        if (auto bound = bind_texts(*count); !bound) return fail(search_query_failed(bound.error()));
        auto row = count->step();
        if (!row) return fail(search_query_failed(row.error()));
        if (!*row) return fail(search_query_failed(SqliteFailure{0, "query returned no rows"}));
        auto total = count->column_int64(0);
        if (!total) return fail(search_query_failed(total.error()));
        page.total = non_negative(*total);
      }
      if (plan.path == SearchPath::FullText) {
        bool done = false;
        QUENDREL_TRY_ASSIGN(done, read_ranked_page(db, plan, page));
        if (done) return page;
        page.items.clear();
      }
      QUENDREL_TRY(read_page(db, plan, bind_texts, page));
      return page;
    });
  });
}

Result<std::vector<IndexedSegment>> SqliteRepository::read_session_search_segments(
    std::string_view session_id) {
  using R = Result<std::vector<IndexedSegment>>;
  return with_long_reader(*database_, [&](SqliteConnection& db) -> R {
    auto statement = prepare_bound(db,
                                   "SELECT s.message_id, s.sequence, s.role, s.body, "
                                   "CASE WHEN s.role = 'assistant' THEN ("
                                   "SELECT q.body FROM idx.search_messages q "
                                   "WHERE q.session_id = s.session_id AND q.role = 'user' "
                                   "AND q.sequence < s.sequence "
                                   "ORDER BY q.sequence DESC, q.message_rowid DESC LIMIT 1"
                                   ") END AS question, s.created_at_ms "
                                   "FROM idx.search_messages s WHERE s.session_id = ?1 "
                                   "ORDER BY s.sequence ASC, s.message_rowid ASC",
                                   session_id);
    if (!statement) return fail_with("storage.search_segments_read_failed");
    std::vector<IndexedSegment> segments;
    for (;;) {
      auto row = statement->step();
      if (!row) return fail(search_result_invalid());
      if (!*row) return segments;
      auto message_id = statement->column_text(0);
      auto sequence = statement->column_int64(1);
      auto role = statement->column_text(2);
      auto body = statement->column_text(3);
      auto question = statement->column_optional_text(4);
      auto created = statement->column_optional_int64(5);
      if (!message_id || !sequence || !role || !body || !question || !created)
        return fail(search_result_invalid());
      IndexedSegment segment;
      segment.message_id = std::move(*message_id);
      segment.sequence = non_negative(*sequence);
      segment.role = stored_role(*role);
      segment.body = std::move(*body);
      segment.question = std::move(*question);
      segment.created_at_ms = stored_time(*created);
      segments.push_back(std::move(segment));
    }
  });
}

namespace {

// The rows in the order read_session_search_segments reads them. An
// assistant row's question is the last user row of a lower sequence, so one
// walk through a session's rows finds every question's size; the columns
// are read only as far as their types, as a full read would judge them.
constexpr std::string_view kTextSizesSql =
    "SELECT role, sequence, body, message_id, created_at_ms FROM idx.search_messages WHERE session_id = ?1 "
    "ORDER BY sequence ASC, message_rowid ASC";

Result<IndexedTextSizes> read_text_sizes(SqliteStatement& statement, std::string_view session_id) {
  statement.reset();
  if (!statement.bind_text(1, session_id)) return fail_with("storage.search_segments_read_failed");
  IndexedTextSizes sizes;
  std::optional<std::uint64_t> last_user;  // bytes of the last user row so far
  std::optional<std::int64_t> sequence;    // of the rows being read
  std::uint64_t question = 0;              // of the assistant rows at that sequence
  for (;;) {
    auto row = statement.step();
    if (!row) return fail(search_result_invalid());
    if (!*row) return sizes;
    auto role = statement.column_text_view(0);
    auto at = statement.column_int64(1);
    auto body = statement.column_text_view(2);
    if (!role || !at || !body || !statement.column_text_view(3) || !statement.column_optional_int64(4)) {
      return fail(search_result_invalid());
    }
    if (sequence != *at) {
      sequence = *at;
      question = last_user.value_or(0);
    }
    ++sizes.rows;
    if (stored_role(*role) == MessageRole::User) {
      sizes.user_bytes = saturating_add(sizes.user_bytes, body->size());
      last_user = body->size();
    } else {
      sizes.assistant_bytes = saturating_add(sizes.assistant_bytes, body->size());
      sizes.question_bytes = saturating_add(sizes.question_bytes, question);
    }
  }
}

// Sessions read in one hold of the lock: a preview of a large library leaves
// room for the other operations between holds.
constexpr std::size_t kSizesPerLockHold = 1000;

}  // namespace

Result<std::vector<IndexedTextSizes>> SqliteRepository::read_indexed_text_sizes(
    const std::vector<std::string_view>& session_ids) {
  std::vector<IndexedTextSizes> sizes;
  sizes.reserve(session_ids.size());
  for (std::size_t first = 0; first < session_ids.size(); first += kSizesPerLockHold) {
    const std::size_t end = std::min(session_ids.size(), first + kSizesPerLockHold);
    Status read = guarded([&]() -> Status {
      return with_long_reader(*database_, [&](SqliteConnection& db) -> Status {
        auto statement = SqliteStatement::prepare(db, kTextSizesSql);
        if (!statement) return fail_with("storage.search_segments_read_failed");
        for (std::size_t i = first; i < end; ++i) {
          IndexedTextSizes session;
          QUENDREL_TRY_ASSIGN(session, read_text_sizes(*statement, session_ids[i]));
          sizes.push_back(session);
        }
        return {};
      });
    });
    if (!read) return fail(std::move(read.error()));
  }
  return sizes;
}

}  // namespace quendrel
