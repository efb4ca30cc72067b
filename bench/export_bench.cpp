// Export speed beside its limits, in one run:
// - the Markdown of a large session (5,000 messages, several MiB of tool
//   output) from indexed rows and from parsed messages, against copying the
//   same bodies into one text;
// - the Word document of that Markdown, against the parser alone plus deflating
//   the document part;
// - writing a batch of files through the export writer (temporary file, mode
//   change, rename), against plain writes of the same bytes to the same folder.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "infrastructure/export/docx_blocks.h"
#include "infrastructure/export/docx_document.h"
#include "infrastructure/export/export_file_names.h"
#include "infrastructure/export/export_file_writer.h"
#include "infrastructure/export/markdown_export.h"
#include "infrastructure/export/message_segments.h"

namespace {

using namespace quendrel;
namespace fs = std::filesystem;

constexpr std::size_t kMessages = 5000;
constexpr std::size_t kBatchFiles = 2000;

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
std::string tool_output(std::mt19937_64& random) {
  std::string out;
  for (int line = 0; line < 24; ++line) {
    out += "\x1b[32m" + std::to_string(random() % 1000) + "\x1b[0m " + words(random, 12) + "\n";
  }
  return out;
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
        m.content.push_back(
            ContentPart{ToolResultPart{"c" + std::to_string(i), JsonValue(std::move(output))}});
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
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_FOOTNOTES);
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
      cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    }
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    cmark_node* tree = cmark_parser_finish(parser);
    benchmark::DoNotOptimize(tree);
    cmark_node_free(tree);
    cmark_parser_free(parser);
    uLongf size = compressed.size();
    compress2(reinterpret_cast<Bytef*>(compressed.data()), &size,
              reinterpret_cast<const Bytef*>(document.data()), document.size(), Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(compressed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown.size()));
}
void BM_LimitWordIndexed(benchmark::State& state) {
  limit_word(state, corpus().markdown_default);
}
void BM_LimitWordOnDemand(benchmark::State& state) {
  limit_word(state, corpus().markdown_all);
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
BENCHMARK(BM_BatchWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitPlainWrites)->Unit(benchmark::kMillisecond);

// Keeps each run's time so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  corpus();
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
  ratio("BM_BatchWriter", "BM_LimitPlainWrites");
  benchmark::Shutdown();
  return 0;
}
