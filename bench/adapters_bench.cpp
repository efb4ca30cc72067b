// Throughput of the transcript adapters on generated corpora shaped like the
// real files, each beside the limit it is held against, measured in the same
// run on the same bytes: the plain JSONL reader (every record parsed and
// handed over, nothing kept), and for a parse, which hashes each file before
// reading it, the hash plus the read.
// QUENDREL_BENCH_MIB sets each product's corpus size (default 128 MiB).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "claude_code_corpus.h"
#include "infrastructure/adapter_runtime/builtin_rules.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_adapter.h"
#include "infrastructure/parsing/jsonl_reader.h"
#include "infrastructure/parsing/source_file.h"

namespace {

using namespace quendrel;

// Times discovery and a full parse of a generated Claude Code corpus and prints how each compares
// with plainer passes over the same files. The corpus lives in a temporary folder and is built on
// first use, which main forces before the benchmarks so that no timing includes it. Benchmark
// bodies abort on a wrong result and credit the whole corpus size per iteration. The reporter
// collects the rates by function name and prints the ratios once the runs are over.
constexpr double kMiB = 1024.0 * 1024.0;

// Unset gives 128 * 1024 * 1024 = 134,217,728 bytes; a value of 64 gives 67,108,864. Text without
// leading digits reads as 0.
std::uint64_t corpus_bytes_setting() {
  const char* mib = std::getenv("QUENDREL_BENCH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 128) * 1024 * 1024;
}

const std::filesystem::path& bench_folder() {
  // The static makes the folder once, so the corpus and the final removal see the same path. An
  // empty TMPDIR counts as unset.
  static const std::filesystem::path folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quendrel-adapters-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, hence the mutable string.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// Works in builds with NDEBUG too, where assert would vanish. An abort skips main's cleanup, so
// the folder stays on disk.
void check(bool ok) {
  if (!ok) std::abort();
}

// The limit shared by every product: each file read record by record, every
// record parsed, depth-checked and dropped.
void read_every_record(const std::vector<std::filesystem::path>& files) {
  const SourceReadLimits limits;
  std::uint64_t records = 0;
  for (const auto& file : files) {
    auto visitor = [&](std::uint64_t, JsonValue&&) -> Result<JsonlVisit> {
      ++records;
      return JsonlVisit::next;
    };
    check(read_jsonl_records(file, limits, visitor).has_value());
  }
  benchmark::DoNotOptimize(records);
}

void hash_and_read_every_record(const std::vector<std::filesystem::path>& files) {
  const SourceReadLimits limits;
  for (const auto& file : files) {
    auto snapshot = snapshot_source_file(file, limits.max_source_bytes);
    check(snapshot.has_value());
    benchmark::DoNotOptimize(snapshot->content_hash);
  }
  read_every_record(files);
}

// One line of the closing table: our benchmark beside its limit.
struct RatioLine {
  const char* what;
  // Both names must equal benchmark function names, since they are keys into the reporter's map.
  const char* ours;
  const char* limit;
};

// ------------------------------------------------------------- Claude Code

const bench::ClaudeCodeCorpus& claude_code_corpus() {
  static const bench::ClaudeCodeCorpus corpus =
      bench::write_claude_code_corpus(bench_folder() / "claude-projects", corpus_bytes_setting(), 20250903);
  return corpus;
}

// Call after the loop, when the iteration count is final: 3 passes over 134,217,728 bytes report
// 402,653,184. This yields the bytes_per_second the reporter looks up.
void claude_code_finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * claude_code_corpus().bytes));
}

void BM_ClaudeCodeDiscovery(benchmark::State& state) {
  const SourceReadLimits limits;
  for (auto _ : state) {
    auto summaries = discover_claude_code_sessions(claude_code_corpus().root, limits);
    check(summaries && summaries->size() == claude_code_corpus().files.size());
    benchmark::DoNotOptimize(summaries);
  }
  claude_code_finish(state);
}

void BM_ClaudeCodeParse(benchmark::State& state) {
  const SourceReadLimits limits;
  // Loaded ahead of the loop to keep rule loading out of the parse time.
  auto rule = load_builtin_adapter_rule(SupportedProduct::claude_code);
  check(rule.has_value());
  for (auto _ : state) {
    auto parsed = parse_claude_code_transcript(claude_code_corpus().root, "source:claude-code-default", 1,
                                               *rule, limits);
    check(parsed && parsed->sessions.size() == claude_code_corpus().files.size());
    benchmark::DoNotOptimize(parsed);
  }
  claude_code_finish(state);
}

void BM_ClaudeCodeJsonlRead(benchmark::State& state) {
  for (auto _ : state) read_every_record(claude_code_corpus().files);
  claude_code_finish(state);
}

void BM_ClaudeCodeHashAndJsonlRead(benchmark::State& state) {
  for (auto _ : state) hash_and_read_every_record(claude_code_corpus().files);
  claude_code_finish(state);
}

// Rates are based on wall-clock time, so waiting and work on other threads count too.
BENCHMARK(BM_ClaudeCodeDiscovery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ClaudeCodeParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ClaudeCodeJsonlRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ClaudeCodeHashAndJsonlRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void print_claude_code_corpus() {
  const auto& c = claude_code_corpus();
  std::printf("Claude Code corpus: %zu transcripts, %.0f MiB\n", c.files.size(),
              static_cast<double>(c.bytes) / kMiB);
}

const std::vector<RatioLine> kClaudeCodeLines = {
    {"Claude Code discovery", "BM_ClaudeCodeDiscovery", "BM_ClaudeCodeJsonlRead"},
    {"Claude Code parse", "BM_ClaudeCodeParse", "BM_ClaudeCodeJsonlRead"},
    {"Claude Code parse", "BM_ClaudeCodeParse", "BM_ClaudeCodeHashAndJsonlRead"},
};

// ---------------------------------------------------------------- report

// Prints the usual table, then each figure of ours beside its limit.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // The library has already turned this counter into a rate. function_name lacks suffixes such
      // as /real_time, so it matches the table; a later run of one function replaces the earlier
      // figure.
      auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) mib_per_second_[run.run_name.function_name] = rate->second.value / kMiB;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");
    print_claude_code_corpus();
    for (const auto* lines : {&kClaudeCodeLines}) {
      for (const auto& line : *lines) print(line);
    }
  }

 private:
  void print(const RatioLine& line) {
    // A benchmark left out by a filter has no entry, and its line is dropped. count avoids the
    // zero entry operator[] would insert.
    if (!mib_per_second_.count(line.ours) || !mib_per_second_.count(line.limit)) return;
    const double ours = mib_per_second_[line.ours], limit = mib_per_second_[line.limit];
    // Time is the inverse of rate: ours at 400 and the limit at 800 MiB/s print 2.00x, twice the
    // limit's time.
    std::printf("%-24s %9.1f MiB/s   limit %-30s %9.1f MiB/s   time ours/limit %.2fx\n", line.what, ours,
                line.limit, limit, ours > 0 ? limit / ours : 0.0);
  }

  std::map<std::string, double> mib_per_second_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  claude_code_corpus();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  // Runs after the report; the error code keeps a failed removal from throwing.
  std::filesystem::remove_all(bench_folder(), ec);
  return 0;
}
