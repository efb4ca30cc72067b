// The five narrow views of the local library. The application core holds them;
// the SQLite repository implements all five over the one shared connection,
// and tests of the layers above may implement any of them with fakes.
// Operations are listed in their fixed order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json_value.h"
#include "domain/library_query.h"
#include "domain/message_segment.h"
#include "domain/processing_run.h"
#include "domain/session.h"
#include "domain/source_catalog.h"
#include "domain/structured_error.h"
#include "domain/ui_preferences.h"

namespace quendrel {

// The latest checkpoint of one key of a run; only a greater sequence replaces it.
struct ProcessingCheckpoint {
  std::string processing_run_id;
  std::string checkpoint_key;
  std::uint64_t sequence = 0;  // at most 2^63 - 1 can be stored
  JsonValue payload;
  std::uint64_t updated_at = 0;  // Unix ms, given by the caller
  bool operator==(const ProcessingCheckpoint&) const = default;
};

// The byte sizes of one session's indexed rows, as an export estimate counts
// them. Each sum stops at the largest value rather than wrapping.
struct IndexedTextSizes {
  std::uint64_t rows = 0;
  std::uint64_t user_bytes = 0;       // the bodies of the user rows
  std::uint64_t assistant_bytes = 0;  // the bodies of the assistant rows
  std::uint64_t question_bytes = 0;   // the questions of the assistant rows
  bool operator==(const IndexedTextSizes&) const = default;
};

class SearchIndexStore;

class ProcessingRunStore {
 public:
  virtual ~ProcessingRunStore() = default;
  virtual Status save_processing_run(const ProcessingRun& run) = 0;
  // Beyond the fixed operations. The same save when it needs no wait:
  // false, and nothing written, while another holds the writing connection
  // or waits for it. By default false: a store that cannot tell whether a
  // save would wait does not try.
  virtual Result<bool> save_processing_run_if_free(const ProcessingRun& run);
  virtual Result<std::optional<ProcessingRun>> get_processing_run(std::string_view processing_run_id) = 0;
  virtual Result<std::vector<ProcessingRun>> list_active_processing_runs() = 0;
  virtual Result<CancelRunOutcome> request_processing_run_cancel(std::string_view processing_run_id) = 0;
  virtual Result<bool> is_processing_run_cancel_requested(std::string_view processing_run_id) = 0;
  // true when a row was inserted or replaced.
  virtual Result<bool> save_processing_checkpoint(const ProcessingCheckpoint& checkpoint) = 0;
  virtual Result<std::optional<ProcessingCheckpoint>> load_processing_checkpoint(
      std::string_view processing_run_id, std::string_view checkpoint_key) = 0;

  // Beyond the fixed operations. One session's rows, written into `search`
  // as replace_session_search_index writes them, and the run that counts
  // them, saved as save_processing_run saves it: a run never counts rows
  // that are not there. By default the rows first and the run after (when
  // the save fails, the rows stay and the run is as it was); a store that
  // keeps its runs beside that index writes both in one transaction, so
  // that nothing (the end of the process, a full disk) comes between them.
  virtual Status save_processing_run_with_search_rows(const ProcessingRun& run, SearchIndexStore& search,
                                                      const Session& session,
                                                      std::string_view source_revision,
                                                      const std::vector<MessageSegment>& segments);
};

class SourceCatalogStore {
 public:
  virtual ~SourceCatalogStore() = default;
  virtual Status replace_source_catalog(const SourceLocation& location,
                                        const std::vector<SourceArtifact>& artifacts,
                                        const std::vector<Session>& sessions) = 0;
  virtual Status upsert_source_location(const SourceLocation& location) = 0;
  virtual Status upsert_source_artifact(const SourceArtifact& artifact) = 0;
  virtual Status upsert_session(const Session& session) = 0;
  virtual Result<std::optional<Session>> get_indexed_session(std::string_view session_id) = 0;
  virtual Result<std::optional<SourceLocation>> get_source_location(std::string_view source_location_id) = 0;
  virtual Result<std::optional<SourceArtifact>> get_source_artifact(std::string_view source_artifact_id) = 0;

