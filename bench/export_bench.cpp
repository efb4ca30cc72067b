// Export speed beside its limits, in one run:
// - the Markdown of a large session (5,000 messages, several MiB of tool
//   output) from indexed rows and from parsed messages, against copying the
//   same bodies into one text;
// - the Word document of that Markdown, against the parser alone plus deflating
//   the document part;
// - writing a batch of files through the export writer (temporary file, mode
//   change, rename), against plain writes of the same bytes to the same folder;
// - the Word document of a very large session (tool calls and results shown,
//   about 28 MB of tool output, the Markdown of a 60 MiB transcript), against
//   the parser alone plus deflating the same Markdown, and its peak resident
//   memory against four times the Markdown's size.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/export/docx_blocks.h"
#include "infrastructure/export/docx_document.h"
#include "infrastructure/export/export_file_names.h"
#include "infrastructure/export/export_file_writer.h"
#include "infrastructure/export/markdown_export.h"
#include "infrastructure/export/message_segments.h"
#include "word_limit.h"

namespace {

using namespace quendrel;
namespace fs = std::filesystem;

constexpr std::size_t kMessages = 5000;
constexpr std::size_t kBatchFiles = 2000;
// Rounds of the very large session: a prompt, then an answer with one tool
// call and its output (about 2 KiB on average, some of it much longer).
constexpr std::size_t kLargeRounds = 13000;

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

// Tool output as terminals leave it: colour codes and long lines.
std::string tool_output(std::mt19937_64& random, int lines = 24) {
  std::string out;
  for (int line = 0; line < lines; ++line) {
    out += "\x1b[32m" + std::to_string(random() % 1000) + "\x1b[0m " + words(random, 12) + "\n";
  }
  return out;
}

// Kept out of line: inlined into the corpus builders, GCC 12 takes an
// optional inside the part for uninitialised.
[[gnu::noinline]] ContentPart tool_result_part(std::string id, std::string output) {
  return ContentPart{ToolResultPart{std::move(id), JsonValue(std::move(output))}};
}

struct Corpus {
  Session session;
  std::vector<Message> messages;
  std::vector<IndexedSegment> rows;
  std::string markdown_default;
  std::string markdown_all;
  std::size_t tool_bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937_64 random(20240501);
    c.session.session_id = "session:bench";
    c.session.source_product = {"claude_code", "Claude Code"};
    c.session.title = "Large generated session";
    c.session.working_directory = "/home/dev/project";
    c.session.created_at = 1714550400000;
    c.session.updated_at = 1714636800000;
    for (std::size_t i = 0; i < kMessages; ++i) {
      Message m;
      m.message_id = "m" + std::to_string(i);
      m.sequence = i + 1;
      m.created_at = 1714550400000 + i * 1000;
      if (i % 2 == 0) {
        m.role = MessageRole::User;
        m.content.push_back(ContentPart{TextPart{words(random, 30) + "?"}});
      } else {
        m.role = MessageRole::Assistant;
        std::string text = "Here is **the fix** for `" + words(random, 2) + "`:\n\n- " + words(random, 10) +
                           "\n- " + words(random, 10) + "\n\n```cpp\nint main() { return " +
                           std::to_string(i) + "; }\n```\n\n" + words(random, 60);
        m.content.push_back(ContentPart{TextPart{std::move(text)}});
        JsonObject args;
        args.set("command", JsonValue("make test"));
        m.content.push_back(ContentPart{ToolCallPart{"c" + std::to_string(i), "Bash", JsonValue(args)}});
        std::string output = tool_output(random);
        c.tool_bytes += output.size();
        m.content.push_back(tool_result_part("c" + std::to_string(i), std::move(output)));
      }
      c.messages.push_back(std::move(m));
    }
    std::optional<std::string> question;
    for (const auto& s : build_message_segments(c.messages)) {
      c.rows.push_back(IndexedSegment{s.message_id, s.sequence, s.role, s.body, s.question, s.created_at});
    }
    c.markdown_default = render_session_markdown(c.session, segments_from_index_rows(c.rows),
                                                 ExportScope::FullConversation, ExportDataSource::Indexed)
                             .markdown;
    const std::vector<DisplayField> all = {DisplayField::User, DisplayField::Assistant,
                                           DisplayField::ToolCall, DisplayField::ToolResult};
    c.markdown_all = render_session_markdown(c.session, build_display_segments(c.messages, all),
                                             ExportScope::FullConversation, ExportDataSource::OnDemand)
                         .markdown;
    std::fprintf(
        stderr,
        "session: %zu messages, %.1f MiB of tool output; Markdown %.1f MiB (default), %.1f MiB (all)\n",
        c.messages.size(), c.tool_bytes / 1048576.0, c.markdown_default.size() / 1048576.0,
        c.markdown_all.size() / 1048576.0);
    return c;
  }();
  return c;
}

