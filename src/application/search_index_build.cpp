#include "application/search_index_build.h"

#include "application/session_source.h"
#include "domain/identifiers.h"
#include "domain/try.h"
#include "infrastructure/adapter_runtime/antigravity/antigravity_adapter.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_adapter.h"
#include "infrastructure/adapter_runtime/codex/codex_adapter.h"
#include "infrastructure/export/message_segments.h"
#include "platform/fs/file_system.h"

namespace quendrel {

StructuredError search_source_changed_error() {
  StructuredError e = new_structured_error("application.search_source_changed", "application", ErrorCategory::Io,
                                           "A conversation changed while its search index was being built", true);
  e.severity = ErrorSeverity::Warning;
  return e;
}

Result<SearchSourceMetadata> inspect_search_source(const std::filesystem::path& path) {
  auto meta = fs::metadata(path);
  if (!meta) {
    return fail(new_structured_error_owned_message(
        "application.search_source_metadata_failed", "application", ErrorCategory::Io,
        "A search source file could not be inspected: " + system_error_text(meta.error().system_code), false));
  }
  SearchSourceMetadata out;
  out.byte_length = meta->length;
  if (meta->modified_unix_nanos) {
    const fs::UnixNanos ms = *meta->modified_unix_nanos / 1000000;
    out.modified_at_ms = ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms);
  }
  return out;
}

std::string source_revision(const Session& session, const SearchSourceMetadata& inspected,
                            const LoadedAdapterRule& rule) {
  return std::to_string(session.updated_at.value_or(0)) + ":" + std::to_string(inspected.byte_length) + ":" +
         std::to_string(inspected.modified_at_ms.value_or(0)) + ":" + rule.adapter_code_version + ":" +
         rule.rule_version;
}

Result<ParseFaceResult> parse_product_source(SupportedProduct product, const std::filesystem::path& path,
                                             std::uint64_t now, const LoadedAdapterRule& rule,
                                             const SourceReadLimits& limits) {
  const std::string_view location = default_source_location_id(product);
  switch (product) {
    case SupportedProduct::claude_code:
      return parse_claude_code_transcript(path, location, now, rule, limits);
    case SupportedProduct::codex:
      return parse_codex_source(path, location, now, rule, limits);
    case SupportedProduct::antigravity:
      break;
  }
  return parse_antigravity_source(path, location, now, rule, limits);
}

namespace {

thread_local const std::function<void(const std::filesystem::path&)>* t_after_reparse = nullptr;

}  // namespace

ScopedAfterReparseHook::ScopedAfterReparseHook(std::function<void(const std::filesystem::path&)> hook)
    : hook_(std::move(hook)), previous_(t_after_reparse) {
  t_after_reparse = &hook_;
}

ScopedAfterReparseHook::~ScopedAfterReparseHook() { t_after_reparse = previous_; }

namespace {

bool is_regular_file_following_links(const std::filesystem::path& path) {
  auto meta = fs::metadata(path);
  return meta && meta->kind == fs::FileKind::regular;
}

// What one session's turn came to.
enum class SessionEnd { finished, cancelled };

class IndexBuild {
 public:
  IndexBuild(const ProcessingRunHandle& run, SearchIndexStore& search, const SourceRoots& roots,
             const SourceReadLimits& limits, AdapterReceipt& receipt, std::uint64_t total)
      : run_(run), search_(search), roots_(roots), limits_(limits), receipt_(receipt), total_(total) {}

  Status run_candidates(std::vector<DetectionCandidate> candidates) {
    for (auto& candidate : candidates) {
      auto rule = load_builtin_adapter_rule(candidate.product);
      if (!rule) return fail(std::move(rule.error()));
      for (const auto& session : candidate.sessions) {
        auto end = index_session(candidate.product, *rule, session);
        if (!end) return fail(std::move(end.error()));
        if (*end == SessionEnd::cancelled) return {};
      }
      candidate = DetectionCandidate{};  // release it before the next one
    }
    return {};
  }

 private:
  Status finish_session() {
    completed_ = saturating_add(completed_, 1);
    return update_scan_progress(run_, receipt_, completed_, total_, false);
  }

  Status drop_index(const Session& session) { return search_.remove_session_search_index(session.session_id); }

  void record(StructuredError error) { receipt_.errors.push_back(std::move(error)); }

  // Drops the session's rows, records `error` and finishes the session.
  Result<SessionEnd> drop_record_finish(const Session& session, StructuredError error, bool count_failed) {
    QUENDREL_TRY(drop_index(session));
    if (count_failed) receipt_.failed = saturating_add(receipt_.failed, 1);
    record(std::move(error));
    QUENDREL_TRY(finish_session());
    return SessionEnd::finished;
  }

