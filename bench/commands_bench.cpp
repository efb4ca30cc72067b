// What answering a command costs beside its limit, in one run: a result is
// written by its record writer into the text the shell sends, and its nesting
// is checked. The limit is the record writer alone, writing the same record
// once as text.
// - a session view of 5,000 messages with tool calls and their JSON arguments;
// - a full page of 100 search hits.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "commands/command_reply.h"
#include "domain/library_query.h"

namespace {

using namespace quendrel;
using namespace quendrel::commands;

// Times turning two fixed records, a session view and a page of search hits, into a command reply,
// beside writing the same record alone. The records come from seeded generators and are shared
// through view() and hits(), so both benchmarks of a pair work on equal input. Each benchmark
// reports its rate over the record's text, while RatioReporter keeps seconds per iteration under
// the function's name. After the last run its Finalize looks those names up as strings, so a
// renamed benchmark must be renamed there too.
constexpr double kMiB = 1024.0 * 1024.0;

// Takes the generator by reference, so each call moves it on: reordering or adding calls changes
// the text of everything built after them. A count of 0 gives an empty string.
std::string words(std::mt19937_64& random, std::size_t count) {
  static const char* kWords[] = {"build", "the",  "cache", "returns", "error", "when", "parser",  "reads",
                                 "a",     "file", "fix",   "test",    "index", "for",  "session", "query"};
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += kWords[random() % std::size(kWords)];
  }
  return out;
}

// Roles alternate from User at i = 0. Independently of role, i = 0, 3, ... 4998 also get a tool
// call, which makes 1,667 of the 5,000 messages.
SessionView make_view() {
  std::mt19937_64 random(7);
  SessionView view;
  view.session.session_id = "session:" + std::string(64, 'a');
  view.session.source_product = {"codex", "Codex CLI"};
  view.observation.session_id = view.session.session_id;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    Message message;
    message.message_id = "message:" + std::to_string(i);
    message.sequence = i;
    message.role = i % 2 ? MessageRole::Assistant : MessageRole::User;
    message.created_at = 1763415028608 + i;
    message.content.push_back(ContentPart{TextPart{words(random, 60)}});
    if (i % 3 == 0) {
      JsonObject arguments;
      arguments.set("command", JsonValue(words(random, 8)));
      arguments.set("cwd", JsonValue("/home/user/project"));
      arguments.set("timeout", JsonValue(std::uint64_t{120000}));
      message.content.push_back(
          ContentPart{ToolCallPart{"call-" + std::to_string(i), "shell", JsonValue(arguments)}});
    }
    view.observation.messages.push_back(std::move(message));
  }
  return view;
}

PagedList<SearchHit> make_hits() {
  std::mt19937_64 random(11);
  PagedList<SearchHit> page;
  for (std::uint64_t i = 0; i < 100; ++i) {
    SearchHit hit;
    hit.session_id = "session:" + std::string(64, 'b');
    hit.message_id = "message:" + std::to_string(i);
    hit.sequence = i;
    hit.role = MessageRole::Assistant;
    hit.body = words(random, 200);
    hit.question = words(random, 30);
    hit.session_title = words(random, 6);
    hit.working_directory = "/home/user/project";
    hit.source_product_id = "codex";
    hit.source_product_name = "Codex CLI";
    page.items.push_back(std::move(hit));
  }
  page.limit = 100;
  // Only a number written with the record: 100 hits exist, though the total says 4,000.
  page.total = 4000;
  return page;
}

// The static is built by the first call and kept until the program ends, so the returned reference
// stays valid.
const SessionView& view() {
  static const SessionView built = make_view();
  return built;
}
const PagedList<SearchHit>& hits() {
  static const PagedList<SearchHit> built = make_hits();
  return built;
}

// The answer as a command's body gives it, without copying the record into
// a Result first (a body hands its result over).
template <class T>
std::size_t reply_bytes(const T& record) {
  // Both outcomes end in a reply whose json is measured; a failed write is counted by the size of
  // its rejection.
  auto text = result_to_json_text(record);
  CommandReply reply = text ? CommandReply::resolve_json(std::move(*text)) : CommandReply::reject_text(text.error());
  return reply.json.size();
}

void BM_SessionViewReply(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(reply_bytes(view()));
  // Counts the record's text, not the reply's, so this rate and the limit's are over the same
  // bytes. This extra write comes after the loop and is not timed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_to_json_text(view()).size()));
}
void BM_SessionViewRecordText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(record_to_json_text(view()).size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_to_json_text(view()).size()));
}
void BM_SearchPageReply(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(reply_bytes(hits()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_to_json_text(hits()).size()));
}
void BM_SearchPageRecordText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(record_to_json_text(hits()).size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_to_json_text(hits()).size()));
}

// The unit changes only the printed table; RatioReporter works from accumulated seconds.
BENCHMARK(BM_SessionViewReply)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionViewRecordText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchPageReply)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SearchPageRecordText)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Prints the usual table, then each figure of ours beside its limit.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the bare function name, since the full benchmark name also carries suffixes such as
  // "/real_time". A later run of the same function replaces the earlier figure.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Runs without iterations or measured time would give a division by zero or a meaningless
      // ratio, so they leave no entry.
      if (run.iterations == 0 || run.real_accumulated_time <= 0) continue;
      seconds_[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto line = [&](const char* what, const char* ours, const char* limit, std::size_t bytes) {
      // Indexing the map adds 0.0 for a benchmark that did not run, for example one filtered out
      // on the command line. The checks below then print 0.0 instead of dividing by zero.
      const double a = seconds_[ours], b = seconds_[limit];
      // With 10 MiB of text, a = 0.020 s and b = 0.016 s this prints 500.0 MiB/s, 625.0 MiB/s and
      // 1.25x; above 1 means the reply is slower than its limit.
      std::printf("%-34s %8.1f MiB/s   limit %-26s %8.1f MiB/s   time ours/limit %.2fx\n", what,
                  a > 0 ? bytes / kMiB / a : 0.0, limit, b > 0 ? bytes / kMiB / b : 0.0, b > 0 ? a / b : 0.0);
    };
    std::printf("\n");
    line("session view reply (5,000 messages)", "BM_SessionViewReply", "BM_SessionViewRecordText",
         record_to_json_text(view()).size());
    line("search page reply (100 hits)", "BM_SearchPageReply", "BM_SearchPageRecordText",
         record_to_json_text(hits()).size());
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before the run: it reads the library's own flags, such as the filter, from the
  // arguments.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