// The very large session's Markdown with every field shown.
struct LargeCorpus {
  std::string markdown;
  std::size_t tool_bytes = 0;
};

const LargeCorpus& large_corpus() {
  static const LargeCorpus c = [] {
    LargeCorpus c;
    std::mt19937_64 random(20261215);
    Session session;
    session.session_id = "session:large";
    session.source_product = {"claude_code", "Claude Code"};
    session.title = "Very large generated session";
    session.working_directory = "/home/dev/project";
    session.created_at = 1714550400000;
    session.updated_at = 1714636800000;
    std::vector<Message> messages;
    for (std::size_t i = 0; i < kLargeRounds; ++i) {
      Message ask;
      ask.message_id = "u" + std::to_string(i);
      ask.sequence = 2 * i + 1;
      ask.created_at = 1714550400000 + i * 2000;
      ask.role = MessageRole::User;
      std::string question = words(random, 40) + "?";
      ask.content.push_back(ContentPart{TextPart{std::move(question)}});
      messages.push_back(std::move(ask));

      Message answer;
      answer.message_id = "a" + std::to_string(i);
      answer.sequence = 2 * i + 2;
      answer.created_at = 1714550401000 + i * 2000;
      answer.role = MessageRole::Assistant;
      std::string text = "Running **the tests** for `" + words(random, 2) + "`:\n\n- " + words(random, 12) +
                         "\n- " + words(random, 12) + "\n\n" + words(random, 50);
      answer.content.push_back(ContentPart{TextPart{std::move(text)}});
      JsonObject args;
      args.set("command", JsonValue("make test -C build/" + words(random, 1)));
      answer.content.push_back(
          ContentPart{ToolCallPart{"c" + std::to_string(i), "Bash", JsonValue(args)}});
      const int lines = (i % 50 == 0) ? 400 : 8 + static_cast<int>(random() % 24);
      std::string output = tool_output(random, lines);
      c.tool_bytes += output.size();
      answer.content.push_back(tool_result_part("c" + std::to_string(i), std::move(output)));
      messages.push_back(std::move(answer));
    }
    const std::vector<DisplayField> all = {DisplayField::User, DisplayField::Assistant,
                                           DisplayField::ToolCall, DisplayField::ToolResult};
    c.markdown = render_session_markdown(session, build_display_segments(messages, all),
                                         ExportScope::FullConversation, ExportDataSource::OnDemand)
                     .markdown;
    std::fprintf(stderr, "very large session: %zu messages, %.1f MB of tool output; Markdown %.1f MB\n",
                 messages.size(), c.tool_bytes / 1e6, c.markdown.size() / 1e6);
    return c;
  }();
  return c;
}

void BM_MarkdownIndexed(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto result = render_session_markdown(c.session, segments_from_index_rows(c.rows),
                                          ExportScope::FullConversation, ExportDataSource::Indexed);
    benchmark::DoNotOptimize(result.markdown.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.markdown_default.size()));
}

