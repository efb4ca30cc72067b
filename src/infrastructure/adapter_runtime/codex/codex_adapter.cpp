/*
 * Reads Codex rollouts in two ways over the same JSONL reader. The summary path hands records to a
 * visitor that fills a small struct and stops at the first typed prompt. The full path carries one
 * CodexRolloutState through its visitor, which needs session metadata before the first message,
 * and then assembles a session from what was gathered; the parse face lists the files and reaches
 * that path through hooks. Both paths share the rules for the session id and for what counts as a
 * typed prompt. They differ on repeated metadata: the summary follows the last record, while the
 * full parse keeps the first and fails on a different id.
 */
#include "infrastructure/adapter_runtime/codex/codex_adapter.h"

#include <utility>

#include "domain/identifiers.h"
#include "infrastructure/adapter_runtime/adapter_helpers.h"
#include "infrastructure/parsing/source_file.h"

namespace quendrel {
namespace {

constexpr SupportedProduct kProduct = SupportedProduct::codex;

// Fixes the category to CorruptData, so callers choose only the code and the message.
StructuredError corrupt(std::string_view code, std::string_view message) {
  return codex_adapter_error(code, ErrorCategory::CorruptData, message);
}

bool is_text_item_type(std::string_view type) {
  return type == "text" || type == "input_text" || type == "output_text";
}

// ------------------------------------------------------------ summary read

Result<JsonlVisit> visit_summary_record(CodexRolloutSummary& summary, JsonValue& record) {
  const std::string* type = record.find_string("type");
  const JsonValue* payload = record.find("payload");
  if (type && *type == "session_meta") {
    // The summary passes over metadata without a payload, where visit_session_meta fails the file:
    // a scan tolerates what a full parse rejects.
    if (!payload) return JsonlVisit::next;
    // A later metadata record replaces what an earlier one said.
    summary.source_native_id = codex_session_native_id(*payload);
    const std::string* cwd = payload->find_string("cwd");
    // Assigned even when "cwd" is absent, so a later metadata record without one clears the
    // directory an earlier record gave. The id above follows the same rule.
    summary.working_directory = cwd ? std::optional<std::string>(*cwd) : std::nullopt;
    summary.created_at = rfc3339_member_ms(*payload, "timestamp");
    // The payload's own time wins; the envelope's time is used only when the payload has none that
    // reads as valid.
    if (!summary.created_at) summary.created_at = rfc3339_member_ms(record, "timestamp");
    return JsonlVisit::next;
  }
  if (!payload || !type || *type != "response_item") return JsonlVisit::next;
  const std::string* payload_type = payload->find_string("type");
  const std::string* role = payload->find_string("role");
  const JsonValue* content = payload->find("content");
  if (!payload_type || *payload_type != "message" || !role || *role != "user" || !content ||
      !content->is_array() || content->as_array().empty()) {
    return JsonlVisit::next;
  }
  // Items are tested one by one, so an injected note does not hide a prompt beside it: with an
  // environment note first and a typed question second, the question becomes the title. Only
  // "text" is looked at, not the item's type.
  for (const JsonValue& item : content->as_array()) {
    const std::string* text = item.find_string("text");
    if (text && is_codex_user_prompt(*text)) {
      summary.title = prompt_title_text(*text);
      // Ends the whole read, not just this record. Metadata that comes after the first prompt
      // therefore has no effect on the summary.
      return JsonlVisit::stop;
    }
  }
  return JsonlVisit::next;
}

// ------------------------------------------------------------- rollout read

// What one rollout's read gathers; created empty for each file.
struct CodexRolloutState {
  // Identity of the file, known before the read.
  const LoadedAdapterRule* rule = nullptr;
  // The views and pointers in this group are borrowed from the arguments and the local snapshot of
  // parse_codex_rollout, so the state must not outlive that call.
  std::string_view source_location_id;
  std::string_view relative_path;
  const SourceFileSnapshot* snapshot = nullptr;

