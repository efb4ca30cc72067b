// A deterministic generator of chat-transcript-shaped JSONL text, shared by
// the benchmarks: user and assistant turns, tool calls with JSON arguments,
// long tool outputs with code, English and CJK prose.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace quendrel::bench {

// Only the quote, backslash, line feed and tab are escaped; other control characters pass through
// as they are, so the result is valid JSON only for text without them, which holds for prose() and
// code(). The bytes of a CJK character in UTF-8 all lie above ASCII and are copied unchanged.
inline std::string escape_json(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

class TranscriptText {
 public:
  explicit TranscriptText(std::uint64_t seed) : rng_(seed) {}

  std::string prose(std::size_t words) {
    static const char* kWords[] = {"the", "index", "query", "function", "returns", "error", "file", "path",
                                   "session", "build", "test", "because", "memory", "thread", "value", "we",
                                   "should", "change", "this", "loop", "搜索", "索引", "会话", "文件", "错误"};
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
      if (i) out.push_back(' ');
      // Five of the 25 entries are CJK, so about one word in five takes three bytes per character.
      out += kWords[rng_() % (sizeof kWords / sizeof kWords[0])];
    }
    return out;
  }

  std::string code(std::size_t lines) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) {
      // The text holds two quotes, a backslash and a line feed, so escape_json lengthens each code
      // line by four bytes.
      out += "    if (value_" + std::to_string(rng_() % 100) + " > limit) { return \"x\\y\"; }\n";
    }
    return out;
  }

  // One JSONL line of a transcript.
  std::string line(std::uint64_t index) {
    // Kinds 0 to 2 give a user turn, 3 to 5 an assistant turn with a tool call, and 6 to 9 a tool
    // output: 30, 30 and 40 percent.
    const auto kind = rng_() % 10;
    // The minute stays between 10 and 59 and so always has two digits: index 49 gives 59, and
    // index 50 starts again at 10.
    const std::string ts = "2025-11-17T10:" + std::to_string(10 + index % 50) + ":00.000Z";
    if (kind < 3) {
      return R"({"type":"user","uuid":"u-)" + std::to_string(index) + R"(","timestamp":")" + ts +
             R"(","message":{"role":"user","content":")" + escape_json(prose(20 + rng_() % 60)) + R"("}})";
    }
    if (kind < 6) {
      return R"({"type":"assistant","uuid":"a-)" + std::to_string(index) + R"(","timestamp":")" + ts +
             R"(","message":{"role":"assistant","content":[{"type":"text","text":")" +
             escape_json(prose(40 + rng_() % 200)) + R"("},{"type":"tool_use","id":"call_)" +
             std::to_string(index) + R"(","name":"Read","input":{"file_path":"/src/app/main.cpp","limit":200}}]}})";
    }
    return R"({"type":"user","uuid":"t-)" + std::to_string(index) + R"(","timestamp":")" + ts +
           R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"call_)" +
           std::to_string(index) + R"(","content":")" + escape_json(code(20 + rng_() % 200)) + R"("}]}})";
  }

  // Lines up to about `bytes` in total, each ending with a line feed.
  std::string jsonl(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 4096);
    // The size is checked before a line is added, so the text passes `bytes` by up to one line,
    // and zero bytes give an empty string.
    for (std::uint64_t i = 0; out.size() < bytes; ++i) {
      out += line(i);
      out.push_back('\n');
    }
    return out;
  }

 private:
  // Every generated piece draws from this one engine, so the same seed gives the same text only
  // for the same sequence of calls.
  std::mt19937_64 rng_;
};

}  // namespace quendrel::bench
