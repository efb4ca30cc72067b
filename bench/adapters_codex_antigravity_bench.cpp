// Throughput of the Codex and Antigravity adapters on generated source trees
// shaped like the real ones (a few long tool outputs among many small
// records), each beside the limit it is held against on the same bytes:
//   discovery (the scan's pass)   vs  read_jsonl_records over every file
//   full parse (hash + records)   vs  read_jsonl_records over every file,
//                                     and the snapshot hash plus that read
// Figures are MiB of transcript per second. QUENDREL_BENCH_MIB sets the
// transcript bytes of each product (default 128).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include "infrastructure/adapter_runtime/antigravity/antigravity_adapter.h"
#include "infrastructure/adapter_runtime/codex/codex_adapter.h"
#include "infrastructure/parsing/jsonl_reader.h"
#include "infrastructure/parsing/source_file.h"
#include "transcript_corpus.h"

namespace {

using namespace quendrel;
using quendrel::bench::escape_json;
using quendrel::bench::TranscriptText;

constexpr std::uint64_t kMiB = 1024 * 1024;

struct Tree {
  std::filesystem::path root;
  std::vector<std::filesystem::path> transcripts;
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;
};

struct Corpus {
  std::filesystem::path folder;
  Tree codex;
  Tree antigravity;
  LoadedAdapterRule codex_rule;
  LoadedAdapterRule antigravity_rule;
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// Most conversations are short; a few run long.
std::uint64_t file_target(std::mt19937_64& rng) {
  const auto r = rng() % 20;
  if (r < 14) return 64 * 1024 + rng() % (192 * 1024);
  if (r < 19) return kMiB + rng() % (3 * kMiB);
  return 12 * kMiB + rng() % (4 * kMiB);
}

std::string id_text(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[rng() % 16]);
  }
  return out;
}

std::string base64ish(std::mt19937_64& rng, std::size_t n) {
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
    seconds_ = 0;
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
    records = records_;
    records_ = 0;
    return out;
  }

 private:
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
    index_ = 0;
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
    out += R"(","status":"DONE","created_at":"2026-07-18T11:00:0)" + std::to_string(index_ % 10) + R"(Z",)" +
           fields + "}\n";
  }

  std::mt19937_64 rng_;
  TranscriptText text_;
  std::uint64_t index_ = 0;
};

// --------------------------------------------------------------- corpus

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

void build_corpus() {
  Corpus& c = corpus();
  const char* mib = std::getenv("QUENDREL_BENCH_MIB");
  const std::uint64_t total = (mib ? std::strtoull(mib, nullptr, 10) : 128) * kMiB;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quendrel-adapters-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  c.folder = pattern;
  c.codex_rule = *load_builtin_adapter_rule(SupportedProduct::codex);
  c.antigravity_rule = *load_builtin_adapter_rule(SupportedProduct::antigravity);

  std::mt19937_64 rng(20251117);
  c.codex.root = c.folder / "codex" / "sessions";
  CodexWriter codex(7);
  for (std::uint64_t n = 0; c.codex.bytes < total; ++n) {
    std::uint64_t records = 0;
    const std::string text = codex.rollout(file_target(rng), records);
    const auto path = c.codex.root / "2025" / "11" / std::to_string(10 + n % 20) /
                      ("rollout-2025-11-17T15-30-28-" + id_text(rng) + ".jsonl");
    write_file(path, text);
    c.codex.transcripts.push_back(path);
    c.codex.bytes += text.size();
    c.codex.records += records;
  }

  c.antigravity.root = c.folder / "antigravity-cli";
  AntigravityWriter antigravity(11);
  std::string rows;
  for (std::uint64_t n = 0; c.antigravity.bytes < total; ++n) {
    std::uint64_t records = 0;
    const std::string text = antigravity.transcript(file_target(rng), records);
    const std::string id = id_text(rng);
    auto path = *antigravity_transcript_path(c.antigravity.root, id);
    write_file(path, text);
    write_file(c.antigravity.root / "conversations" / (id + ".db"), std::string(4096, '\0'));
    if (n % 2 == 0) {
      rows += std::string(rows.empty() ? "" : ",") + "('" + id + "','Preview of " + std::to_string(n) +
              "','[\"file:///home/dev/project\"]','2026-07-18 11:00:00Z')";
    }
    c.antigravity.transcripts.push_back(path);
    c.antigravity.bytes += text.size();
    c.antigravity.records += records;
  }
  sqlite3* db = nullptr;
  const auto database = c.antigravity.root / "conversation_summaries.db";
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) std::abort();
  const std::string sql =
      "CREATE TABLE conversation_summaries(conversation_id TEXT PRIMARY KEY, preview, workspace_uris, "
      "last_modified_time);"
      "INSERT INTO conversation_summaries VALUES " +
      rows + ";";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(db);
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

void finish(benchmark::State& state, const Tree& tree) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree.bytes));
}

// ------------------------------------------------------------ benchmarks

// What the scan does for Codex: the walk, then one summary per rollout.
void BM_CodexDiscovery(benchmark::State& state) {
  const SourceReadLimits limits;
  for (auto _ : state) {
    auto files = discover_source_files(corpus().codex.root, limits);
    if (!files) std::abort();
    std::uint64_t titled = 0;
    for (const auto& file : filter_codex_rollouts(std::move(*files))) {
      auto summary = summarize_codex_rollout(file, limits);
      if (!summary || !summary->source_native_id) std::abort();
      titled += summary->title.has_value();
    }
    benchmark::DoNotOptimize(titled);
  }
  finish(state, corpus().codex);
}

