// The one repository over the shared local databases: all five store
// interfaces, each operation holding the connection lock from its first
// statement to its last. It keeps no state between calls: no statement cache
// and no transaction left open.
#pragma once

#include <memory>

#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/store_interfaces.h"

namespace quendrel {

class SqliteRepository final : public ProcessingRunStore,
                               public SourceCatalogStore,
                               public SessionQueryStore,
                               public UiPreferencesStore,
                               public SearchIndexStore {
 public:
  // Gives the database the way its noted cancels are written.
  explicit SqliteRepository(std::shared_ptr<LocalDatabase> database);

  // ProcessingRunStore
  Status save_processing_run(const ProcessingRun& run) override;
  // Takes the writer only when nobody holds it or waits for it.
  Result<bool> save_processing_run_if_free(const ProcessingRun& run) override;
  Result<std::optional<ProcessingRun>> get_processing_run(std::string_view processing_run_id) override;
  Result<std::vector<ProcessingRun>> list_active_processing_runs() override;
  Result<CancelRunOutcome> request_processing_run_cancel(std::string_view processing_run_id) override;
  Result<bool> is_processing_run_cancel_requested(std::string_view processing_run_id) override;
  Result<bool> save_processing_checkpoint(const ProcessingCheckpoint& checkpoint) override;
  Result<std::optional<ProcessingCheckpoint>> load_processing_checkpoint(
      std::string_view processing_run_id, std::string_view checkpoint_key) override;
  // One transaction when `search` is this repository.
  Status save_processing_run_with_search_rows(const ProcessingRun& run, SearchIndexStore& search,
                                              const Session& session, std::string_view source_revision,
                                              const std::vector<MessageSegment>& segments) override;

  // SourceCatalogStore
  Status replace_source_catalog(const SourceLocation& location, const std::vector<SourceArtifact>& artifacts,
                                const std::vector<Session>& sessions) override;
  Result<bool> replace_source_catalog_until(const SourceLocation& location,
                                            const std::vector<SourceArtifact>& artifacts,
                                            const std::vector<Session>& sessions,
                                            const std::function<bool()>& stop) override;
  Status upsert_source_location(const SourceLocation& location) override;
  Status upsert_source_artifact(const SourceArtifact& artifact) override;
  Status upsert_session(const Session& session) override;
  Result<std::optional<Session>> get_indexed_session(std::string_view session_id) override;
  Result<std::optional<SourceLocation>> get_source_location(std::string_view source_location_id) override;
  Result<std::optional<SourceArtifact>> get_source_artifact(std::string_view source_artifact_id) override;

  // SessionQueryStore
  Result<PagedList<SessionSummary>> list_session_page(const SessionListQuery& query) override;
  Result<std::vector<ProcessingRun>> list_recent_processing_runs(std::uint64_t count) override;
  Result<ProductSessionCounts> count_indexed_sessions_by_product() override;
  Result<std::vector<WorkingDirectoryCount>> list_working_directory_counts() override;
  Status set_favorite_flag(std::string_view session_id, bool is_favorite) override;
  Result<std::uint64_t> count_indexed_favorites() override;
  Result<bool> is_favorite_session(std::string_view session_id) override;
  Result<SidebarRecentFilters> list_recent_filter_groups(std::uint64_t limit_per_kind) override;
  // One statement over the list order's index, under one lock hold, on a
  // connection of the long reads.
  Result<std::vector<SessionSummary>> list_sessions_in_list_order(
      const std::function<bool(const SessionSummary&)>& keep) override;

  // UiPreferencesStore
  Result<UiPreferences> load_ui_preferences() override;
  Status save_ui_preferences(const UiPreferences& preferences) override;

  // SearchIndexStore
  Result<std::optional<std::string>> get_search_index_state(std::string_view session_id) override;
  Status replace_session_search_index(const Session& session, std::string_view source_revision,
                                      const std::vector<MessageSegment>& segments) override;
  Status remove_session_search_index(std::string_view session_id) override;
  Result<PagedList<SearchHit>> search_indexed_messages(const SearchQuery& query) override;
  Result<std::vector<IndexedSegment>> read_session_search_segments(std::string_view session_id) override;
  // One statement, run for each session in turn; a thousand sessions to a
  // lock hold.
  Result<std::vector<IndexedTextSizes>> read_indexed_text_sizes(
      const std::vector<std::string_view>& session_ids) override;
  Result<bool> has_session_search_rows(std::string_view session_id) override;
  // Has the index's WAL start over, so that it is empty once the reads
  // under way are done, however many follow.
  void finish_index_writes() override;

 private:
  std::shared_ptr<LocalDatabase> database_;
};

}  // namespace quendrel
