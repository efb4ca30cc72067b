// The full parse of Claude Code transcripts: one session per file, with its
// user, assistant and tool messages in file order and the line each came from.
#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "domain/adapter_receipt.h"
#include "infrastructure/adapter_runtime/adapter_helpers.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_adapter.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_internal.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_records.h"

namespace quendrel {
namespace {

constexpr SupportedProduct kProduct = SupportedProduct::claude_code;
// These two fill in for a tool block that lacks its id or name, so the call or result still
// becomes a part. Every block without an id gets the same value, so it cannot pair a result with
// its call.
constexpr std::string_view kUnknownToolCallId = "unknown-tool-call";
constexpr std::string_view kUnknownToolName = "unknown-tool";

// Record kinds that carry no conversation text; they only shape the session's
// times and working directory, and are counted.
constexpr std::array<std::string_view, 8> kTalliedKinds = {
    "mode",        "system",          "attachment",      "atis-latch",
    "last-prompt", "permission-mode", "queue-operation", "file-history-snapshot"};

// A kind listed here leaves the parse complete, while one that neither this list nor walk knows
// marks the session partial. Adding a kind therefore changes the outcome, not just the counts.
bool is_tallied_kind(std::string_view kind) {
  return std::find(kTalliedKinds.begin(), kTalliedKinds.end(), kind) != kTalliedKinds.end();
}

// Neither kind yields a part, so an assistant record holding nothing but thinking ends up without
// parts and is tallied as a non-message.
bool is_thinking_kind(std::string_view kind) {
  return kind == "thinking" || kind == "redacted_thinking";
}

StructuredError session_id_missing_error() {
  return claude_code_adapter_error("claude_code.session_id_missing", ErrorCategory::CorruptData,
                                   "The Claude Code transcript has no stable session id");
}
StructuredError conflicting_session_ids_error() {
  return claude_code_adapter_error("claude_code.conflicting_session_ids", ErrorCategory::CorruptData,
                                   "The Claude Code transcript declares more than one session id");
}
StructuredError messages_missing_error() {
  return claude_code_adapter_error("claude_code.messages_missing", ErrorCategory::CorruptData,
                                   "The Claude Code transcript contains no supported messages");
}

// Blocks are taken apart, not copied: each record is walked once and then
// dropped, and tool output, the bulk of a transcript, is not held twice.

// A block kept whole because it is not understood, so nothing of it is lost.
ContentPart claude_code_unknown_part(std::string_view kind, JsonValue&& block) {
  std::string source_type(kind);  // `kind` may point into the block
  return ContentPart{UnknownPart{std::move(source_type), std::move(block)}};
}

ContentPart text_part(std::string&& text) {
  return ContentPart{TextPart{std::move(text)}};
}

// The kinds user and assistant blocks share: text, skipped thinking, and
// anything not understood.
std::optional<ContentPart> map_shared_block(std::string_view kind, JsonValue& block) {
  // text_block confirms that the string member exists before it is moved out, which is why the
  // pointer below is followed without a test. A text block whose text is no string is skipped.
  if (kind == "text") {
    if (!claude_code::text_block(block)) return std::nullopt;
    return text_part(std::move(movable_member(block, "text")->as_string()));
  }
  if (is_thinking_kind(kind)) return std::nullopt;
  return claude_code_unknown_part(kind, std::move(block));
}

// One block of a user record to at most one part; none skips the block.
std::optional<ContentPart> map_claude_code_user_block(JsonValue& block) {
  const std::string_view kind = claude_code::record_kind(block);
  if (kind != "tool_result") return map_shared_block(kind, block);
  const std::string* id = block.find_string("tool_use_id");
  // Only the content member is moved out, so the id pointer taken above still points at a live
  // string. The output keeps its JSON shape, and an absent member becomes a default JsonValue.
  JsonValue* content = movable_member(block, "content");
  return ContentPart{ToolResultPart{id ? *id : std::string(kUnknownToolCallId),
                                    content ? std::move(*content) : JsonValue()}};
}

// One block of an assistant record to at most one part; none skips the block.
std::optional<ContentPart> map_claude_code_assistant_block(JsonValue& block) {
  const std::string_view kind = claude_code::record_kind(block);
  if (kind != "tool_use") return map_shared_block(kind, block);
  const std::string* id = block.find_string("id");
  const std::string* name = block.find_string("name");
  // The arguments travel as raw JSON; a call without input still becomes a part, with a default
  // JsonValue.
  JsonValue* input = movable_member(block, "input");
  return ContentPart{ToolCallPart{id ? *id : std::string(kUnknownToolCallId),
                                  name ? *name : std::string(kUnknownToolName),
                                  input ? std::move(*input) : JsonValue()}};
}

// Keeps the parts map_block returns, in block order: text, thinking, text gives two parts. The
// result is empty when every block is skipped, which both callers read as "no message". Mapping
// moves data out of the blocks, so whatever else is needed from them must be read first.
template <class MapBlock>
std::vector<ContentPart> map_blocks(JsonArray& blocks, MapBlock map_block) {
  std::vector<ContentPart> parts;
  parts.reserve(blocks.size());
  for (JsonValue& block : blocks) {
    if (auto part = map_block(block)) parts.push_back(std::move(*part));
  }
  return parts;
}

// The first non-blank text of a user message, untrimmed.
std::optional<std::string_view> first_prompt_text(const std::vector<Message>& messages) {
  for (const Message& message : messages) {
    // Text that shares a record with a tool result has the Tool role, so it is passed over here
    // and cannot become the title.
    if (message.role != MessageRole::User) continue;
    for (const ContentPart& part : message.content) {
      const auto* text = std::get_if<TextPart>(&part.value);
      // The view points into the message's own text, so the caller must use it before the messages
      // are moved.
      if (text && !claude_code::trim_unicode_white_space(text->text).empty()) return text->text;
    }
  }
  return std::nullopt;
}

// The working state of one file while its records are walked.
class TranscriptWalk {
 public:
  // The frame is held by reference and must outlive the walk; the id is owned.
  TranscriptWalk(std::string native_id, const ParsedSessionFrame& frame)
      : native_id_(std::move(native_id)), frame_(frame) {}

