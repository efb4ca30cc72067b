#include "application/search_index_build.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "application/session_source.h"
#include "domain/identifiers.h"
#include "domain/try.h"
#include "infrastructure/adapter_runtime/adapter_helpers.h"
#include "infrastructure/adapter_runtime/antigravity/antigravity_adapter.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_adapter.h"
#include "infrastructure/adapter_runtime/codex/codex_adapter.h"
#include "infrastructure/adapter_runtime/parallel_work.h"
#include "infrastructure/export/message_segments.h"
#include "platform/fs/file_system.h"
#include "platform/threads/background_threads.h"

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

// The transcript path of a session's locator; none when the locator is not
// a plain relative path (Claude Code, Codex) and the path error when the
// conversation id is refused (Antigravity).
Result<std::optional<std::filesystem::path>> session_source_path(SupportedProduct product,
                                                                 const SourceRoots& roots,
                                                                 const std::string& locator) {
  if (product == SupportedProduct::antigravity) {
    auto path = antigravity_transcript_path(roots.antigravity_root, locator);
    if (!path) return fail(std::move(path.error()));
    return std::optional<std::filesystem::path>(std::move(*path));
  }
  auto path = relative_source_path(roots.root_of(product), locator);
  if (!path) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(std::move(*path));
}

// One session of the build, numbered across all candidates, with copies of
// what looking at it needs (the candidates are released as the build goes).
struct IndexJob {
  SupportedProduct product;
  const LoadedAdapterRule* rule;  // null when the product's rule did not load
  Session session;
  // The revision the index holds for the session, read before the build
  // starts (only the build's own write to this session could change it);
  // not known when the read failed.
  bool stored_known = false;
  std::optional<std::string> stored_revision;
};

// Two records of one message in a transcript (one written twice, or a line
// repeated while the file was being rewritten) give two segments one id,
// and the index keeps one row per message of a session. Such a session fails
// with the source's error, naming the file, the id and the second record's
// line, instead of the store refusing the row.
std::optional<StructuredError> repeated_message_error(SupportedProduct product, const Session& session,
                                                      const std::string& relative_path,
                                                      const std::vector<Message>& messages,
                                                      const std::vector<MessageSegment>& segments) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(segments.size());
  for (const MessageSegment& segment : segments) {
    if (seen.insert(segment.message_id).second) continue;
    StructuredError error = duplicate_message_id_error(product);
    error.with_detail("session_id", session.session_id);
    error.with_detail("relative_path", relative_path);
    error.with_detail("message_id", segment.message_id);
    if (segment.sequence < messages.size()) {
      for (const EvidenceRef& evidence : messages[segment.sequence].evidence) {
        if (const auto* line = std::get_if<JsonlLine>(&evidence.locator.value)) {
          error.details.set("line", JsonValue(line->line));
        }
      }
    }
    return error;
  }
  return std::nullopt;
}