  Result<SessionEnd> drop_finish(const Session& session) {
    QUENDREL_TRY(drop_index(session));
    QUENDREL_TRY(finish_session());
    return SessionEnd::finished;
  }

  Result<std::filesystem::path> source_path(SupportedProduct product, const Session& session, bool& invalid) {
    const std::string& locator = *session.source_native_id;
    if (product == SupportedProduct::antigravity) return antigravity_transcript_path(roots_.antigravity_root, locator);
    auto path = relative_source_path(roots_.root_of(product), locator);
    if (!path) {
      invalid = true;
      return std::filesystem::path();
    }
    return *path;
  }

  Result<SessionEnd> index_session(SupportedProduct product, const LoadedAdapterRule& rule, const Session& session) {
    JsonObject payload;
    payload.set("completed", JsonValue(completed_));
    payload.set("session_id", JsonValue(session.session_id));
    payload.set("total", JsonValue(total_));
    auto go_on = record_checkpoint(run_, "search_index_cursor", completed_, JsonValue(std::move(payload)));
    if (!go_on) return fail(std::move(go_on.error()));
    if (!*go_on) return SessionEnd::cancelled;

    if (!session.source_native_id) return drop_finish(session);
    bool invalid_locator = false;
    auto path = source_path(product, session, invalid_locator);
    if (!path) return fail(std::move(path.error()));
    if (invalid_locator) {
      // A stored locator that is not a plain relative path never reaches the
      // file system.
      StructuredError error = new_structured_error("application.session_source_path_invalid", "application",
                                                   ErrorCategory::Io, "The indexed Session source path is invalid",
                                                   true);
      error.with_detail("session_id", session.session_id);
      return drop_record_finish(session, std::move(error), false);
    }
    if (!is_regular_file_following_links(*path)) return drop_finish(session);

    auto first = inspect_search_source(*path);
    if (!first) return drop_record_finish(session, std::move(first.error()), false);
    const std::string revision = source_revision(session, *first, rule);
    auto stored = search_.get_search_index_state(session.session_id);
    if (!stored) return fail(std::move(stored.error()));
    if (stored->has_value() && **stored == revision) {
      QUENDREL_TRY(finish_session());
      return SessionEnd::finished;
    }

    auto parsed = parse_product_source(product, *path, unix_time_ms(), rule, limits_);
    std::optional<SessionObservation> observation;
    if (!parsed) {
      return drop_record_finish(session, std::move(parsed.error()), true);
    }
    if (!parsed->sessions.empty()) {
      observation = std::move(parsed->sessions.front().observation);
    } else if (!parsed->receipt.errors.empty()) {
      return drop_record_finish(session, std::move(parsed->receipt.errors.front()), true);
    } else {
      QUENDREL_TRY(finish_session());
      return SessionEnd::finished;
    }

    if (t_after_reparse) (*t_after_reparse)(*path);
    auto second = inspect_search_source(*path);
    if (!second) return drop_record_finish(session, std::move(second.error()), false);
    if (!(second->byte_length == first->byte_length && second->modified_at_ms == first->modified_at_ms)) {
      return drop_record_finish(session, search_source_changed_error(), false);
    }

    const auto segments = build_message_segments(observation->messages);
    if (auto replaced = search_.replace_session_search_index(session, revision, segments); !replaced) {
      // One session whose rows cannot be written must not stop the scan: its
      // old rows go, so nothing stale stays searchable, and it counts failed.
      // A store that cannot even remove them is broken: that ends the build.
      StructuredError error = std::move(replaced.error());
      error.with_detail("session_id", session.session_id);
      return drop_record_finish(session, std::move(error), true);
    }
    QUENDREL_TRY(finish_session());
    return SessionEnd::finished;
  }

  const ProcessingRunHandle& run_;
  SearchIndexStore& search_;
  const SourceRoots& roots_;
  const SourceReadLimits& limits_;
  AdapterReceipt& receipt_;
  std::uint64_t total_;
  std::uint64_t completed_ = 0;
};

}  // namespace

Status build_search_index(const ProcessingRunHandle& run, SearchIndexStore& search, const SourceRoots& roots,
                          std::vector<DetectionCandidate> candidates, const SourceReadLimits& limits,
                          AdapterReceipt& receipt, std::uint64_t total) {
  IndexBuild build(run, search, roots, limits, receipt, total);
  return build.run_candidates(std::move(candidates));
}

}  // namespace quendrel