void BM_MarkdownOnDemand(benchmark::State& state) {
  const Corpus& c = corpus();
  const std::vector<DisplayField> all = {DisplayField::User, DisplayField::Assistant, DisplayField::ToolCall,
                                         DisplayField::ToolResult};
  for (auto _ : state) {
    auto result = render_session_markdown(c.session, build_display_segments(c.messages, all),
                                          ExportScope::FullConversation, ExportDataSource::OnDemand);
    benchmark::DoNotOptimize(result.markdown.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.markdown_all.size()));
}

// Limit of the indexed Markdown: the rows copied once, as the export must.
void BM_LimitCopyBodies(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto rows = c.rows;
    std::string out;
    out.reserve(c.markdown_default.size());
    for (const auto& r : rows) out += r.body;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.markdown_default.size()));
}

void word(benchmark::State& state, const std::string& markdown) {
  for (auto _ : state) {
    auto bytes = render_markdown_to_docx(markdown);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown.size()));
}
void BM_WordIndexed(benchmark::State& state) {
  word(state, corpus().markdown_default);
}
void BM_WordOnDemand(benchmark::State& state) {
  word(state, corpus().markdown_all);
}

// Limit of the Word document: parsing the Markdown with the same parser and
// deflating a document part of the size ours has.
void limit_word(benchmark::State& state, const std::string& markdown) {
  cmark_gfm_core_extensions_ensure_registered();
  DocxHyperlinks links;
  const std::string document = docx_document_xml(collect_docx_blocks(markdown), links);
  std::string compressed(compressBound(document.size()), '\0');
  for (auto _ : state) bench::parse_and_deflate(markdown, document, compressed);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown.size()));
}
void BM_LimitWordIndexed(benchmark::State& state) {
  limit_word(state, corpus().markdown_default);
}
void BM_LimitWordOnDemand(benchmark::State& state) {
  limit_word(state, corpus().markdown_all);
}

void BM_WordLarge(benchmark::State& state) {
  word(state, large_corpus().markdown);
}

// Limit of the very large document: parsing its Markdown with the same parser
// and deflating the Markdown itself.
void BM_LimitWordLarge(benchmark::State& state) {
  cmark_gfm_core_extensions_ensure_registered();
  const std::string& markdown = large_corpus().markdown;
  std::string compressed(compressBound(markdown.size()), '\0');
  for (auto _ : state) bench::parse_and_deflate(markdown, markdown, compressed);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown.size()));
}

// Files of a batch: one session's Markdown each, of a few KiB to a few tens.
const std::vector<std::string>& batch_contents() {
  static const std::vector<std::string> contents = [] {
    std::vector<std::string> out;
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i < kBatchFiles; ++i) out.push_back(words(random, 500 + random() % 4000));
    return out;
  }();
  return contents;
}

struct BenchFolder {
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "quendrel-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~BenchFolder() { fs::remove_all(path); }
  fs::path path;
};

void BM_BatchWriter(benchmark::State& state) {
  const auto& contents = batch_contents();
  BenchFolder folder;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const std::string name = export_file_name("Session " + std::to_string(i), ExportScope::FullConversation,
                                                BatchExportFormat::Markdown);
      const auto target = resolve_export_target(folder.path, name, ConflictPolicy::Overwrite);
      if (!target || !*target || !write_export_file(**target, contents[i]))
        state.SkipWithError("write failed");
      bytes += contents[i].size();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * contents.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Limit: the same bytes to the same folder, one plain open, write and close a file.
void BM_LimitPlainWrites(benchmark::State& state) {
  const auto& contents = batch_contents();
  BenchFolder folder;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const fs::path path = folder.path / ("Session " + std::to_string(i) + ".md");
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0 ||
          ::write(fd, contents[i].data(), contents[i].size()) != static_cast<ssize_t>(contents[i].size())) {
        state.SkipWithError("write failed");
      }
      ::close(fd);
      bytes += contents[i].size();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * contents.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_MarkdownIndexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkdownOnDemand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitCopyBodies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordIndexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitWordIndexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordOnDemand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitWordOnDemand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordLarge)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LimitWordLarge)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BatchWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitPlainWrites)->Unit(benchmark::kMillisecond);