// The memory a parse's result holds, near enough to budget by: the buffers
// of its texts, lists and JSON values (a short text lives in its string).
std::uint64_t bytes_held_by(const std::string& text) {
  return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

std::uint64_t bytes_held_by(const std::optional<std::string>& text) {
  return text ? bytes_held_by(*text) : 0;
}

std::uint64_t bytes_held_by(const JsonValue& value) {
  std::uint64_t bytes = 0;
  switch (value.kind()) {
    case JsonKind::string:
      return bytes_held_by(value.as_string());
    case JsonKind::array:
      bytes = value.as_array().capacity() * sizeof(JsonValue);
      for (const JsonValue& element : value.as_array()) bytes += bytes_held_by(element);
      return bytes;
    case JsonKind::object:
      bytes = value.as_object().members().capacity() * sizeof(JsonMember);
      for (const auto& [key, member] : value.as_object().members())
        bytes += bytes_held_by(key) + bytes_held_by(member);
      return bytes;
    default:
      return 0;
  }
}

std::uint64_t bytes_held_by(const std::vector<EvidenceRef>& evidence) {
  std::uint64_t bytes = evidence.capacity() * sizeof(EvidenceRef);
  for (const EvidenceRef& ref : evidence) {
    bytes += bytes_held_by(ref.session_observation_id) + bytes_held_by(ref.source_artifact_id) +
             bytes_held_by(ref.source_artifact_hash);
  }
  return bytes;
}

std::uint64_t bytes_held_by(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> std::uint64_t {
        using Part = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<Part, TextPart>) {
          return bytes_held_by(p.text);
        } else if constexpr (std::is_same_v<Part, ToolCallPart>) {
          return bytes_held_by(p.tool_call_id) + bytes_held_by(p.name) + bytes_held_by(p.arguments);
        } else if constexpr (std::is_same_v<Part, ToolResultPart>) {
          return bytes_held_by(p.tool_call_id) + bytes_held_by(p.result);
        } else if constexpr (std::is_same_v<Part, QuotedContentPart>) {
          return bytes_held_by(p.text) + bytes_held_by(p.evidence);
        } else if constexpr (std::is_same_v<Part, UnknownPart>) {
          return bytes_held_by(p.source_type) + bytes_held_by(p.value);
        } else {
          return bytes_held_by(p.attachment_id);
        }
      },
      part.value);
}

std::uint64_t bytes_held_by(const ParseFaceResult& parsed) {
  std::uint64_t bytes = parsed.sessions.capacity() * sizeof(ParsedSession);
  for (const ParsedSession& session : parsed.sessions) {
    const SessionObservation& observation = session.observation;
    bytes += observation.messages.capacity() * sizeof(Message) +
             observation.attachments.capacity() * sizeof(Attachment);
    for (const Message& message : observation.messages) {
      bytes += bytes_held_by(message.message_id) + bytes_held_by(message.source_native_id) +
               bytes_held_by(message.parent_message_id) + bytes_held_by(message.branch_id) +
               message.content.capacity() * sizeof(ContentPart) + bytes_held_by(message.evidence);
      for (const ContentPart& part : message.content) bytes += bytes_held_by(part);
    }
    for (const Attachment& attachment : observation.attachments) {
      bytes += bytes_held_by(attachment.attachment_id) + bytes_held_by(attachment.display_name) +
               bytes_held_by(attachment.media_type) + bytes_held_by(attachment.evidence);
    }
  }
  return bytes;
}

// Every thread's malloc arena stays as large as the most its thread ever
// held, long after the memory is free, so parses spread over a few threads
// would leave the scan's resident size at the sum of those heights. The free
// pages are handed back to the system each time this much transcript has
// been parsed ahead.
constexpr std::uint64_t kReleaseFreeMemoryEvery = 8ULL * 1024 * 1024;

