// A deterministic home folder of transcripts for the scan benchmark, laid out
// as the three assistants leave it:
//   .claude/projects/<project>/<session>.jsonl, with now and then a few
//     sub-agent transcripts "agent-<hex>.jsonl" beside the main one that
//     carry the main session's id;
//   .codex/sessions/YYYY/MM/DD/rollout-<time>-<id>.jsonl;
//   .gemini/antigravity-cli/brain/<id>/.system_generated/logs/transcript.jsonl,
//     conversations/<id>.db and conversation_summaries.db (rows for about
//     half of the conversations).
// Conversation sizes spread the way real histories do: many short ones, a
// few very long ones.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "claude_code_corpus.h"
#include "codex_antigravity_corpus.h"

namespace quendrel::bench {

struct ProductTally {
  std::uint64_t bytes = 0;  // transcript bytes
  std::uint64_t transcripts = 0;
  std::uint64_t conversations = 0;
};

struct HomeFolderCorpus {
  std::filesystem::path home;
  std::filesystem::path claude_code_root;          // home/.claude/projects
  std::filesystem::path codex_root;                // home/.codex/sessions
  std::filesystem::path antigravity_root;          // home/.gemini/antigravity-cli
  std::vector<std::filesystem::path> transcripts;  // every JSONL transcript
  std::vector<std::filesystem::path> files;        // every file written
  ProductTally claude_code, codex, antigravity;
  std::uint64_t claude_code_sub_agents = 0;

  std::uint64_t transcript_bytes() const { return claude_code.bytes + codex.bytes + antigravity.bytes; }
  std::uint64_t transcript_count() const { return transcripts.size(); }
};

// Bytes of one conversation: 40% up to 64 KiB, 35% up to 512 KiB, 20% up to
// 4 MiB, 5% of 8 to 24 MiB.
inline std::uint64_t conversation_target(std::mt19937_64& rng) {
  const auto r = rng() % 20;
  if (r < 8) return 4096 + rng() % (60 * 1024);
  if (r < 15) return 64 * 1024 + rng() % (448 * 1024);
  if (r < 19) return 512 * 1024 + rng() % (3584 * 1024);
  return 8 * kCorpusMiB + rng() % (16 * kCorpusMiB);
}

inline std::string hex_text(std::mt19937_64& rng, std::size_t digits) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) out.push_back(hex[rng() % 16]);
  return out;
}

// Writes one transcript and counts it.
inline void keep_transcript(HomeFolderCorpus& c, ProductTally& tally, const std::filesystem::path& path,
                            const std::string& text) {
  write_file(path, text);
  c.transcripts.push_back(path);
  c.files.push_back(path);
  tally.bytes += text.size();
  tally.transcripts += 1;
}

// One Claude Code conversation of about `bytes` under `project_folder`,
// named after its session id, and `sub_agents` sub-agent transcripts beside it.
inline void write_claude_code_conversation(HomeFolderCorpus& c, const std::filesystem::path& project_folder,
                                           const std::string& session_id, const std::string& cwd,
                                           std::uint64_t bytes, int sub_agents, std::mt19937_64& rng) {
  ClaudeCodeTranscriptWriter writer(rng(), session_id, cwd);
  const std::string text = writer.transcript(bytes);
  keep_transcript(c, c.claude_code, project_folder / (session_id + ".jsonl"), text);
  c.claude_code.conversations += 1;
  for (int a = 0; a < sub_agents; ++a) {
    ClaudeCodeTranscriptWriter agent(rng(), session_id, cwd);
    std::string agent_text = agent.transcript(8 * 1024 + rng() % (248 * 1024));
    for (std::size_t at = 0; (at = agent_text.find("\"isSidechain\":false", at)) != std::string::npos;) {
      agent_text.replace(at, 19, "\"isSidechain\":true");
    }
    keep_transcript(c, c.claude_code, project_folder / ("agent-" + hex_text(rng, 8) + ".jsonl"), agent_text);
    c.claude_code_sub_agents += 1;
  }
}

inline void write_codex_rollout(HomeFolderCorpus& c, CodexWriter& writer, std::uint64_t n,
                                std::uint64_t bytes, std::mt19937_64& rng) {
  std::uint64_t records = 0;
  const std::string text = writer.rollout(bytes, records);
  char day[32];
  std::snprintf(day, sizeof day, "2025/%02u/%02u", static_cast<unsigned>(1 + n / 28 % 12),
                static_cast<unsigned>(1 + n % 28));
  keep_transcript(c, c.codex, c.codex_root / day / ("rollout-2025-11-17T15-30-28-" + id_text(rng) + ".jsonl"),
                  text);
  c.codex.conversations += 1;
}

