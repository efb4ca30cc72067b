// A deterministic Claude Code projects root for the benchmarks, shaped like
// what Claude Code writes: per conversation, a user prompt, then rounds of
// assistant records (one content block each: thinking, text, tool use) and
// tool results carried twice (the block and the "toolUseResult" copy), with
// small bookkeeping records between them (snapshots, system notes, titles).
// Most records are small; most bytes are in long tool outputs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "transcript_corpus.h"

namespace quendrel::bench {

// Builds JSONL transcripts from seeded random draws and saves them as a tree of project folders.
// write_claude_code_corpus picks a session id, size and seed per file, makes a fresh writer and
// saves what transcript returns, until the byte total is reached. Inside a writer, each record
// builder returns one whole line ending in a newline, and envelope links conversation records into
// a chain through parent_. The builders share the generator, clock and uuid counter, so adding,
// dropping or reordering a draw changes the bytes that follow.
class ClaudeCodeTranscriptWriter {
 public:
  // session_id and cwd go into the JSON unescaped, so neither may hold a quote, a backslash or a
  // control character. The text source gets a seed of its own, apart from rng_.
  ClaudeCodeTranscriptWriter(std::uint64_t seed, std::string session_id, std::string cwd)
      : rng_(seed), text_(seed ^ 0x5eed), session_id_(std::move(session_id)), cwd_(std::move(cwd)) {}

  // Conversation rounds until the transcript holds about `bytes`.
  std::string transcript(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 65536);
    out += snapshot();
    // The size is tested only between records, and a started round still gets its closing
    // assistant text, so the result can run past `bytes` but never ends mid-record. With `bytes`
    // at 0 only the opening snapshot comes out.
    while (out.size() < bytes) {
      out += user_prompt();
      const std::size_t tools = 1 + rng_() % 6;
      for (std::size_t t = 0; t < tools && out.size() < bytes; ++t) {
        if (rng_() % 3 == 0) out += assistant_block(thinking_block());
        if (rng_() % 2 == 0) out += assistant_block(text_block(10 + rng_() % 60));
        const std::string call = "toolu_" + std::to_string(rng_());
        out += assistant_block(tool_use_block(call));
        out += tool_result(call);
        if (rng_() % 4 == 0) out += snapshot();
        if (rng_() % 8 == 0) out += system_note();
      }
      out += assistant_block(text_block(40 + rng_() % 300));
      if (rng_() % 5 == 0)
        out += R"({"type":"ai-title","sessionId":")" + session_id_ + R"(","aiTitle":")" +
               escape_json(text_.prose(6)) + "\"}\n";
    }
    return out;
  }

 private:
  // The counter suffix keeps ids distinct within a writer even if rng_ repeats a number.
  std::string next_uuid() { return std::to_string(rng_()) + "-" + std::to_string(++count_); }

  std::string timestamp() {
    seconds_ += 1 + rng_() % 20;
    // Hours stay within 08 to 19 and the date is fixed, so the clock falls back to 08 after twelve
    // hours of steps: 3725 seconds gives 09:02:05, 43200 gives 08:00:00 again.
    const auto minutes = (seconds_ / 60) % 60, hours = 8 + (seconds_ / 3600) % 12;
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "2025-09-03T%02llu:%02llu:%02llu.%03lluZ",
                  static_cast<unsigned long long>(hours), static_cast<unsigned long long>(minutes),
                  static_cast<unsigned long long>(seconds_ % 60),
                  static_cast<unsigned long long>(rng_() % 1000));
    return buffer;
  }

  // The members every conversation record carries.
  std::string envelope(std::string_view type) {
    // Drawn up front because the id is needed twice, in this record and as the next one's parent.
    // The returned object is left open: the caller appends further members, starting with a comma,
    // then the closing brace and newline.
    const std::string uuid = next_uuid();
    std::string out = R"({"parentUuid":")" + parent_ +
                      R"(","isSidechain":false,"userType":"external","cwd":")" + cwd_ + R"(","sessionId":")" +
                      session_id_ + R"(","version":"2.0.64","gitBranch":"main","type":")" +
                      std::string(type) + R"(","uuid":")" + uuid + R"(","timestamp":")" + timestamp() + "\"";
    parent_ = uuid;
    return out;
  }

  std::string user_prompt() {
    return envelope("user") + R"(,"message":{"role":"user","content":")" +
           escape_json(text_.prose(8 + rng_() % 80)) + "\"}}\n";
  }

  std::string thinking_block() {
    return R"({"type":"thinking","thinking":")" + escape_json(text_.prose(30 + rng_() % 150)) +
           R"(","signature":")" + std::string(200 + rng_() % 400, 'E') + "\"}";
  }

  std::string text_block(std::size_t words) {
    return R"({"type":"text","text":")" + escape_json(text_.prose(words)) + "\"}";
  }

  std::string tool_use_block(const std::string& call) {
    static const char* kTools[] = {"Bash", "Read", "Edit", "Grep", "Glob", "Write"};
    return R"({"type":"tool_use","id":")" + call + R"(","name":")" + kTools[rng_() % 6] +
           R"(","input":{"file_path":"/home/dev/app/src/module_)" + std::to_string(rng_() % 40) +
           R"(.cpp","command":")" + escape_json(text_.prose(4)) + R"(","limit":2000}})";
  }

  std::string assistant_block(const std::string& block) {
    return envelope("assistant") + R"(,"message":{"id":"msg_)" + std::to_string(rng_()) +
           R"(","type":"message","role":"assistant","model":"model-x","content":[)" + block +
           R"(],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)" +
           std::to_string(rng_() % 9) + R"(,"cache_creation_input_tokens":)" +
           std::to_string(rng_() % 40000) + R"(,"cache_read_input_tokens":)" +
           std::to_string(rng_() % 90000) + R"(,"output_tokens":)" + std::to_string(rng_() % 900) +
           R"(,"service_tier":"standard"}},"requestId":"req_)" + std::to_string(rng_()) + "\"}\n";
  }

  // Tool output: most short, some long (file contents, build logs).
  std::string tool_result(const std::string& call) {
    // Classes 0 to 4 give 2 to 21 lines, 5 to 8 give 40 to 339, and 9 gives 800 to 2299, so about
    // one result in ten is very long.
    const auto size_class = rng_() % 10;
    const std::size_t lines =
        size_class < 5 ? 2 + rng_() % 20 : (size_class < 9 ? 40 + rng_() % 300 : 800 + rng_() % 1500);
    // Escaped once and inserted twice, so a record grows by double the length of the escaped
    // output.
    const std::string output = escape_json(text_.code(lines));
    return envelope("user") + R"(,"message":{"role":"user","content":[{"tool_use_id":")" + call +
           R"(","type":"tool_result","content":")" + output +
           R"(","is_error":false}]},"toolUseResult":{"stdout":")" + output +
           R"(","stderr":"","interrupted":false,"isImage":false}})" + "\n";
  }

  // Doesn't go through envelope, so it leaves parent_ alone and the chain skips over it; it still
  // moves the clock and the uuid counter.
  std::string snapshot() {
    return R"({"type":"file-history-snapshot","messageId":")" + next_uuid() +
           R"(","snapshot":{"messageId":"m","trackedFileBackups":{},"timestamp":")" + timestamp() +
           R"("},"isSnapshotUpdate":false})" + "\n";
  }

  std::string system_note() {
    return envelope("system") +
           R"(,"subtype":"compact_boundary","content":"Conversation compacted","level":"info"})" + "\n";
  }

  std::mt19937_64 rng_;
  TranscriptText text_;
  std::string session_id_;
  std::string cwd_;
  std::string parent_ = "root";
  std::uint64_t seconds_ = 0;
  std::uint64_t count_ = 0;
};

