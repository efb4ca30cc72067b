// The Antigravity CLI adapter. Below its root Antigravity CLI keeps an
// optional summaries database ("conversation_summaries.db"), one "<id>.db"
// file per conversation below "conversations", and per conversation a JSONL
// transcript of steps at "brain/<id>/.system_generated/logs/transcript.jsonl".
// Conversation ids come from another program's database rows and file names,
// so every id is checked to be one plain file name before a path is built
// from it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json_value.h"
#include "domain/session.h"
#include "domain/structured_error.h"
#include "infrastructure/adapter_runtime/adapter_contract.h"
#include "infrastructure/adapter_runtime/builtin_rules.h"
#include "infrastructure/parsing/jsonl_reader.h"
#include "infrastructure/parsing/source_read_limits.h"
#include "platform/threads/work_stop.h"

namespace quendrel {

inline constexpr std::string_view kAntigravityAdapterId = "antigravity_cli";
inline constexpr std::string_view kAntigravitySummariesDatabase = "conversation_summaries.db";
inline constexpr std::string_view kAntigravityConversationsFolder = "conversations";
// The relative path of a single transcript whose path has no file name.
inline constexpr std::string_view kAntigravityDefaultRelativePath = "transcript.jsonl";

// ---------------------------------------------------------------- discovery

// One conversation as the scan catalogues it.
struct AntigravityConversationSummary {
  std::optional<std::uint64_t> modified_at;      // Unix ms: the summary row's time, else the file's
  std::string conversation_id;                   // the conversation file's name without ".db"
  std::string relative_path;                     // "conversations/<id>.db" relative to the root
  std::optional<std::string> title;              // the row's preview, else the transcript's first prompt
  std::optional<std::string> working_directory;  // the transcript's, else the row's workspace
  std::uint64_t byte_length = 0;                 // of the conversation file
  bool operator==(const AntigravityConversationSummary&) const = default;
};

// Every conversation file below root/"conversations", in byte order of id.
// Fails as a whole (no partial list) on a database, walk or file-name error;
// a missing "conversations" folder fails with the walk's "source_open".
// `stop` is looked at between files and before each block of a transcript
// read: once it is requested the discovery ends with
// source_read_stopped_error.
Result<std::vector<AntigravityConversationSummary>> discover_antigravity_conversations(
    const std::filesystem::path& root, const SourceReadLimits& limits, const WorkStop& stop = {});

// True when root/"conversations" does not exist (nothing at that name, not
// even a link), so a scan of every source can treat the root like a missing
// one instead of failing on the discovery's "source_open".
bool antigravity_conversations_folder_missing(const std::filesystem::path& root);

// root/"brain"/id/".system_generated/logs/transcript.jsonl"; refuses an
// unsafe id with "antigravity.invalid_conversation_id". Does not touch the
// disk.
Result<std::filesystem::path> antigravity_transcript_path(const std::filesystem::path& root,
                                                          std::string_view conversation_id);

// A single plain file name: not empty, no "/" or "\", no drive or device
// prefix, not "." or "..", and no NUL (which would cut the path short).
bool is_safe_conversation_id(std::string_view id);

// The first prompt (already made a title) and the working directory of a
// transcript, read up to its first real user prompt. `stop`, when given, ends
// the read at its next block once it is requested, with
// source_read_stopped_error.
struct AntigravityTranscriptSummary {
  std::optional<std::string> first_prompt;
  std::optional<std::string> working_directory;
};
Result<JsonlReadSummary> read_antigravity_transcript_summary(const std::filesystem::path& path,
                                                             const SourceReadLimits& limits,
                                                             AntigravityTranscriptSummary& summary,
                                                             const WorkStop* stop = nullptr);

// -------------------------------------------------------------------- parse

// The parse face: one transcript file (any "*.jsonl"), or every file named
// "transcript.jsonl" below a folder. Only a rule of another adapter and a
// listing failure fail the call; each file's failure lands in the receipt.
Result<ParseFaceResult> parse_antigravity_source(const std::filesystem::path& path,
                                                 std::string_view source_location_id, std::uint64_t now,
                                                 const LoadedAdapterRule& rule,
                                                 const SourceReadLimits& limits);

// One transcript into one session, with its tallies and its count of
// messages of unknown role (unknown content parts are counted by the face).
Result<FileParseOutcome> parse_antigravity_transcript(const std::filesystem::path& path,
                                                      std::string_view relative_path,
                                                      std::string_view source_location_id, std::uint64_t now,
                                                      const LoadedAdapterRule& rule,
                                                      const SourceReadLimits& limits);

// The listed paths the face parses, in their order.
std::vector<std::filesystem::path> filter_antigravity_transcripts(std::vector<std::filesystem::path> paths,
                                                                  bool root_is_file);

// The identity texts every step of one transcript carries.
struct AntigravityStepIdentity {
  std::string_view conversation_id;
  std::string_view observation_id;
  std::string_view artifact_id;
  std::string_view content_hash;
};

// One step into one message, or none when it has no string "type". Tool
// calls join the back of `pending_tool_calls`; tool steps take their id from
// its front.
std::optional<Message> map_antigravity_step(JsonValue&& record, std::uint64_t line_number,
                                            std::optional<std::uint64_t> time,
                                            const AntigravityStepIdentity& identity,
                                            std::deque<std::string>& pending_tool_calls);

// The text between the first "<USER_REQUEST>" and the "</USER_REQUEST>"
// after it, else the whole text; trimmed either way.
std::string strip_user_request_tags(std::string_view text);
// False for blank texts and for the context blocks Antigravity CLI injects.
bool is_antigravity_user_text(std::string_view text);
// The folder of the first line "<folder> -> ..." that starts with "~" or "/".
std::optional<std::string> antigravity_arrow_line(std::string_view text);
// The first text part of a user message that passes is_antigravity_user_text.
std::optional<std::string> find_antigravity_first_prompt(const std::vector<Message>& messages);

}  // namespace quendrel