void BM_CodexParse(benchmark::State& state) {
  const SourceReadLimits limits;
  for (auto _ : state) {
    auto result =
        parse_codex_source(corpus().codex.root, "source:codex-default", 1, corpus().codex_rule, limits);
    if (!result || !result->receipt.errors.empty()) std::abort();
    benchmark::DoNotOptimize(result->sessions.size());
  }
  finish(state, corpus().codex);
}

void BM_AntigravityDiscovery(benchmark::State& state) {
  const SourceReadLimits limits;
  for (auto _ : state) {
    auto found = discover_antigravity_conversations(corpus().antigravity.root, limits);
    if (!found || found->size() != corpus().antigravity.transcripts.size()) std::abort();
    benchmark::DoNotOptimize(found->size());
  }
  finish(state, corpus().antigravity);
}

void BM_AntigravityParse(benchmark::State& state) {
  const SourceReadLimits limits;
  for (auto _ : state) {
    auto result = parse_antigravity_source(corpus().antigravity.root / "brain", "source:antigravity-default",
                                           1, corpus().antigravity_rule, limits);
    if (!result || !result->receipt.errors.empty()) std::abort();
    benchmark::DoNotOptimize(result->sessions.size());
  }
  finish(state, corpus().antigravity);
}

// The limits: the JSONL reader alone over the same files, and the hash pass
// plus that read, which is what any parse face must at least do.
void read_every_record(const Tree& tree, bool hash_too) {
  const SourceReadLimits limits;
  std::uint64_t members = 0;
  for (const auto& file : tree.transcripts) {
    if (hash_too) {
      auto snapshot = snapshot_source_file(file, limits.max_source_bytes);
      if (!snapshot) std::abort();
      benchmark::DoNotOptimize(snapshot->content_hash);
    }
    auto visitor = [&](std::uint64_t, JsonValue&& value) -> Result<JsonlVisit> {
      members += value.as_object().size();
      return JsonlVisit::next;
    };
    if (!read_jsonl_records(file, limits, visitor)) std::abort();
  }
  benchmark::DoNotOptimize(members);
}

void BM_CodexJsonlRead(benchmark::State& state) {
  for (auto _ : state) read_every_record(corpus().codex, false);
  finish(state, corpus().codex);
}
void BM_CodexHashAndJsonlRead(benchmark::State& state) {
  for (auto _ : state) read_every_record(corpus().codex, true);
  finish(state, corpus().codex);
}
void BM_AntigravityJsonlRead(benchmark::State& state) {
  for (auto _ : state) read_every_record(corpus().antigravity, false);
  finish(state, corpus().antigravity);
}
void BM_AntigravityHashAndJsonlRead(benchmark::State& state) {
  for (auto _ : state) read_every_record(corpus().antigravity, true);
  finish(state, corpus().antigravity);
}

BENCHMARK(BM_CodexDiscovery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CodexParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CodexJsonlRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CodexHashAndJsonlRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_AntigravityDiscovery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_AntigravityParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_AntigravityJsonlRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_AntigravityHashAndJsonlRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Prints the usual table, then each figure of ours beside its limit.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.iterations == 0 || run.real_accumulated_time <= 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      const std::string& name = run.run_name.function_name;
      const Tree& tree = name.find("Codex") != std::string::npos ? corpus().codex : corpus().antigravity;
      mib_per_second_[name] = static_cast<double>(tree.bytes) / kMiB / seconds;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto rate = [&](const char* name) {
      return mib_per_second_.count(name) ? mib_per_second_[name] : 0.0;
    };
    for (const Tree* tree : {&corpus().codex, &corpus().antigravity}) {
      std::printf("\n%s corpus: %zu transcripts, %.0f MiB, %llu records\n",
                  tree == &corpus().codex ? "Codex" : "Antigravity", tree->transcripts.size(),
                  static_cast<double>(tree->bytes) / kMiB, static_cast<unsigned long long>(tree->records));
    }
    const auto line = [&](const char* what, const char* ours, const char* limit) {
      const double a = rate(ours), b = rate(limit);
      std::printf("%-24s %9.1f MiB/s   limit %-32s %9.1f MiB/s   time ours/limit %.2fx\n", what, a, limit, b,
                  a > 0 ? b / a : 0.0);
    };
    std::printf("\n");
    line("Codex discovery", "BM_CodexDiscovery", "BM_CodexJsonlRead");
    line("Codex parse", "BM_CodexParse", "BM_CodexJsonlRead");
    line("Codex parse", "BM_CodexParse", "BM_CodexHashAndJsonlRead");
    line("Antigravity discovery", "BM_AntigravityDiscovery", "BM_AntigravityJsonlRead");
    line("Antigravity parse", "BM_AntigravityParse", "BM_AntigravityJsonlRead");
    line("Antigravity parse", "BM_AntigravityParse", "BM_AntigravityHashAndJsonlRead");
  }

 private:
  std::map<std::string, double> mib_per_second_;
};

}  // namespace

int main(int argc, char** argv) {
  build_corpus();
  // Every figure below reads from the page cache.
  run_shell("cat -- $(find '" + corpus().folder.string() + "' -type f) > /dev/null");
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(corpus().folder, ec);
  return 0;
}
