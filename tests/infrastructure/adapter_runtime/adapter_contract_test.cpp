/*
 * These tests pin the helpers shared by the product adapters, then the adapters themselves. The
 * pure ones (time parsing, title shortening, id derivation) run against tables of inputs and exact
 * results. The parse frame is driven through replaceable hooks, so failures of single files can be
 * staged without real transcripts. The later tests write real files in a temporary tree and parse
 * them with each product's built-in rule. One rule runs through them: trouble in one file is
 * recorded in the receipt and the parse still returns a value, while a wrong rule refuses the
 * whole call.
 */
#include "infrastructure/adapter_runtime/adapter_contract.h"

#include <gtest/gtest.h>

#include "domain/identifiers.h"
#include "infrastructure/adapter_runtime/adapter_helpers.h"
#include "infrastructure/adapter_runtime/antigravity/antigravity_adapter.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_adapter.h"
#include "infrastructure/adapter_runtime/codex/codex_adapter.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

// The result is milliseconds since 1970 in UTC, so the offset is subtracted: 03:04:05+02:00 is
// 01:04:05Z, which is 7200 seconds less than the same clock time with Z.
TEST(AdapterContract, Rfc3339) {
  struct Case {
    std::string_view text;
    // Empty when the text must be refused, which keeps a refusal apart from the valid time 0.
    std::optional<std::uint64_t> ms;
  };
  // Digits past the millisecond are dropped, not rounded: .6789 gives 678, and twelve fraction
  // digits still give 123. Half a millisecond before 1970 therefore becomes 0, while a whole
  // second before it has no unsigned value and is refused. A missing time, a missing offset, hour
  // 24, a dot without digits, a trailing space and 29 February outside a leap year are refused
  // too.
  const Case cases[] = {
      {"2025-01-02T03:04:05.6789Z", 1735787045678ULL},
      {"2025-01-02T03:04:05+02:00", 1735779845000ULL},
      {"2025-01-02T03:04:05-00:30", 1735788845000ULL},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.9995Z", 0},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2025-01-02", std::nullopt},
      {"2025-01-02T03:04:05", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2024-02-29T00:00:00Z", 1709164800000ULL},
      {"2025-01-02T24:00:00Z", std::nullopt},
      {"2025-01-02T03:04:05.Z", std::nullopt},
      {"2025-01-02T03:04:05Z ", std::nullopt},
      {"2025-01-02T03:04:05.123456789123Z", 1735787045123ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms);
  }
}

