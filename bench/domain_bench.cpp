// Record writing and reading, and the JSON entry point's parse speed on
// transcript-shaped JSONL, beside nlohmann::json parsing the same bytes and a
// bare line split (memchr) as the limits.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/json_read.h"
#include "domain/json_value.h"
#include "domain/processing_run.h"
#include "transcript_corpus.h"

namespace {

using namespace quendrel;

// Measures two things: writing and reading back a processing run that holds 10,000 errors, and
// parsing JSONL line by line. The run's errors differ only in the number within their path. The
// three JSONL benchmarks share one corpus and one line splitter, so their times differ by what
// each does with a line. Input is prepared before each timed loop, and rates count the whole text,
// newlines included.
ProcessingRun run_with_errors(std::size_t n) {
  ProcessingRun run;
  run.processing_run_id = "boundary-1-2-3";
  run.component_versions.push_back({"application", "0.8.0"});
  for (std::size_t i = 0; i < n; ++i) {
    StructuredError e = new_structured_error("codex.record_invalid", "codex_cli", ErrorCategory::CorruptData,
                                             "A Codex rollout record could not be read", false);
    e.with_detail("relative_path", "2025/11/17/rollout-" + std::to_string(i) + ".jsonl");
    run.errors.push_back(std::move(e));
  }
  return run;
}

void BM_WriteRunWith10000Errors(benchmark::State& state) {
  const ProcessingRun run = run_with_errors(10000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string each time, so growing the buffer is part of the measured cost; one kept across
    // iterations would retain its capacity.
    std::string text;
    write_processing_run_json(run, text);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteRunWith10000Errors)->Unit(benchmark::kMillisecond);

void BM_ReadRunWith10000Errors(benchmark::State& state) {
  std::string text;
  write_processing_run_json(run_with_errors(10000), text);
  for (auto _ : state) {
    // The result lives inside the loop body, so destroying it is timed along with the read.
    auto run = read_processing_run_json(text);
    if (!run) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(run);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRunWith10000Errors)->Unit(benchmark::kMillisecond);

const std::string& corpus() {
  // Asks for 64 << 20 = 67,108,864 bytes with a fixed seed, once; later calls return the same
  // text.
  static const std::string text = bench::TranscriptText(42).jsonl(64u << 20);
  return text;
}

// Passes views into the text without copying, newline left out. "a\n\nb" gives "a", "" and "b";
// "a\n" gives only "a", and an empty text makes no call.
template <class F>
void for_each_line(const std::string& text, F&& f) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    // A last line without a newline runs to the end. p then becomes end + 1, which stops the loop
    // and is still a valid pointer because a std::string keeps a terminator after its text.
    if (!nl) nl = end;
    f(std::string_view(p, static_cast<std::size_t>(nl - p)));
    p = nl + 1;
  }
}

void BM_ParseJsonl_Ours(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) {
    std::size_t ok = 0;
    // Adds 1 for each line that parses; using the sum afterwards keeps the parse from being
    // optimised away.
    for_each_line(text, [&](std::string_view line) { ok += parse_json_text(line).has_value(); });
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel("our JSON entry point, canonical objects");
}
BENCHMARK(BM_ParseJsonl_Ours)->Unit(benchmark::kMillisecond);

void BM_ParseJsonl_Limit_Nlohmann(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) {
    std::size_t ok = 0;
    for_each_line(text, [&](std::string_view line) {
      // The last argument turns exceptions off, so a malformed line comes back as a discarded
      // value and is simply not counted.
      auto v = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
      ok += !v.is_discarded();
    });
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel("limit: nlohmann::json on the same lines");
}
BENCHMARK(BM_ParseJsonl_Limit_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_SplitLines_Limit(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) {
    std::size_t n = 0;
    // Uses only the length of each line, leaving the newline search as nearly the whole cost.
    for_each_line(text, [&](std::string_view line) { n += line.size(); });
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel("limit: line split only");
}
BENCHMARK(BM_SplitLines_Limit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
