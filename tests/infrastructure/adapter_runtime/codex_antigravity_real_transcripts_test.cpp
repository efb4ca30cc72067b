// The Codex and Antigravity faces over the real transcripts kept beside the
// repository, checked for what must hold whatever the mapping: every file
// gives a session or an error, identifiers have their forms, messages are
// numbered in order and point at lines that exist, and a file parsed alone
// gives what it gave in its folder.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "domain/identifiers.h"
#include "infrastructure/adapter_runtime/antigravity/antigravity_adapter.h"
#include "infrastructure/adapter_runtime/codex/codex_adapter.h"
#include "infrastructure/parsing/source_file.h"

namespace quendrel {
namespace {

// The build has to define this macro as a path. Both tests look for their own folder below it and
// skip when that folder is not there.
const std::filesystem::path kSamples = QUENDREL_SAMPLES_DIR;

// True when the id is the prefix followed by exactly 64 lowercase hex digits, the length of a
// SHA-256 digest in hex. An uppercase digit fails, so one digest has only one accepted spelling.
bool has_digest_form(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix) || id.size() != prefix.size() + 64) return false;
  for (char c : id.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Counts newline bytes and adds one for a last line that has no newline: "a\nb" and "a\nb\n" both
// give 2, and an empty file gives 0. Binary mode keeps the bytes as stored on every platform.
std::uint64_t physical_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  if (!bytes.empty() && bytes.back() != '\n') ++lines;
  return lines;
}

using ParseFace =
    std::function<Result<ParseFaceResult>(const std::filesystem::path&, const LoadedAdapterRule&)>;

// What one run of the checks needs. The parse function is called with the whole folder and with a
// single file, so it must take both. The filter must keep the same files that the parse counts as
// artifacts, because the two numbers are compared.
struct Product {
  std::string name;
  SupportedProduct product;
  std::filesystem::path root;
  ParseFace parse;
  std::function<std::vector<std::filesystem::path>(std::vector<std::filesystem::path>)> filter;
};

// A failed ASSERT here returns from this function only, so the calling test goes on with its own
// later checks.
void check_invariants(const Product& p) {
  SCOPED_TRACE(p.name);
  const auto rule = load_builtin_adapter_rule(p.product);
  ASSERT_TRUE(rule.has_value());
  auto listed = discover_source_files(p.root, {});
  ASSERT_TRUE(listed.has_value());
  const auto files = p.filter(std::move(*listed));
  // Without this, an empty list would let the per-session loop pass with nothing checked.
  ASSERT_FALSE(files.empty());

  auto result = p.parse(p.root, *rule);
  ASSERT_TRUE(result.has_value()) << result.error().code;
  const AdapterReceipt& receipt = result->receipt;
  EXPECT_EQ(receipt.artifact_count, files.size());
  // No file may vanish or count twice: 10 files with 2 errors must give 8 sessions.
  EXPECT_EQ(result->sessions.size() + receipt.errors.size(), receipt.artifact_count);
  EXPECT_EQ(receipt.succeeded, result->sessions.size());
  for (const auto& error : receipt.errors) {
    SCOPED_TRACE(error.code);
    // An error has to name its file in the details, since no session exists to carry the path.
    const JsonValue* relative = error.details.find("relative_path");
    ASSERT_NE(relative, nullptr);
    EXPECT_TRUE(relative->is_string());
  }

  for (const ParsedSession& s : result->sessions) {
    SCOPED_TRACE(s.artifact.relative_path);
    EXPECT_TRUE(has_digest_form(s.session.session_id, "session:"));
    // The sizes are written out as a second check beside the prefix: 8 + 64 here, 12 + 64 for an
    // observation and 9 + 64 for an artifact.
    EXPECT_EQ(s.session.session_id.size(), 72u);
    EXPECT_TRUE(has_digest_form(s.observation.session_observation_id, "observation:"));
    EXPECT_EQ(s.observation.session_observation_id.size(), 76u);
    EXPECT_TRUE(has_digest_form(s.artifact.source_artifact_id, "artifact:"));
    EXPECT_EQ(s.artifact.source_artifact_id.size(), 73u);
    ASSERT_TRUE(s.artifact.content_hash.has_value());
    EXPECT_TRUE(has_digest_form(*s.artifact.content_hash, "sha256:"));
    // The three records must point at each other consistently: the session lists just this
    // observation, the observation names this session, and its only source is this artifact.
    EXPECT_EQ(s.session.observation_ids, std::vector<std::string>{s.observation.session_observation_id});
    EXPECT_EQ(s.observation.session_id, s.session.session_id);
    EXPECT_EQ(s.observation.source_artifact_ids, std::vector<std::string>{s.artifact.source_artifact_id});
    // The id must follow from the adapter id and the native id alone. If the file path or the
    // source id entered it, the same session would get another id after a move.
    EXPECT_EQ(s.session.session_id, derive_session_id(rule->adapter_id, kProductNativeId,
                                                      {s.session.source_native_id.value_or("")}));

    // Relative paths are taken from the parsed root, so joining them must lead back to the file on
    // disk.
    const auto file = p.root / s.artifact.relative_path;
    const std::uint64_t lines = physical_lines(file);
    EXPECT_EQ(s.artifact.byte_length, std::filesystem::file_size(file));
    ASSERT_FALSE(s.observation.messages.empty());
    for (std::size_t i = 0; i < s.observation.messages.size(); ++i) {
      const Message& m = s.observation.messages[i];
      // Sequence numbers start at 0 and have no gaps, so they equal the index in the vector.
      EXPECT_EQ(m.sequence, i);
      EXPECT_TRUE(has_digest_form(m.message_id, "message:"));
      // This stops the test before the index 0 below could read past an empty vector.
      ASSERT_EQ(m.evidence.size(), 1u);
      const auto* line = std::get_if<JsonlLine>(&m.evidence[0].locator.value);
      // The result is null when the locator holds another kind of position. Lines count from 1, so
      // the last valid number equals the physical line count.
      ASSERT_NE(line, nullptr);
      EXPECT_GE(line->line, 1u);
      EXPECT_LE(line->line, lines);
      EXPECT_EQ(m.evidence[0].session_observation_id, s.observation.session_observation_id);
      EXPECT_EQ(m.evidence[0].source_artifact_id, s.artifact.source_artifact_id);
    }

    // Parsed alone, as the index build and the session view call it.
    auto alone = p.parse(file, *rule);
    ASSERT_TRUE(alone.has_value());
    ASSERT_EQ(alone->sessions.size(), 1u);
    // A session opened by itself must be found under the id that the folder run gave it.
    EXPECT_EQ(alone->sessions[0].session.session_id, s.session.session_id);
    EXPECT_EQ(alone->sessions[0].observation.messages.size(), s.observation.messages.size());
  }
}

TEST(RealTranscripts, CodexRollouts) {
  const auto root = kSamples / "codex" / "sessions";
  // The skip ends the test here, so a checkout without the samples does not fail.
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no Codex samples at " << root;
  check_invariants({"codex", SupportedProduct::codex, root,
                    [](const std::filesystem::path& path, const LoadedAdapterRule& rule) {
                      return parse_codex_source(path, "source:codex-default", 1, rule, {});
                    },
                    filter_codex_rollouts});

  // The scan names a rollout by its summary; where the parse succeeds both
  // must give one session id.
  const auto rule = load_builtin_adapter_rule(SupportedProduct::codex);
  ASSERT_TRUE(rule.has_value());
  auto listed = discover_source_files(root, {});
  ASSERT_TRUE(listed.has_value());
  for (const auto& file : filter_codex_rollouts(std::move(*listed))) {
    SCOPED_TRACE(file.native());
    auto summary = summarize_codex_rollout(file, {});
    ASSERT_TRUE(summary.has_value()) << summary.error().code;
    auto parsed = parse_codex_source(file, "source:codex-default", 1, *rule, {});
    ASSERT_TRUE(parsed.has_value());
    // A file that ended in an error has no session to compare, and a summary without a native id
    // gives nothing to derive an id from.
    if (parsed->sessions.empty() || !summary->source_native_id) continue;
    const Session& session = parsed->sessions[0].session;
    // The adapter id is spelled out instead of read from the rule, so a changed id in the built-in
    // rule would show up here.
    EXPECT_EQ(session.session_id,
              derive_session_id("codex_cli", kProductNativeId, {*summary->source_native_id}));
    EXPECT_EQ(session.title, summary->title);
    EXPECT_EQ(session.working_directory, summary->working_directory);
  }
}

TEST(RealTranscripts, AntigravityTranscripts) {
  const auto root = kSamples / "antigravity";
  // Only the brain folder is tested for, but its parent is the root that gets parsed.
  if (!std::filesystem::is_directory(root / "brain")) GTEST_SKIP() << "no Antigravity samples at " << root;
  check_invariants({"antigravity", SupportedProduct::antigravity, root,
                    [](const std::filesystem::path& path, const LoadedAdapterRule& rule) {
                      return parse_antigravity_source(path, "source:antigravity-default", 1, rule, {});
                    },
                    [](std::vector<std::filesystem::path> paths) {
                      // The filter takes a second argument, which the one-argument function type
                      // cannot pass, so the lambda fixes it.
                      return filter_antigravity_transcripts(std::move(paths), false);
                    }});

  auto found = discover_antigravity_conversations(root, {});
  // A missing conversations folder must be reported as an error and not as an empty list. Which of
  // the two results is expected depends on the samples at hand.
  if (antigravity_conversations_folder_missing(root)) {
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().code, "source_open");
  } else {
    ASSERT_TRUE(found.has_value()) << found.error().code;
    for (const auto& c : *found) EXPECT_TRUE(is_safe_conversation_id(c.conversation_id));
  }
}

}  // namespace
}  // namespace quendrel
