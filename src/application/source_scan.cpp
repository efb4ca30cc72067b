/*
 * Finds the sessions of the chosen products on disk, writes them to the catalogue and brings the
 * search index up to date. run_source_scan first lets discover_product look at every product; each
 * product's own discovery function gathers artifacts and sessions, and fold_sessions then leaves
 * one session for each id. Only after that are the catalogues replaced, one source at a time, and
 * the same candidates passed on to build_search_index. The receipt and the total are fixed between
 * the two stages, as the saved progress is built from them. A stop is looked for throughout: the
 * end of the process becomes an error, a cancel becomes ScanEnd::stopped.
 */
#include "application/source_scan.h"

#include <algorithm>
#include <map>

#include "application/search_index_build.h"
#include "application/session_source.h"
#include "domain/identifiers.h"
#include "domain/try.h"
#include "domain/utf8.h"
#include "infrastructure/adapter_runtime/adapter_contract.h"
#include "infrastructure/adapter_runtime/antigravity/antigravity_adapter.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_adapter.h"
#include "infrastructure/adapter_runtime/codex/codex_adapter.h"
#include "infrastructure/parsing/source_file.h"
#include "platform/fs/file_system.h"
#include "platform/threads/background_threads.h"

namespace quendrel {

StructuredError scan_application_error(std::string_view code, std::string message) {
  // The last argument is false here, where session_source_error passes true: scan errors are not
  // marked as retryable.
  return new_structured_error_owned_message(code, "application", ErrorCategory::Io, std::move(message), false);
}

// Keeps one session for each session id. A main transcript beats one that is not, whatever their
// times; between two of the same kind the later updated_at wins. A main transcript from 100
// therefore stays when a sub-agent's from 200 follows it, and replaces that one when it comes
// second.
Result<std::vector<Session>> fold_sessions(std::vector<DiscoveredSession> discovered, const WorkStop& stop) {
  std::map<std::string, DiscoveredSession> kept;
  for (auto& item : discovered) {
    if (stop.requested()) return fail(source_read_stopped_error());
    auto it = kept.find(item.session.session_id);
    if (it == kept.end()) {
      // The id is copied first because the same call moves away the item that holds it.
      std::string id = item.session.session_id;
      kept.emplace(std::move(id), std::move(item));
      continue;
    }
    DiscoveredSession& old = it->second;
    bool replace;
    if (item.main_transcript != old.main_transcript) {
      replace = item.main_transcript;
    } else {
      // An item without a time never replaces, and one with a time replaces one without. The
      // comparison is strict, so of two equal times the one found first stays.
      replace = item.session.updated_at.has_value() &&
                (!old.session.updated_at.has_value() || *old.session.updated_at < *item.session.updated_at);
    }
    if (replace) old = std::move(item);
  }
  std::vector<Session> out;
  out.reserve(kept.size());
  // The map hands the sessions out in the order of their ids, not in the order they were found.
  for (auto& [id, item] : kept) out.push_back(std::move(item.session));
  return out;
}

namespace {

std::optional<std::uint64_t> unix_ms_of(const std::optional<fs::UnixNanos>& nanos) {
  if (!nanos) return std::nullopt;
  // The division drops the part below a millisecond: 1,999,999 ns becomes 1 ms. A result too large
  // for 64 bits is capped on the next line, since the cast would otherwise wrap it to a small,
  // wrong time.
  const fs::UnixNanos ms = *nanos / 1000000;
  if (ms > UINT64_MAX) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

SourceArtifact catalogued_artifact(SupportedProduct product, std::string relative_path, std::uint64_t byte_length,
                                   std::uint64_t observed_at) {
  SourceArtifact a;
  // The id is derived from the path, so this has to come before the path is moved into the
  // artifact.
  a.source_artifact_id = catalogued_artifact_id(product, relative_path);
  a.source_location_id = std::string(default_source_location_id(product));
  a.relative_path = std::move(relative_path);
  a.byte_length = byte_length;
  a.observed_at = observed_at;
  return a;
}

Session catalogued_session(SupportedProduct product, std::string session_id) {
  Session s;
  s.session_id = std::move(session_id);
  s.source_product = product_name_pair(product);
  return s;
}

// The file's path below the root as text; the empty text when the root is the
// file itself, the whole path when the file does not lie below the root.
std::string codex_relative_path(const std::filesystem::path& root, const std::filesystem::path& file) {
  if (file == root) return "";
  const std::string root_text = root.native();
  const std::string file_text = file.native();
  std::string relative = file_text;
  // An equal beginning alone does not prove that the file lies below the root. With the root /a/b,
  // the file /a/bc/x begins with the same text, but the next character is "c" and not a slash, so
  // the whole path is kept. For /a/b//x all the slashes are skipped and "x" is left.
  if (file_text.size() > root_text.size() && file_text.compare(0, root_text.size(), root_text) == 0) {
    std::size_t start = root_text.size();
    while (start < file_text.size() && file_text[start] == '/') ++start;
    if (!root_text.empty() && (root_text.back() == '/' || file_text[root_text.size()] == '/')) {
      relative = file_text.substr(start);
    }
  }
  return utf8_lossy(relative);
}

Status discover_codex(DetectionCandidate& candidate, std::vector<DiscoveredSession>& sessions,
                      const std::filesystem::path& root, const SourceReadLimits& limits, std::uint64_t observed_at,
                      const WorkStop& stop) {
  auto listed = discover_source_files(root, limits, stop);
  if (!listed) return fail(std::move(listed.error()));
  for (const auto& path : filter_codex_rollouts(std::move(*listed))) {
    if (stop.requested()) return fail(source_read_stopped_error());
    std::string relative = codex_relative_path(root, path);
    auto meta = fs::metadata(path);
    // A file that cannot be inspected ends the discovery of the whole product, while a file
    // without a summary is still catalogued below, only without title, creation time and working
    // directory.
    if (!meta) {
      return fail(scan_application_error("application.source_metadata_failed",
                                         "A Codex source file could not be inspected: " +
                                             system_error_text(meta.error().system_code)));
    }
    auto summary = summarize_codex_rollout(path, limits, &stop);
    // A rollout whose read the stop cut short is no rollout without a summary.
    if (!summary && stop.requested()) return fail(source_read_stopped_error());
    std::string session_id;
    if (summary && summary->source_native_id) {
      session_id = derive_session_id("codex_cli", kProductNativeId, {*summary->source_native_id});
    } else {
      // Without a native id the session is identified by its location and relative path, so its id
      // depends on where the file lies. The different id kind separates such ids from those
      // derived from a native id.
      session_id =
          derive_session_id("codex_cli", kLocationNativeId, {default_source_location_id(SupportedProduct::codex), relative});
    }
    // The artifact takes a copy of the relative path; the session takes the string itself a few
    // lines further down, so the order of the two matters.
    candidate.artifacts.push_back(catalogued_artifact(SupportedProduct::codex, relative, meta->length, observed_at));
    Session s = catalogued_session(SupportedProduct::codex, std::move(session_id));
    s.updated_at = unix_ms_of(meta->modified_unix_nanos);
    s.source_native_id = std::move(relative);
    if (summary) {
      s.created_at = summary->created_at;
      s.title = summary->title;
      s.working_directory = summary->working_directory;
    }
    // Codex sessions are never marked as main, so fold_sessions chooses between two with the same
    // id by their times alone.
    sessions.push_back({std::move(s), false});
  }
  return {};
}

// The version the kept summaries hold under: the adapter's code and rule.
std::optional<std::string> claude_code_rule_version() {
  auto rule = load_builtin_adapter_rule(SupportedProduct::claude_code);
  // A rule that cannot be loaded is no error at this point: discover_claude_code then scans
  // without the kept summaries.
  if (!rule) return std::nullopt;
  return rule->adapter_code_version + ":" + rule->rule_version;
}

Status discover_claude_code(DetectionCandidate& candidate, std::vector<DiscoveredSession>& sessions,
                            const std::filesystem::path& root, const SourceReadLimits& limits,
                            std::uint64_t observed_at, KeptScanSummaries* kept, const WorkStop& stop) {
  std::optional<std::string> rule_version;
  if (kept) rule_version = claude_code_rule_version();
  // Kept summaries are used only when the caller gave a store and the version is known, since
  // without a version there is no way to tell whether they still apply.
  auto summaries = rule_version ? kept->discover_claude_code(root, limits, *rule_version, stop)
                                : discover_claude_code_sessions(root, limits, stop);
  if (!summaries) return fail(std::move(summaries.error()));
  for (auto& summary : *summaries) {
    if (stop.requested()) return fail(source_read_stopped_error());
    // The path is copied here because the session takes it over as its locator below.
    candidate.artifacts.push_back(
        catalogued_artifact(SupportedProduct::claude_code, summary.relative_path, summary.byte_length, observed_at));
    Session s = catalogued_session(SupportedProduct::claude_code,
                                   derive_session_id("claude_code_jsonl", kProductNativeId, {summary.native_id}));
    s.created_at = summary.started_at;
    s.updated_at = summary.modified_at;
    s.title = std::move(summary.title);
    s.working_directory = std::move(summary.working_directory);
    s.source_native_id = std::move(summary.relative_path);
    // Sub-agent transcripts carry the main session's id; the main one is
    // named after that id.
    const bool main = summary.native_id_from_transcript && summary.file_stem == summary.native_id;
    sessions.push_back({std::move(s), main});
  }
  return {};
}

Status discover_antigravity(DetectionCandidate& candidate, std::vector<DiscoveredSession>& sessions,
                            const std::filesystem::path& root, const SourceReadLimits& limits,
                            std::uint64_t observed_at, const WorkStop& stop) {
  auto summaries = discover_antigravity_conversations(root, limits, stop);
  if (!summaries) return fail(std::move(summaries.error()));
  for (auto& summary : *summaries) {
    if (stop.requested()) return fail(source_read_stopped_error());
    candidate.artifacts.push_back(
        catalogued_artifact(SupportedProduct::antigravity, summary.relative_path, summary.byte_length, observed_at));
    Session s = catalogued_session(SupportedProduct::antigravity,
                                   derive_session_id("antigravity_cli", kProductNativeId, {summary.conversation_id}));
    s.updated_at = summary.modified_at;
    s.title = std::move(summary.title);
    s.working_directory = std::move(summary.working_directory);
    // The locator of an AntiGravity session is its conversation id, not the relative path its
    // artifact carries. reload_session_source depends on this when it asks for the transcript path
    // of a locator.
    s.source_native_id = std::move(summary.conversation_id);
    sessions.push_back({std::move(s), false});
  }
  return {};
}

}  // namespace

Result<std::vector<ClaudeCodeSessionSummary>> KeptScanSummaries::discover_claude_code(
    const std::filesystem::path& root, const SourceReadLimits& limits, std::string_view rule_version,
    const WorkStop& stop) {
  // The lock is held for the whole discovery, not just for the look at the kept summaries, because
  // the discovery works on the map itself. Two scans that share this object take turns here, and
  // kept_paths waits as well.
  const std::lock_guard<std::mutex> guard(lock_);
  // Summaries made under another version must not be mixed with new ones, so a change of version
  // empties the map before the discovery sees it.
  if (rule_version != rule_version_) {
    claude_code_.clear();
    rule_version_ = std::string(rule_version);
  }
  return discover_claude_code_sessions(root, limits, claude_code_, stop);
}

std::vector<std::string> KeptScanSummaries::kept_paths() const {
  const std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> paths;
  paths.reserve(claude_code_.size());
  for (const auto& [path, summary] : claude_code_) paths.push_back(path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

Result<DetectionCandidate> discover_product(SupportedProduct product, const SourceRoots& roots,
                                            const SourceReadLimits& limits, bool all_sources,
                                            KeptScanSummaries* kept, const WorkStop& stop) {
  const std::filesystem::path& root = roots.root_of(product);
  auto root_meta = fs::symlink_metadata(root);
  if (!root_meta) {
    // A missing root is accepted only in a scan of every source. The bare descriptor returned for
    // it is still a candidate, so run_source_scan goes on to replace that source's catalogue,
    // which it does not do after an error.
    if (root_meta.error().kind == fs::FsErrorKind::not_found && all_sources) return product_source_descriptor(product);
    return fail(scan_application_error("application.source_open_failed",
                                       std::string(display_name(product)) + " source could not be opened: " +
                                           system_error_text(root_meta.error().system_code)));
  }
  // In a scan of every source, an Antigravity root without its conversations
  // folder holds no conversations yet: like a missing root, not a failure.
  if (product == SupportedProduct::antigravity && all_sources && antigravity_conversations_folder_missing(root)) {
    return product_source_descriptor(product);
  }
  DetectionCandidate candidate = product_source_descriptor(product);
  // Taken once, so that all artifacts of this product carry the same observation time.
  const std::uint64_t observed_at = unix_time_ms();
  std::vector<DiscoveredSession> sessions;
  Status discovered;
  switch (product) {
    case SupportedProduct::codex:
      discovered = discover_codex(candidate, sessions, root, limits, observed_at, stop);
      break;
    case SupportedProduct::claude_code:
      discovered = discover_claude_code(candidate, sessions, root, limits, observed_at, kept, stop);
      break;
    case SupportedProduct::antigravity:
      discovered = discover_antigravity(candidate, sessions, root, limits, observed_at, stop);
      break;
  }
  if (!discovered) return fail(std::move(discovered.error()));
  // Only the sessions are folded. A main transcript and two sub-agent transcripts with one id
  // leave three artifacts and one session, so the file count can be higher than the session count.
  QUENDREL_TRY_ASSIGN(candidate.sessions, fold_sessions(std::move(sessions), stop));
  return candidate;
}

namespace {

// A source's discovery error names the source's root and, for a limit, the
// limit and what it counts.
StructuredError discovery_error_of_source(StructuredError error, const std::filesystem::path& root,
                                          const SourceReadLimits& limits) {
  error.with_detail("root", utf8_lossy(root.native()));
  // The limit details are added only when the error came from exceeding one of the limits; other
  // errors get just the root.
  if (auto limit = exceeded_limit(error, limits)) {
    error.details.set("limit", JsonValue(limit->limit));
    error.with_detail("limit_kind", std::string(limit->kind));
  }
  return error;
}

}  // namespace

Result<ScanEnd> run_source_scan(const ProcessingRunHandle& run, SourceCatalogStore& catalog,
                                SearchIndexStore& search, const SourceRoots& roots,
                                const std::vector<SupportedProduct>& products, bool all_sources,
                                KeptScanSummaries* kept, std::optional<ScanProgress>* reached,
                                const WorkStop& stop) {
  const SourceReadLimits limits;
  std::vector<DetectionCandidate> candidates;
  // In a scan of every source, a source that cannot be discovered is that
  // source's error: the others are still scanned, and its catalogue is left
  // as it was (no candidate, so nothing of it is replaced).
  std::vector<StructuredError> source_errors;
  for (const auto product : products) {
    auto candidate = discover_product(product, roots, limits, all_sources, kept, stop);
    // Reads cut short by the end of the process are no catalogue to keep;
    // those of a cancelled scan are none to write either.
    if (background_stop_requested()) return fail(task_interrupted_error());
    // Both stop checks come before the look at the candidate's error, as a read that was cut short
    // also comes back as an error and would otherwise be recorded as a fault of the source.
    if (stop.raised()) return ScanEnd::stopped;
    if (!candidate) {
      StructuredError error =
          discovery_error_of_source(std::move(candidate.error()), roots.root_of(product), limits);
      if (!all_sources) return fail(std::move(error));
      source_errors.push_back(std::move(error));
      continue;
    }
    candidates.push_back(std::move(*candidate));
  }

  std::uint64_t total = 0;
  std::uint64_t files = 0;
  for (const auto& c : candidates) {
    // Counted after folding, so the total is the number of sessions the index build has to go
    // through, not the number of files.
    total = saturating_add(total, c.sessions.size());
    files = saturating_add(files, c.artifacts.size());
  }

  // A receipt needs a rule even when no source gave a candidate; Codex's stands in then. For a
  // receipt over several sources the rule's id and version are overwritten below.
  auto rule = load_builtin_adapter_rule(candidates.empty() ? SupportedProduct::codex : candidates.front().product);
  if (!rule) return fail(std::move(rule.error()));
  AdapterReceipt receipt;
  // Both sizes matter: when two of three requested sources fail, one candidate is left, but the
  // receipt still has to speak for several sources.
  if (candidates.size() == 1 && products.size() == 1) {
    receipt = new_adapter_receipt(product_id(candidates.front().product),
                                  candidates.front().location.source_location_id, *rule);
  } else {
    receipt = new_adapter_receipt("multiple", "all_local_sources", *rule);
    receipt.adapter_id = "local_source_catalog";
    receipt.rule_id = "multiple";
    receipt.rule_version = "1";
  }
  // The receipt counts the session files found; as added it counts only the
  // conversations the index build makes searchable.
  receipt.artifact_count = files;
  for (auto& error : source_errors) receipt.errors.push_back(std::move(error));

  // From here on the work has a progress, which the run's end records even
  // when the save of it fails.
  const auto ended_with = [&](StructuredError error, std::uint64_t completed,
                              bool indexed) -> Result<ScanEnd> {
    // This moves the receipt away, so a call to ended_with has to be the last thing done with it;
    // each caller returns its result at once.
    if (reached) *reached = ScanProgress{std::move(receipt), completed, total, indexed};
    return fail(std::move(error));
  };
  // A stop between two rows of the catalogue leaves what was written: the
  // library as it was, with the rows written before it; the run says that no
  // conversation was indexed of those found.
  const auto stop_asked = [&stop] { return stop.requested(); };
  for (const auto& c : candidates) {
    // Each source is replaced by a call of its own, so the sources before this one keep their new
    // catalogue when this one fails or is stopped.
    auto replaced = catalog.replace_source_catalog_until(c.location, c.artifacts, c.sessions, stop_asked);
    if (!replaced) return fail(std::move(replaced.error()));
    // True means the replacement ran to its end. Otherwise the stop cut it short, and the lines
    // below tell the end of the process from a cancel.
    if (*replaced) continue;
    if (background_stop_requested()) return fail(task_interrupted_error());
    if (auto saved = update_scan_progress(run, receipt, 0, total, false); !saved) {
      return ended_with(std::move(saved.error()), 0, false);
    }
    return ScanEnd::stopped;
  }

  IndexBuildOutcome came;
  // The candidates are given away here, which is why the totals were counted earlier. On an error
  // the result carries no counts, so the number of completed sessions is read from "came", which
  // the build fills in either case.
  auto built = build_search_index(run, search, roots, std::move(candidates), limits, receipt, total, &came, stop);
  if (!built) return ended_with(std::move(built.error()), came.completed, false);
  if (built->stopped) {
    // The catalogue holds every session found, but only those the build got
    // to are searchable: the run says how far it came.
    if (auto saved = update_scan_progress(run, receipt, built->completed, total, false); !saved) {
      return ended_with(std::move(saved.error()), built->completed, false);
    }
    return ScanEnd::stopped;
  }
  // A build that was not stopped has given every session its turn, so the total also stands as the
  // completed count. If this last save fails, the progress handed back still says that the
  // indexing was done.
  if (auto saved = update_scan_progress(run, receipt, total, total, true); !saved) {
    return ended_with(std::move(saved.error()), total, true);
  }
  return ScanEnd::completed;
}

}  // namespace quendrel
