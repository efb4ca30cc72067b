// Throughput of the source readers on a generated JSONL corpus, each beside
// the limit it is held against, measured in the same run on the same files:
//   snapshot hashing  vs  sha256sum (goal: within 1.2x) and cat
//   JSONL reading     vs  the JSON parser alone on the same lines, and cat
// QUENDREL_BENCH_MIB sets the corpus size (default 256 MiB, in files of at
// most 32 MiB, below the 64 MiB limit of one source file).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "domain/json_value.h"
#include "infrastructure/parsing/jsonl_reader.h"
#include "infrastructure/parsing/source_file.h"

namespace {

using namespace quendrel;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileBytes = 32 * kMiB;

// One corpus for the whole run: build_corpus fills it before the first benchmark and the
// benchmarks then only read it. The files and the lines hold the same records in the same order,
// so the shell tools, the JSONL reader and the bare parser work on equal input.
struct Corpus {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> files;
  std::vector<std::string> lines;  // every line, for the parser on its own
  std::uint64_t bytes = 0;
  std::string file_list;  // quoted paths for the shell commands
};

// Built empty on the first call and shared by reference from then on; whoever changes it changes
// it for every benchmark.
Corpus& corpus() {
  static Corpus c;
  return c;
}

// One transcript record of the kind the assistants write: nested objects,
// prose with escapes and non-ASCII text, ids, times, numbers, tool input.
std::string record(std::mt19937_64& rng, std::uint64_t n) {
  // The backslashes are doubled because these words go unchanged into JSON text: the file then
  // holds \"x\" and tab\t as escapes for the parser to undo, beside words of several UTF-8 bytes.
  static const char* words[] = {"the",       "parser", "reads",           "every",    "line",
                                "fixes",     "bug",    "cache",           "function", "return",
                                "value",     "测试",   "données",         "naïve",    "quote",
                                "\\\"x\\\"", "tab\\t", "path/to/file.rs", "async",    "error"};
  // The break is written as the two characters \n, about once in eleven gaps, and not as a real
  // newline, which would split the record over two lines of the JSONL file.
  const auto prose = [&](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += (rng() % 11 == 0) ? "\\n" : " ";
      out += words[rng() % std::size(words)];
    }
    return out;
  };
  // Mostly short messages with a few very long ones: classes 0 to 5 give 10 to 69 words, 6 to 8
  // give 100 to 499, and 9 gives 1000 to 2499. Class 7 with a draw of 250, for example, makes 350
  // words.
  const std::size_t size_class = rng() % 10;
  const std::size_t word_count =
      size_class < 6 ? 10 + rng() % 60 : (size_class < 9 ? 100 + rng() % 400 : 1000 + rng() % 1500);
  std::string out = "{\"type\":\"";
  out += (n % 2) ? "assistant" : "user";
  // The running number at the end keeps the ids distinct whatever the generator draws.
  out += "\",\"uuid\":\"" + std::to_string(rng()) + "-" + std::to_string(n) + "\",\"parentUuid\":\"" +
         std::to_string(rng()) + "\",\"timestamp\":\"2025-01-02T03:04:05." + std::to_string(n % 1000) +
         "Z\",\"sessionId\":\"6f1c2a\",\"cwd\":\"/home/dev/"
         "project\",\"isSidechain\":false,\"message\":{\"role\":\"";
  out += (n % 2) ? "assistant" : "user";
  out += "\",\"model\":\"model-x\",\"content\":[{\"type\":\"text\",\"text\":\"" + prose(word_count) + "\"}";
  // Records 0, 3, 6 and so on get a second content item, which brings in deeper nesting and an
  // array of whole, fractional and negative numbers.
  if (n % 3 == 0) {
    out += ",{\"type\":\"tool_use\",\"id\":\"toolu_" + std::to_string(rng() % 100000) +
           "\",\"name\":\"Bash\",\"input\":{\"command\":\"ls -la " + prose(3) +
           "\",\"timeout\":120000,\"flags\":[1,2,3,4.5,-6]}}";
  }
  // The newline closes the JSONL record; build_corpus takes it off again for the copy the parser
  // gets.
  out += "],\"usage\":{\"input_tokens\":" + std::to_string(rng() % 50000) +
         ",\"output_tokens\":" + std::to_string(rng() % 4000) + ",\"cache_ratio\":0." +
         std::to_string(rng() % 1000) + "}}}\n";
  return out;
}

void build_corpus() {
  Corpus& c = corpus();
  const char* mib = std::getenv("QUENDREL_BENCH_MIB");
  const std::uint64_t total = (mib ? std::strtoull(mib, nullptr, 10) : 256) * kMiB;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quendrel-parsing-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern needs a writable buffer and holds the real
  // folder name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  c.folder = pattern;
  // A fixed seed, so that runs at the same size work on the same records.
  std::mt19937_64 rng(20250102);
  std::uint64_t n = 0;
  while (c.bytes < total) {
    const auto path = c.folder / ("session-" + std::to_string(c.files.size()) + ".jsonl");
    std::ofstream out(path, std::ios::binary);
    std::uint64_t written = 0;
    while (written < kFileBytes && c.bytes < total) {
      std::string line = record(rng, n++);
      // A record that would take the file past 32 MiB is dropped and the next file starts with a
      // new one. It is left out before anything is counted, so the files, the lines and the byte
      // count still agree.
      if (written + line.size() > kFileBytes) break;
      out << line;
      written += line.size();
      // Counted while the newline is still there, which makes the sum equal to the bytes on disk.
      c.bytes += line.size();
      line.pop_back();
      c.lines.push_back(std::move(line));
    }
    c.files.push_back(path);
    // Each path brings its own leading space and quotes, so the list can follow a command name
    // directly.
    c.file_list += " '" + path.string() + "'";
  }
}

