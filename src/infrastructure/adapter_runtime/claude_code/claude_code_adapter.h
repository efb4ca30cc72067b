// The Claude Code adapter: Claude Code keeps one JSONL transcript per
// conversation, one folder per project below its projects root. The
// discovery face lists those transcripts and summarises each in one pass
// without building messages; the parse face turns transcripts into sessions
// with their ordered messages and evidence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/structured_error.h"
#include "infrastructure/adapter_runtime/adapter_contract.h"
#include "infrastructure/adapter_runtime/builtin_rules.h"
#include "infrastructure/parsing/source_read_limits.h"
#include "platform/fs/file_system.h"
#include "platform/threads/work_stop.h"

namespace quendrel {

inline constexpr std::string_view kClaudeCodeDisplayName = "Claude Code";

// What the scan catalogues of one transcript file.
struct ClaudeCodeSessionSummary {
  std::string relative_path;  // claude_code_relative_path of the file
  // The transcript's session id; when the summary found none, the file stem;
  // when the path has no stem, the relative path.
  std::string native_id;
  std::uint64_t byte_length = 0;                 // from the file's metadata
  std::optional<std::uint64_t> modified_at;      // last-write time, Unix ms
  std::optional<std::uint64_t> started_at;       // first valid record time
  std::optional<std::string> title;              // last title record, else the first prompt as a title
  std::optional<std::string> working_directory;  // first "cwd"
  // Claude Code writes sub-agent transcripts beside the main one under the
  // main session's id; the main transcript is the one named after its own
  // session id. These two let the scan tell it apart when it folds sessions.
  std::string file_stem;                   // the file name without its last extension
  bool native_id_from_transcript = false;  // native_id is a session id the transcript declares
  bool operator==(const ClaudeCodeSessionSummary&) const = default;
};

// The one-pass summary of one transcript.
struct ClaudeCodeTranscriptSummary {
  std::optional<std::uint64_t> started_at;
  std::optional<std::string> session_id;
  std::optional<std::string> title;
  std::optional<std::string> working_directory;
  bool operator==(const ClaudeCodeTranscriptSummary&) const = default;
};

// What tells a transcript's file as an earlier look found it: its length,
// its last-write time and which file it is.
struct ClaudeCodeTranscriptStamp {
  std::uint64_t byte_length = 0;
  std::optional<fs::UnixNanos> modified_unix_nanos;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const ClaudeCodeTranscriptStamp&) const = default;
};

ClaudeCodeTranscriptStamp claude_code_transcript_stamp(const fs::FileMetadata& metadata);

// The summary an earlier discovery made of a transcript, and its file's
// stamp then.
struct KeptClaudeCodeSummary {
  ClaudeCodeTranscriptStamp stamp;
  ClaudeCodeTranscriptSummary summary;
};

// Kept summaries by transcript path (the path as the listing spells it).
using KeptClaudeCodeSummaries = std::unordered_map<std::string, KeptClaudeCodeSummary>;

// One summary per transcript of `list_claude_code_transcripts`, in its order.
// A transcript whose summary pass fails is still listed, with its stem as its
// native id; one whose metadata cannot be read fails the whole discovery with
// "claude_code.source_metadata_failed". `stop` is looked at between
// transcripts and before each block a summary pass reads: once it is
// requested the discovery ends with source_read_stopped_error (a summary it
// cut short is no transcript that could not be summarised).
Result<std::vector<ClaudeCodeSessionSummary>> discover_claude_code_sessions(const std::filesystem::path& root,
                                                                            const SourceReadLimits& limits,
                                                                            const WorkStop& stop = {});

// The same list, but a transcript whose stamp is the one kept for its path
// takes the kept summary instead of being read again. When the discovery
// succeeds, `kept` is left with this discovery's summaries: those taken from
// it and those read whose file was the same after the read as before it (a
// failed summary pass is not kept, nor is the entry of a path no longer
// listed). When it fails or is stopped, `kept` is left as it was.
Result<std::vector<ClaudeCodeSessionSummary>> discover_claude_code_sessions(const std::filesystem::path& root,
                                                                            const SourceReadLimits& limits,
                                                                            KeptClaudeCodeSummaries& kept,
                                                                            const WorkStop& stop = {});

// The "*.jsonl" files exactly one project folder below a root folder, in path
// order; a root that is a file gives that file when its extension is "jsonl".
Result<std::vector<std::filesystem::path>> list_claude_code_transcripts(const std::filesystem::path& root,
                                                                        const SourceReadLimits& limits);

// The file's path below the root as text ("proj/a.jsonl"); the file's own
// name when the root is that file ("session.jsonl" when it has none).
std::string claude_code_relative_path(const std::filesystem::path& root, const std::filesystem::path& file);

// Reads every record of one transcript, holding one at a time. `stop`, when
// given, is looked at before each block read: once it is requested the read
// ends with source_read_stopped_error.
Result<ClaudeCodeTranscriptSummary> summarize_claude_code_transcript(const std::filesystem::path& path,
                                                                     const SourceReadLimits& limits,
                                                                     const WorkStop* stop = nullptr);

// The parse face: every transcript below `path` (a projects root or one
// transcript), each giving one ParsedSession or one error in the receipt.
Result<ParseFaceResult> parse_claude_code_transcript(const std::filesystem::path& path,
                                                     std::string_view source_location_id, std::uint64_t now,
                                                     const LoadedAdapterRule& rule,
                                                     const SourceReadLimits& limits);

}  // namespace quendrel
