// Deterministic Codex rollouts and Antigravity transcripts for the
// benchmarks, shaped like the real ones: a few long tool outputs among many
// small records. Shared by the adapter and the scan benchmarks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "transcript_corpus.h"

namespace quendrel::bench {

// Generates Codex rollouts and Antigravity transcripts as JSONL text in memory, with helpers for
// file sizes, ids and filler. Each writer starts with fixed opening records, then appends whole
// turns until the text reaches its target; turn builds the payloads, and line or step wraps each
// one as a record and counts it. The text is returned, the record count goes out through a
// reference, and write_file puts text on disk. Generator state carries on between calls, so the
// order of draws shapes the output.
inline constexpr std::uint64_t kCorpusMiB = 1024 * 1024;

// Most conversations are short; a few run long.
inline std::uint64_t file_target(std::mt19937_64& rng) {
  // Out of 20 values, 14 give 64 KiB up to 256 KiB, 5 give 1 up to 4 MiB, and one gives 12 up to
  // 16 MiB, upper ends excluded.
  const auto r = rng() % 20;
  if (r < 14) return 64 * 1024 + rng() % (192 * 1024);
  if (r < 19) return kCorpusMiB + rng() % (3 * kCorpusMiB);
  return 12 * kCorpusMiB + rng() % (4 * kCorpusMiB);
}

inline std::string id_text(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    // Dashes go in before digits 8, 12, 16 and 20, which yields the 8-4-4-4-12 grouping, 36
    // characters in all.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[rng() % 16]);
  }
  return out;
}

inline std::string base64ish(std::mt19937_64& rng, std::size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(n, 'A');
  for (auto& c : out) c = alphabet[rng() % 64];
  return out;
}

// ---------------------------------------------------------------- Codex

class CodexWriter {
 public:
  explicit CodexWriter(std::uint64_t seed) : rng_(seed), text_(seed + 1) {}

  std::string rollout(std::uint64_t target, std::uint64_t& records) {
    std::string out;
    const std::string session = id_text(rng_);
    // The clock restarts with each rollout while rng_ runs on, so a reused writer gives a new
    // session with times from the start of the day again.
    seconds_ = 0;
    // The payload is built before line runs, so its own timestamp takes the first tick, 00:00:01,
    // and the record's takes 00:00:02.
    line(
        out, "session_meta",
        R"({"id":")" + session + R"(","timestamp":")" + time() +
            R"(","cwd":"/home/dev/project","originator":)"
            R"("codex_cli_rs","cli_version":"0.63.0","instructions":")" +
            escape_json(text_.prose(1200)) +
            R"(","source":"cli","model_provider":"openai","git":{"commit_hash":"0f022a043b3f8ca6","branch":"main"}})");
    line(
        out, "response_item",
        R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n  <cwd>/home/dev/project</cwd>\n  <shell>bash</shell>\n</environment_context>"}]})");
    while (out.size() < target) turn(out);
    // Assigned, not added, and records_ is cleared so the next rollout counts from zero.
    records = records_;
    records_ = 0;
    return out;
  }

 private:
  // Adds 4 + 5 x calls records: three before the calls, five per call and the closing message.
  // That is 9 for one call and 34 for six. rollout checks the size only between turns, so a file
  // can overrun its target by most of a turn.
  void turn(std::string& out) {
    line(
        out, "turn_context",
        R"({"cwd":"/home/dev/project","approval_policy":"never","sandbox_policy":{"mode":"workspace-write"},"model":"gpt-5-codex","effort":"high"})");
    line(out, "response_item",
         R"({"type":"message","role":"user","content":[{"type":"input_text","text":")" +
             escape_json(text_.prose(10 + rng_() % 80)) + R"("}]})");
    line(out, "event_msg", R"({"type":"user_message","message":"...","images":[]})");
    const int calls = 1 + static_cast<int>(rng_() % 6);
    for (int i = 0; i < calls; ++i) {
      line(
          out, "response_item",
          R"({"type":"reasoning","summary":[{"type":"summary_text","text":"**Planning the change**"}],"content":null,"encrypted_content":")" +
              base64ish(rng_, 600 + rng_() % 2000) + R"("})");
      line(out, "event_msg", R"({"type":"agent_reasoning","text":"**Planning the change**"})");
      const std::string call = "call_" + std::to_string(rng_());
      const std::string arguments =
          R"({"command":["bash","-lc","rg -n value src"],"workdir":"/home/dev/project","timeout_ms":120000})";
      line(out, "response_item",
           R"({"type":"function_call","name":"shell","arguments":")" + escape_json(arguments) +
               R"(","call_id":")" + call + R"("})");
      // Tool outputs are the long records: code listings and logs.
      const std::size_t lines = rng_() % 8 == 0 ? 400 + rng_() % 1200 : 5 + rng_() % 60;
      // Escaped twice, here for the inner object and again when that object becomes a string: a
      // quote in the listing ends up as \\\" in the file.
      const std::string output = R"({"output":")" + escape_json(text_.code(lines)) +
                                 R"(","metadata":{"exit_code":0,"duration_seconds":0.2}})";
      line(out, "response_item",
           R"({"type":"function_call_output","call_id":")" + call + R"(","output":")" + escape_json(output) +
               R"("})");
      line(
          out, "event_msg",
          R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":12345,"output_tokens":678}},"rate_limits":null})");
    }
    line(out, "response_item",
         R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
             escape_json(text_.prose(40 + rng_() % 300)) + R"("}]})");
  }

  // Moves one second per call, before formatting, and wraps to 00:00:00 after 86400 calls; the
  // date stays fixed.
  std::string time() {
    ++seconds_;
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "2025-11-17T%02u:%02u:%02u.%03uZ",
                  static_cast<unsigned>(seconds_ / 3600 % 24), static_cast<unsigned>(seconds_ / 60 % 60),
                  static_cast<unsigned>(seconds_ % 60), static_cast<unsigned>(rng_() % 1000));
    return buffer;
  }

  void line(std::string& out, std::string_view type, const std::string& payload) {
    out += R"({"timestamp":")" + time() + R"(","type":")";
    out += type;
    out += R"(","payload":)" + payload + "}\n";
    ++records_;
  }

  std::mt19937_64 rng_;
  TranscriptText text_;
  std::uint64_t seconds_ = 0;
  std::uint64_t records_ = 0;
};

