#include "infrastructure/sqlite/search_rank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <sqlite3.h>

namespace quendrel {

namespace {

// What the score needs of the whole query, worked out at its first row and
// kept with the query (as bm25 keeps it): the average row size and each
// phrase's inverse document frequency.
struct QueryFigures {
  double average_size = 0;
  std::vector<double> idf;
  std::vector<double> frequency;  // of the row being scored, by phrase
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

void drop_figures(void* figures) {
  delete static_cast<QueryFigures*>(figures);
}

int query_figures(const Fts5ExtensionApi* api, Fts5Context* fts, QueryFigures** out) {
  auto* kept = static_cast<QueryFigures*>(api->xGetAuxdata(fts, 0));
  if (kept != nullptr) {
    *out = kept;
    return SQLITE_OK;
  }
  auto figures = std::make_unique<QueryFigures>();
  const int phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  figures->average_size = static_cast<double>(tokens) / static_cast<double>(rows);
  figures->idf.assign(static_cast<std::size_t>(phrases), 0.0);
  figures->frequency.assign(static_cast<std::size_t>(phrases), 0.0);
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, &count_row);
    if (rc != SQLITE_OK) return rc;
    double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    figures->idf[static_cast<std::size_t>(i)] = idf;
  }
  // Kept with the query from here on; a failure drops them at once.
  QueryFigures* handed = figures.release();
  rc = api->xSetAuxdata(fts, handed, &drop_figures);
  if (rc != SQLITE_OK) return rc;
  *out = handed;
  return SQLITE_OK;
}

// One varint of a size record, as SQLite writes it: seven bits a byte, high
// bits first, the ninth byte whole; the size is its low 31 bits, as FTS5
// reads it. Answers the bytes it took, 0 past the end of the record.
int read_varint(const unsigned char* at, int left, std::uint32_t& value) {
  std::uint64_t v = 0;
  for (int i = 0; i < left && i < 9; ++i) {
    const bool last = i == 8 || (at[i] & 0x80) == 0;
    v = i == 8 ? (v << 8) | at[i] : (v << 7) | (at[i] & 0x7f);
    if (last) {
      value = static_cast<std::uint32_t>(v) & 0x7fffffffu;
      return i + 1;
    }
  }
  return 0;
}

// The row's size in tokens, all columns together, from its size record: one
// varint a column and nothing after them; nothing when the record is not
// that. The record is read as FTS5 reads it, by the bytes that
// sqlite3_value_blob gives of whatever value holds it (an integer or a real
// as its decimal text, a text as its bytes; NULL as none), and the sum is
// taken as FTS5 takes it, in 32 bits.
std::optional<std::int32_t> row_size(sqlite3_value* record, int columns) {
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(record));
  const int length = bytes != nullptr ? sqlite3_value_bytes(record) : 0;
  int offset = 0;
  std::uint32_t total = 0;
  for (int column = 0; column < columns; ++column) {
    std::uint32_t size = 0;
    const int taken = offset < length ? read_varint(bytes + offset, length - offset, size) : 0;
    if (taken == 0) return std::nullopt;
    offset += taken;
    total += size;
  }
  if (offset != length) return std::nullopt;
  return static_cast<std::int32_t>(total);
}

// bm25 of the row, as FTS5 works it out (every column weighs 1), with the
// row's size taken from the record the query hands over.
void sized_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                sqlite3_value** values) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  if (count != 1) {
    sqlite3_result_error(context, "bm25_sized takes the table and the row's size record", -1);
    return;
  }
  QueryFigures* figures = nullptr;
  int rc = query_figures(api, fts, &figures);
  int instances = 0;
  if (rc == SQLITE_OK) {
    std::fill(figures->frequency.begin(), figures->frequency.end(), 0.0);
    rc = api->xInstCount(fts, &instances);
  }
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) figures->frequency[static_cast<std::size_t>(phrase)] += 1.0;
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(context, rc);
    return;
  }
  const auto size = row_size(values[0], api->xColumnCount(fts));
  if (!size) {
    sqlite3_result_error_code(context, SQLITE_CORRUPT_VTAB);
    return;
  }
  const double D = static_cast<double>(*size);
  double score = 0.0;
  for (std::size_t i = 0; i < figures->idf.size(); ++i) {
    const double f = figures->frequency[i];
    score += figures->idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / figures->average_size)));
  }
  sqlite3_result_double(context, -1.0 * score);
}

}  // namespace

SqliteStatus register_sized_bm25(SqliteConnection& connection) {
  sqlite3* db = connection.handle();
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &raw, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, &sqlite3_finalize);
  if (rc != SQLITE_OK) return tl::unexpected(connection.last_failure(rc));
  fts5_api* api = nullptr;
  rc = sqlite3_bind_pointer(raw, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  if (rc != SQLITE_OK) return tl::unexpected(connection.last_failure(rc));
  rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return tl::unexpected(connection.last_failure(rc));
  if (api == nullptr || api->iVersion < 2) {
    return tl::unexpected(SqliteFailure{SQLITE_ERROR, "the full-text module has no function table"});
  }
  rc = api->xCreateFunction(api, kSizedBm25, nullptr, &sized_bm25, nullptr);
  if (rc != SQLITE_OK) return tl::unexpected(SqliteFailure{rc, sqlite3_errstr(rc)});
  return {};
}

}  // namespace quendrel