  // Set together by the first "session_meta".
  std::optional<std::string> native_id;
  // Supplies the observation id, artifact id and content hash that each message cites as evidence.
  // It is set just before native_id, so a set native_id means the frame can be dereferenced.
  std::optional<ParsedSessionFrame> frame;

  std::optional<std::uint64_t> start_time;
  // The time of the last record that had a valid one, in file order. It is not the largest time
  // seen.
  std::optional<std::uint64_t> last_line_time;
  std::optional<std::string> working_directory;
  std::vector<Message> messages;
  std::map<std::string, std::uint64_t> tally;
  std::uint64_t unknown_count = 0;
  // Once set it stays set for the file. Unknown records, messages without a time and messages of
  // unknown role set it, and it is handed on when the session is assembled.
  bool partial = false;
};

// An unknown record does not fail the file. It raises the count, adds to the tally under its key
// and marks the session partial, and the three are kept in step by going through here.
void count_unknown_record(CodexRolloutState& state, std::string key) {
  state.unknown_count = saturating_add(state.unknown_count, 1);
  add_tally(state.tally, std::move(key));
  state.partial = true;
}

// Only the first metadata record fills the state. A later one is checked for its id and otherwise
// ignored, so its "cwd" and times change nothing.
Status visit_session_meta(CodexRolloutState& state, JsonValue& record,
                          std::optional<std::uint64_t> line_time) {
  const JsonValue* payload = record.find("payload");
  if (!payload) {
    return fail(
        corrupt("codex.session_metadata_missing", "The Codex session metadata record has no payload"));
  }
  // Read before the repeat test below, so a repeated metadata record without an id fails the file
  // too.
  auto native_id = codex_session_native_id(*payload);
  if (!native_id) {
    return fail(corrupt("codex.session_id_missing", "The Codex rollout metadata has no stable session id"));
  }
  if (state.native_id) {
    if (*state.native_id == *native_id) return {};  // a repeat confirms the identity and adds nothing
    return fail(
        corrupt("codex.conflicting_session_metadata", "The Codex rollout declares more than one session id"));
  }
  // The frame is made while the local id still holds its text; the next statement moves that text
  // into the state.
  state.frame = new_parsed_session_frame(kProduct, *state.rule, *native_id, state.source_location_id,
                                         state.relative_path, *state.snapshot);
  state.native_id = std::move(native_id);
  state.start_time = rfc3339_member_ms(*payload, "timestamp");
  // The same fallback as in the summary: the payload's time first, then the envelope's.
  if (!state.start_time) state.start_time = line_time;
  const std::string* cwd = payload->find_string("cwd");
  if (cwd) state.working_directory = *cwd;
  return {};
}

// The order of the checks matters. A missing payload is counted and reasoning is tallied whether
// or not metadata has been seen; only an item that would become a message needs the session id.
Status visit_response_item(CodexRolloutState& state, JsonValue& record, std::uint64_t line_number,
                           std::optional<std::uint64_t> line_time) {
  JsonValue* payload = movable_member(record, "payload");
  if (!payload) {
    count_unknown_record(state, "response_item.missing_payload");
    return {};
  }
  const std::string* payload_type = payload->find_string("type");
  // Reasoning may come before the metadata; it never becomes a message.
  if (payload_type && *payload_type == "reasoning") {
    add_tally(state.tally, "reasoning");
    return {};
  }
  // Guards the dereference of the frame and the id below. Without metadata there is no session id
  // from which to derive a message id.
  if (!state.native_id) {
    return fail(corrupt("codex.session_metadata_out_of_order",
                        "A Codex response item appears before its session metadata"));
  }
  // The message is kept without a time. Reasoning has already returned above, so an untimed
  // reasoning item does not mark the session partial.
  if (!line_time) state.partial = true;
  const ParsedSessionFrame& f = *state.frame;
  // The payload is moved from here, so payload_type, which points into it, must not be read after
  // this call.
  Message message = map_codex_response_item(std::move(*payload), line_number, line_time, *state.native_id,
                                            f.observation_id, f.artifact_id, f.content_hash);
  // Unknown stands for an unsupported payload type as well as a "message" whose role is absent or
  // not recognised. The message itself is still kept.
  if (message.role == MessageRole::Unknown) state.partial = true;
  state.messages.push_back(std::move(message));
  return {};
}

// Routes one envelope by its "type". A failure from either visitor ends the read and fails the
// file, while unknown types are only counted.
Result<JsonlVisit> visit_rollout_record(CodexRolloutState& state, std::uint64_t line_number,
                                        JsonValue& record) {
  const auto line_time = rfc3339_member_ms(record, "timestamp");
  // Done before the type is looked at, so a record that is ignored or unknown still moves the
  // session's updated time forward.
  if (line_time) state.last_line_time = line_time;
  const std::string* type = record.find_string("type");
  if (!type) {
    count_unknown_record(state, "record:missing_type");
    return JsonlVisit::next;
  }
  if (*type == "session_meta") {
    if (auto status = visit_session_meta(state, record, line_time); !status)
      return fail(std::move(status.error()));
  } else if (*type == "response_item") {
    if (auto status = visit_response_item(state, record, line_number, line_time); !status) {
      return fail(std::move(status.error()));
    }
  } else if (*type != "event_msg" && *type != "turn_context" && *type != "world_state") {
    // The three types named in the condition are passed over without a count. Any other type is
    // tallied by name: "foo" goes under "record:foo".
    count_unknown_record(state, "record:" + *type);
  }
  return JsonlVisit::next;
}

// Returns a copy, so the id stays valid when parts of the payload are moved away afterwards.
std::string call_id_of(const JsonValue& payload) {
  const std::string* id = payload.find_string("call_id");
  return id ? *id : std::string("unknown-call");
}

}  // namespace

// ----------------------------------------------------------------- summary

Result<JsonlReadSummary> read_codex_rollout_summary(const std::filesystem::path& path,
                                                    const SourceReadLimits& limits,
                                                    CodexRolloutSummary& summary, const WorkStop* stop) {
  // The record is this call's to take apart, but the summary visitor only reads it. The line
  // number is not needed because a summary cites no evidence.
  auto visitor = [&summary](std::uint64_t, JsonValue&& record) -> Result<JsonlVisit> {
    return visit_summary_record(summary, record);
  };
  return read_jsonl_records(path, limits, visitor, stop);
}

Result<CodexRolloutSummary> summarize_codex_rollout(const std::filesystem::path& path,
                                                    const SourceReadLimits& limits, const WorkStop* stop) {
  CodexRolloutSummary summary;
  auto read = read_codex_rollout_summary(path, limits, summary, stop);
  // A failed read drops whatever the summary had gathered. A caller that wants those fields, or
  // the reader's own result, calls read_codex_rollout_summary instead.
  if (!read) return fail(std::move(read.error()));
  return summary;
}

// ------------------------------------------------------------------- parse

std::vector<std::filesystem::path> filter_codex_rollouts(std::vector<std::filesystem::path> paths) {
  std::vector<std::filesystem::path> kept;
  for (auto& path : paths) {
    // Binding native() to a std::string relies on a platform with narrow path strings, such as
    // POSIX; it does not compile where they are wide.
    const std::string name = path.filename().native();
    const auto extension = file_name_extension(name);
    if (extension && *extension == "jsonl") kept.push_back(std::move(path));
  }
  return kept;
}

Result<ParseFaceResult> parse_codex_source(const std::filesystem::path& path,
                                           std::string_view source_location_id, std::uint64_t now,
                                           const LoadedAdapterRule& rule, const SourceReadLimits& limits) {
  const ParseFaceArgs args{path, std::string(source_location_id), now, &rule, &limits};
  // The hooks capture this call's parameters by reference. That holds because run_parse_frame is
  // given them and returns before this function does; they must not be stored for later use.
  ParseFrameHooks hooks;
  hooks.record_changed_paths = true;
  hooks.list_targets = [&]() -> Result<std::vector<ParseTarget>> {
    auto files = discover_source_files(path, limits);
    if (!files) return fail(std::move(files.error()));
    // Decided once from the path given, not per file: a single rollout has no root folder to be
    // relative to, so its own file name is used.
    const bool single_file = path_names_file(path);
    std::vector<ParseTarget> targets;
    for (auto& file : filter_codex_rollouts(std::move(*files))) {
      std::string relative;
      if (single_file) {
        relative = file.has_filename() ? path_text(file.filename()) : std::string(kCodexDefaultRelativePath);
      } else {
        relative = relative_path_text(path, file);
      }
      // The relative path is worked out first because the file's path is moved away here.
      targets.push_back(ParseTarget{std::move(file), std::move(relative)});
    }
    return targets;
  };
  hooks.parse_file = [&](const ParseTarget& target) -> Result<FileParseOutcome> {
    auto outcome =
        parse_codex_rollout(target.path, target.relative_path, source_location_id, now, rule, limits);
    if (outcome) count_unknown_content_parts(*outcome);
    return outcome;
  };
  return run_parse_frame(kProduct, args, hooks);
}

// Takes a snapshot, reads the records, checks that both saw the same file, and only then assembles
// the session. A failure at any of these steps returns no session, even if messages were already
// gathered.
Result<FileParseOutcome> parse_codex_rollout(const std::filesystem::path& path,
                                             std::string_view relative_path,
                                             std::string_view source_location_id, std::uint64_t now,
                                             const LoadedAdapterRule& rule, const SourceReadLimits& limits) {
  auto snapshot = snapshot_source_file(path, limits.max_source_bytes);
  if (!snapshot) return fail(std::move(snapshot.error()));

  CodexRolloutState state;
  state.rule = &rule;
  state.source_location_id = source_location_id;
  state.relative_path = relative_path;
  // Points at the local snapshot, which is declared before the state and so outlives it.
  state.snapshot = &*snapshot;
  auto visitor = [&state](std::uint64_t line_number, JsonValue&& record) -> Result<JsonlVisit> {
    return visit_rollout_record(state, line_number, record);
  };
  auto read = read_jsonl_records(path, limits, visitor);
  if (!read) return fail(std::move(read.error()));
  // The frame behind the messages' evidence is built from the snapshot, but the messages come from
  // a second read. If the file changed between the two, as when a running session appends a line,
  // they may not agree, so the file fails.
  if (!(read->stamp == snapshot->stamp)) return fail(source_changed_during_scan_error(kProduct));
  // Reached only when no message was mapped, since a message before the metadata fails inside the
  // visitor. A rollout with nothing but "event_msg" records ends here.
  if (!state.native_id) {
    return fail(
        corrupt("codex.session_metadata_missing", "The Codex rollout has no session metadata record"));
  }
  // Reasoning items and items without a payload add no message, so metadata followed only by those
  // fails here.
  if (state.messages.empty()) {
    return fail(corrupt("codex.messages_missing", "The Codex rollout contains no supported response items"));
  }

  Session fields;
  fields.source_native_id = *state.native_id;
  // Must run before the messages are moved into the session below. The raw prompt is found first
  // and then shaped by prompt_title_text, as in the summary.
  fields.title = find_codex_first_prompt(state.messages);
  if (fields.title) fields.title = prompt_title_text(*fields.title);
  fields.working_directory = std::move(state.working_directory);
  fields.created_at = state.start_time;
  // Stays empty when no record in the rollout had a valid time.
  fields.updated_at = state.last_line_time;

  const ParseFaceArgs args{path, std::string(source_location_id), now, &rule, &limits};
  FileParseOutcome outcome;
  // The frame is set because native_id was checked above. Working directory, messages and tally
  // are moved out, so the state is spent after this.
  outcome.parsed = assemble_parsed_session(kProduct, rule, *state.frame, args, relative_path, *snapshot,
                                           std::move(fields), std::move(state.messages), state.partial);
  outcome.unknown_count = state.unknown_count;
  outcome.tally = std::move(state.tally);
  note_unfinished_last_line(*read, outcome);
  return outcome;
}

// Branches on the payload's type to choose role, parts and native id, then derives the message id
// and evidence in one place for all branches. Anything unrecognised is kept whole in an unknown
// part instead of being dropped.
Message map_codex_response_item(JsonValue&& payload, std::uint64_t line_number,
                                std::optional<std::uint64_t> line_time, std::string_view native_session_id,
                                std::string_view observation_id, std::string_view artifact_id,
                                std::string_view content_hash) {
  const std::string* type_text = payload.find_string("type");
  // A copy, because some branches move the whole payload away while the type is still needed for
  // the message id.
  const std::string payload_type = type_text ? *type_text : std::string("missing_type");

  Message message;
  std::optional<std::string> native_id;
  // Has to be called before the payload is moved; both branches that use it do so first.
  const auto id_member = [&payload]() -> std::optional<std::string> {
    const std::string* id = payload.find_string("id");
    return id ? std::optional<std::string>(*id) : std::nullopt;
  };
  if (payload_type == "message") {
    const std::string* role = payload.find_string("role");
    // An absent role becomes an empty view, which matches no name below and ends as Unknown.
    const std::string_view r = role ? std::string_view(*role) : std::string_view();
    if (r == "user") {
      message.role = MessageRole::User;
    } else if (r == "assistant") {
      message.role = MessageRole::Assistant;
    } else if (r == "system" || r == "developer") {
      // The two kinds of instruction message share one role.
      message.role = MessageRole::System;
    } else if (r == "tool") {
      message.role = MessageRole::Tool;
    } else {
      message.role = MessageRole::Unknown;
    }
    native_id = id_member();
    JsonValue* content = movable_member(payload, "content");
    if (content && content->is_array()) {
      // Only the content array is taken; the rest of the payload is not kept.
      message.content = codex_content_item_text(std::move(content->as_array()));
    } else {
      // Content that is absent or not an array, such as a plain string, is not read as text. The
      // whole payload is kept in one unknown part, while the role found above stands.
      message.content.push_back(codex_unknown_part("message", std::move(payload)));
    }
  } else if (payload_type == "function_call" || payload_type == "custom_tool_call") {
    ToolCallPart call;
    call.tool_call_id = call_id_of(payload);
    const std::string* name = payload.find_string("name");
    call.name = name ? *name : std::string("unknown-tool");
    const std::string* text = payload.find_string("arguments");
    // Both call types are read alike: "arguments" wins, and "input" is used only when "arguments"
    // is not there as a string.
    if (!text) text = payload.find_string("input");
    const std::string_view arguments = text ? std::string_view(*text) : std::string_view();
    // Arguments are usually JSON written as a string; anything else is kept
    // as the string it is.
    auto parsed = parse_json_text(arguments);
    // The text {"a":1} becomes an object and 42 becomes a number, while ls -la is not JSON and
    // stays a string.
    call.arguments = parsed ? std::move(*parsed) : JsonValue(arguments);
    native_id = call.tool_call_id;
    message.role = MessageRole::Tool;
    message.content.push_back(ContentPart{std::move(call)});
  } else if (payload_type == "function_call_output" || payload_type == "custom_tool_call_output") {
    ToolResultPart result;
    result.tool_call_id = call_id_of(payload);
    JsonValue* output = movable_member(payload, "output");
    // Moved as it is, whatever its JSON type. Without an "output" the result keeps its default
    // value.
    if (output) result.result = std::move(*output);
    // A call and its output share this id, yet their message ids are derived from different inputs
    // because the payload type is one of them: "function_call" for one, "function_call_output" for
    // the other.
    native_id = result.tool_call_id;
    message.role = MessageRole::Tool;
    message.content.push_back(ContentPart{std::move(result)});
  } else {
    // Read first, since the payload is moved into the unknown part below.
    native_id = id_member();
    message.role = MessageRole::Unknown;
    message.content.push_back(codex_unknown_part(payload_type, std::move(payload)));
  }

  const std::string line_text = std::to_string(line_number);
  message.message_id =
      native_id ? derive_message_id({native_session_id, payload_type, "source_native_id", *native_id})
                : derive_message_id({native_session_id, payload_type, "jsonl_line", line_text});
  // Moved only after the message id has been derived from it.
  message.source_native_id = std::move(native_id);
  message.created_at = line_time;
  message.evidence.push_back(EvidenceRef{std::string(observation_id), std::string(artifact_id),
                                         std::string(content_hash),
                                         EvidenceLocator::jsonl_line(line_number)});
  return message;
}

// Parts keep the order of the items, and no item is dropped, so there are as many parts as items.
std::vector<ContentPart> codex_content_item_text(JsonArray&& items) {
  std::vector<ContentPart> parts;
  parts.reserve(items.size());
  for (JsonValue& item : items) {
    const std::string* type = item.find_string("type");
    if (!type) {
      parts.push_back(codex_unknown_part("missing_type", std::move(item)));
      continue;
    }
    if (!is_text_item_type(*type)) {
      // Copied because type points into the item, which the next statement moves away; a view of
      // it would be left dangling.
      const std::string source_type = *type;
      parts.push_back(codex_unknown_part(source_type, std::move(item)));
      continue;
    }
    JsonValue* text = movable_member(item, "text");
    if (text && text->is_string()) {
      parts.push_back(ContentPart{TextPart{std::move(text->as_string())}});
    } else {
      // Nothing has been moved out yet, so the item is kept whole. The label is "text" for
      // "input_text" and "output_text" too; the item's own type remains in the value.
      parts.push_back(codex_unknown_part("text", std::move(item)));
    }
  }
  return parts;
}

ContentPart codex_unknown_part(std::string_view source_type, JsonValue value) {
  return ContentPart{UnknownPart{std::string(source_type), std::move(value)}};
}

// Each id stands in for the other when the preferred one is absent. With id "B" and session_id "A"
// the result is "A", but with a parent_thread_id string as well it is "B". None is returned only
// when neither is a string.
std::optional<std::string> codex_session_native_id(const JsonValue& payload) {
  const std::string* id = payload.find_string("id");
  const std::string* session_id = payload.find_string("session_id");
  const bool forked = payload.find_string("parent_thread_id") != nullptr;
  const std::string* first = forked ? id : session_id;
  const std::string* second = forked ? session_id : id;
  if (first) return *first;
  if (second) return *second;
  return std::nullopt;
}

// Uses the same test as the summary visitor, so injected texts are skipped as titles in both.
std::optional<std::string> find_codex_first_prompt(const std::vector<Message>& messages) {
  return find_first_user_text(messages, [](std::string_view text) { return is_codex_user_prompt(text); });
}

// Only the start of the text counts, after leading white space. A text that opens with an injected
// marker is refused whole, even if typed words follow; a marker further in, as in "why
// <environment_context>", does not matter.
bool is_codex_user_prompt(std::string_view text) {
  const std::string_view rest = trim_leading_unicode_white_space(text);
  if (rest.empty()) return false;
  for (const std::string_view injected :
       {std::string_view("# AGENTS.md instructions for "), std::string_view("<environment_context>"),
        std::string_view("<permissions instructions>")}) {
    if (rest.starts_with(injected)) return false;
  }
  return true;
}

}  // namespace quendrel
