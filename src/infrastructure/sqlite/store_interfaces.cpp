// The default forms of the store operations beyond the fixed ones, built on
// the fixed ones alone.
#include "infrastructure/sqlite/store_interfaces.h"

#include "domain/adapter_receipt.h"

namespace quendrel {

namespace {

constexpr std::uint64_t kListPageSize = 100;

// A row of any other role adds to `rows` alone, and a question on a user row is not counted. A
// user body of 5 bytes followed by an assistant body of 7 with a question of 3 gives rows 2, user
// 5, assistant 7 and question 3.
IndexedTextSizes indexed_text_sizes_of(const std::vector<IndexedSegment>& rows) {
  IndexedTextSizes sizes;
  for (const IndexedSegment& row : rows) {
    ++sizes.rows;
    if (row.role == MessageRole::User) {
      sizes.user_bytes = saturating_add(sizes.user_bytes, row.body.size());
    } else if (row.role == MessageRole::Assistant) {
      sizes.assistant_bytes = saturating_add(sizes.assistant_bytes, row.body.size());
      sizes.question_bytes = saturating_add(sizes.question_bytes, row.question ? row.question->size() : 0);
    }
  }
  return sizes;
}

}  // namespace

Result<bool> ProcessingRunStore::save_processing_run_if_free(const ProcessingRun&) {
  return false;
}

Status ProcessingRunStore::save_processing_run_with_search_rows(const ProcessingRun& run,
                                                                SearchIndexStore& search,
                                                                const Session& session,
                                                                std::string_view source_revision,
                                                                const std::vector<MessageSegment>& segments) {
  if (auto written = search.replace_session_search_index(session, source_revision, segments); !written) {
    return written;
  }
  return save_processing_run(run);
}

Result<bool> SourceCatalogStore::replace_source_catalog_until(const SourceLocation& location,
                                                              const std::vector<SourceArtifact>& artifacts,
                                                              const std::vector<Session>& sessions,
                                                              const std::function<bool()>& stop) {
  // Calling an empty std::function throws, so `stop` is tested before it is asked.
  if (stop && stop()) return false;
  if (auto replaced = replace_source_catalog(location, artifacts, sessions); !replaced) {
    return fail(std::move(replaced.error()));
  }
  return true;
}

Result<std::vector<SessionSummary>> SessionQueryStore::list_sessions_in_list_order(
    const std::function<bool(const SessionSummary&)>& keep) {
  std::vector<SessionSummary> kept;
  std::uint64_t offset = 0;
  for (;;) {
    SessionListQuery query;
    query.offset = offset;
    query.limit = kListPageSize;
    auto page = list_session_page(query);
    if (!page) return fail(std::move(page.error()));
    for (SessionSummary& session : page->items) {
      // `keep` must see the session before the move, which may leave its texts empty.
      if (keep(session)) kept.push_back(std::move(session));
    }
    // The step is the limit the page reports, not the one asked for, so a store that serves
    // smaller pages is still read without gaps. With a total of 250 and a limit of 100 the offsets
    // are 0, 100 and 200, and 300 ends the loop; with a total of 200 the second page ends it, so
    // no empty page is read. The saturated sum cannot wrap back to an early offset.
    const std::uint64_t next = saturating_add(offset, page->limit);
    if (next >= page->total) return kept;
    offset = next;
  }
}

Result<std::vector<IndexedTextSizes>> SearchIndexStore::read_indexed_text_sizes(
    const std::vector<std::string_view>& session_ids) {
  std::vector<IndexedTextSizes> sizes;
  sizes.reserve(session_ids.size());
  for (const std::string_view id : session_ids) {
    auto rows = read_session_search_segments(id);
    if (!rows) return fail(std::move(rows.error()));
    // Callers match sizes to ids by position, so each id adds one entry, a repeated id or one
    // without rows included.
    sizes.push_back(indexed_text_sizes_of(*rows));
  }
  return sizes;
}

Result<bool> SearchIndexStore::has_session_search_rows(std::string_view session_id) {
  auto rows = read_session_search_segments(session_id);
  if (!rows) return fail(std::move(rows.error()));
  return !rows->empty();
}

void SearchIndexStore::finish_index_writes() {}

}  // namespace quendrel