// ----------------------------------------------------------- Antigravity

class AntigravityWriter {
 public:
  explicit AntigravityWriter(std::uint64_t seed) : rng_(seed), text_(seed + 1) {}

  std::string transcript(std::uint64_t target, std::uint64_t& records) {
    std::string out;
    // index_ is both the next step number and the count handed back, so it must start at 0 for
    // each transcript.
    index_ = 0;
    // In a raw string \n stays a backslash and an n, which JSON reads as a newline, so the record
    // keeps to one line.
    step(
        out, "USER_INPUT",
        R"("content":"<user_information>\nThe user's OS is linux.\n~/project -> main\n</user_information>")");
    while (out.size() < target) turn(out);
    records = index_;
    return out;
  }

 private:
  void turn(std::string& out) {
    step(out, "USER_INPUT",
         R"("content":"<USER_REQUEST>\n)" + escape_json(text_.prose(10 + rng_() % 80)) +
             R"(\n</USER_REQUEST>")");
    step(out, "CONVERSATION_HISTORY", R"("content":"")");
    const int calls = 1 + static_cast<int>(rng_() % 4);
    std::string tool_calls;
    for (int i = 0; i < calls; ++i) {
      if (i) tool_calls += ",";
      tool_calls +=
          R"({"name":"view_file","args":{"AbsolutePath":"/home/dev/project/src/main.cpp","StartLine":1,"EndLine":400,"toolAction":"Read"}})";
    }
    step(out, "PLANNER_RESPONSE",
         R"("content":")" + escape_json(text_.prose(20 + rng_() % 120)) + R"(","thinking":")" +
             escape_json(text_.prose(30 + rng_() % 100)) + R"(","tool_calls":[)" + tool_calls + "]");
    static const char* kTools[] = {"VIEW_FILE", "RUN_COMMAND", "GREP_SEARCH", "LIST_DIRECTORY"};
    // As many results as calls above, though the step type is drawn apart from the call's name,
    // which is view_file throughout.
    for (int i = 0; i < calls; ++i) {
      const std::size_t lines = rng_() % 8 == 0 ? 400 + rng_() % 1200 : 5 + rng_() % 60;
      step(out, kTools[rng_() % 4],
           R"("content":"File Path: `file:///home/dev/project/src/main.cpp`\n)" +
               escape_json(text_.code(lines)) + "\"");
    }
    step(out, "PLANNER_RESPONSE", R"("content":")" + escape_json(text_.prose(40 + rng_() % 300)) + "\"");
    if (rng_() % 10 == 0)
      step(out, "CHECKPOINT", R"("content":"{{ CHECKPOINT 1 }}\nSummarised earlier steps.")");
  }

  void step(std::string& out, std::string_view type, const std::string& fields) {
    out += R"({"step_index":)" + std::to_string(index_++) + R"(,"source":"MODEL","type":")";
    out += type;
    // index_ has already moved on here, so step 0 is stamped second 1 and step 9 second 0. The
    // times repeat every ten steps; only step_index gives the order.
    out += R"(","status":"DONE","created_at":"2026-07-18T11:00:0)" + std::to_string(index_ % 10) + R"(Z",)" +
           fields + "}\n";
  }

  std::mt19937_64 rng_;
  TranscriptText text_;
  std::uint64_t index_ = 0;
};

// --------------------------------------------------------------- corpus

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // Opening this way empties an existing file, so fit_under can put a shortened text over the
  // original.
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

}  // namespace quendrel::bench