  // Beyond the fixed operations. The replace, asking `stop` between two of
  // its steps and ending at the first that answers true: what the steps
  // before it wrote stays, each leaving a sound catalogue in which every
  // session the location held is still there, so that the next replace
  // completes it. Answers whether the whole catalogue was written. An empty
  // `stop` never stops it. By default `stop` is asked once, before the whole
  // replace.
  virtual Result<bool> replace_source_catalog_until(const SourceLocation& location,
                                                    const std::vector<SourceArtifact>& artifacts,
                                                    const std::vector<Session>& sessions,
                                                    const std::function<bool()>& stop);
};

class SessionQueryStore {
 public:
  virtual ~SessionQueryStore() = default;
  virtual Result<PagedList<SessionSummary>> list_session_page(const SessionListQuery& query) = 0;
  // Newest first.
  virtual Result<std::vector<ProcessingRun>> list_recent_processing_runs(std::uint64_t count) = 0;
  virtual Result<ProductSessionCounts> count_indexed_sessions_by_product() = 0;
  virtual Result<std::vector<WorkingDirectoryCount>> list_working_directory_counts() = 0;
  virtual Status set_favorite_flag(std::string_view session_id, bool is_favorite) = 0;
  virtual Result<std::uint64_t> count_indexed_favorites() = 0;
  virtual Result<bool> is_favorite_session(std::string_view session_id) = 0;
  virtual Result<SidebarRecentFilters> list_recent_filter_groups(std::uint64_t limit_per_kind) = 0;

  // Beyond the fixed operations. Every session of the unfiltered list, in
  // its order, for which `keep` answers true. By default the pages of
  // list_session_page with offsets 0, 100, 200, ... until the total (a page
  // error discards what was kept); a store may read the list in one pass
  // instead, with the same sessions in the same order.
  virtual Result<std::vector<SessionSummary>> list_sessions_in_list_order(
      const std::function<bool(const SessionSummary&)>& keep);
};

class UiPreferencesStore {
 public:
  virtual ~UiPreferencesStore() = default;
  virtual Result<UiPreferences> load_ui_preferences() = 0;
  virtual Status save_ui_preferences(const UiPreferences& preferences) = 0;
};

class SearchIndexStore {
 public:
  virtual ~SearchIndexStore() = default;
  // The stored source revision, or none when the session was never indexed.
  virtual Result<std::optional<std::string>> get_search_index_state(std::string_view session_id) = 0;
  // Of the session only its id is read; the segments' questions are not stored.
  virtual Status replace_session_search_index(const Session& session, std::string_view source_revision,
                                              const std::vector<MessageSegment>& segments) = 0;
  virtual Status remove_session_search_index(std::string_view session_id) = 0;
  virtual Result<PagedList<SearchHit>> search_indexed_messages(const SearchQuery& query) = 0;
  virtual Result<std::vector<IndexedSegment>> read_session_search_segments(std::string_view session_id) = 0;

  // Beyond the fixed operations. The sizes of each session's rows, in the
  // order of the ids; a session without rows has all sizes 0. By default
  // read_session_search_segments for each id in turn, whose first error ends
  // the read; a store may answer from the sizes alone, with the same sums and
  // errors.
  virtual Result<std::vector<IndexedTextSizes>> read_indexed_text_sizes(
      const std::vector<std::string_view>& session_ids);
  // Whether the index holds any row of the session, that is whether a search
  // can find it. By default read_session_search_segments; a store may answer
  // without reading the rows.
  virtual Result<bool> has_session_search_rows(std::string_view session_id);
  // Beyond the fixed operations. Told on a scan's thread once the scan has
  // written all it writes (its run's end included): a store may then tidy
  // what those writes left. By default nothing.
  virtual void finish_index_writes();
};

}  // namespace quendrel
