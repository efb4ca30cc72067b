/*
 * Finds Antigravity conversations under a root folder and turns their JSONL transcripts into
 * sessions. Discovery starts from the conversation databases and fills each entry from a row of
 * the summaries database, the start of the transcript and the file's metadata. Parsing goes
 * through run_parse_frame, whose hooks list the transcripts and parse each one. A parse hashes the
 * file, then sends its records through visit_step and map_antigravity_step, which work on one
 * AntigravityTranscriptState. Records must be visited in file order, because tool results take
 * their call ids from a queue filled by earlier planner responses.
 */
#include "infrastructure/adapter_runtime/antigravity/antigravity_adapter.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <variant>

#include "domain/enum_text.h"
#include "domain/identifiers.h"
#include "domain/utf8.h"
#include "infrastructure/adapter_runtime/adapter_helpers.h"
#include "infrastructure/parsing/source_file.h"
#include "infrastructure/parsing/sqlite_source.h"
#include "platform/fs/file_system.h"
#include "platform/fs/windows_path.h"

namespace quendrel {
namespace {

constexpr SupportedProduct kProduct = SupportedProduct::antigravity;
constexpr std::string_view kSummariesTable = "conversation_summaries";
constexpr std::string_view kTranscriptTail = ".system_generated/logs/transcript.jsonl";

// Whole milliseconds: 1999999 ns gives 1. A value too large for 64 bits is held at UINT64_MAX
// instead of wrapping.
std::optional<std::uint64_t> unix_ms_of(const std::optional<fs::UnixNanos>& nanos) {
  if (!nanos) return std::nullopt;
  const fs::UnixNanos ms = *nanos / 1000000;
  return ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms);
}

// ------------------------------------------------------------ summary rows

struct SummaryRow {
  // Empty when the cell holds no readable time; discovery then uses the file's own modification
  // time.
  std::optional<std::uint64_t> time;
  std::optional<std::string> preview;
  std::optional<std::string> workspace;
};

// A blank preview counts as none, so that discovery can fall back to the transcript's prompt.
// White space is only tested for: an accepted preview keeps what surrounds it.
std::optional<std::string> preview_of(const SqliteValue& cell) {
  const auto* text = std::get_if<std::string>(&cell);
  if (!text || trim_unicode_white_space(*text).empty()) return std::nullopt;
  return *text;
}

// The first of a JSON array of strings, without a leading "file://". The
// rest is kept as written: no percent-decoding, no change of separators.
std::optional<std::string> workspace_of(const SqliteValue& cell) {
  const auto* text = std::get_if<std::string>(&cell);
  if (!text) return std::nullopt;
  auto value = parse_json_text(*text);
  if (!value || !value->is_array() || value->as_array().empty()) return std::nullopt;
  // One element that is not a string voids the whole list, even when the first one is usable.
  for (const JsonValue& element : value->as_array()) {
    if (!element.is_string()) return std::nullopt;
  }
  std::string first = std::move(value->as_array().front().as_string());
  constexpr std::string_view kFileScheme = "file://";
  if (std::string_view(first).starts_with(kFileScheme)) first.erase(0, kFileScheme.size());
  return first;
}

// Antigravity writes "2025-01-02 03:04:05Z"; only the first blank stands for "T".
std::optional<std::uint64_t> modified_time_of(const SqliteValue& cell) {
  const auto* text = std::get_if<std::string>(&cell);
  if (!text) return std::nullopt;
  std::string rfc3339 = *text;
  // A text without a blank, such as one that already has its "T", is parsed unchanged.
  if (const auto blank = rfc3339.find(' '); blank != std::string::npos) rfc3339[blank] = 'T';
  return parse_rfc3339_ms(rfc3339);
}

// Reads the summary rows, keyed by conversation id. They are optional: no database file or no
// summaries table gives an empty map. A database that is there but cannot be opened or queried is
// an error, and it ends the discovery.
Result<std::map<std::string, SummaryRow>> read_summary_rows(const std::filesystem::path& root,
                                                            const SourceReadLimits& limits) {
  std::map<std::string, SummaryRow> rows;
  const auto database = root / kAntigravitySummariesDatabase;
  if (!path_names_file(database)) return rows;
  // The connection closes when `source` goes, before the files are listed.
  auto source = open_sqlite_source(database, limits);
  if (!source) return fail(std::move(source.error()));
  auto tables = list_sqlite_tables(*source);
  if (!tables) return fail(std::move(tables.error()));
  if (std::find(tables->begin(), tables->end(), kSummariesTable) == tables->end()) return rows;
  // The order here fixes the indexes used below: row[0] is the id and row[3] the time.
  const std::vector<std::string> columns = {"conversation_id", "preview", "workspace_uris",
                                            "last_modified_time"};
  auto page = read_sqlite_page(*source, kSummariesTable, columns, 0, limits.sqlite_max_rows);
  if (!page) return fail(std::move(page.error()));
  for (const SqliteSourceRow& row : *page) {
    if (row.size() != columns.size()) continue;
    const auto* id = std::get_if<std::string>(&row[0]);
    // A row with an unusable id is skipped, whereas a database file with an unusable name ends the
    // discovery with an error.
    if (!id || !is_safe_conversation_id(*id)) continue;
    // A later row of the same id replaces an earlier one.
    rows.insert_or_assign(*id,
                          SummaryRow{modified_time_of(row[3]), preview_of(row[1]), workspace_of(row[2])});
  }
  return rows;
}

StructuredError unsafe_file_name_error() {
  return antigravity_adapter_error("antigravity.invalid_conversation_id", ErrorCategory::InvalidInput,
                                   "An AntiGravity conversation database has an unsafe file name");
}

// ------------------------------------------------------------- transcripts

// The state of one transcript's read, created empty for each transcript.
struct AntigravityTranscriptState {
  // First and last in file order, not the smallest and largest: both come from records whose
  // created_at could be read.
  std::optional<std::uint64_t> first_time;
  std::optional<std::uint64_t> last_time;
  std::optional<std::string> working_directory;
  AntigravityStepIdentity identity;
  // Ids of tool calls that no tool step has answered yet, oldest first.
  std::deque<std::string> pending_tool_calls;
  // Set by the first step of an unknown type and not cleared again; it goes into the assembled
  // session.
  bool partial = false;
  std::uint64_t unknown_count = 0;
  std::vector<Message> messages;
  std::map<std::string, std::uint64_t> tally;
};

// Takes one record into the state. The time and the folder are read first, because
// map_antigravity_step may move the record's content away.
void visit_step(AntigravityTranscriptState& state, std::uint64_t line_number, JsonValue&& record) {
  const auto time = rfc3339_member_ms(record, "created_at");
  if (time) {
    if (!state.first_time) state.first_time = time;
    state.last_time = time;
  }
  // Each USER_INPUT is searched until one yields a folder, so a first prompt without an arrow line
  // does not end the search.
  if (!state.working_directory) {
    const std::string* type = record.find_string("type");
    const std::string* content = record.find_string("content");
    if (type && *type == "USER_INPUT" && content) state.working_directory = antigravity_arrow_line(*content);
  }
  auto message =
      map_antigravity_step(std::move(record), line_number, time, state.identity, state.pending_tool_calls);
  // A record without a type gives no message, yet its created_at has already counted towards the
  // session's times.
  if (!message) {
    add_tally(state.tally, "step:missing_type");
    return;
  }
  if (message->role == MessageRole::Unknown) {
    state.partial = true;
    state.unknown_count = saturating_add(state.unknown_count, 1);
  }
  state.messages.push_back(std::move(*message));
}

// The name of the nearest folder above the file that is not part of the
// layout Antigravity CLI writes; "transcript-" and the hash's start without one.
std::string conversation_id_of(const std::filesystem::path& file, std::string_view content_hash) {
  static constexpr std::array<std::string_view, 4> kLayoutNames = {"logs", ".system_generated", "brain",
                                                                   "antigravity-cli"};
  // For "brain/abc/.system_generated/logs/transcript.jsonl" the walk passes "logs" and
  // ".system_generated" and returns "abc".
  std::filesystem::path folder = file.parent_path();
  while (true) {
    std::string name = folder.filename().native();
    // An empty name means no folder is left to look at, ".." does not name the real folder, and
    // bytes that are not UTF-8 cannot serve as id text. All three lead to the name made from the
    // hash.
    if (name.empty() || name == ".." || !is_valid_utf8(name)) break;
    if (name != "." && std::find(kLayoutNames.begin(), kLayoutNames.end(), name) == kLayoutNames.end()) {
      return name;
    }
    std::filesystem::path above = folder.parent_path();
    if (above == folder) break;
    folder = std::move(above);
  }
  // This id depends on the content, so the same transcript gets another one after it grows.
  return "transcript-" + std::string(content_hash.substr(0, 16));
}

// Step types whose content is taken as a tool's result. Each such step uses up one waiting call
// id, if there is one.
constexpr std::array<std::string_view, 9> kToolStepTypes = {
    "GENERIC",     "VIEW_FILE",   "SEARCH_WEB",     "CHECKPOINT",      "CODE_ACTION",
    "RUN_COMMAND", "GREP_SEARCH", "LIST_DIRECTORY", "READ_URL_CONTENT"};

bool is_tool_step(std::string_view type) {
  return std::find(kToolStepTypes.begin(), kToolStepTypes.end(), type) != kToolStepTypes.end();
}

// Builds the parts of an assistant message: its text first, then its tool calls in the order
// written. Each call's id is also queued for the tool steps that follow.
std::vector<ContentPart> planner_response_parts(JsonValue&& record, const std::string& step_index,
                                                std::deque<std::string>& pending_tool_calls) {
  std::vector<ContentPart> parts;
  if (JsonValue* content = movable_member(record, "content");
      content && content->is_string() && !content->as_string().empty()) {
    parts.push_back(ContentPart{TextPart{std::move(content->as_string())}});
  }
  if (JsonValue* calls = movable_member(record, "tool_calls"); calls && calls->is_array()) {
    std::size_t number = 0;
    for (JsonValue& element : calls->as_array()) {
      ToolCallPart call;
      // Step 4 with two calls gives "step_4_0" and "step_4_1".
      call.tool_call_id = "step_" + step_index + "_" + std::to_string(number++);
      const std::string* name = element.find_string("name");
      call.name = name ? *name : std::string("unknown_tool");
      if (JsonValue* args = movable_member(element, "args")) call.arguments = std::move(*args);
      // Has to come before the next line, which moves `call` and its id into the part.
      pending_tool_calls.push_back(call.tool_call_id);
      parts.push_back(ContentPart{std::move(call)});
    }
  }
  // Whatever was moved out of the record has produced a part, so beyond this line the record is
  // still whole and can be kept as an UnknownPart.
  if (!parts.empty()) return parts;
  if (const std::string* thinking = record.find_string("thinking")) {
    parts.push_back(ContentPart{TextPart{"Thinking:\n" + *thinking}});
  } else {
    // The message keeps the Assistant role, so visit_step does not mark the transcript partial for
    // it; the part is counted by count_unknown_content_parts.
    parts.push_back(ContentPart{UnknownPart{std::string("PLANNER_RESPONSE"), std::move(record)}});
  }
  return parts;
}

}  // namespace

