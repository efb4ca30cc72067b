// Real Claude Code transcripts of several format eras, when the samples
// folder is present: whatever they map to, the parse and the discovery keep
// their invariants.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "claude_code_fixture.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_adapter.h"

namespace quendrel {
namespace {

// Compares three views of the same sample folder: the full parse, the discovery listing and the
// bytes on disk. The parse runs first and supplies the receipt and the sessions. Discovery then
// fills a map keyed by relative path, through which each session finds its summary. The two
// helpers give the shape check for digests and the upper bound for line numbers. No expected
// content is written down, so only relations between the views are asserted, and a missing folder
// skips the test.
bool is_lower_hex_digest(std::string_view text, std::string_view prefix) {
  if (text.size() != prefix.size() + 64 || text.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A last line without a line feed still counts, and a closing line feed adds none: "a\nb" and
// "a\nb\n" both give 2. A file that cannot be opened gives 0, which makes the upper bound on
// locator lines fail below.
std::uint64_t physical_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::uint64_t lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  return lines;
}

TEST(ClaudeCodeSamples, EveryTranscriptKeepsTheInvariants) {
  const std::filesystem::path root = std::filesystem::path(QUENDREL_SAMPLES_DIR) / "claude_code";
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no Claude Code samples at " << root;

  const auto result = testing::parse_claude_code(root);
  const AdapterReceipt& receipt = result.receipt;
  ASSERT_GT(receipt.artifact_count, 0u);
  // An artifact ends either as a session or as an error, never as both or neither: 5 artifacts
  // with 2 errors must leave 3 sessions.
  EXPECT_EQ(receipt.artifact_count, result.sessions.size() + receipt.errors.size());
  EXPECT_EQ(receipt.succeeded, result.sessions.size());
  for (const auto& error : receipt.errors) {
    SCOPED_TRACE(error.code);
    EXPECT_NE(error.details.find("relative_path"), nullptr);
  }

  auto discovered = discover_claude_code_sessions(root, SourceReadLimits{});
  ASSERT_TRUE(discovered.has_value());
  EXPECT_EQ(discovered->size(), receipt.artifact_count);
  // The map stores pointers into the discovered list, so that list must stay alive and unmodified
  // while sessions are being matched.
  std::map<std::string, const ClaudeCodeSessionSummary*> by_path;
  for (const auto& summary : *discovered) by_path[summary.relative_path] = &summary;

  for (const ParsedSession& parsed : result.sessions) {
    const std::string& relative = parsed.artifact.relative_path;
    SCOPED_TRACE(relative);
    const Session& session = parsed.session;
    const SessionObservation& observation = parsed.observation;
    EXPECT_TRUE(is_lower_hex_digest(session.session_id, "session:"));
    // The prefix "session:" has 8 characters and the digest 64, hence 72. The same sum gives 12 +
    // 64 = 76 for observations and 9 + 64 = 73 for artifacts.
    EXPECT_EQ(session.session_id.size(), 72u);
    EXPECT_TRUE(is_lower_hex_digest(observation.session_observation_id, "observation:"));
    EXPECT_EQ(observation.session_observation_id.size(), 76u);
    EXPECT_TRUE(is_lower_hex_digest(parsed.artifact.source_artifact_id, "artifact:"));
    EXPECT_EQ(parsed.artifact.source_artifact_id.size(), 73u);
    ASSERT_TRUE(parsed.artifact.content_hash.has_value());
    EXPECT_TRUE(is_lower_hex_digest(*parsed.artifact.content_hash, "sha256:"));
    EXPECT_EQ(session.observation_ids, std::vector<std::string>{observation.session_observation_id});
    EXPECT_EQ(observation.source_artifact_ids, std::vector<std::string>{parsed.artifact.source_artifact_id});

    // Discovery found the same file and, where it read a session id, the same one.
    ASSERT_EQ(by_path.count(relative), 1u);
    // operator[] would insert a null pointer for an unknown path; the count assertion just above
    // ends the test before that can happen.
    const ClaudeCodeSessionSummary& summary = *by_path[relative];
    EXPECT_EQ(summary.native_id, session.source_native_id);
    EXPECT_EQ(summary.byte_length, parsed.artifact.byte_length);
    EXPECT_EQ(summary.working_directory, session.working_directory);
    EXPECT_EQ(summary.started_at, session.created_at);

    const std::uint64_t lines = physical_lines(root / relative);
    ASSERT_FALSE(observation.messages.empty());
    // Locator lines start at 1, so 0 lets the first message pass. The strict comparison below also
    // means that no two messages may come from one line.
    std::uint64_t previous_line = 0;
    for (std::size_t i = 0; i < observation.messages.size(); ++i) {
      const Message& m = observation.messages[i];
      EXPECT_EQ(m.sequence, i);
      EXPECT_TRUE(is_lower_hex_digest(m.message_id, "message:"));
      ASSERT_EQ(m.evidence.size(), 1u);
      const auto* locator = std::get_if<JsonlLine>(&m.evidence[0].locator.value);
      ASSERT_NE(locator, nullptr);
      EXPECT_GE(locator->line, 1u);
      EXPECT_LE(locator->line, lines);
      EXPECT_GT(locator->line, previous_line);  // file order
      previous_line = locator->line;
      EXPECT_EQ(m.evidence[0].session_observation_id, observation.session_observation_id);
      EXPECT_EQ(m.evidence[0].source_artifact_id, parsed.artifact.source_artifact_id);
      EXPECT_FALSE(m.content.empty());
    }
  }
}

}  // namespace
}  // namespace quendrel
