// The search text as the search index sees it: its limits, its terms, and the
// statements a query runs. Everything here is decided before the database
// lock is taken; a query that cannot match never reaches the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/library_query.h"
#include "domain/structured_error.h"
#include "domain/utf8.h"

namespace quendrel {

inline constexpr std::size_t kMaxSearchTextChars = 256;
inline constexpr std::size_t kMaxSearchTerms = 16;
inline constexpr std::uint64_t kMaxSearchPageSize = 100;

// Unicode scalar values in the text; a byte that is not part of valid UTF-8
// counts as one character.
std::size_t count_search_text_chars(std::string_view text);

// The text between runs of white space, in order, case kept, none empty.
std::vector<std::string> split_search_terms(std::string_view text);

// Each term as a quoted FTS5 phrase (a double quote doubled), joined with
// " AND ": every term must occur literally.
std::string fts_match_expression(const std::vector<std::string>& terms);

enum class SearchPath {
  NoMatch,    // no term, or a term of one character: an empty page, no database work
  FullText,   // every term has three characters or more: the trigram index, ranked by bm25
  Substring,  // some term has exactly two characters (or holds a NUL): a scan with instr over lower(body)
};

// The statements of one search with the values they bind, in bind order.
struct SearchPlan {
  SearchPath path = SearchPath::NoMatch;
  std::uint64_t page_size = 1;
  std::int64_t bound_offset = 0;
  std::vector<std::string> text_values;  // the MATCH expression, or the terms
  std::string count_sql;
  std::string page_sql;
  // Both paths can also choose their page in steps (see the search store):
  // the full-text path scores every match, then reads the other order keys
  // of the best ones; the substring path scans once for the count and the
  // order keys together. Then the page's rows are read one by one.
  std::string rank_sql;          // ?1 the MATCH expression: rowid, rank
  std::string keys_sql;          // ?1 a JSON array of row ids: rowid, created time or 0
  std::string scan_sql;          // ?1..?M the terms: rowid, created time or 0
  std::string with_session_sql;  // ?1 a JSON array of row ids: how many have a session row
  std::string hit_row_sql;       // ?1 one row id: the hit columns, no row without a session
};

// Refuses more than 256 characters (storage.search_query_too_long), then more
// than 16 terms (storage.search_query_has_too_many_terms).
Result<SearchPlan> plan_search(const SearchQuery& query);

}  // namespace quendrel