  // Takes one record, in file order, and moves the content out of it, so a record can be walked
  // only once. Times and working directory are read before the kind is looked at, so tallied and
  // unknown records supply them too.
  void walk(JsonlEntry& entry) {
    JsonValue& record = entry.value;
    const auto time = claude_code::timestamp_ms(record);
    if (time) {
      // First and last mean file order, not smallest and largest; records without a readable time
      // leave both alone.
      if (!first_time_) first_time_ = time;
      last_time_ = time;
    }
    // The first cwd wins; a later change of directory within the session is not recorded.
    if (!working_directory_) {
      if (const std::string* cwd = record.find_string("cwd")) working_directory_ = *cwd;
    }
    // This view points at the record's own type string. It stays valid through the calls below
    // because they move data only from inside the message content.
    const std::string_view kind = claude_code::record_kind(record);
    if (kind == "user" || kind == "assistant") {
      auto parts = kind == "user" ? user_parts(record) : assistant_parts(record);
      if (parts) {
        add_message(record, kind, entry.line_number, time, parts->first, std::move(parts->second));
      } else {
        // A user or assistant record that gave no parts leaves a trace in the tally, for example
        // "record:user.non_message", and does not make the session partial.
        count(std::string("record:") + std::string(kind) + ".non_message");
      }
    } else if (kind == "ai-title" || kind == "custom-title") {
      // The last non-blank title in the file wins, whichever of the two kinds carries it. A blank
      // one does not erase an earlier title.
      if (auto text = claude_code::title_field(record)) {
        const std::string_view trimmed = claude_code::trim_unicode_white_space(*text);
        if (!trimmed.empty()) title_ = std::string(trimmed);
      }
    } else if (is_tallied_kind(kind)) {
      count("record:" + std::string(kind));
    } else {
      // A kind nobody handles is counted as unknown and also tallied by name, so the outcome shows
      // which kind it was.
      unknown_count_ = saturating_add(unknown_count_, 1);
      partial_ = true;
      count("record:" + std::string(kind));
    }
  }

