// Written forms and readers of the shared records.
#include <gtest/gtest.h>

#include "domain/export_records.h"
#include "domain/library_query.h"
#include "domain/processing_run.h"
#include "domain/session.h"
#include "domain/ui_preferences.h"

namespace quendrel {
namespace {

// Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's fatal assertions need a function that
// returns void. Text that doesn't parse therefore records a failure and yields a default
// JsonValue, which is JSON null, so the caller runs on instead of dereferencing an empty result.
JsonValue parsed(std::string_view text) {
  auto v = parse_json_text(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// Reads `text` the way a command argument is read: parsed whole first.
template <class F>
std::string read_error(F reader, std::string_view text) {
  // Success and refusal are folded into one string, so a case table needs a single expected column
  // with "OK" standing for any value that reads. The value itself is dropped here; tests that care
  // about its content call the reader directly.
  auto r = reader(parsed(text));
  return r ? std::string("OK") : r.error();
}

// Compares whole strings, so the order of the members is part of what is checked. Optional members
// that were never set are written as null and empty lists as [], rather than being left out;
// adding or moving a member means updating these literals.
TEST(SessionRecords, WriteEveryMemberInOrder) {
  Session s;
  s.session_id = "session:x";
  s.source_product = {"codex", "Codex"};
  EXPECT_EQ(record_to_json_text(s),
            R"({"session_id":"session:x","source_product":{"product_id":"codex","display_name":"Codex"},)"
            R"("source_native_id":null,"title":null,"working_directory":null,"created_at":null,"updated_at":null,)"
            R"("observation_ids":[]})");

  // The enumerator Assistant is written as "assistant" and the sequence as a bare number. Only
  // three members are set, so the rest of the text shows what a default Message writes.
  Message m;
  m.message_id = "message:1";
  m.role = MessageRole::Assistant;
  m.sequence = 4;
  EXPECT_EQ(record_to_json_text(m),
            R"({"message_id":"message:1","source_native_id":null,"parent_message_id":null,"branch_id":null,)"
            R"("sequence":4,"role":"assistant","created_at":null,"content":[],"evidence":[]})");

  // Pairs one kind of content part with its exact text, so a single loop can check all of the
  // kinds listed below.
  struct PartCase {
    ContentPart part;
    std::string_view json;
  };
  // The "type" tag comes first and names the alternative held by the part. In the tool call, the
  // record's own members keep their fixed order, but the free-form arguments are a JsonValue whose
  // keys come out sorted: {"b":1,"a":2} is written as {"a":2,"b":1}. An unknown part still writes
  // both of its members, as nulls.
  const PartCase parts[] = {
      {{TextPart{"hi"}}, R"({"type":"text","text":"hi"})"},
      {{ToolCallPart{"c1", "Read", parsed(R"({"b":1,"a":2})")}},
       R"({"type":"tool_call","tool_call_id":"c1","name":"Read","arguments":{"a":2,"b":1}})"},
      {{ToolResultPart{"c1", JsonValue("ok")}}, R"({"type":"tool_result","tool_call_id":"c1","result":"ok"})"},
      {{UnknownPart{std::nullopt, JsonValue()}}, R"({"type":"unknown","source_type":null,"value":null})"},
      {{QuotedContentPart{"q", {}}}, R"({"type":"quoted_content","text":"q","evidence":[]})"},
      {{ImageReferencePart{"att"}}, R"({"type":"image_reference","attachment_id":"att"})"},
  };
  for (const auto& c : parts) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(record_to_json_text(c.part), c.json);
  }

  // The two-word enumerator NotArchived is written in snake case as "not_archived". An unset byte
  // length is null, which stays distinct from a length of 0.
  Attachment a;
  a.attachment_id = "a";
  a.availability = AttachmentAvailability::NotArchived;
  EXPECT_EQ(record_to_json_text(a),
            R"({"attachment_id":"a","display_name":null,"media_type":null,"byte_length":null,)"
            R"("availability":"not_archived","evidence":[]})");

  // Only the end of the text is matched, from the schema version to the closing brace. A default
  // observation carries schema version 1.0, and the parse status is the one member set here.
  SessionObservation o;
  o.parse_status = ParseStatus::UnsupportedVersion;
  const std::string obs = record_to_json_text(o);
  EXPECT_NE(obs.find(R"("schema_version":{"major":1,"minor":0},"parse_status":"unsupported_version",)"
                     R"("main_branch_id":null,"messages":[],"attachments":[]})"),
            std::string::npos);
}

// Builds the smallest run the tests share: an id, one component version and one input, with
// everything else left at its default. The refusal table below edits the written text of this run
// by searching for pieces such as "succeeded":0, so changing a default or a value here can make
// those searches miss.
ProcessingRun new_run() {
  ProcessingRun r;
  r.processing_run_id = "boundary-1-2-3";
  r.component_versions.push_back({"application", std::string(kApplicationVersion)});
  r.inputs.push_back({"source_product", "codex"});
  return r;
}

// The run takes its component version from kApplicationVersion while the expected text spells out
// 0.8.0, so this literal has to change along with that constant. The defaults show up as kind
// scan_source, status queued, zero counts and null times.
TEST(ProcessingRunRecords, NewRunWritesNullsAndReadsBackEqual) {
  const ProcessingRun run = new_run();
  std::string text;
  write_processing_run_json(run, text);
  EXPECT_EQ(text,
            R"({"processing_run_id":"boundary-1-2-3","schema_version":{"major":1,"minor":0},"kind":"scan_source",)"
            R"("status":"queued","progress":{"completed_units":0,"total_units":null,"phase":null},)"
            R"("counts":{"succeeded":0,"failed":0,"skipped":0,"duplicates":0,"unknown":0,"missing_attachments":0},)"
            R"("started_at":null,"finished_at":null,"component_versions":[{"component":"application","version":"0.8.0"}],)"
            R"("inputs":[{"reference_type":"source_product","reference_id":"codex"}],"outputs":[],)"
            R"("external_data_transfers":[],"errors":[]})");
  // ASSERT stops the test before the dereference if reading failed, and the streamed error says
  // why. Comparing the records, not just the text, shows that no member is lost on the way back.
  auto back = read_processing_run_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, run);

  // A second round trip moves members off their defaults, because a reader that ignored a member
  // would still pass with the default run.
  ProcessingRun full = run;
  full.kind = ProcessingRunKind::VerifyArchive;
  full.status = ProcessingRunStatus::PartiallySucceeded;
  // UINT64_MAX is 18446744073709551615, which a double cannot hold exactly; it would round up to
  // 18446744073709551616. Equality after reading therefore shows that counts keep full 64-bit
  // precision in the text.
  full.counts.succeeded = UINT64_MAX;
  full.progress = {5, 9, "indexing"};
  full.started_at = 1;
  full.finished_at = 2;
  // The last member of the transfer is left absent, so the round trip also covers an optional
  // value inside a list element, next to a nested list of two strings.
  full.external_data_transfers.push_back({"p", {"a", "b"}, 3, std::nullopt});
  full.errors.push_back(export_task_failed_error());
  std::string full_text;
  write_processing_run_json(full, full_text);
  auto full_back = read_processing_run_json(full_text);
  ASSERT_TRUE(full_back.has_value()) << full_back.error();
  EXPECT_EQ(*full_back, full);
  EXPECT_EQ(clone_processing_run(full), full);
}

// Starts from one valid text and changes a single piece per case, so the expected message can be
// traced to that change alone.
TEST(ProcessingRunRecords, ReaderRefusals) {
  std::string base;
  write_processing_run_json(new_run(), base);
  // Replaces only the first occurrence of `from`, in a copy, which leaves `base` intact for the
  // next case. If the piece isn't found the check fails and the unedited text is returned; without
  // that check, a case expecting "OK" could pass without testing anything.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string t = base;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  struct Case {
    std::string text;
    std::string_view error;
  };
  // Null members such as started_at may be missing, but errors and completed_units may not, and
  // unknown members are ignored at any depth. Ranges are tested at their edges: a u16 takes 65535
  // and refuses 65536, and a u64 takes 18446744073709551615. A negative integer is an invalid
  // value, whereas 1.5 is an invalid type. Enum names must match exactly, so neither "Queued" nor
  // "scan-source" is accepted.
  const Case cases[] = {
      {with(R"("started_at":null,"finished_at":null,)", ""), "OK"},
      {with(R"(,"errors":[])", ""), "missing field `errors`"},
      {with(R"("total_units":null,"phase":null)", R"("x":1)"), "OK"},
      {with(R"("completed_units":0,)", ""), "missing field `completed_units`"},
      {with(R"("major":1)", R"("major":65536)"), "invalid value: integer `65536`, expected u16"},
      {with(R"("major":1)", R"("major":65535)"), "OK"},
      {with(R"("succeeded":0)", R"("succeeded":-1)"), "invalid value: integer `-1`, expected u64"},
      {with(R"("succeeded":0)", R"("succeeded":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {with(R"("succeeded":0)", R"("succeeded":18446744073709551615)"), "OK"},
      {with(R"("status":"queued")", R"("status":"Queued")"),
       "unknown variant `Queued`, expected one of `queued`, `running`, `succeeded`, `partially_succeeded`, "
       "`failed`, `cancelling`, `cancelled`"},
      {with(R"("kind":"scan_source")", R"("kind":"scan-source")"),
       "unknown variant `scan-source`, expected one of `boundary_probe`, `discover_sources`, `import_source`, "
       "`scan_source`, `create_archive`, `verify_archive`, `extract_user_utterances`, `compile_context`"},
      {with(R"("kind":"scan_source")", R"("kind":"scan_source","kind":"scan_source")"), "duplicate field `kind`"},
      {with(R"("processing_run_id")", R"("extra":{"deep":[1]},"processing_run_id")"), "OK"},
      {with(R"("skipped":0)", R"("skipped":0,"other":5)"), "OK"},
      {with(R"("outputs":[])", R"("outputs":{})"), "invalid type: map, expected a sequence"},
      {with(R"("external_data_transfers":[])",
            R"("external_data_transfers":[{"provider":"p","data_categories":[],"item_count":1}])"),
       "OK"},
      {with(R"("external_data_transfers":[])", R"("external_data_transfers":[{"provider":"p","item_count":1}])"),
       "missing field `data_categories`"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // This reader takes the text itself, not a value parsed beforehand, so it can see that `kind`
    // was written twice and refuse it. Syntax errors also arrive through the same result, as the
    // lone "{" shows.
    auto r = read_processing_run_json(c.text);
    EXPECT_EQ(r ? std::string("OK") : r.error(), c.error);
  }
}

// An enum written on its own is a complete JSON text, quotes included. A scan result without a run
// keeps the member and writes null.
TEST(ProcessingRunRecords, SmallAnswers) {
  EXPECT_EQ(record_to_json_text(CancelRunOutcome::AlreadyRequested), R"("already_requested")");
  EXPECT_EQ(record_to_json_text(StartupScanResult{true, std::nullopt}), R"({"index_rebuilt":true,"run":null})");
}

// An empty object reads as the default query, so no member is required. The two queries have
// different default limits, 30 for the session list and 40 for the search, which is why both are
// spelled out.
TEST(QueryRecords, Readers) {
  auto empty = read_session_list_query(parsed("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, SessionListQuery{});
  EXPECT_EQ(empty->limit, 30u);

  auto search = read_search_query(parsed("{}"));
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(search->limit, 40u);
  EXPECT_EQ(search->text, "");

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Null suits the optional members but not limit or favorite_only, whose defaults apply only when
  // the member is absent. 2.0 is refused because the written form makes it floating point, and
  // 18446744073709551616, one past the u64 maximum, is parsed as a double and reported in that
  // form. Camel-case keys count as unknown, so even "sourceProductIds":5 passes unread. An array
  // fills the members by position: six elements fit, a seventh is refused.
  const Case list_cases[] = {
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"limit":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"limit":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"limit":null})", "invalid type: null, expected u64"},
      {R"({"limit":0})", "OK"},
      {R"({"limit":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"source_product_ids":null,"working_directories":[]})", "OK"},
      {R"({"source_product_ids":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"favorite_only":null})", "invalid type: null, expected a boolean"},
      {R"({"updated_until":null})", "OK"},
      {R"({"favoriteOnly":true,"sourceProductIds":5})", "OK"},
      {R"("x")", "invalid type: string \"x\", expected struct SessionListQuery"},
      {R"([0,5,null,null,null,true])", "OK"},
      {R"([0,5,null,null,null,true,1])", "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : list_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(read_session_list_query, c.text), c.error);
  }
  // Parsing to a JsonValue comes first and keeps the last of a repeated key, so the reader sees
  // only 7. This differs from the processing run reader, which works on the text and reports a
  // duplicate field.
  auto twice = read_session_list_query(parsed(R"({"limit":5,"limit":7})"));
  EXPECT_EQ(twice->limit, 7u);
  // An empty array is accepted because every member of the search query has a default to fall back
  // on. Null is still refused for the text, whose default is the empty string.
  EXPECT_EQ(read_error(read_search_query, "[]"), "OK");
  EXPECT_EQ(read_error(read_search_query, "5"), "invalid type: integer `5`, expected struct SearchQuery");
  EXPECT_EQ(read_error(read_search_query, R"({"text":null})"), "invalid type: null, expected a string");
}

// Checks the answers written back to a caller. The page has offset 1000 with a total of 10, and
// both are written as given: the writer does not clamp the offset or compare the two.
TEST(QueryRecords, AnswerForms) {
  SessionSummary s;
  s.session_id = "session:a";
  s.source_product_id = "codex";
  s.source_product_name = "Codex";
  PagedList<SessionSummary> page{{s}, 1000, 30, 10};
  EXPECT_EQ(record_to_json_text(page),
            R"({"items":[{"session_id":"session:a","title":null,"working_directory":null,"source_product_id":"codex",)"
            R"("source_product_name":"Codex","created_at":null,"updated_at":null,"message_count":null,)"
            R"("attachment_count":null,"is_favorite":false}],"offset":1000,"limit":30,"total":10})");
  // Codex is listed first here but claude_code is written first, since the counts come out ordered
  // by product id. An empty map is {} and not null.
  ProductSessionCounts counts{{"codex", 2}, {"claude_code", 1}};
  EXPECT_EQ(record_to_json_text(counts), R"({"claude_code":1,"codex":2})");
  EXPECT_EQ(record_to_json_text(ProductSessionCounts{}), "{}");
  EXPECT_EQ(record_to_json_text(SidebarRecentFilters{}), R"({"agents":[],"directories":[]})");
  // A search hit with no text writes an empty string for its body, while the absent question is
  // null. Only this stretch of the text is matched; the hit's other members are not checked here.
  SearchHit h;
  h.role = MessageRole::User;
  EXPECT_NE(record_to_json_text(h).find(R"("role":"user","body":"","question":null)"), std::string::npos);
}

// Only the language must be present; the other four members fall back to their defaults. A
// default-built record does have a language, "system", but the reader won't supply it when the
// member is missing.
TEST(UiPreferencesRecord, ReaderDefaultsAndRefusals) {
  auto only_language = read_ui_preferences(parsed(R"({"language":"en"})"));
  ASSERT_TRUE(only_language.has_value());
  EXPECT_EQ(record_to_json_text(*only_language),
            R"({"language":"en","theme":"system","display_fields":["user","assistant"],)"
            R"("sidebar_recent_mode":"agents_and_directories","sidebar_recent_limit":3})");
  EXPECT_EQ(record_to_json_text(UiPreferences{}),
            R"({"language":"system","theme":"system","display_fields":["user","assistant"],)"
            R"("sidebar_recent_mode":"agents_and_directories","sidebar_recent_limit":3})");
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Display fields are plain strings here, so "thinking" is accepted, unlike in the export query,
  // which checks them against a fixed list. An enum may also be written as a map with one key and
  // a null value: {"en":null} reads, while two keys, no key or a value of 1 are refused. A limit
  // of 50 passes, so reading sets no such upper bound. ["en"] is enough as an array because
  // language comes first and the rest have defaults.
  const Case cases[] = {
      {"{}", "missing field `language`"},
      {R"({"language":"zh-CN","display_fields":["user","thinking"]})", "OK"},
      {R"({"language":"zh-cn"})", "unknown variant `zh-cn`, expected one of `system`, `zh-CN`, `en`"},
      {R"({"language":"EN"})", "unknown variant `EN`, expected one of `system`, `zh-CN`, `en`"},
      {R"({"language":"en","theme":"Dark"})", "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {R"({"language":"en","theme":null})", "invalid type: null, expected string or map"},
      {R"({"language":"en","display_fields":null})", "invalid type: null, expected a sequence"},
      {R"({"language":"en","display_fields":["user",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"language":"en","display_fields":[]})", "OK"},
      {R"({"language":"en","sidebar_recent_limit":50})", "OK"},
      {R"({"language":"en","sidebar_recent_limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"language":"en","sidebar_recent_limit":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"language":{"en":null}})", "OK"},
      {R"({"language":{"en":null,"system":null}})", "invalid value: map, expected map with a single key"},
      {R"({"language":{}})", "invalid value: map, expected map with a single key"},
      {R"({"language":{"en":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"language":5})", "invalid type: integer `5`, expected string or map"},
      {R"([])", "invalid length 0, expected struct UiPreferences with 5 elements"},
      {R"(["en"])", "OK"},
      {R"(null)", "invalid type: null, expected struct UiPreferences"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(read_ui_preferences, c.text), c.error);
  }
  // A misspelt key is ignored rather than refused, so the limit silently stays at its default of 3
  // instead of becoming 5.
  auto misspelt = read_ui_preferences(parsed(R"({"language":"en","sidebarRecentLimit":5})"));
  EXPECT_EQ(misspelt->sidebar_recent_limit, 3u);
}

TEST(ExportRecords, ReadersAndWriters) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // session_id and scope are required, and when both are missing session_id is the one reported.
  // Arrays follow the same rule by position: ["s"] lacks scope and fails with length 1, while two
  // elements are enough because the remaining two are optional.
  const Case query_cases[] = {
      {R"({"session_id":"s","scope":"full_conversation"})", "OK"},
      {R"({"session_id":"s","scope":"full_conversation","message_id":null})", "OK"},
      {"{}", "missing field `session_id`"},
      {R"({"scope":"full_conversation"})", "missing field `session_id`"},
      {R"({"sessionId":"s","scope":"full_conversation"})", "missing field `session_id`"},
      {R"({"session_id":"s","scope":"Full_Conversation"})",
       "unknown variant `Full_Conversation`, expected one of `full_conversation`, `question_answer_pairs`, "
       "`personal_only`"},
      {R"({"session_id":"s","scope":{"full_conversation":null}})", "OK"},
      {R"({"session_id":"s","scope":"personal_only","display_fields":["user","assistant","thinking"]})",
       "unknown variant `thinking`, expected one of `user`, `assistant`, `tool_call`, `tool_result`, `system`, "
       "`evidence`, `unknown`"},
      {R"({"session_id":"s","scope":"personal_only","display_fields":"user"})",
       "invalid type: string \"user\", expected a sequence"},
      {R"(["s"])", "invalid length 1, expected struct SessionExportQuery with 4 elements"},
      {R"(["s","full_conversation"])", "OK"},
      {"true", "invalid type: boolean `true`, expected struct SessionExportQuery"},
  };
  for (const auto& c : query_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(read_session_export_query, c.text), c.error);
  }
  // Order and repeats are not normalised on reading: the second "user" is kept, giving three
  // fields.
  auto three = read_session_export_query(
      parsed(R"({"session_id":"s","scope":"full_conversation","display_fields":["assistant","user","user"]})"));
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->display_fields->size(), 3u);
  // An empty list is not the same as an absent one. The optional holds a value that happens to be
  // empty, so code using it can tell "no fields" from "not specified".
  auto empty_fields =
      read_session_export_query(parsed(R"({"session_id":"s","scope":"full_conversation","display_fields":[]})"));
  ASSERT_TRUE(empty_fields->display_fields.has_value());
  EXPECT_TRUE(empty_fields->display_fields->empty());

  // The wording depends on the number of variants: two are joined with "or", while longer lists
  // begin with "one of". Timestamps are unsigned, so -5 is refused as a value and not as a type.
  const Case filter_cases[] = {
      {R"({"format":"markdown"})", "missing field `scope`"},
      {R"({"scope":"full_conversation","format":"docx"})", "unknown variant `docx`, expected `markdown` or `word`"},
      {R"({"scope":"full_conversation","format":"word","updated_after":-5})",
       "invalid value: integer `-5`, expected u64"},
  };
  for (const auto& c : filter_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(read_batch_export_filter, c.text), c.error);
  }
  // Errors inside the nested filter come through without a path to it. For ["full_conversation"]
  // the string lands in the first position, source_product_id; the next two positions are
  // optional, and scope at index 3 is the first required one missing, hence "invalid length 3"
  // although the array has one element. The last case puts scope and format in their proper
  // positions and may omit display_fields.
  const Case request_cases[] = {
      {R"({"conflict_policy":"skip"})", "missing field `filter`"},
      {R"({"filter":{"scope":"full_conversation","format":"word"},"output_directory":"/tmp","conflict_policy":"keep-both"})",
       "unknown variant `keep-both`, expected one of `skip`, `keep_both`, `overwrite`"},
      {R"({"filter":{"scope":"full_conversation","format":"word"},"output_directory":5,"conflict_policy":"skip"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"filter":["full_conversation"],"output_directory":"/t","conflict_policy":"skip"})",
       "invalid length 3, expected struct BatchExportFilter with 6 elements"},
      {R"({"filter":[null,null,null,"full_conversation","word"],"output_directory":"/t","conflict_policy":"skip","label":"x"})",
       "OK"},
  };
  for (const auto& c : request_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(read_batch_export_request, c.text), c.error);
  }