// Both title functions collapse runs of white space and cut at 60 characters, adding an ellipsis
// as a 61st. The prompt version also drops leading Markdown marks and may end the title after a
// sentence.
TEST(AdapterContract, Titles) {
  const std::string letters60(60, 'a');
  struct Case {
    std::string input;
    std::string claude;
    std::string prompt;
  };
  // The sentence cut depends on the mark and on the length before it. "Why?" is too short to stand
  // alone and the full stop after "parser" does not cut, but the "!" after "tests" does, as does
  // the full-width one in the Chinese row. Text made of marks alone leaves an empty prompt title.
  const Case cases[] = {
      {"  Fix\n\tthe   parser ", "Fix the parser", "Fix the parser"},
      {std::string(61, 'a'), letters60 + "\xE2\x80\xA6", letters60 + "\xE2\x80\xA6"},
      {letters60, letters60, letters60},
      {"## - Fix the build!", "## - Fix the build!", "Fix the build!"},
      {"Why? Because it fails", "Why? Because it fails", "Why? Because it fails"},
      {"Refactor the parser. Then run the tests! Then commit.", "Refactor the parser. Then run the tests! Then commit.",
       "Refactor the parser. Then run the tests!"},
      {"# - * -", "# - * -", ""},
      {"\xE8\xAF\xB7\xE5\xB8\xAE\xE6\x88\x91\xE4\xBF\xAE\xE5\xA4\x8D\xE8\xBF\x99\xE4\xB8\xAA\xE6\xB5\x8B\xE8\xAF\x95"
       "\xE7\x94\xA8\xE4\xBE\x8B\xEF\xBC\x81\xE7\x84\xB6\xE5\x90\x8E",
       "\xE8\xAF\xB7\xE5\xB8\xAE\xE6\x88\x91\xE4\xBF\xAE\xE5\xA4\x8D\xE8\xBF\x99\xE4\xB8\xAA\xE6\xB5\x8B\xE8\xAF\x95"
       "\xE7\x94\xA8\xE4\xBE\x8B\xEF\xBC\x81\xE7\x84\xB6\xE5\x90\x8E",
       "\xE8\xAF\xB7\xE5\xB8\xAE\xE6\x88\x91\xE4\xBF\xAE\xE5\xA4\x8D\xE8\xBF\x99\xE4\xB8\xAA\xE6\xB5\x8B\xE8\xAF\x95"
       "\xE7\x94\xA8\xE4\xBE\x8B\xEF\xBC\x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(claude_code_title_text(c.input), c.claude);
    EXPECT_EQ(prompt_title_text(c.input), c.prompt);
  }
  // The length limit also holds for a prompt without any sentence mark: 70 letters become 60 and
  // the ellipsis.
  EXPECT_EQ(prompt_title_text(std::string(70, 'b')), std::string(60, 'b') + "\xE2\x80\xA6");
}

// The id must not depend on the order in which artifact hashes were gathered or on repeats, or the
// same observation would get a new id on a later scan.
TEST(AdapterContract, ObservationIdSortsAndDedupes) {
  const auto a = derive_observation_id("session:x", {"sha256:b", "sha256:a"}, "1.0.0", "r", "1.0.0", {1, 0});
  const auto b = derive_observation_id("session:x", {"sha256:a", "sha256:b", "sha256:a"}, "1.0.0", "r", "1.0.0", {1, 0});
  EXPECT_EQ(a, b);
  // The expected digest spells out the input order: session, the version and rule strings, the
  // number pair joined as "1.0", then the sorted hashes. Changing that order changes every derived
  // id.
  EXPECT_EQ(a, "observation:" + stable_digest({"session:x", "1.0.0", "r", "1.0.0", "1.0", "sha256:a", "sha256:b"}));
  // The prefix "observation:" has 12 characters and the digest 64, together 76.
  EXPECT_EQ(a.size(), 76u);
  EXPECT_NE(a, derive_observation_id("session:x", {"sha256:a", "sha256:b"}, "1.0.0", "r", "1.0.1", {1, 0}));
  EXPECT_EQ(derive_parsed_artifact_id("source:codex-default", "a.jsonl", "sha256:0").size(), 73u);
}

// Four targets take the three ways a file can end: one is corrupt, one changes while it is read,
// and two succeed. The arguments hold pointers to the rule and the limits, so both must outlive
// the calls.
TEST(AdapterContract, FrameRecordsPerFileFailuresAndGoesOn) {
  auto rule = load_builtin_adapter_rule(SupportedProduct::codex);
  ASSERT_TRUE(rule.has_value());
  SourceReadLimits limits;
  ParseFaceArgs args{"/nowhere", "source:codex-default", 5, &*rule, &limits};

  ParseFrameHooks hooks;
  hooks.record_changed_paths = true;
  hooks.list_targets = [] {
    return Result<std::vector<ParseTarget>>(std::vector<ParseTarget>{
        {"/a", "a.jsonl"}, {"/b", "b.jsonl"}, {"/c", "c.jsonl"}, {"/d", "d.jsonl"}});
  };
  hooks.parse_file = [](const ParseTarget& t) -> Result<FileParseOutcome> {
    if (t.relative_path == "a.jsonl") return fail(json_invalid_error());
    if (t.relative_path == "b.jsonl") return fail(source_changed_during_scan_error(SupportedProduct::codex));
    FileParseOutcome o;
    // One session has a native id and the other has none, which shows what the receipt lists for a
    // missing id.
    o.parsed.session.source_native_id = t.relative_path == "c.jsonl" ? std::optional<std::string>("n1") : std::nullopt;
    o.parsed.artifact.content_hash = "sha256:" + t.relative_path;
    o.unknown_count = 2;
    o.tally["record:x"] = 1;
    return o;
  };
  auto result = run_parse_frame(SupportedProduct::codex, args, hooks);
  ASSERT_TRUE(result.has_value());
  const AdapterReceipt& r = result->receipt;
  // The four artifacts are two successes, one failure and the changed file, which counts as
  // neither.
  EXPECT_EQ(r.artifact_count, 4u);
  EXPECT_EQ(r.succeeded, 2u);
  EXPECT_EQ(r.failed, 1u);  // only the corrupt file
  // Counts of the successful files are summed: 2 + 2 unknown and 1 + 1 for the tally.
  EXPECT_EQ(r.unknown, 4u);
  EXPECT_EQ(r.tally.at("record:x"), 2u);
  // The changed file still leaves an error, in target order, beside its entry in the changed
  // paths.
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(*r.errors[0].details.find("relative_path"), JsonValue("a.jsonl"));
  EXPECT_EQ(r.errors[1].code, "codex.source_changed_during_scan");
  EXPECT_EQ(r.changed_paths, (std::vector<std::string>{"b.jsonl"}));
  // The ids come out sorted, with an empty string for the missing one, although the file with "n1"
  // was parsed first.
  EXPECT_EQ(r.native_ids, (std::vector<std::string>{"", "n1"}));
  EXPECT_EQ(result->sessions.size(), 2u);

  // A rule of another adapter, even one differing only in case, is refused at once.
  LoadedAdapterRule other = *rule;
  other.adapter_id = "CODEX_CLI";
  args.rule = &other;
  auto refused = run_parse_frame(SupportedProduct::codex, args, hooks);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "codex.invalid_detection");
  EXPECT_EQ(refused.error().message, "The selected detection candidate is not the Codex CLI adapter");
  EXPECT_EQ(refused.error().component, "codex_cli");
}