  bool has_messages() const { return !messages_.empty(); }

  // Moves the collected state into the outcome, so call it once, after the last record.
  FileParseOutcome finish(const ParseFaceArgs& args, const ParseTarget& target,
                          const SourceFileSnapshot& snapshot) {
    Session fields;
    fields.source_native_id = native_id_;
    // The title must be settled before messages_ is moved further down, because the prompt is a
    // view into those messages. A declared title beats the first prompt; with neither, the title
    // is left unset.
    if (title_) {
      fields.title = std::move(title_);
    } else if (auto prompt = first_prompt_text(messages_)) {
      fields.title = claude_code_title_text(*prompt);
    }
    fields.working_directory = std::move(working_directory_);
    fields.created_at = first_time_;
    fields.updated_at = last_time_;
    FileParseOutcome outcome;
    outcome.parsed = assemble_parsed_session(kProduct, *args.rule, frame_, args, target.relative_path,
                                             snapshot, std::move(fields), std::move(messages_), partial_);
    outcome.unknown_count = unknown_count_;
    outcome.tally = std::move(tally_);
    return outcome;
  }

 private:
  using RoleAndParts = std::pair<MessageRole, std::vector<ContentPart>>;

  // Turns a user record into a role and its parts, or nothing if it is no message. String content
  // becomes a single text part; an array is mapped block by block.
  static std::optional<RoleAndParts> user_parts(JsonValue& record) {
    // message_content takes and returns const, but the record itself is mutable here, so casting
    // the const away to move from it is legal.
    JsonValue* content = const_cast<JsonValue*>(claude_code::message_content(record));
    if (!content) return std::nullopt;
    if (content->is_string()) {
      // Text Claude Code injected itself (meta records, task or hook output).
      if (claude_code::is_meta(record) || claude_code::origin_is_not_human(record)) return std::nullopt;
      std::vector<ContentPart> parts;
      parts.push_back(text_part(std::move(content->as_string())));
      return RoleAndParts{MessageRole::User, std::move(parts)};
    }
    if (!content->is_array()) return std::nullopt;
    JsonArray& blocks = content->as_array();
    // Tool output comes back to the model in a user record.
    const bool tool = std::any_of(blocks.begin(), blocks.end(), claude_code::is_tool_result_block);
    // A tool result is kept whatever the origin says; without one, a non-human origin drops the
    // record.
    if (!tool && claude_code::origin_is_not_human(record)) return std::nullopt;
    auto parts = map_blocks(blocks, map_claude_code_user_block);
    if (parts.empty()) return std::nullopt;
    // One tool result is enough to give the whole message the Tool role, even when text blocks
    // stand beside it.
    return RoleAndParts{tool ? MessageRole::Tool : MessageRole::User, std::move(parts)};
  }

  static std::optional<RoleAndParts> assistant_parts(JsonValue& record) {
    JsonValue* content = const_cast<JsonValue*>(claude_code::message_content(record));
    if (!content || !content->is_array()) return std::nullopt;
    auto parts = map_blocks(content->as_array(), map_claude_code_assistant_block);
    if (parts.empty()) return std::nullopt;
    return RoleAndParts{MessageRole::Assistant, std::move(parts)};
  }

  void add_message(const JsonValue& record, std::string_view kind, std::uint64_t line,
                   std::optional<std::uint64_t> time, MessageRole role, std::vector<ContentPart> parts) {
    const std::string* uuid = record.find_string("uuid");
    const std::string line_text = std::to_string(line);
    Message message;
    message.message_id = derive_message_id({native_id_, kind, uuid ? std::string_view(*uuid) : line_text});
    if (uuid) message.source_native_id = *uuid;
    message.role = role;
    message.created_at = time;
    message.content = std::move(parts);
    message.evidence.push_back(frame_.evidence_at_line(line));
    const bool has_unknown =
        std::any_of(message.content.begin(), message.content.end(),
                    [](const ContentPart& p) { return p.kind() == ContentKind::Unknown; });
    // Counted once per message: three unknown blocks in one message add 1, not 3.
    if (has_unknown) {
      unknown_count_ = saturating_add(unknown_count_, 1);
      partial_ = true;
    }
    messages_.push_back(std::move(message));
  }

