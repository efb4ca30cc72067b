// The Codex CLI adapter. Codex CLI writes one JSONL "rollout" per
// conversation below its sessions folder; each line is an envelope
// {timestamp, type, payload}. The scan reads a cheap summary of each rollout
// (stopping at the first real prompt); the index build and the session view
// parse rollouts in full into sessions with ordered messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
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

inline constexpr std::string_view kCodexAdapterId = "codex_cli";
// The relative path of a single rollout whose path has no file name.
inline constexpr std::string_view kCodexDefaultRelativePath = "rollout.jsonl";

// ------------------------------------------------------------------ summary

// What the scan keeps of one rollout. All four start as none; the metadata
// fields follow the last "session_meta" read, the title the first real
// user prompt.
struct CodexRolloutSummary {
  std::optional<std::uint64_t> created_at;       // Unix ms
  std::optional<std::string> source_native_id;   // codex_session_native_id
  std::optional<std::string> title;              // prompt_title_text of the first prompt
  std::optional<std::string> working_directory;  // the metadata's "cwd"
  bool operator==(const CodexRolloutSummary&) const = default;
};

// Reads one rollout up to its first real user prompt. Fails only with the
// JSONL reader's errors (a line the read never reaches cannot fail it);
// `stop`, when given, ends the read at its next block once it is requested,
// with source_read_stopped_error.
Result<CodexRolloutSummary> summarize_codex_rollout(const std::filesystem::path& path,
                                                    const SourceReadLimits& limits,
                                                    const WorkStop* stop = nullptr);
// The read behind it, filling `summary` as it goes.
Result<JsonlReadSummary> read_codex_rollout_summary(const std::filesystem::path& path,
                                                    const SourceReadLimits& limits,
                                                    CodexRolloutSummary& summary,
                                                    const WorkStop* stop = nullptr);

// ------------------------------------------------------------------- parse

// The parse face: one rollout file, or every "*.jsonl" below a root folder.
// Only a rule of another adapter and a listing failure fail the call; each
// file's failure lands in the receipt.
Result<ParseFaceResult> parse_codex_source(const std::filesystem::path& path,
                                           std::string_view source_location_id, std::uint64_t now,
                                           const LoadedAdapterRule& rule, const SourceReadLimits& limits);

// One rollout into one session, with the rollout's own tallies and unknown
// count (unknown content parts are counted by the parse face).
Result<FileParseOutcome> parse_codex_rollout(const std::filesystem::path& path,
                                             std::string_view relative_path,
                                             std::string_view source_location_id, std::uint64_t now,
                                             const LoadedAdapterRule& rule, const SourceReadLimits& limits);

// The paths whose extension is exactly "jsonl", in their order.
std::vector<std::filesystem::path> filter_codex_rollouts(std::vector<std::filesystem::path> paths);

// One "response_item" payload into a message (sequence 0; the parse numbers
// messages afterwards). The payload is taken apart, not copied.
Message map_codex_response_item(JsonValue&& payload, std::uint64_t line_number,
                                std::optional<std::uint64_t> line_time, std::string_view native_session_id,
                                std::string_view observation_id, std::string_view artifact_id,
                                std::string_view content_hash);

// One part per content item: the text of "text", "input_text" and
// "output_text" items, an unknown part for anything else.
std::vector<ContentPart> codex_content_item_text(JsonArray&& items);
ContentPart codex_unknown_part(std::string_view source_type, JsonValue value);

// A forked thread names itself by "id"; otherwise "session_id" is the id
// the conversation keeps across resumes.
std::optional<std::string> codex_session_native_id(const JsonValue& payload);

// The first text of a user message that the user typed.
std::optional<std::string> find_codex_first_prompt(const std::vector<Message>& messages);
// False for the texts Codex CLI injects (instruction files, environment and
// permission notes) and for blank texts.
bool is_codex_user_prompt(std::string_view text);

}  // namespace quendrel
