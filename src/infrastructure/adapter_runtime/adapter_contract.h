// What the three transcript adapters share: their identities, the parsed
// session they hand back, the frame every parse face runs in, the derived
// identifiers, the adapter errors and the small text helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/adapter_receipt.h"
#include "domain/json_value.h"
#include "domain/session.h"
#include "domain/source_catalog.h"
#include "domain/structured_error.h"
#include "infrastructure/adapter_runtime/builtin_rules.h"
#include "infrastructure/parsing/jsonl_reader.h"
#include "infrastructure/parsing/source_file.h"
#include "infrastructure/parsing/source_read_limits.h"

namespace quendrel {

// The fixed identity of each adapter.
struct AdapterIdentity {
  SupportedProduct product;
  std::string_view product_key;                 // "claude_code", "codex", "antigravity"
  std::string_view adapter_id;                  // "claude_code_jsonl", "codex_cli", "antigravity_cli"
  std::string_view error_prefix;                // "claude_code.", "codex.", "antigravity."
  std::string_view default_source_location_id;  // "source:claude-code-default", ...
  std::string_view detection_name;              // "Claude Code", "Codex CLI", "AntiGravity CLI"
};
const AdapterIdentity& adapter_identity(SupportedProduct product);
std::string_view default_source_location_id(SupportedProduct product);

// One element of a parse face's result.
struct ParsedSession {
  Session session;
  SourceArtifact artifact;
  SessionObservation observation;
};

struct ParseFaceResult {
  std::vector<ParsedSession> sessions;  // in the order the files were listed
  AdapterReceipt receipt;
};

// The argument list every parse face takes, in this order.
struct ParseFaceArgs {
  std::filesystem::path path;  // a source root folder, or one file
  std::string source_location_id;
  std::uint64_t now = 0;  // Unix ms; observed_at of everything built
  const LoadedAdapterRule* rule = nullptr;
  const SourceReadLimits* limits = nullptr;
};

// ---------------------------------------------------------------- identifiers

// "observation:" + digest of [session id, code version, rule id, rule version,
// "major.minor", then `texts` sorted bytewise without duplicates].
std::string derive_observation_id(std::string_view session_id, std::vector<std::string> texts,
                                  std::string_view adapter_code_version, std::string_view rule_id,
                                  std::string_view rule_version, SchemaVersion version);
// "artifact:" + digest of [source location id, relative path, content hash].
std::string derive_parsed_artifact_id(std::string_view source_location_id, std::string_view relative_path,
                                      std::string_view content_hash);
// "message:" + digest of the parts the adapter picks.
std::string derive_message_id(const std::vector<std::string_view>& parts);

// --------------------------------------------------------------------- errors

// Component = the adapter id, severity error, not retryable.
StructuredError adapter_error(SupportedProduct product, std::string_view code, ErrorCategory category,
                              std::string_view message);
StructuredError claude_code_adapter_error(std::string_view code, ErrorCategory category, std::string_view message);
StructuredError codex_adapter_error(std::string_view code, ErrorCategory category, std::string_view message);
StructuredError antigravity_adapter_error(std::string_view code, ErrorCategory category, std::string_view message);
// "<prefix>invalid_detection", invalid_input.
StructuredError invalid_detection_error(SupportedProduct product);
// "<prefix>source_changed_during_scan", io.
StructuredError source_changed_during_scan_error(SupportedProduct product);
// "<prefix>duplicate_message_id", corrupt data: two records of one file give
// one message id, which the search index keeps one row under.
StructuredError duplicate_message_id_error(SupportedProduct product);

// ------------------------------------------------------------- parse frame

// One file the parse face will read, with its path relative to the root as
// the adapter defines it.
struct ParseTarget {
  std::filesystem::path path;
  std::string relative_path;
};

// What an adapter's per-file parse gives back on success.
struct FileParseOutcome {
  ParsedSession parsed;
  std::uint64_t unknown_count = 0;
  std::map<std::string, std::uint64_t> tally;
};

struct ParseFrameHooks {
  // Lists the files to parse; its error ends the parse face.
  std::function<Result<std::vector<ParseTarget>>()> list_targets;
  // Parses one file; its error is recorded in the receipt.
  std::function<Result<FileParseOutcome>(const ParseTarget&)> parse_file;
  // Whether a file that changed while it was read is named in the receipt's
  // changed paths (the Codex and Antigravity faces do this).
  bool record_changed_paths = false;
};

// The common frame: rule check, receipt, listing, then each file in order,
// its failure recorded with "relative_path" in its details (corrupt data
// also counted as failed), its success counted and its tallies added.
Result<ParseFaceResult> run_parse_frame(SupportedProduct product, const ParseFaceArgs& args,
                                        const ParseFrameHooks& hooks);

// Hashes the file, then reads every record into `entries`; a file whose stamp
// changed between the two fails with the adapter's source_changed error.
struct SnapshotAndRecords {
  SourceFileSnapshot snapshot;
  JsonlReadSummary summary;
  std::vector<JsonlEntry> entries;
};
Result<SnapshotAndRecords> snapshot_and_read_records(SupportedProduct product, const std::filesystem::path& path,
                                                     const SourceReadLimits& limits);

// The identities and the evidence reference template of one parsed file:
// session id from the native id, artifact id from the content hash,
// observation id from both. Fill in messages, then take the ParsedSession.
struct ParsedSessionFrame {
  std::string session_id;
  std::string artifact_id;
  std::string observation_id;
  std::string content_hash;

  // The one evidence reference of a message read from `line`.
  EvidenceRef evidence_at_line(std::uint64_t line) const;
};
ParsedSessionFrame new_parsed_session_frame(SupportedProduct product, const LoadedAdapterRule& rule,
                                            std::string_view native_session_id,
                                            std::string_view source_location_id, std::string_view relative_path,
                                            const SourceFileSnapshot& snapshot);

// Builds the three records of a parsed file as every face fills them:
// source product of the adapter, observation ids [observation id], artifact
// of the snapshot, observation fields from the rule, schema 1.0, sequences
// 0.. by position, no attachments, no main branch.
ParsedSession assemble_parsed_session(SupportedProduct product, const LoadedAdapterRule& rule,
                                      const ParsedSessionFrame& frame, const ParseFaceArgs& args,
                                      std::string_view relative_path, const SourceFileSnapshot& snapshot,
                                      Session session_fields, std::vector<Message> messages, bool partial);

// ---------------------------------------------------------------- helpers

// RFC 3339 date-time with an offset, to Unix ms (truncated); none when not
// such a text or when the instant lies 1 ms or more before the epoch.
std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view text);
// The member's text when `value` is an object whose member is a string.
std::optional<std::string> json_string_field(const JsonValue& value, std::string_view name);
JsonValue copy_json_value(const JsonValue& value);
// White space runs become one blank; more than 60 characters are cut to 60 and "…".
std::string claude_code_title_text(std::string_view text);
// Titles from prompts (Codex, Antigravity): skips leading "#", "*", "-" and
// blanks, stops after a sentence end once 12 characters are copied, cuts at 60.
std::string prompt_title_text(std::string_view text);

}  // namespace quendrel