  // A new key starts at zero through operator[], and the sum saturates instead of wrapping.
  void count(std::string key) {
    std::uint64_t& n = tally_[std::move(key)];
    n = saturating_add(n, 1);
  }

  std::string native_id_;
  const ParsedSessionFrame& frame_;
  std::optional<std::string> title_;
  std::optional<std::string> working_directory_;
  std::optional<std::uint64_t> first_time_;
  std::optional<std::uint64_t> last_time_;
  std::vector<Message> messages_;
  std::map<std::string, std::uint64_t> tally_;
  std::uint64_t unknown_count_ = 0;
  bool partial_ = false;
};

// The first declared session id; any other id declared later conflicts.
Result<std::string> native_session_id(const std::vector<JsonlEntry>& entries) {
  // The view points into the entries, so the result is returned as an owned string that survives
  // their being emptied later. Records without an id are ignored: A, none, A gives A, while A,
  // none, B fails.
  std::optional<std::string_view> chosen;
  for (const JsonlEntry& entry : entries) {
    auto id = claude_code::session_native_id(entry.value);
    if (!id) continue;
    if (!chosen) {
      chosen = id;
    } else if (*id != *chosen) {
      return fail(conflicting_session_ids_error());
    }
  }
  if (!chosen) return fail(session_id_missing_error());
  return std::string(*chosen);
}

// Reads the whole file, settles the session id, then walks the records. The id needs its own pass
// first, since every message id is derived from it and the walk empties the entries.
Result<FileParseOutcome> parse_transcript_file(const ParseTarget& target, const ParseFaceArgs& args) {
  auto read = snapshot_and_read_records(kProduct, target.path, *args.limits);
  if (!read) return fail(std::move(read.error()));
  auto native_id = native_session_id(read->entries);
  if (!native_id) return fail(std::move(native_id.error()));

  // The frame is built before the id is moved into the walk, and declared before it so that it
  // outlives the walk's reference.
  const ParsedSessionFrame frame = new_parsed_session_frame(
      kProduct, *args.rule, *native_id, args.source_location_id, target.relative_path, read->snapshot);
  TranscriptWalk walk(std::move(*native_id), frame);
  for (JsonlEntry& entry : read->entries) {
    walk.walk(entry);
    entry.value = JsonValue();  // what the walk did not take goes now
  }
  // A file with only titles, tallied or unknown records fails here, and its counts go with it.
  if (!walk.has_messages()) return fail(messages_missing_error());
  FileParseOutcome outcome = walk.finish(args, target, read->snapshot);
  note_unfinished_last_line(read->summary, outcome);
  return outcome;
}

}  // namespace

Result<ParseFaceResult> parse_claude_code_transcript(const std::filesystem::path& path,
                                                     std::string_view source_location_id, std::uint64_t now,
                                                     const LoadedAdapterRule& rule,
                                                     const SourceReadLimits& limits) {
  const ParseFaceArgs args{path, std::string(source_location_id), now, &rule, &limits};
  ParseFrameHooks hooks;
  // The hooks capture path, limits and args by reference, so they must not be used after this
  // function returns.
  hooks.list_targets = [&]() -> Result<std::vector<ParseTarget>> {
    const bool root_is_a_file = claude_code::root_is_file(path);
    auto files = claude_code::list_transcripts(path, root_is_a_file, limits);
    if (!files) return fail(std::move(files.error()));
    std::vector<ParseTarget> targets;
    targets.reserve(files->size());
    for (auto& file : *files) {
      // The relative path is worked out before the file path is moved into the target.
      std::string relative = claude_code::relative_path(path, root_is_a_file, file);
      targets.push_back(ParseTarget{std::move(file), std::move(relative)});
    }
    return targets;
  };
  hooks.parse_file = [&](const ParseTarget& target) { return parse_transcript_file(target, args); };
  return run_parse_frame(kProduct, args, hooks);
}

}  // namespace quendrel
