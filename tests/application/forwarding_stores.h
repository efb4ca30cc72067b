// The stores a scan writes through, each call handed on to the repository:
// a test store overrides the calls it watches or makes fail.
#pragma once

#include <memory>

#include "infrastructure/sqlite/repository.h"

namespace quendrel::testing {

// Puts one object behind the three store interfaces, so a scan's runs, catalogue and index can all
// pass through it to a single SqliteRepository. A derived store overrides a method, then either
// calls the ForwardingStores version to reach the repository or returns an error first, in which
// case nothing is written. Calls made on the repository itself do not pass through the overrides,
// so a test can read there what was really stored.
class ForwardingStores : public ProcessingRunStore, public SourceCatalogStore, public SearchIndexStore {
 public:
  // `inner` must not be null: the methods dereference it without a check.
  explicit ForwardingStores(std::shared_ptr<SqliteRepository> inner) : inner_(std::move(inner)) {}

  Status save_processing_run(const ProcessingRun& run) override { return inner_->save_processing_run(run); }
  // A second way to write a run, apart from save_processing_run: a store that is to refuse run
  // writes must override both, as FullDiskStores does.
  Result<bool> save_processing_run_if_free(const ProcessingRun& run) override {
    return inner_->save_processing_run_if_free(run);
  }
  Result<std::optional<ProcessingRun>> get_processing_run(std::string_view id) override {
    return inner_->get_processing_run(id);
  }
  Result<std::vector<ProcessingRun>> list_active_processing_runs() override {
    return inner_->list_active_processing_runs();
  }
  Result<CancelRunOutcome> request_processing_run_cancel(std::string_view id) override {
    return inner_->request_processing_run_cancel(id);
  }
  // An override may forward first and act afterwards: CancellingStores does so, and its caller
  // gets the answer from before the cancel.
  Result<bool> is_processing_run_cancel_requested(std::string_view id) override {
    return inner_->is_processing_run_cancel_requested(id);
  }
  Result<bool> save_processing_checkpoint(const ProcessingCheckpoint& checkpoint) override {
    return inner_->save_processing_checkpoint(checkpoint);
  }
  Result<std::optional<ProcessingCheckpoint>> load_processing_checkpoint(std::string_view id,
                                                                         std::string_view key) override {
    return inner_->load_processing_checkpoint(id, key);
  }

  Status replace_source_catalog(const SourceLocation& l, const std::vector<SourceArtifact>& a,
                                const std::vector<Session>& s) override {
    return inner_->replace_source_catalog(l, a, s);
  }
  Status upsert_source_location(const SourceLocation& l) override {
    return inner_->upsert_source_location(l);
  }
  Status upsert_source_artifact(const SourceArtifact& a) override {
    return inner_->upsert_source_artifact(a);
  }
  Status upsert_session(const Session& s) override { return inner_->upsert_session(s); }
  Result<std::optional<Session>> get_indexed_session(std::string_view id) override {
    return inner_->get_indexed_session(id);
  }
  Result<std::optional<SourceLocation>> get_source_location(std::string_view id) override {
    return inner_->get_source_location(id);
  }
  Result<std::optional<SourceArtifact>> get_source_artifact(std::string_view id) override {
    return inner_->get_source_artifact(id);
  }

  Result<std::optional<std::string>> get_search_index_state(std::string_view id) override {
    return inner_->get_search_index_state(id);
  }
  // FullDiskStores counts these calls: with index_writes_before_full at 3, three are forwarded and
  // the fourth fails.
  Status replace_session_search_index(const Session& session, std::string_view revision,
                                      const std::vector<MessageSegment>& segments) override {
    return inner_->replace_session_search_index(session, revision, segments);
  }
  Status remove_session_search_index(std::string_view id) override {
    return inner_->remove_session_search_index(id);
  }
  Result<PagedList<SearchHit>> search_indexed_messages(const SearchQuery& query) override {
    return inner_->search_indexed_messages(query);
  }
  Result<std::vector<IndexedSegment>> read_session_search_segments(std::string_view id) override {
    return inner_->read_session_search_segments(id);
  }

 private:
  // Shared with the fixture, which keeps using the same repository; private, so derived stores
  // reach it only through the methods above.
  std::shared_ptr<SqliteRepository> inner_;
};

}  // namespace quendrel::testing