// --------------------------------------------------------------- discovery

bool is_safe_conversation_id(std::string_view id) {
  // The length 3 makes the view include the NUL, where a plain C string would end after the
  // backslash. Refusing both separators keeps the id to a single folder name.
  if (id.empty() || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  const auto components = fs::windows_path_components(id);
  // all_of accepts an empty list, so an id without any component has to be refused separately.
  return !components.empty() &&
         std::all_of(components.begin(), components.end(), [](const fs::WindowsPathComponent& c) {
           return c.kind == fs::WindowsPathComponentKind::normal;
         });
}

Result<std::filesystem::path> antigravity_transcript_path(const std::filesystem::path& root,
                                                          std::string_view conversation_id) {
  // Checked before the join, because the id becomes a folder name inside the returned path.
  if (!is_safe_conversation_id(conversation_id)) {
    return fail(antigravity_adapter_error("antigravity.invalid_conversation_id", ErrorCategory::InvalidInput,
                                          "The AntiGravity conversation id is unsafe"));
  }
  return root / "brain" / std::string(conversation_id) / std::string(kTranscriptTail);
}

bool antigravity_conversations_folder_missing(const std::filesystem::path& root) {
  // Looks at the entry itself, so a link whose target is gone still counts as present. An error of
  // another kind does not count as missing either.
  const auto metadata = fs::symlink_metadata(root / kAntigravityConversationsFolder);
  return !metadata && metadata.error().kind == fs::FsErrorKind::not_found;
}

// Reads only as far as the first prompt that passes is_antigravity_user_text and fills `summary`
// on the way. After a failed read `summary` may be half filled, so pass one that can be thrown
// away.
Result<JsonlReadSummary> read_antigravity_transcript_summary(const std::filesystem::path& path,
                                                             const SourceReadLimits& limits,
                                                             AntigravityTranscriptSummary& summary,
                                                             const WorkStop* stop) {
  auto visitor = [&summary](std::uint64_t, JsonValue&& record) -> Result<JsonlVisit> {
    const std::string* type = record.find_string("type");
    const std::string* content = record.find_string("content");
    if (!type || *type != "USER_INPUT" || !content) return JsonlVisit::next;
    // Searches the content as written, since an arrow line may stand outside the request tags that
    // are stripped next.
    if (!summary.working_directory) summary.working_directory = antigravity_arrow_line(*content);
    const std::string request = strip_user_request_tags(*content);
    // The read goes on to a later prompt, but a folder found in this text is kept.
    if (!is_antigravity_user_text(request)) return JsonlVisit::next;
    summary.first_prompt = prompt_title_text(request);
    return JsonlVisit::stop;
  };
  return read_jsonl_records(path, limits, visitor, stop);
}

// Lists one conversation for each ".db" file. One unsafe name, or one file whose metadata cannot
// be read, fails the whole list, while an unreadable transcript only leaves fields empty.
Result<std::vector<AntigravityConversationSummary>> discover_antigravity_conversations(
    const std::filesystem::path& root, const SourceReadLimits& limits, const WorkStop& stop) {
  auto rows = read_summary_rows(root, limits);
  if (!rows) return fail(std::move(rows.error()));
  auto files = discover_source_files(root / kAntigravityConversationsFolder, limits, stop);
  if (!files) return fail(std::move(files.error()));

  std::vector<AntigravityConversationSummary> out;
  for (const auto& file : *files) {
    if (stop.requested()) return fail(source_read_stopped_error());
    const std::string name = file.filename().native();
    const auto extension = file_name_extension(name);
    // A leading dot starts no extension, so a file named just ".db" is passed over.
    if (!extension || *extension != "db") continue;
    const std::string id(file_name_stem(name));
    if (!is_valid_utf8(id) || !is_safe_conversation_id(id)) return fail(unsafe_file_name_error());
    const auto metadata = fs::metadata(file);
    if (!metadata) {
      return fail(antigravity_adapter_error("antigravity.source_metadata_failed", ErrorCategory::Io,
                                            "An AntiGravity conversation database could not be inspected"));
    }
    // The file name is the key into the rows: "abc.db" looks up "abc".
    const auto row = rows->find(id);
    const SummaryRow* summary_row = row == rows->end() ? nullptr : &row->second;

    // A transcript that is missing or cannot be read leaves the conversation
    // listed without its prompt and folder; one whose read the stop cut
    // short is no such transcript, and the discovery ends there.
    AntigravityTranscriptSummary transcript;
    auto transcript_path = antigravity_transcript_path(root, id);
    if (transcript_path && path_names_file(*transcript_path)) {
      // Kept apart from `transcript`, so that a read that fails midway leaves no half-filled
      // fields in the result.
      AntigravityTranscriptSummary read;
      if (read_antigravity_transcript_summary(*transcript_path, limits, read, &stop)) {
        transcript = std::move(read);
      } else if (stop.requested()) {
        return fail(source_read_stopped_error());
      }
    }

    AntigravityConversationSummary summary;
    summary.conversation_id = id;
    summary.relative_path = relative_path_text(root, file);
    summary.byte_length = metadata->length;
    // For the title the stored preview wins over the transcript, but for the folder below the
    // transcript wins over the row. Both stay empty when neither source has one.
    summary.title = summary_row && summary_row->preview ? summary_row->preview : transcript.first_prompt;
    summary.working_directory = transcript.working_directory
                                    ? transcript.working_directory
                                    : (summary_row ? summary_row->workspace : std::nullopt);
    // The row's time wins over the file's, which may also be absent.
    summary.modified_at =
        summary_row && summary_row->time ? summary_row->time : unix_ms_of(metadata->modified_unix_nanos);
    out.push_back(std::move(summary));
  }
  // By conversation id, each id's files in path order.
  std::vector<std::string> ids;
  ids.reserve(out.size());
  // The ids are copied out first, because the vector they come from is then moved into
  // sorted_by_keys.
  for (const auto& summary : out) ids.push_back(summary.conversation_id);
  auto sorted = sorted_by_keys(std::move(out), ids, stop);
  if (!sorted) return fail(source_read_stopped_error());
  return std::move(*sorted);
}

// ------------------------------------------------------------------- parse

std::vector<std::filesystem::path> filter_antigravity_transcripts(std::vector<std::filesystem::path> paths,
                                                                  bool root_is_file) {
  std::vector<std::filesystem::path> kept;
  for (auto& path : paths) {
    const std::string name = path.filename().native();
    const auto extension = file_name_extension(name);
    if (!extension || *extension != "jsonl") continue;
    // A file handed in directly needs only the extension; inside a folder the name must match
    // exactly, which leaves out other JSONL files.
    if (root_is_file || name == kAntigravityDefaultRelativePath) kept.push_back(std::move(path));
  }
  return kept;
}

// Runs the common parse frame with this adapter's two hooks. Both capture the arguments by
// reference, so they must not outlive this call.
Result<ParseFaceResult> parse_antigravity_source(const std::filesystem::path& path,
                                                 std::string_view source_location_id, std::uint64_t now,
                                                 const LoadedAdapterRule& rule,
                                                 const SourceReadLimits& limits) {
  const ParseFaceArgs args{path, std::string(source_location_id), now, &rule, &limits};
  ParseFrameHooks hooks;
  hooks.record_changed_paths = true;
  hooks.list_targets = [&]() -> Result<std::vector<ParseTarget>> {
    auto files = discover_source_files(path, limits);
    if (!files) return fail(std::move(files.error()));
    const bool root_is_file = path_names_file(path);
    std::vector<ParseTarget> targets;
    for (auto& file : filter_antigravity_transcripts(std::move(*files), root_is_file)) {
      // Worked out before `file` is moved into the target.
      std::string relative;
      if (root_is_file) {
        // With the file itself as root, relative_path_text would find nothing left over and give
        // an empty text, so the file name is used.
        relative =
            file.has_filename() ? path_text(file.filename()) : std::string(kAntigravityDefaultRelativePath);
      } else {
        relative = relative_path_text(path, file);
      }
      targets.push_back(ParseTarget{std::move(file), std::move(relative)});
    }
    return targets;
  };
  hooks.parse_file = [&](const ParseTarget& target) -> Result<FileParseOutcome> {
    auto outcome = parse_antigravity_transcript(target.path, target.relative_path, source_location_id, now,
                                                rule, limits);
    // Adds to the counts that visit_step has already made; a failed parse has no messages to look
    // through.
    if (outcome) count_unknown_content_parts(*outcome);
    return outcome;
  };
  return run_parse_frame(kProduct, args, hooks);
}

// Parses one transcript in two passes over the file, first for its hash and then for its records,
// and assembles the session from the collected state.
Result<FileParseOutcome> parse_antigravity_transcript(const std::filesystem::path& path,
                                                      std::string_view relative_path,
                                                      std::string_view source_location_id, std::uint64_t now,
                                                      const LoadedAdapterRule& rule,
                                                      const SourceReadLimits& limits) {
  // Comes first because the artifact and observation ids, and the fallback conversation id, are
  // derived from the content hash.
  auto snapshot = snapshot_source_file(path, limits.max_source_bytes);
  if (!snapshot) return fail(std::move(snapshot.error()));
  const std::string conversation_id = conversation_id_of(path, snapshot->content_hash);
  const ParsedSessionFrame frame =
      new_parsed_session_frame(kProduct, rule, conversation_id, source_location_id, relative_path, *snapshot);

  AntigravityTranscriptState state;
  state.identity =
      AntigravityStepIdentity{conversation_id, frame.observation_id, frame.artifact_id, frame.content_hash};
  auto visitor = [&state](std::uint64_t line_number, JsonValue&& record) -> Result<JsonlVisit> {
    visit_step(state, line_number, std::move(record));
    return JsonlVisit::next;
  };
  auto read = read_jsonl_records(path, limits, visitor);
  if (!read) return fail(std::move(read.error()));
  // Different stamps mean that the hash may belong to other content than the records just read,
  // and the ids and evidence are built on that hash.
  if (!(read->stamp == snapshot->stamp)) return fail(source_changed_during_scan_error(kProduct));
  // Records without a type leave no message, so a transcript made up of nothing else fails here.
  if (state.messages.empty()) {
    return fail(antigravity_adapter_error("antigravity.messages_missing", ErrorCategory::CorruptData,
                                          "The AntiGravity transcript contains no supported steps"));
  }

  Session fields;
  fields.source_native_id = conversation_id;
  // Needs the messages while the state still owns them; they are moved into the session further
  // down. Without a usable prompt the title stays empty.
  fields.title = find_antigravity_first_prompt(state.messages);
  if (fields.title) fields.title = prompt_title_text(*fields.title);
  fields.working_directory = std::move(state.working_directory);
  fields.created_at = state.first_time;
  fields.updated_at = state.last_time;

  const ParseFaceArgs args{path, std::string(source_location_id), now, &rule, &limits};
  FileParseOutcome outcome;
  outcome.parsed = assemble_parsed_session(kProduct, rule, frame, args, relative_path, *snapshot,
                                           std::move(fields), std::move(state.messages), state.partial);
  outcome.unknown_count = state.unknown_count;
  outcome.tally = std::move(state.tally);
  // Comes after assemble_parsed_session, because it may change the parse status of the observation
  // built there to Partial.
  note_unfinished_last_line(*read, outcome);
  return outcome;
}

// Maps one record to one message and gives none only when "type" is absent or not a text. The type
// decides the role. An unrecognised type still becomes a message, which carries the whole record.
std::optional<Message> map_antigravity_step(JsonValue&& record, std::uint64_t line_number,
                                            std::optional<std::uint64_t> time,
                                            const AntigravityStepIdentity& identity,
                                            std::deque<std::string>& pending_tool_calls) {
  const std::string* type_text = record.find_string("type");
  if (!type_text) return std::nullopt;
  // Copied because `type_text` points into the record, and the branches below may move from it.
  const std::string type = *type_text;
  const JsonValue* index_value = record.find("step_index");
  // A missing, negative or textual step_index is replaced by the line number.
  const std::uint64_t index =
      index_value && index_value->is_unsigned() ? index_value->as_unsigned() : line_number;
  const std::string index_text = std::to_string(index);
  // "content" as a text, taken out of the record; absent counts as empty.
  const auto take_content = [&record]() -> std::string {
    // Call this only while the record is whole; the branches that move the record away do not use
    // it.
    JsonValue* content = movable_member(record, "content");
    return content && content->is_string() ? std::move(content->as_string()) : std::string();
  };

  Message message;
  if (type == "USER_INPUT") {
    message.role = MessageRole::User;
    message.content.push_back(ContentPart{TextPart{strip_user_request_tags(take_content())}});
  } else if (type == "PLANNER_RESPONSE") {
    message.role = MessageRole::Assistant;
    message.content = planner_response_parts(std::move(record), index_text, pending_tool_calls);
  } else if (type == "SYSTEM_MESSAGE" || type == "CONVERSATION_HISTORY") {
    message.role = MessageRole::System;
    message.content.push_back(ContentPart{TextPart{take_content()}});
  } else if (is_tool_step(type)) {
    message.role = MessageRole::Tool;
    ToolResultPart result;
    // Results pair with calls first in, first out across the transcript.
    if (pending_tool_calls.empty()) {
      // No call is waiting, so the result gets an id of its own: step 7 gives "step_7", without
      // the second number that call ids carry.
      result.tool_call_id = "step_" + index_text;
    } else {
      // After calls "step_4_0" and "step_4_1" the next two tool steps take those ids in that
      // order, whatever their types. A call that never got a result keeps its place and is paired
      // with a later one.
      result.tool_call_id = std::move(pending_tool_calls.front());
      pending_tool_calls.pop_front();
    }
    result.result = JsonValue(take_content());
    message.content.push_back(ContentPart{std::move(result)});
  } else {
    message.role = MessageRole::Unknown;
    message.content.push_back(ContentPart{UnknownPart{type, std::move(record)}});
  }

  // The role follows from the type, so two steps of one conversation with the same type and index
  // get the same message id.
  const std::string step_key = "step_" + index_text + "_" + std::string(enum_text(message.role));
  message.message_id =
      derive_message_id({identity.conversation_id, type, "step_index", index_text, step_key});
  // The type is left out here: steps that share an index share this id even when their types
  // differ.
  message.source_native_id = std::string(identity.conversation_id) + ":" + index_text;
  message.created_at = time;
  // Points at the line in the file, not at step_index, since the two can differ.
  message.evidence.push_back(
      EvidenceRef{std::string(identity.observation_id), std::string(identity.artifact_id),
                  std::string(identity.content_hash), EvidenceLocator::jsonl_line(line_number)});
  return message;
}

// Only the first opening tag and the first closing tag after it count: "a <USER_REQUEST> hi
// </USER_REQUEST> b" gives "hi". When either is missing the whole text is kept, and it is trimmed
// in both cases.
std::string strip_user_request_tags(std::string_view text) {
  constexpr std::string_view kOpen = "<USER_REQUEST>";
  constexpr std::string_view kClose = "</USER_REQUEST>";
  std::string_view inner = text;
  if (const auto open = text.find(kOpen); open != std::string_view::npos) {
    const auto start = open + kOpen.size();
    if (const auto close = text.find(kClose, start); close != std::string_view::npos) {
      inner = text.substr(start, close - start);
    }
  }
  return std::string(trim_unicode_white_space(inner));
}

// Tells a prompt from a context block by its start alone: one of these tags further inside the
// text does not matter. A blank text is no prompt.
bool is_antigravity_user_text(std::string_view text) {
  const std::string_view rest = trim_leading_unicode_white_space(text);
  if (rest.empty()) return false;
  for (const std::string_view injected :
       {std::string_view("<user_information>"), std::string_view("<environment_context>"),
        std::string_view("<permissions instructions>")}) {
    if (rest.starts_with(injected)) return false;
  }
  return true;
}

// Looks for the first line that starts with "~" or "/" and holds " -> ", and returns what stands
// before the arrow: "/home/u/p -> x" gives "/home/u/p".
std::optional<std::string> antigravity_arrow_line(std::string_view text) {
  constexpr std::string_view kArrow = " -> ";
  std::size_t pos = 0;
  // Position and size may be equal, for an empty text or after a final line feed. That empty rest
  // is looked at once, has no line feed and ends the loop.
  while (pos <= text.size()) {
    const std::size_t feed = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, feed == std::string_view::npos ? std::string_view::npos : feed - pos);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Trimming also takes the blank after a closing "->", so a line with nothing behind its arrow
    // does not match.
    line = trim_unicode_white_space(line);
    if ((line.starts_with('~') || line.starts_with('/'))) {
      if (const auto arrow = line.find(kArrow); arrow != std::string_view::npos) {
        return std::string(trim_unicode_white_space(line.substr(0, arrow)));
      }
    }
    if (feed == std::string_view::npos) break;
    pos = feed + 1;
  }
  return std::nullopt;
}

// map_antigravity_step has already stripped the request tags, so this check sees the prompt as
// discovery does.
std::optional<std::string> find_antigravity_first_prompt(const std::vector<Message>& messages) {
  return find_first_user_text(messages, [](std::string_view text) { return is_antigravity_user_text(text); });
}

}  // namespace quendrel
