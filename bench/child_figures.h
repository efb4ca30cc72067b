// What the benchmarks that measure in child processes share: the clock, the
// environment's knobs, the source roots of a generated home, the lines a
// child reports its figures in, and the JSONL reader's own pass over a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "application/application_core.h"
#include "domain/json_value.h"
#include "infrastructure/parsing/jsonl_reader.h"
#include "codex_antigravity_corpus.h"

namespace quendrel::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] inline void fail_child(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(2);
}

inline std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

inline SourceRoots roots_of(const std::filesystem::path& home) {
  return SourceRoots{home / ".codex" / "sessions", home / ".gemini" / "antigravity-cli",
                     home / ".claude" / "projects"};
}

// A child's figures, one "key value" line each, read back by the parent.
inline void report(const char* key, const std::string& value) { std::printf("%s %s\n", key, value.c_str()); }
inline void report(const char* key, double value) { std::printf("%s %.9f\n", key, value); }

// The JSONL reader alone over a file: the floor a full parse stands on.
inline int child_jsonl(const std::filesystem::path& file) {
  const SourceReadLimits limits;
  std::uint64_t records = 0;
  const auto start = std::chrono::steady_clock::now();
  auto visitor = [&](std::uint64_t, JsonValue&&) -> Result<JsonlVisit> {
    ++records;
    return JsonlVisit::next;
  };
  if (!read_jsonl_records(file, limits, visitor)) fail_child("read_jsonl_records failed");
  report("seconds", seconds_since(start));
  report("records", std::to_string(records));
  return 0;
}

// Cuts a generated transcript to its last whole line within `cap` bytes.
inline void fit_under(const std::filesystem::path& file, std::uint64_t cap) {
  if (std::filesystem::file_size(file) <= cap) return;
  std::string text(cap, '\0');
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in || std::fread(text.data(), 1, cap, in) != cap) fail_child("cannot read " + file.string());
  std::fclose(in);
  text.resize(text.rfind('\n') + 1);
  write_file(file, text);
}

}  // namespace quendrel::bench
