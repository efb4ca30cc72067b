// Small helpers for the Claude Code tests: transcripts written line by line
// into temporary trees, and the two faces called as the scan calls them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "domain/json_value.h"
#include "infrastructure/adapter_runtime/builtin_rules.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_adapter.h"

namespace quendrel::testing {

inline constexpr std::uint64_t kParseNow = 1700000000123ULL;
inline constexpr std::string_view kLocation = "source:claude-code-default";

// The lines joined, each ended by a line feed.
inline std::string jsonl(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (const auto line : lines) {
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

// The text as a JSON string literal.
inline std::string json_text(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

inline const LoadedAdapterRule& claude_code_rule() {
  static const LoadedAdapterRule rule = [] {
    auto loaded = load_builtin_adapter_rule(SupportedProduct::claude_code);
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(LoadedAdapterRule{});
  }();
  return rule;
}

// A parse that must not fail as a whole.
inline ParseFaceResult parse_claude_code(const std::filesystem::path& path,
                                         const LoadedAdapterRule& rule = claude_code_rule()) {
  const SourceReadLimits limits;
  auto result = parse_claude_code_transcript(path, kLocation, kParseNow, rule, limits);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().code);
  return result ? std::move(*result) : ParseFaceResult{};
}

}  // namespace quendrel::testing