// A tool that is missing or fails ends the run, since its time would otherwise stand as a very
// fast limit.
void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

// Each iteration goes over the whole corpus once. The parser benchmarks count the newlines too,
// although their lines lack them, so that all rates share one base.
void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
}

void BM_SnapshotHash(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& file : corpus().files) {
      auto snapshot = snapshot_source_file(file, 64 * kMiB);
      if (!snapshot) std::abort();
      benchmark::DoNotOptimize(snapshot->content_hash);
    }
  }
  finish(state);
}

void BM_Sha256sum(benchmark::State& state) {
  for (auto _ : state) run_shell("sha256sum" + corpus().file_list + " > /dev/null");
  finish(state);
}

void BM_Cat(benchmark::State& state) {
  for (auto _ : state) run_shell("cat" + corpus().file_list + " > /dev/null");
  finish(state);
}

void BM_JsonlRead(benchmark::State& state) {
  // The default limits of the reader, not ones chosen for the corpus.
  const SourceReadLimits limits;
  for (auto _ : state) {
    std::uint64_t members = 0;
    for (const auto& file : corpus().files) {
      auto visitor = [&](std::uint64_t, JsonValue&& value) -> Result<JsonlVisit> {
        // Adding up the members uses each parsed value, so the work of building it cannot be
        // optimised away.
        members += value.as_object().size();
        return JsonlVisit::next;
      };
      auto summary = read_jsonl_records(file, limits, visitor);
      if (!summary) std::abort();
    }
    benchmark::DoNotOptimize(members);
  }
  finish(state);
}

// The lines are already in memory, so neither opening files nor splitting lines is in this time.
void BM_JsonParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : corpus().lines) {
      auto value = parse_json_text(line);
      if (!value) std::abort();
      benchmark::DoNotOptimize(value);
    }
  }
  finish(state);
}

void BM_JsonParseAndDepthCheck(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : corpus().lines) {
      auto value = parse_json_text(line);
      // The generated records nest at most six containers deep, down to the flags of a tool input,
      // so the check walks each value without refusing it.
      if (!value || !check_json_depth(*value, 64)) std::abort();
      benchmark::DoNotOptimize(value);
    }
  }
  finish(state);
}

// Real time matters for the shell commands: their work is done in child processes, which the CPU
// time of this process would not show.
BENCHMARK(BM_SnapshotHash)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_JsonlRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_JsonParseAndDepthCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Prints the usual table, then each figure of ours beside its limit.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.iterations == 0 || run.real_accumulated_time <= 0) continue;
      // The accumulated time covers all iterations of the run. With 256 MiB, 4 iterations in 2 s
      // make 0.5 s each, which is 512 MiB/s. The map is keyed by the bare function name, so that
      // Finalize finds it without the suffixes for the time settings.
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      mib_per_second_[run.run_name.function_name] = static_cast<double>(corpus().bytes) / kMiB / seconds;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto rate = [&](const char* name) {
      // A benchmark left out by a filter has no entry and counts as 0.
      return mib_per_second_.count(name) ? mib_per_second_[name] : 0.0;
    };
    std::printf("\ncorpus: %zu files, %.0f MiB, %zu lines\n", corpus().files.size(),
                static_cast<double>(corpus().bytes) / kMiB, corpus().lines.size());
    const auto line = [&](const char* what, const char* ours, const char* limit) {
      // Both rates are over the same bytes, so the ratio of times is the ratio of rates turned
      // round: ours at 400 MiB/s against a limit of 500 gives 1.25x. Without a figure of ours it
      // prints 0.00x instead of dividing by zero.
      const double a = rate(ours), b = rate(limit);
      std::printf("%-40s %9.1f MiB/s   limit %-26s %9.1f MiB/s   time ours/limit %.2fx\n", what, a, limit, b,
                  a > 0 ? b / a : 0.0);
    };
    line("snapshot hashing (goal: within 1.2x)", "BM_SnapshotHash", "BM_Sha256sum");
    line("snapshot hashing", "BM_SnapshotHash", "BM_Cat");
    line("JSONL reading", "BM_JsonlRead", "BM_JsonParseAndDepthCheck");
    line("JSONL reading", "BM_JsonlRead", "BM_JsonParse");
    line("JSONL reading", "BM_JsonlRead", "BM_Cat");
  }

 private:
  std::map<std::string, double> mib_per_second_;
};

}  // namespace

int main(int argc, char** argv) {
  build_corpus();
  // Every figure below reads from the page cache.
  run_shell("cat" + corpus().file_list + " > /dev/null");
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  // The error code form keeps a failed clean-up from throwing after the figures are printed.
  std::filesystem::remove_all(corpus().folder, ec);
  return 0;
}
