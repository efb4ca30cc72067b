// Listing the transcripts below a projects root, naming them relative to it,
// and the cheap summary pass the scan catalogues them with.
#include <algorithm>
#include <system_error>

#include "domain/utf8.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_adapter.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_internal.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_records.h"
#include "infrastructure/adapter_runtime/parallel_work.h"
#include "infrastructure/parsing/jsonl_reader.h"
#include "infrastructure/parsing/source_file.h"
#include "platform/fs/file_system.h"

namespace quendrel {
namespace {

// The components of a path that name something; the empty name a trailing
// separator leaves is not one.
std::vector<std::filesystem::path> named_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& component : path) {
    if (!component.empty()) out.push_back(component);
  }
  return out;
}

// The components of `file` after those of `root`; none when `file` does not
// lie below `root`.
std::optional<std::vector<std::filesystem::path>> components_below(const std::filesystem::path& root,
                                                                   const std::filesystem::path& file) {
  const auto root_parts = named_components(root);
  auto file_parts = named_components(file);
  if (file_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), file_parts.begin())) {
    return std::nullopt;
  }
  file_parts.erase(file_parts.begin(), file_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  return file_parts;
}

std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

// The text after the last "." of a file name; none when the name has no "."
// or its only "." is its first character (".jsonl" has no extension).
std::optional<std::string_view> file_name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The file name without its last extension; none when the path has no name.
std::optional<std::string> file_stem_text(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty()) return std::nullopt;
  if (!file_name_extension(name)) return utf8_lossy(name);
  return utf8_lossy(std::string_view(name).substr(0, name.rfind('.')));
}

