// The rank of a full-text search: the bm25 score of FTS5, computed from the
// size of each row that the query reads beside it. FTS5's own bm25 asks the
// table for each matching row's size through a lookup statement of its own,
// a step of its own per row; for a word found in tens of thousands of
// messages that took two thirds of the search. Read by the query's join, the
// same sizes cost a fraction of it. The score is the one bm25 gives, to the
// bit, so the hits come in the same order.
#pragma once

#include "infrastructure/sqlite/sqlite_handles.h"

namespace quendrel {

// The SQL function, an auxiliary function of the full-text table:
// bm25_sized(<table>, <the row's size record from the table's docsize table>).
// A size record that is missing or malformed fails the statement as a
// corrupt table, as bm25 does.
inline constexpr const char* kSizedBm25 = "bm25_sized";

// Makes bm25_sized known to the connection's full-text module. Called as a
// connection is opened, before anyone else uses it.
SqliteStatus register_sized_bm25(SqliteConnection& connection);

}  // namespace quendrel