// Transcripts parsed ahead of the build on helper threads. A helper looks at
// a later session the way the build will (path, regular file, inspection,
// revision against the stored one) and, when the revision says the
// transcript changed, parses it. The build takes such a parse only when its own inspection
// finds the transcript as the helper found it before parsing, the same test
// by which it tells a transcript that changed during its own parse; any
// other time it parses itself. Helpers only read: every write, checkpoint
// and progress report stays the build's, in its order. What the helpers
// hold stays within a budget of bytes of parsed records, except the parse
// the build waits for next: a parse under way counts its transcript's
// length (the text its records are read from), a finished one the memory
// its result holds until the build takes it, which for a transcript full of
// tool calls is well above its length.
class ParseAhead {
 public:
  // `jobs` are the build's jobs numbered from `first` on.
  ParseAhead(const SourceRoots& roots, const SourceReadLimits& limits, std::size_t first,
             std::vector<IndexJob> jobs, std::size_t helpers, std::uint64_t byte_budget)
      : first_(first),
        roots_(roots),
        limits_(limits),
        jobs_(std::move(jobs)),
        slots_(jobs_.size()),
        byte_budget_(byte_budget) {
    for (std::size_t i = 0; i < helpers && i < jobs_.size(); ++i) {
      try {
        threads_.emplace_back([this] { help(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  ~ParseAhead() {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;

  // The parse of job `job` made ahead, when the transcript was then as
  // `inspected` finds it now; none otherwise. Waits while a helper is still
  // at it. A failure that escaped the helper's parse is thrown here.
  std::optional<Result<ParseFaceResult>> take(std::size_t job, const SearchSourceMetadata& inspected) {
    if (job < first_) return std::nullopt;
    const std::size_t index = job - first_;
    std::unique_lock<std::mutex> guard(lock_);
    Slot& slot = slots_[index];
    changed_.wait(guard, [&] { return slot.state != SlotState::busy; });
    std::optional<Result<ParseFaceResult>> out;
    std::exception_ptr failure;
    if (slot.state == SlotState::parsed && slot.before == inspected) {
      out = std::move(slot.parsed);
      failure = slot.failure;
    }
    close(index);
    guard.unlock();
    changed_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return out;
  }

  // The build is done with job `job`, whether it took a parse or not.
  void pass(std::size_t job) {
    if (job < first_) return;
    const std::size_t index = job - first_;
    {
      const std::lock_guard<std::mutex> guard(lock_);
      if (slots_[index].closed) return;
      close(index);
    }
    changed_.notify_all();
  }

 private:
  enum class SlotState { open, busy, parsed, unused };
  struct Slot {
    SlotState state = SlotState::open;
    bool closed = false;  // the build is past it
    SearchSourceMetadata before;
    std::optional<Result<ParseFaceResult>> parsed;
    std::exception_ptr failure;
    std::uint64_t bytes = 0;
  };

  // Under the lock.
  void close(std::size_t index) {
    Slot& slot = slots_[index];
    slot.closed = true;
    if (slot.state != SlotState::busy) {
      slot.parsed.reset();
      slot.failure = nullptr;
      held_bytes_ -= slot.bytes;
      slot.bytes = 0;
    }
    if (index + 1 > next_open_) next_open_ = index + 1;
    if (index + 1 > next_claim_) next_claim_ = index + 1;
  }

  void help() {
    while (true) {
      std::size_t index;
      {
        const std::lock_guard<std::mutex> guard(lock_);
        if (stopping_ || next_claim_ >= jobs_.size()) return;
        index = next_claim_++;
        slots_[index].state = SlotState::busy;
      }
      try {
        look(index);
      } catch (...) {
        // Anything that escapes a look (the parse's own failures are kept
        // for the build) leaves the job to the build.
        const std::lock_guard<std::mutex> guard(lock_);
        Slot& slot = slots_[index];
        if (slot.state == SlotState::busy) slot.state = SlotState::unused;
      }
      changed_.notify_all();
    }
  }

  // The helper's look at one job, ending in `unused` or `parsed`.
  void look(std::size_t index) {
    const IndexJob& job = jobs_[index];
    Slot& slot = slots_[index];
    const auto give_up = [&] {
      const std::lock_guard<std::mutex> guard(lock_);
      slot.state = SlotState::unused;
    };
    std::optional<std::filesystem::path> path;
    if (job.rule && job.session.source_native_id) {
      auto found = session_source_path(job.product, roots_, *job.session.source_native_id);
      if (found) path = std::move(*found);
    }
    if (!path || !is_regular_file_following_links(*path)) return give_up();
    auto before = inspect_search_source(*path);
    if (!before) return give_up();
    if (!job.stored_known ||
        (job.stored_revision && *job.stored_revision == source_revision(job.session, *before, *job.rule))) {
      return give_up();
    }
    const std::uint64_t parsing_bytes = before->byte_length;
    {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [&] {
        return stopping_ || slot.closed || held_bytes_ == 0 ||
               saturating_add(held_bytes_, parsing_bytes) <= byte_budget_ || index == next_open_;
      });
      if (stopping_ || slot.closed) {
        slot.state = SlotState::unused;
        return;
      }
      held_bytes_ += parsing_bytes;
      slot.bytes = parsing_bytes;
    }
    std::optional<Result<ParseFaceResult>> parsed;
    std::exception_ptr failure;
    try {
      parsed = parse_product_source(job.product, *path, unix_time_ms(), *job.rule, limits_);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::uint64_t result_bytes = parsed && *parsed ? bytes_held_by(**parsed) : 0;
    release_free_memory_now_and_then(before->byte_length);
    const std::lock_guard<std::mutex> guard(lock_);
    slot.before = *before;
    slot.parsed = std::move(parsed);
    slot.failure = failure;
    slot.state = SlotState::parsed;
    held_bytes_ = held_bytes_ - slot.bytes + result_bytes;
    slot.bytes = result_bytes;
    if (slot.closed) {
      slot.parsed.reset();
      slot.failure = nullptr;
      held_bytes_ -= slot.bytes;
      slot.bytes = 0;
    }
  }

  // Counts the transcript bytes parsed; past the mark, hands the free heap
  // pages back (on this helper, off the build's way).
  void release_free_memory_now_and_then(std::uint64_t parsed_bytes) {
    if (parsed_since_release_.fetch_add(parsed_bytes) + parsed_bytes < kReleaseFreeMemoryEvery) return;
    // One helper takes the count past the mark and releases.
    if (parsed_since_release_.exchange(0) >= kReleaseFreeMemoryEvery) ::malloc_trim(0);
  }

  const std::size_t first_;
  const SourceRoots& roots_;
  const SourceReadLimits& limits_;
  const std::vector<IndexJob> jobs_;
  std::vector<Slot> slots_;
  const std::uint64_t byte_budget_;

  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t next_claim_ = 0;  // the next job a helper may take up
  std::size_t next_open_ = 0;   // the job the build comes to next
  std::uint64_t held_bytes_ = 0;
  bool stopping_ = false;
  std::atomic<std::uint64_t> parsed_since_release_{0};
  std::vector<std::thread> threads_;  // last: joined before the rest goes
};

// Bytes of parsed records the helpers may hold: parses under way and
// results not yet taken by the build.
constexpr std::uint64_t kParseAheadBytes = 64ULL * 1024 * 1024;

// What one session's turn came to.
enum class SessionEnd { finished, cancelled };

class IndexBuild {
 public:
  IndexBuild(const ProcessingRunHandle& run, SearchIndexStore& search, const SourceRoots& roots,
             const SourceReadLimits& limits, AdapterReceipt& receipt, std::uint64_t total, const WorkStop& stop)
      : run_(run), search_(search), roots_(roots), limits_(limits), receipt_(receipt), total_(total), stop_(stop) {}

  Result<IndexBuildOutcome> run_candidates(std::vector<DetectionCandidate> candidates) {
    candidates_ = &candidates;
    for (candidate_at_ = 0; candidate_at_ < candidates.size(); ++candidate_at_) {
      DetectionCandidate& candidate = candidates[candidate_at_];
      auto rule = load_builtin_adapter_rule(candidate.product);
      if (!rule) return fail(std::move(rule.error()));
      for (session_at_ = 0; session_at_ < candidate.sessions.size(); ++session_at_) {
        auto end = index_session(candidate.product, *rule, candidate.sessions[session_at_]);
        if (ahead_) ahead_->pass(job_);
        ++job_;
        if (!end) return fail(std::move(end.error()));
        if (*end == SessionEnd::cancelled) return outcome(true);
      }
      candidate = DetectionCandidate{};  // release it before the next one
    }
    return outcome(false);
  }

  // How far the build came.
  IndexBuildOutcome outcome(bool stopped) const {
    return IndexBuildOutcome{stopped, completed_, searchable_};
  }

 private:
  // From the first session that needs a parse on, helpers parse the later
  // transcripts while this thread writes; a build that parses nothing (a
  // rescan of unchanged transcripts) starts none. Hooks that tests install
  // keep every read on this thread and in order. A stop meanwhile leaves
  // every parse to the build, until its next checkpoint.
  void start_parsing_ahead() {
    parse_ahead_considered_ = true;
    const std::size_t helpers = source_read_hooks_installed() ? 0 : parallel_helper_count();
    if (helpers == 0) return;
    std::vector<IndexJob> jobs;
    for (std::size_t c = candidate_at_; c < candidates_->size(); ++c) {
      const DetectionCandidate& candidate = (*candidates_)[c];
      auto rule = load_builtin_adapter_rule(candidate.product);
      const LoadedAdapterRule* kept = nullptr;
      if (rule) kept = &ahead_rules_.emplace_back(std::move(*rule));
      for (std::size_t i = c == candidate_at_ ? session_at_ + 1 : 0; i < candidate.sessions.size(); ++i) {
        if (stop_.requested()) return;
        const Session& session = candidate.sessions[i];
        IndexJob job{candidate.product, kept, session, false, std::nullopt};
        if (auto stored = search_.get_search_index_state(session.session_id)) {
          job.stored_known = true;
          job.stored_revision = std::move(*stored);
        }
        jobs.push_back(std::move(job));
      }
    }
    if (jobs.empty()) return;
    ahead_.emplace(roots_, limits_, job_ + 1, std::move(jobs), helpers, kParseAheadBytes);
  }

  Result<ParseFaceResult> parse(SupportedProduct product, const std::filesystem::path& path,
                                const LoadedAdapterRule& rule, const SearchSourceMetadata& inspected) {
    if (!parse_ahead_considered_) start_parsing_ahead();
    if (ahead_) {
      if (auto parsed = ahead_->take(job_, inspected)) return std::move(*parsed);
    }
    return parse_product_source(product, path, unix_time_ms(), rule, limits_);
  }

  Status finish_session() {
    completed_ = saturating_add(completed_, 1);
    return update_scan_progress(run_, receipt_, completed_, total_, false);
  }

  // A session whose rows were found to match its transcript: added when a
  // search finds it, skipped when it holds nothing to search.
  Result<SessionEnd> finish_up_to_date_session(const Session& session) {
    bool searchable = false;
    QUENDREL_TRY_ASSIGN(searchable, search_.has_session_search_rows(session.session_id));
    std::uint64_t& count = searchable ? receipt_.succeeded : receipt_.skipped;
    count = saturating_add(count, 1);
    if (searchable) searchable_ = saturating_add(searchable_, 1);
    QUENDREL_TRY(finish_session());
    return SessionEnd::finished;
  }

  // Writes the session's rows together with the progress that counts it
  // (as succeeded, or as skipped when it holds nothing to search), so that
  // no record of the run counts rows that are not there (and, where the
  // store writes both at once, none misses rows that are). Rows that cannot
  // be written leave the session failed.
  Result<SessionEnd> write_searchable_session(const Session& session, const std::string& revision,
                                              const std::vector<MessageSegment>& segments) {
    const bool searchable = !segments.empty();
    std::uint64_t& count = searchable ? receipt_.succeeded : receipt_.skipped;
    const std::uint64_t counted = count;
    const std::uint64_t completed = saturating_add(completed_, 1);
    count = saturating_add(counted, 1);
    auto progressed = run_with_scan_progress(run_, receipt_, completed, total_, false);
    if (!progressed) {
      count = counted;
      return fail(std::move(progressed.error()));
    }
    auto written =
        run_.store->save_processing_run_with_search_rows(*progressed, search_, session, revision, segments);
    if (!written) {
      count = counted;
      // One session whose rows cannot be written must not stop the scan: its
      // old rows go, so nothing stale stays searchable, and it counts failed.
      // A store that cannot even remove them is broken: that ends the build.
      StructuredError error = std::move(written.error());
      error.with_detail("session_id", session.session_id);
      return drop_record_finish(session, std::move(error), true);
    }
    completed_ = completed;
    if (searchable) searchable_ = saturating_add(searchable_, 1);
    return SessionEnd::finished;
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

  Result<SessionEnd> index_session(SupportedProduct product, const LoadedAdapterRule& rule, const Session& session) {
    // The process is ending: the run stays as it is, and the next start
    // marks it interrupted.
    if (background_stop_requested()) return SessionEnd::cancelled;
    JsonObject payload;
    payload.set("completed", JsonValue(completed_));
    payload.set("session_id", JsonValue(session.session_id));
    payload.set("total", JsonValue(total_));
    auto go_on = record_checkpoint(run_, "search_index_cursor", completed_, JsonValue(std::move(payload)));
    if (!go_on) return fail(std::move(go_on.error()));
    if (!*go_on) return SessionEnd::cancelled;

    if (!session.source_native_id) return drop_finish(session);
    auto found = session_source_path(product, roots_, *session.source_native_id);
    if (!found) return fail(std::move(found.error()));
    if (!*found) {
      // A stored locator that is not a plain relative path never reaches the
      // file system.
      StructuredError error = new_structured_error("application.session_source_path_invalid", "application",
                                                   ErrorCategory::Io, "The indexed Session source path is invalid",
                                                   true);
      error.with_detail("session_id", session.session_id);
      return drop_record_finish(session, std::move(error), false);
    }
    const std::filesystem::path& path = **found;
    if (!is_regular_file_following_links(path)) return drop_finish(session);

    auto first = inspect_search_source(path);
    if (!first) return drop_record_finish(session, std::move(first.error()), false);
    const std::string revision = source_revision(session, *first, rule);
    auto stored = search_.get_search_index_state(session.session_id);
    if (!stored) return fail(std::move(stored.error()));
    if (stored->has_value() && **stored == revision) return finish_up_to_date_session(session);

    auto parsed = parse(product, path, rule, *first);
    // A read cut short by the end of the process says nothing of the
    // session: its rows stay as they were.
    if (background_stop_requested()) return SessionEnd::cancelled;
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

    if (t_after_reparse) (*t_after_reparse)(path);
    auto second = inspect_search_source(path);
    if (!second) return drop_record_finish(session, std::move(second.error()), false);
    if (!(second->byte_length == first->byte_length && second->modified_at_ms == first->modified_at_ms)) {
      return drop_record_finish(session, search_source_changed_error(), false);
    }

    const auto segments = build_message_segments(observation->messages);
    // Claude Code and Codex locate a session by its transcript's relative
    // path; an Antigravity session by its conversation id, whose transcript
    // lies below the root.
    const std::string relative_path = product == SupportedProduct::antigravity
                                          ? relative_path_text(roots_.root_of(product), path)
                                          : *session.source_native_id;
    if (auto repeated =
            repeated_message_error(product, session, relative_path, observation->messages, segments)) {
      return drop_record_finish(session, std::move(*repeated), true);
    }
    return write_searchable_session(session, revision, segments);
  }

  const ProcessingRunHandle& run_;
  SearchIndexStore& search_;
  const SourceRoots& roots_;
  const SourceReadLimits& limits_;
  AdapterReceipt& receipt_;
  std::uint64_t total_;
  const WorkStop& stop_;
  std::uint64_t completed_ = 0;
  std::uint64_t searchable_ = 0;
  const std::vector<DetectionCandidate>* candidates_ = nullptr;
  std::size_t candidate_at_ = 0;  // where the build is
  std::size_t session_at_ = 0;
  std::size_t job_ = 0;  // the session's number across all candidates
  bool parse_ahead_considered_ = false;
  std::deque<LoadedAdapterRule> ahead_rules_;  // the rules the helpers parse with
  std::optional<ParseAhead> ahead_;            // last: stopped before the rules go
};

}  // namespace

Result<IndexBuildOutcome> build_search_index(const ProcessingRunHandle& run, SearchIndexStore& search,
                                             const SourceRoots& roots,
                                             std::vector<DetectionCandidate> candidates,
                                             const SourceReadLimits& limits, AdapterReceipt& receipt,
                                             std::uint64_t total, IndexBuildOutcome* reached,
                                             const WorkStop& stop) {
  IndexBuild build(run, search, roots, limits, receipt, total, stop);
  auto built = build.run_candidates(std::move(candidates));
  if (reached) *reached = built ? *built : build.outcome(false);
  return built;
}

}  // namespace quendrel