std::optional<std::uint64_t> unix_ms(const std::optional<fs::UnixNanos>& nanos) {
  if (!nanos) return std::nullopt;
  const fs::UnixNanos ms = *nanos / 1000000;
  if (ms > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

StructuredError metadata_failed_error(const fs::FsError& error) {
  return claude_code_adapter_error("claude_code.source_metadata_failed", ErrorCategory::Io,
                                   "A Claude Code transcript could not be inspected: " +
                                       std::generic_category().message(error.system_code));
}

// The summary visitor's slots, filled in file order.
struct SummarySlots {
  std::optional<std::string> session_id;
  std::optional<std::string> first_prompt;
  std::optional<std::string> working_directory;
  std::optional<std::uint64_t> started_at;
  std::optional<std::string> title;

  void take(const JsonValue& record) {
    if (!session_id) {
      if (auto id = claude_code::session_native_id(record)) session_id = std::string(*id);
    }
    if (!working_directory) {
      if (const std::string* cwd = record.find_string("cwd")) working_directory = *cwd;
    }
    if (!started_at) started_at = claude_code::timestamp_ms(record);

    const std::string_view kind = claude_code::record_kind(record);
    if (kind == "ai-title" || kind == "custom-title") {
      if (auto text = claude_code::title_field(record)) {
        const std::string_view trimmed = claude_code::trim_unicode_white_space(*text);
        if (!trimmed.empty()) {
          title = std::string(trimmed);
          return;
        }
      }
    }
    if (!first_prompt && claude_code::is_user_prompt(record)) {
      if (auto prompt = prompt_text(record)) first_prompt = claude_code_title_text(*prompt);
    }
  }

  static std::optional<std::string_view> prompt_text(const JsonValue& record) {
    const JsonValue* content = claude_code::message_content(record);
    if (content->is_string()) {
      const std::string_view text = content->as_string();
      if (claude_code::trim_unicode_white_space(text).empty()) return std::nullopt;
      return text;
    }
    for (const JsonValue& block : content->as_array()) {
      auto text = claude_code::text_block(block);
      if (text && !claude_code::trim_unicode_white_space(*text).empty()) return text;
    }
    return std::nullopt;
  }
};

// What of a record the slots above read (and nothing more): the summary
// pass reads every line of every transcript, whose bytes are mostly tool
// output it never looks at.
struct SummaryShapes {
  JsonSkimShape whole, block, content, message, origin, record;

  SummaryShapes() {
    whole.whole = true;
    block.objects = true;
    block.members = {{"type", &whole}, {"text", &whole}};
    content.strings = true;
    content.elements = &block;
    message.objects = true;
    message.members = {{"content", &content}};
    origin.objects = true;
    origin.members = {{"kind", &whole}};
    record.objects = true;
    record.members = {{"sessionId", &whole},   {"session_id", &whole}, {"cwd", &whole},
                      {"timestamp", &whole},   {"type", &whole},       {"aiTitle", &whole},
                      {"customTitle", &whole}, {"title", &whole},      {"isMeta", &whole},
                      {"origin", &origin},     {"message", &message}};
  }
  SummaryShapes(const SummaryShapes&) = delete;
  SummaryShapes& operator=(const SummaryShapes&) = delete;
};

const JsonSkimShape& summary_record_shape() {
  static const SummaryShapes shapes;
  return shapes.record;
}

}  // namespace

namespace claude_code {

bool root_is_file(const std::filesystem::path& root) {
  auto metadata = fs::metadata(root);
  return metadata && metadata->kind == fs::FileKind::regular;
}

std::string relative_path(const std::filesystem::path& root, bool root_is_a_file,
                          const std::filesystem::path& file) {
  if (root_is_a_file) {
    const std::filesystem::path name = root.filename();
    return name.empty() ? std::string("session.jsonl") : path_text(name);
  }
  auto below = components_below(root, file);
  if (!below) return path_text(file);
  std::string text;
  for (const auto& component : *below) {
    if (!text.empty()) text.push_back('/');
    text += path_text(component);
  }
  return text;
}

Result<std::vector<std::filesystem::path>> list_transcripts(const std::filesystem::path& root,
                                                            bool root_is_a_file,
                                                            const SourceReadLimits& limits,
                                                            const WorkStop& stop) {
  auto files = discover_source_files(root, limits, stop);
  if (!files) return fail(std::move(files.error()));
  // The listing is in path order already, and what is kept of it stays so.
  std::vector<std::filesystem::path> kept;
  for (auto& file : *files) {
    if (stop.requested()) return fail(source_read_stopped_error());
    const std::string name = file.filename().native();
    const auto extension = file_name_extension(name);
    if (!extension || *extension != "jsonl") continue;
    if (!root_is_a_file) {
      // One folder per project, one transcript per conversation in it.
      const auto below = components_below(root, file);
      if (!below || below->size() != 2) continue;
    }
    kept.push_back(std::move(file));
  }
  return kept;
}

}  // namespace claude_code

Result<std::vector<std::filesystem::path>> list_claude_code_transcripts(const std::filesystem::path& root,
                                                                        const SourceReadLimits& limits) {
  return claude_code::list_transcripts(root, claude_code::root_is_file(root), limits);
}

std::string claude_code_relative_path(const std::filesystem::path& root, const std::filesystem::path& file) {
  return claude_code::relative_path(root, claude_code::root_is_file(root), file);
}

Result<ClaudeCodeTranscriptSummary> summarize_claude_code_transcript(const std::filesystem::path& path,
                                                                     const SourceReadLimits& limits,
                                                                     const WorkStop* stop) {
  SummarySlots slots;
  // Every line is read: a title record may come last.
  auto visitor = [&slots](std::uint64_t, JsonValue&& record) -> Result<JsonlVisit> {
    slots.take(record);
    return JsonlVisit::next;
  };
  auto read = read_jsonl_skimmed_records(path, limits, summary_record_shape(), visitor, stop);
  if (!read) return fail(std::move(read.error()));
  ClaudeCodeTranscriptSummary summary;
  summary.started_at = slots.started_at;
  summary.session_id = std::move(slots.session_id);
  summary.title = slots.title ? std::move(slots.title) : std::move(slots.first_prompt);
  summary.working_directory = std::move(slots.working_directory);
  return summary;
}

ClaudeCodeTranscriptStamp claude_code_transcript_stamp(const fs::FileMetadata& metadata) {
  return {metadata.length, metadata.modified_unix_nanos, metadata.device, metadata.inode};
}

namespace {

// What the discovery reads of one transcript: its metadata, and when that
// could be read, its summary, from an earlier discovery or read now.
struct TranscriptLook {
  std::optional<fs::FsResult<fs::FileMetadata>> metadata;
  Result<ClaudeCodeTranscriptSummary> summary = ClaudeCodeTranscriptSummary{};
  bool read = false;      // the summary pass ran for it
  bool keepable = false;  // ... and the file was the same after it as before
};

// The metadata; true when the summary pass must run, false when the
// metadata cannot be read or the summary kept for the file still holds.
bool look_at_metadata(const std::filesystem::path& file, const KeptClaudeCodeSummaries* kept,
                      TranscriptLook& look) {
  look.metadata = fs::metadata(file);
  if (!*look.metadata) return false;
  if (kept) {
    auto it = kept->find(file.native());
    if (it != kept->end() && it->second.stamp == claude_code_transcript_stamp(**look.metadata)) {
      look.summary = it->second.summary;
      return false;
    }
  }
  return true;
}

// `keeping`: the summary may be kept for the next scan, which needs the file
// unchanged by the time it was read. `stop` ends the read at its next block.
void summarize_transcript(const std::filesystem::path& file, const SourceReadLimits& limits, bool keeping,
                          const WorkStop& stop, TranscriptLook& look) {
  look.read = true;
  look.summary = summarize_claude_code_transcript(file, limits, &stop);
  if (!look.summary || !keeping) return;
  auto after = fs::metadata(file);
  look.keepable =
      after && claude_code_transcript_stamp(*after) == claude_code_transcript_stamp(**look.metadata);
}

Result<std::vector<ClaudeCodeSessionSummary>> discover_sessions(const std::filesystem::path& root,
                                                                const SourceReadLimits& limits,
                                                                KeptClaudeCodeSummaries* kept,
                                                                const WorkStop& stop) {
  const bool root_is_a_file = claude_code::root_is_file(root);
  auto files = claude_code::list_transcripts(root, root_is_a_file, limits, stop);
  if (!files) return fail(std::move(files.error()));
  if (root_is_a_file && files->empty()) {
    // One transcript may stand in for the projects folder; any other file
    // there would show as a source without sessions, and nobody would learn
    // why their conversations are missing.
    StructuredError error =
        claude_code_adapter_error("claude_code.projects_root_not_folder", ErrorCategory::InvalidInput,
                                  "The Claude Code projects root is a file, not a folder of projects");
    error.with_detail("path", path_text(root));
    return fail(std::move(error));
  }

  // Each transcript is looked at on its own, so the summaries, which read
  // every line of every transcript, are spread over a few threads; the list
  // is then built in order from what each look found, as one pass would.
  // Hooks that tests install keep the looks on this thread, one transcript
  // after another. A stop asked for part way leaves the looks not yet begun
  // undone and cuts short the reads under way at their next block (a summary
  // cut short so says nothing of its transcript), and the discovery ends
  // with the stop.
  std::vector<TranscriptLook> looks(files->size());
  if (source_read_hooks_installed()) {
    for (std::size_t i = 0; i < files->size(); ++i) {
      if (stop.requested()) break;
      if (look_at_metadata((*files)[i], kept, looks[i])) {
        summarize_transcript((*files)[i], limits, kept != nullptr, stop, looks[i]);
      }
      if (!*looks[i].metadata) break;
    }
  } else {
    // The metadata first, in order (the first one that cannot be read fails
    // the discovery); then the summaries, longest transcript first, so that
    // a long one does not start last and keep the others waiting.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < files->size(); ++i) {
      if (stop.requested()) break;
      const bool to_read = look_at_metadata((*files)[i], kept, looks[i]);
      if (!*looks[i].metadata) break;
      if (to_read) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return (*looks[a].metadata)->length > (*looks[b].metadata)->length;
    });
    run_pieces_in_parallel(order.size(), parallel_helper_count(), [&](std::size_t k) {
      if (stop.requested()) return;
      summarize_transcript((*files)[order[k]], limits, kept != nullptr, stop, looks[order[k]]);
    });
  }
  // Asked once more: the last reads may have been cut short by it.
  if (stop.requested()) return fail(source_read_stopped_error());

  // What is left is a pass over the list per transcript, which looks at the
  // stop as the reads did.
  KeptClaudeCodeSummaries now_kept;
  for (std::size_t i = 0; kept && i < files->size(); ++i) {
    if (stop.requested()) return fail(source_read_stopped_error());
    const TranscriptLook& look = looks[i];
    if (!*look.metadata) break;
    if (!look.summary || (look.read && !look.keepable)) continue;
    now_kept.emplace((*files)[i].native(),
                     KeptClaudeCodeSummary{claude_code_transcript_stamp(**look.metadata), *look.summary});
  }

  std::vector<ClaudeCodeSessionSummary> summaries;
  summaries.reserve(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (stop.requested()) return fail(source_read_stopped_error());
    const auto& file = (*files)[i];
    TranscriptLook& look = looks[i];
    ClaudeCodeSessionSummary out;
    out.relative_path = claude_code::relative_path(root, root_is_a_file, file);
    const auto& metadata = *look.metadata;
    if (!metadata) return fail(metadata_failed_error(metadata.error()));

    // A transcript that cannot be summarised is still catalogued, under its
    // file name, so it shows up and its parse error can be seen later.
    auto& summary = look.summary;
    if (!summary) summary = ClaudeCodeTranscriptSummary{};

    const auto stem = file_stem_text(file);
    out.file_stem = stem.value_or("");
    if (summary->session_id) {
      out.native_id = std::move(*summary->session_id);
      out.native_id_from_transcript = true;
    } else {
      out.native_id = stem ? *stem : out.relative_path;
    }
    out.modified_at = unix_ms(metadata->modified_unix_nanos);
    out.byte_length = metadata->length;
    out.started_at = summary->started_at;
    out.title = std::move(summary->title);
    out.working_directory = std::move(summary->working_directory);
    summaries.push_back(std::move(out));
  }
  if (kept) *kept = std::move(now_kept);
  return summaries;
}

}  // namespace

Result<std::vector<ClaudeCodeSessionSummary>> discover_claude_code_sessions(const std::filesystem::path& root,
                                                                            const SourceReadLimits& limits,
                                                                            const WorkStop& stop) {
  return discover_sessions(root, limits, nullptr, stop);
}

Result<std::vector<ClaudeCodeSessionSummary>> discover_claude_code_sessions(const std::filesystem::path& root,
                                                                            const SourceReadLimits& limits,
                                                                            KeptClaudeCodeSummaries& kept,
                                                                            const WorkStop& stop) {
  return discover_sessions(root, limits, &kept, stop);
}

}  // namespace quendrel