// The transcript and the conversation file of one Antigravity conversation;
// its summary row, when it gets one, is appended to `rows` as SQL values.
inline void write_antigravity_conversation(HomeFolderCorpus& c, AntigravityWriter& writer, std::uint64_t n,
                                           std::uint64_t bytes, std::mt19937_64& rng, std::string& rows) {
  std::uint64_t records = 0;
  const std::string text = writer.transcript(bytes, records);
  const std::string id = id_text(rng);
  keep_transcript(c, c.antigravity,
                  c.antigravity_root / "brain" / id / ".system_generated" / "logs" / "transcript.jsonl",
                  text);
  const auto database = c.antigravity_root / "conversations" / (id + ".db");
  write_file(database, std::string(4096 + rng() % 8192, '\0'));
  if (n % 2 == 0) {
    // Ids are hex digits and dashes, the preview a fixed text: nothing here
    // needs quoting.
    rows += std::string(rows.empty() ? "" : ",") + "('" + id + "','Preview of conversation " +
            std::to_string(n) + "','[\"file:///home/dev/project\"]','2026-07-18 11:00:00Z')";
  }
  c.files.push_back(database);
  c.antigravity.conversations += 1;
}

inline void write_antigravity_summaries(HomeFolderCorpus& c, const std::string& rows) {
  const auto database = c.antigravity_root / "conversation_summaries.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) std::abort();
  std::string sql =
      "CREATE TABLE conversation_summaries(conversation_id TEXT PRIMARY KEY, preview, workspace_uris, "
      "last_modified_time);";
  if (!rows.empty()) sql += "INSERT INTO conversation_summaries VALUES " + rows + ";";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(db);
  c.files.push_back(database);
}

inline HomeFolderCorpus empty_home_folder(const std::filesystem::path& home) {
  HomeFolderCorpus c;
  c.home = home;
  c.claude_code_root = home / ".claude" / "projects";
  c.codex_root = home / ".codex" / "sessions";
  c.antigravity_root = home / ".gemini" / "antigravity-cli";
  return c;
}

// About `total_bytes` of transcripts: 45% Claude Code, 35% Codex, 20%
// Antigravity. With `largest_bytes`, the first Claude Code conversation is
// one of that size (a year-long session, mostly tool output), counted in the
// Claude Code share. The same seed writes the same bytes.
inline HomeFolderCorpus write_home_folder_corpus(const std::filesystem::path& home, std::uint64_t total_bytes,
                                                 std::uint64_t seed, std::uint64_t largest_bytes = 0) {
  HomeFolderCorpus c = empty_home_folder(home);
  std::mt19937_64 rng(seed);

  const std::uint64_t claude_budget = total_bytes * 45 / 100;
  if (largest_bytes > 0) {
    const std::string session = hex_text(rng, 8) + "-4c2d-4525-8d03-" + hex_text(rng, 12);
    write_claude_code_conversation(c, c.claude_code_root / "-home-dev-largest", session, "/home/dev/largest",
                                   largest_bytes, 0, rng);
  }
  for (std::uint64_t n = 0; c.claude_code.bytes < claude_budget; ++n) {
    const std::string project = "-home-dev-project-" + std::to_string(n % 9);
    const std::string session = hex_text(rng, 8) + "-4c2d-4525-8d03-" + hex_text(rng, 12);
    const std::uint64_t bytes = std::min(conversation_target(rng), claude_budget - c.claude_code.bytes);
    const int sub_agents = rng() % 6 == 0 ? 1 + static_cast<int>(rng() % 3) : 0;
    write_claude_code_conversation(c, c.claude_code_root / project, session,
                                   "/home/dev/project-" + std::to_string(n % 9), bytes, sub_agents, rng);
  }

  const std::uint64_t codex_budget = total_bytes * 35 / 100;
  CodexWriter codex(seed + 7);
  for (std::uint64_t n = 0; c.codex.bytes < codex_budget; ++n) {
    write_codex_rollout(c, codex, n, std::min(conversation_target(rng), codex_budget - c.codex.bytes), rng);
  }

  const std::uint64_t antigravity_budget = total_bytes - claude_budget - codex_budget;
  AntigravityWriter antigravity(seed + 11);
  std::string rows;
  for (std::uint64_t n = 0; c.antigravity.bytes < antigravity_budget; ++n) {
    write_antigravity_conversation(
        c, antigravity, n, std::min(conversation_target(rng), antigravity_budget - c.antigravity.bytes), rng,
        rows);
  }
  write_antigravity_summaries(c, rows);
  return c;
}

}  // namespace quendrel::bench