  EXPECT_EQ(record_to_json_text(BatchExportFilter{}),
            R"({"source_product_id":null,"updated_after":null,"updated_before":null,"scope":"full_conversation",)"
            R"("format":"markdown","display_fields":null})");
  // Matches the beginning and the end of the text separately, which leaves the members between
  // them unchecked. A new task is queued, with null times and an empty error list.
  BatchExportTask task;
  task.task_id = "export-1-1";
  task.output_directory = "/out";
  const std::string task_text = record_to_json_text(task);
  EXPECT_NE(task_text.find(R"({"task_id":"export-1-1","status":"queued",)"), std::string::npos);
  EXPECT_NE(task_text.find(R"("started_at":null,"finished_at":null,"errors":[]})"), std::string::npos);

  // The bytes are written as an array of numbers, not as a string, so content that isn't valid
  // UTF-8 survives. They must be treated as unsigned: 0xFF has to appear as 255, where a signed
  // char would give -1. The first two, 0x50 and 0x4B, become 80 and 75.
  SessionWordExportResult word;
  word.session_id = "s";
  word.bytes = std::string("\x50\x4B\x03\x04\xFF", 5);
  EXPECT_EQ(record_to_json_text(word),
            R"({"session_id":"s","scope":"full_conversation","data_source":"indexed","bytes":[80,75,3,4,255],)"
            R"("segment_count":0})");
}

}  // namespace
}  // namespace quendrel