// Sends a file to its product's parser with that product's built-in rule and default location, so
// the test below can treat the products alike. A rule that fails to load is returned as the error.
Result<ParseFaceResult> parse_one_file(SupportedProduct product, const std::filesystem::path& file) {
  auto rule = load_builtin_adapter_rule(product);
  if (!rule) return fail(std::move(rule.error()));
  const SourceReadLimits limits;
  const std::string_view location = default_source_location_id(product);
  switch (product) {
    case SupportedProduct::claude_code:
      return parse_claude_code_transcript(file, location, 1, *rule, limits);
    case SupportedProduct::codex:
      return parse_codex_source(file, location, 1, *rule, limits);
    case SupportedProduct::antigravity:
      break;
  }
  return parse_antigravity_source(file, location, 1, *rule, limits);
}

// A transcript whose last line the assistant was still writing, or that a
// kill, a full disk or a power loss (NUL bytes) cut short, keeps every
// finished message; its session is partial and the receipt tallies the line
// left out. An invalid line before the last line feed still fails the file.
TEST(AdapterContract, AnUnfinishedLastLineIsLeftOutOfTheSession) {
  struct Product {
    SupportedProduct product;
    std::string file;
    std::string finished;  // two messages
  };
  const Product kProducts[] = {
      {SupportedProduct::claude_code, "-work/s1.jsonl",
       R"({"type":"user","sessionId":"s1","uuid":"u1","message":{"role":"user","content":"Why is it slow?"}})"
       "\n"
       R"({"type":"assistant","sessionId":"s1","uuid":"a1","message":{"role":"assistant","content":[{"type":"text","text":"The index"}]}})"
       "\n"},
      {SupportedProduct::codex, "2025/01/01/rollout-s1.jsonl",
       R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"id":"s1","cwd":"/w"}})"
       "\n"
       R"({"timestamp":"2025-01-01T00:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Why is it slow?"}]}})"
       "\n"
       R"({"timestamp":"2025-01-01T00:00:02Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"The index"}]}})"
       "\n"},
      {SupportedProduct::antigravity,
       "brain/11111111-2222-3333-4444-555555555555/.system_generated/logs/transcript.jsonl",
       R"({"type":"USER_INPUT","content":"Why is it slow?"})"
       "\n"
       R"({"type":"PLANNER_RESPONSE","content":"The index"})"
       "\n"},
  };
  struct Tail {
    const char* name;
    std::string bytes;
    std::string code;  // of the file's error; empty when it parses
  };
  // The third tail ends its broken line with a line feed, so that line is complete and wrong, not
  // unfinished.
  const Tail kTails[] = {
      {"a record cut short", R"({"type":"user","sessionId":"s1","uuid":"u2","mess)", ""},
      {"NUL bytes of a power loss", std::string(512, '\0'), ""},
      {"an invalid line before the last feed", "{\"type\":\n{}\n", "json_invalid"},
  };
  for (const auto& product : kProducts) {
    for (const auto& tail : kTails) {
      SCOPED_TRACE(std::string(product_id(product.product)) + ": " + tail.name);
      testing::TempTree tree;
      // Both copies keep the same path below their own folder, because a parser may take the
      // conversation id from the folder names.
      const auto whole = tree.write("whole/" + product.file, product.finished);
      const auto cut = tree.write("cut/" + product.file, product.finished + tail.bytes);
      auto expected = parse_one_file(product.product, whole);
      auto parsed = parse_one_file(product.product, cut);
      // Even the invalid file yields a value here; its failure is found in the receipt.
      ASSERT_TRUE(expected.has_value() && parsed.has_value());
      ASSERT_EQ(expected->sessions.size(), 1u);
      const AdapterReceipt& receipt = parsed->receipt;
      if (!tail.code.empty()) {
        EXPECT_TRUE(parsed->sessions.empty());
        ASSERT_EQ(receipt.errors.size(), 1u);
        EXPECT_EQ(receipt.errors[0].code, tail.code);
        EXPECT_EQ(receipt.failed, 1u);
        continue;
      }
      ASSERT_EQ(parsed->sessions.size(), 1u);
      const SessionObservation& observation = parsed->sessions[0].observation;
      EXPECT_EQ(observation.parse_status, ParseStatus::Partial);
      // Comparing with the intact copy shows that nothing before the cut was lost; the fixed count
      // of two guards against both copies losing the same message.
      EXPECT_EQ(observation.messages.size(), expected->sessions[0].observation.messages.size());
      EXPECT_EQ(observation.messages.size(), 2u);
      EXPECT_TRUE(receipt.errors.empty());
      EXPECT_EQ(receipt.succeeded, 1u);
      ASSERT_EQ(receipt.tally.count(std::string(kUnfinishedLastLineTally)), 1u);
      EXPECT_EQ(receipt.tally.at(std::string(kUnfinishedLastLineTally)), 1u);
      // The intact file must not be tallied, or the tally would say nothing about a cut.
      EXPECT_EQ(expected->receipt.tally.count(std::string(kUnfinishedLastLineTally)), 0u);
    }
  }
}

TEST(AdapterContract, SnapshotAndRecordsNoticesAChange) {
  testing::TempTree tree;
  const auto file = tree.write("t.jsonl", "{\"a\":1}\n\n{\"b\":2}\n");
  SourceReadLimits limits;
  auto read = snapshot_and_read_records(SupportedProduct::claude_code, file, limits);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->entries.size(), 2u);
  EXPECT_EQ(read->entries[1].line_number, 3u);

  // The hook runs while the file is being read and may run again, so the flag limits it to one
  // append.
  bool appended = false;
  ScopedSourceReadHooks hooks({[&](std::uint64_t) {
                                 if (!appended) tree.append("t.jsonl", "{\"c\":3}\n");
                                 appended = true;
                               },
                               nullptr});
  // The appended line is valid JSON, so the refusal comes from the change itself and not from bad
  // content.
  auto changed = snapshot_and_read_records(SupportedProduct::claude_code, file, limits);
  ASSERT_FALSE(changed.has_value());
}

}  // namespace
}  // namespace quendrel
