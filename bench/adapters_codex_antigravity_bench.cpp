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

#include "codex_antigravity_corpus.h"
#include "infrastructure/adapter_runtime/antigravity/antigravity_adapter.h"
#include "infrastructure/adapter_runtime/codex/codex_adapter.h"
#include "infrastructure/parsing/jsonl_reader.h"
#include "infrastructure/parsing/source_file.h"

namespace {

using namespace quendrel;
using namespace quendrel::bench;

// Builds one source tree per product in a temporary folder, then times discovery, full parsing and
// two baseline reads over each. main fills the shared corpus first and reads its files once, so
// the benchmarks find a complete tree that is already cached. Benchmark bodies only read that
// corpus, and they abort when a result is missing or incomplete. The reporter works out rates from
// run times and tree sizes, choosing the tree by the product name inside the benchmark's name, and
// prints the comparisons at the end.
constexpr std::uint64_t kMiB = 1024 * 1024;

struct Tree {
  std::filesystem::path root;
  std::vector<std::filesystem::path> transcripts;
  // Counts transcript text alone; the database files in the Antigravity tree are left out, so the
  // rates speak of transcript MiB.
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;
};

// Holds what the benchmarks share, rules included, so that neither generating files nor loading
// rules falls inside a timed loop.
struct Corpus {
  std::filesystem::path folder;
  Tree codex;
  Tree antigravity;
  LoadedAdapterRule codex_rule;
  LoadedAdapterRule antigravity_rule;
};

// Returns an empty corpus until build_corpus has run; the benchmarks and the reporter rely on main
// having called that first.
Corpus& corpus() {
  static Corpus c;
  return c;
}

void build_corpus() {
  Corpus& c = corpus();
  const char* mib = std::getenv("QUENDREL_BENCH_MIB");
  const std::uint64_t total = (mib ? std::strtoull(mib, nullptr, 10) : 128) * kMiB;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quendrel-adapters-bench-XXXXXX";
  // mkdtemp replaces the X's inside the string, so the real folder name can be read from pattern
  // only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  c.folder = pattern;
  c.codex_rule = *load_builtin_adapter_rule(SupportedProduct::codex);
  c.antigravity_rule = *load_builtin_adapter_rule(SupportedProduct::antigravity);

  // One generator with a fixed seed serves both trees in turn. Changing what the Codex loop draws
  // from it therefore also changes the Antigravity files.
  std::mt19937_64 rng(20251117);
  c.codex.root = c.folder / "codex" / "sessions";
  CodexWriter codex(7);
  // Whole files are added until the total is reached, so the tree ends at or just above it, by
  // less than the size of the last file.
  for (std::uint64_t n = 0; c.codex.bytes < total; ++n) {
    std::uint64_t records = 0;
    const std::string text = codex.rollout(file_target(rng), records);
    // Spreads the files over day folders 10 to 29: n = 0 goes to 10, n = 19 to 29 and n = 20 to 10
    // again. The date in the file name stays fixed, and the id tells files apart.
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
    // Asking the adapter for the path keeps the generated layout in step with the adapter's own
    // idea of it.
    auto path = *antigravity_transcript_path(c.antigravity.root, id);
    write_file(path, text);
    // A zero-filled file of 4,096 bytes goes with each conversation; it does not count towards the
    // corpus size.
    write_file(c.antigravity.root / "conversations" / (id + ".db"), std::string(4096, '\0'));
    // Even n get a summary row and odd n do not, so five conversations leave three rows. Discovery
    // is still expected to return all five.
    if (n % 2 == 0) {
      // The comma goes before every row but the first, which keeps the VALUES list valid without
      // trimming its end.
      rows += std::string(rows.empty() ? "" : ",") + "('" + id + "','Preview of " + std::to_string(n) +
              "','[\"file:///home/dev/project\"]','2026-07-18 11:00:00Z')";
    }
    c.antigravity.transcripts.push_back(path);
    c.antigravity.bytes += text.size();
    c.antigravity.records += records;
  }
  sqlite3* db = nullptr;
  const auto database = c.antigravity.root / "conversation_summaries.db";
  // SQLite creates the file but not its folder, which exists by now because the transcripts were
  // written below it.
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) std::abort();
  // Needs at least one row, as INSERT with an empty VALUES list is a syntax error and would end in
  // the abort below.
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

// Must follow the loop, since the iteration count is final only then.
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
      // A rollout without a native id stops the run, so the timing stands for complete summaries.
      if (!summary || !summary->source_native_id) std::abort();
      // Adds 1 for a title and 0 without one; the sum gives the compiler a result it may not
      // discard.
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
    // Errors noted in the receipt count as failure too, because a parse that skipped input would
    // look faster than it is.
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
    // The parse starts from the brain folder, whereas discovery above is given the product root.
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
    // The hash of a file comes right before its read, so the second pass over the bytes follows
    // closely on the first.
    if (hash_too) {
      auto snapshot = snapshot_source_file(file, limits.max_source_bytes);
      if (!snapshot) std::abort();
      benchmark::DoNotOptimize(snapshot->content_hash);
    }
    auto visitor = [&](std::uint64_t, JsonValue&& value) -> Result<JsonlVisit> {
      // Takes each record to be a JSON object. Summing member counts makes use of the parsed value
      // before it is dropped.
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

// Names must contain Codex for the Codex tree, as the reporter picks the corpus size by that word.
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
      // Runs without iterations or measured time, such as failed ones, would lead to a division by
      // zero below.
      if (run.iterations == 0 || run.real_accumulated_time <= 0) continue;
      // For example, 2.4 s over 12 iterations is 0.2 s each, and a tree of 128 MiB then gives 640
      // MiB/s.
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      const std::string& name = run.run_name.function_name;
      // Any name without Codex in it is measured against the Antigravity tree.
      const Tree& tree = name.find("Codex") != std::string::npos ? corpus().codex : corpus().antigravity;
      mib_per_second_[name] = static_cast<double>(tree.bytes) / kMiB / seconds;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // A benchmark that did not run yields 0.0, and checking count first keeps the lookup from
    // inserting an entry.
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
      // Rates are inverted to compare times: ours at 300 against a limit of 600 MiB/s prints
      // 2.00x. If either figure is missing, the line still appears, with 0.00x.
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

// The folder must outlive the runs and the reporter's output, so it is removed last; a failed
// removal is ignored through the error code.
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