// Keeps each run's time so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find('/'));  // without "/iterations:N"
      times[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// One figure of /proc/self/status, in bytes.
std::optional<std::size_t> status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return std::nullopt;
}

// The uncompressed size of one entry of a zip archive, read from its central
// directory (the export writes neither an archive comment nor zip64 fields);
// 0 when it has no such entry.
std::size_t zip_entry_size(std::string_view zip, std::string_view name) {
  const auto u16 = [&](std::size_t at) {
    return std::size_t{static_cast<unsigned char>(zip[at])} | std::size_t{static_cast<unsigned char>(zip[at + 1])} << 8;
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (zip.size() < 22 || u32(zip.size() - 22) != 0x06054b50) return 0;
  const std::size_t end = zip.size() - 22;
  for (std::size_t at = u32(end + 16); at + 46 <= end && u32(at) == 0x02014b50;
       at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32)) {
    if (zip.substr(at + 46, u16(at + 28)) == name) return u32(at + 24);
  }
  return 0;
}

// One Word render of a Markdown text: the resident memory it adds at its
// peak (0 when that cannot be measured) and the sizes of what it made (0 when
// it failed).
struct WordRender {
  std::size_t growth = 0;
  std::size_t document_part = 0;
  std::size_t docx = 0;
};

// Renders in a child process that first gives back the memory it does not
// use and resets its peak to what it still holds (the corpus included).
std::optional<WordRender> render_in_child(const std::string& markdown) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(fds[0]);
    WordRender render;
    // Memory the parent freed but still holds would otherwise be reused
    // without showing in the peak.
    ::malloc_trim(0);
    const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    const auto before = status_bytes("VmRSS");
    const auto bytes = render_markdown_to_docx(markdown);
    const auto peak = status_bytes("VmHWM");
    if (reset && before && peak && *peak > *before) render.growth = *peak - *before;
    if (bytes) {
      render.document_part = zip_entry_size(*bytes, "word/document.xml");
      render.docx = bytes->size();
    }
    const ssize_t written = ::write(fds[1], &render, sizeof render);
    ::_exit(written == sizeof render ? 0 : 1);
  }
  ::close(fds[1]);
  WordRender render;
  const bool read_all = ::read(fds[0], &render, sizeof render) == sizeof render;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read_all) return std::nullopt;
  return render;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  corpus();
  large_corpus();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* ours, const char* limit) {
    const auto a = reporter.times.find(ours), b = reporter.times.find(limit);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    std::printf("%-22s %10.2f ms   limit %-22s %10.2f ms   ratio %.2fx\n", ours, a->second, limit, b->second,
                a->second / b->second);
  };
  std::printf("\n");
  ratio("BM_MarkdownIndexed", "BM_LimitCopyBodies");
  ratio("BM_WordIndexed", "BM_LimitWordIndexed");
  ratio("BM_WordOnDemand", "BM_LimitWordOnDemand");
  ratio("BM_WordLarge", "BM_LimitWordLarge");
  ratio("BM_BatchWriter", "BM_LimitPlainWrites");
  const std::string& markdown = large_corpus().markdown;
  const auto render = render_in_child(markdown);
  if (render && render->docx > 0) {
    std::printf("very large session: Markdown %.1f MB, document part %.1f MB, .docx %.1f MB\n",
                markdown.size() / 1e6, render->document_part / 1e6, render->docx / 1e6);
  }
  if (render && render->growth > 0) {
    // The Markdown is held by the caller throughout, so it counts in the peak.
    const double peak = static_cast<double>(markdown.size() + render->growth);
    std::printf("%-22s %10.1f MB   limit 4x Markdown %15.1f MB   ratio %.2fx of the Markdown\n",
                "peak of BM_WordLarge", peak / 1e6, 4.0 * markdown.size() / 1e6, peak / markdown.size());
  }
  benchmark::Shutdown();
  return 0;
}