struct ClaudeCodeCorpus {
  std::filesystem::path root;  // the projects root
  std::vector<std::filesystem::path> files;
  std::uint64_t bytes = 0;
};

// About `total_bytes` of transcripts in a few project folders, sizes spread
// from a few KiB to 16 MiB the way real histories are: many short
// conversations, a few very long ones.
inline ClaudeCodeCorpus write_claude_code_corpus(const std::filesystem::path& root, std::uint64_t total_bytes,
                                                 std::uint64_t seed) {
  ClaudeCodeCorpus corpus;
  corpus.root = root;
  std::mt19937_64 rng(seed);
  for (std::uint64_t n = 0; corpus.bytes < total_bytes; ++n) {
    // The folder name is the writer's cwd with slashes turned into dashes, so both must use the
    // same n % 7.
    const std::string project = "-home-dev-project-" + std::to_string(n % 7);
    const std::string session = std::to_string(rng()) + "-4c2d-4525-8d03-" + std::to_string(n);
    // Each step of the shift doubles the size, from 4096 << 0 (4 KiB) to 4096 << 12 (16 MiB). The
    // cap at what remains can't wrap, as the loop runs only while corpus.bytes is below
    // total_bytes.
    const std::uint64_t size =
        std::min<std::uint64_t>(std::uint64_t{4096} << (rng() % 13), total_bytes - corpus.bytes);
    ClaudeCodeTranscriptWriter writer(rng(), session, "/home/dev/project-" + std::to_string(n % 7));
    const std::string text = writer.transcript(size);
    const auto path = root / project / (session + ".jsonl");
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    corpus.files.push_back(path);
    corpus.bytes += text.size();
  }
  return corpus;
}

}  // namespace quendrel::bench
