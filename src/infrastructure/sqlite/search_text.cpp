#include "infrastructure/sqlite/search_text.h"

#include "infrastructure/sqlite/search_rank.h"
#include "infrastructure/sqlite/storage_frame.h"

namespace quendrel {

namespace {

// Decodes one code point starting at `i`, advancing `i`. A byte that does not
// begin a valid sequence is taken alone, as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  }
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

constexpr std::string_view kQuestionColumn =
    "CASE WHEN s.role = 'assistant' THEN ("
    "SELECT q.body FROM idx.search_messages q "
    "WHERE q.session_id = s.session_id AND q.role = 'user' "
    "AND q.sequence < s.sequence "
    "ORDER BY q.sequence DESC, q.message_rowid DESC LIMIT 1"
    ") END AS question";

// The page runs in two steps with the same result as one ordered SELECT of
// the hit columns: the inner step orders the matching rows by their keys alone
// and keeps the page's row ids; only those rows then have their body, their
// question and their session read. Ordering every match with its body and
// question in the sorter costs several times the scan itself.
std::string page_statement(std::string_view ranked_from_where, std::string_view rank_column,
                           std::string_view rank_order, std::string_view limit_offset) {
  std::string sql = "WITH page AS MATERIALIZED (SELECT s.message_rowid AS rid, ";
  sql += rank_column;
  sql += "COALESCE(s.created_at_ms, 0) AS created ";
  sql += ranked_from_where;
  sql += " ORDER BY ";
  sql += rank_order;
  sql += "created DESC, rid ASC ";
  sql += limit_offset;
  sql += ") SELECT s.session_id, s.message_id, s.sequence, s.role, s.body, ";
  sql += kQuestionColumn;
  sql +=
      ", s.created_at_ms, c.title, c.working_directory, c.product_id, c.product_name "
      "FROM page JOIN idx.search_messages s ON s.message_rowid = page.rid "
      "JOIN idx.sessions c ON c.session_id = s.session_id ORDER BY ";
  sql += rank_order.empty() ? "" : "page.rank ASC, ";
  sql += "page.created DESC, page.rid ASC";
  return sql;
}

// One hit by its row id; no row when its session row is missing.
std::string hit_row_statement() {
  return std::string("SELECT s.session_id, s.message_id, s.sequence, s.role, s.body, ") +
         std::string(kQuestionColumn) +
         ", s.created_at_ms, c.title, c.working_directory, c.product_id, c.product_name "
         "FROM idx.search_messages s JOIN idx.sessions c ON c.session_id = s.session_id "
         "WHERE s.message_rowid = ?1";
}

}  // namespace

std::size_t count_search_text_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    next_code_point(text, i);
    ++count;
  }
  return count;
}

std::vector<std::string> split_search_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  bool in_term = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const bool blank = is_unicode_white_space(next_code_point(text, i));
    if (blank && in_term) {
      terms.emplace_back(text.substr(start, at - start));
      in_term = false;
    } else if (!blank && !in_term) {
      start = at;
      in_term = true;
    }
  }
  if (in_term) terms.emplace_back(text.substr(start));
  return terms;
}

std::string fts_match_expression(const std::vector<std::string>& terms) {
  std::string expression;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (t > 0) expression += " AND ";
    expression += '"';
    for (char c : terms[t]) {
      if (c == '"') expression += '"';
      expression += c;
    }
    expression += '"';
  }
  return expression;
}

Result<SearchPlan> plan_search(const SearchQuery& query) {
  if (count_search_text_chars(query.text) > kMaxSearchTextChars) {
    return fail(storage_error("storage.search_query_too_long", "Search text must not exceed 256 characters"));
  }
  std::vector<std::string> terms = split_search_terms(query.text);
  if (terms.size() > kMaxSearchTerms) {
    return fail(storage_error("storage.search_query_has_too_many_terms",
                              "Search text must not contain more than 16 terms"));
  }

  SearchPlan plan;
  plan.page_size =
      query.limit == 0 ? 1 : (query.limit >= kMaxSearchPageSize ? kMaxSearchPageSize : query.limit);
  plan.bound_offset = capped_i64(query.offset);

  bool any_two = false;
  bool any_nul = false;
  for (const auto& term : terms) {
    const std::size_t chars = count_search_text_chars(term);
    if (chars == 1) return plan;  // NoMatch
    if (chars == 2) any_two = true;
    // FTS5 reads a MATCH expression only up to its first NUL, so a term that
    // holds one cannot be written as a phrase; the scan matches it literally.
    if (term.find('\0') != std::string::npos) any_nul = true;
  }
  if (terms.empty()) return plan;

  if (!any_two && !any_nul) {
    plan.path = SearchPath::FullText;
    plan.text_values.push_back(fts_match_expression(terms));
    plan.count_sql = "SELECT COUNT(*) FROM idx.search_messages_fts WHERE search_messages_fts MATCH ?1";
    // Best bm25 rank first, then newer, then insertion order.
    plan.page_sql = page_statement(
        "FROM idx.search_messages_fts "
        "JOIN idx.search_messages s ON s.message_rowid = search_messages_fts.rowid "
        "JOIN idx.sessions c ON c.session_id = s.session_id "
        "WHERE search_messages_fts MATCH ?1",
        "bm25(search_messages_fts) AS rank, ", "rank ASC, ", "LIMIT ?2 OFFSET ?3");
    // bm25 with each row's size read by the join (see search_rank), in the
    // full-text table's order.
    plan.rank_sql = std::string("SELECT search_messages_fts.rowid, ") + kSizedBm25 +
                    "(search_messages_fts, d.sz) FROM idx.search_messages_fts "
                    "LEFT JOIN idx.search_messages_fts_docsize d ON d.id = search_messages_fts.rowid "
                    "WHERE search_messages_fts MATCH ?1";
    plan.keys_sql =
        "SELECT s.message_rowid, COALESCE(s.created_at_ms, 0) FROM idx.search_messages s "
        "JOIN idx.sessions c ON c.session_id = s.session_id "
        "WHERE s.message_rowid IN (SELECT value FROM json_each(?1))";
    plan.hit_row_sql = hit_row_statement();
    return plan;
  }

  plan.path = SearchPath::Substring;
  std::string conditions;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (t > 0) conditions += " AND ";
    conditions += "instr(lower(s.body), lower(?" + std::to_string(t + 1) + ")) > 0";
  }
  const std::size_t m = terms.size();
  plan.text_values = std::move(terms);
  plan.count_sql = "SELECT COUNT(*) FROM idx.search_messages s WHERE " + conditions;
  // Newer first, then insertion order.
  plan.page_sql = page_statement(
      "FROM idx.search_messages s JOIN idx.sessions c ON c.session_id = s.session_id WHERE " + conditions, "",
      "", "LIMIT ?" + std::to_string(m + 1) + " OFFSET ?" + std::to_string(m + 2));
  plan.scan_sql =
      "SELECT s.message_rowid, COALESCE(s.created_at_ms, 0) FROM idx.search_messages s WHERE " + conditions;
  plan.hit_row_sql = hit_row_statement();
  plan.with_session_sql =
      "SELECT COUNT(*) FROM idx.search_messages s JOIN idx.sessions c ON c.session_id = s.session_id "
      "WHERE s.message_rowid IN (SELECT value FROM json_each(?1))";
  return plan;
}

}  // namespace quendrel
