// The export services over a real library, each beside its limit in the same
// run:
// - a batch of 2,000 sessions into a folder (files per second), against
//   plain writes of the very bytes the batch wrote, one file per session, to
//   the same folder;
// - `preview_batch_export_counts` and `launch_batch_export` at 10,000 and
//   50,000 sessions in the library, against one bare statement over the same
//   session rows (and, for the preview, over their indexed rows);
// - Markdown and Word export of a large session (5,000 messages, several MiB
//   of tool output), indexed and on demand, against reading the same rows
//   with a bare statement or the same transcript with a plain JSON parse of
//   each line, plus for Word the Markdown parser and deflate of a document
//   part of the size ours has.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "application/batch_export.h"
#include "application/export_service.h"
#include "application/scan_tasks.h"
#include "domain/identifiers.h"
#include "infrastructure/adapter_runtime/builtin_rules.h"
#include "infrastructure/export/docx_blocks.h"
#include "infrastructure/export/docx_document.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/repository.h"
#include "transcript_corpus.h"
#include "word_limit.h"

namespace {

using namespace quendrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures batch export, batch preview and start, and the export of one large session, each next
// to a simpler job on the same data. Every group has a library built on first use, with its own
// databases and temporary folder, which later benchmarks of the group share. Registration order
// therefore matters: the plain writes replay the files of the batch before them, and the library
// for previews only grows. Timings that must leave out cleanup are set by hand. After the runs
// main looks the times up by name prefix and prints ratios, some with a goal.
constexpr std::size_t kBatchSessions = 2000;
// At four messages a round, 1,250 rounds give the 5,000 messages of the large session.
constexpr std::size_t kLargeRounds = 1250;  // four messages each

// Clock is steady, so a change of the system time during a run cannot distort the result.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Owns a temporary folder for its lifetime: made in the constructor, removed with its contents in
// the destructor, where errors are ignored rather than thrown.
struct BenchFolder {
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "quendrel-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // Empties the folder but keeps it, so the next iteration finds an existing, empty target.
  void clear(const fs::path& folder) const {
    for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
  }
  fs::path path;
};

// A library of its own: databases, a home folder of transcripts, a core.
struct Library {
  Library() {
    fs::create_directories(folder.path / "data");
    fs::create_directories(folder.path / "out");
    // State and index live in separate files; the bare SQL statements further down open only the
    // index file.
    auto db = open_local_databases(folder.path / "data/state.sqlite3", folder.path / "data/index.sqlite3");
    if (!db) {
      std::fprintf(stderr, "open failed: %s\n", db.error().code.c_str());
      std::exit(1);
    }
    // One repository object serves as all five stores passed to the core below, so what
    // add_sessions writes through it is what the exports see.
    repository = std::make_shared<SqliteRepository>(*db);
    const fs::path home = folder.path / "home";
    // The roots lie inside the temporary folder, which keeps a scan away from the real transcripts
    // of whoever runs this. The order is Codex, Antigravity, Claude Code.
    SourceRoots roots{home / ".codex/sessions", home / ".gemini/antigravity-cli", home / ".claude/projects"};
    core = build_application_core(repository, repository, repository, repository, repository, roots);
  }
  fs::path out() const { return folder.path / "out"; }
  fs::path index_file() const { return folder.path / "data/index.sqlite3"; }

  // Declared first so that it is destroyed last: the core and the repository let go of the
  // databases before their files are removed.
  BenchFolder folder;
  std::shared_ptr<SqliteRepository> repository;
  ApplicationCore core;
  // Both the number of sessions stored and the number of the next one; add_sessions continues from
  // here.
  std::size_t sessions = 0;
};

// Sessions with indexed user and assistant rows, `rows` each, bodies of
// `words` words on average; no transcript behind them.
void add_sessions(Library& library, std::size_t until, std::size_t rows, std::size_t words,
                  std::uint64_t seed) {
  // Mixing the current count into both seeds gives a library that grows in steps new text for the
  // added sessions, while a repeated run with the same steps gets the same content.
  bench::TranscriptText text(seed + library.sessions);
  std::mt19937_64 random(seed ^ library.sessions);
  // Counts up to a target, not by an amount: a library of 10,000 asked for 50,000 gains 40,000,
  // and asking again adds nothing.
  for (; library.sessions < until; ++library.sessions) {
    const std::size_t n = library.sessions;
    Session session;
    // The offset keeps the ids the same length, from session:1000000 to session:1001999 for 2,000
    // sessions, so text order agrees with creation order.
    session.session_id = "session:" + std::to_string(1000000 + n);
    session.source_product =
        source_product(n % 3 == 0 ? SupportedProduct::claude_code : SupportedProduct::codex);
    session.title = "Session " + std::to_string(n) + " " + text.prose(5);
    session.working_directory = "/home/dev/project-" + std::to_string(n % 17);
    // Sessions start one minute apart and are updated 30 seconds later, so no two share an update
    // time and sorting by it is unambiguous. Session 2 gets 1714550520000 and 1714550550000.
    session.created_at = 1714550400000 + n * 60000;
    session.updated_at = *session.created_at + 30000;
    std::vector<MessageSegment> segments;
    for (std::size_t r = 0; r < rows; ++r) {
      MessageSegment s;
      s.message_id = "m" + std::to_string(n) + "-" + std::to_string(r);
      // Sequences start at 1, while r starts at 0; even r are user rows and odd r assistant rows.
      s.sequence = r + 1;
      s.role = r % 2 == 0 ? MessageRole::User : MessageRole::Assistant;
      s.created_at = *session.created_at + r * 1000;
      // The length runs from half of words to one and a half times it: 700 gives 350 to 1,050
      // words, with 700 as the mean.
      s.body = text.prose(words / 2 + random() % (words + 1));
      segments.push_back(std::move(s));
    }
    // The session is stored before its rows, and the second call is skipped if the first fails.
    if (!library.repository->upsert_session(session) ||
        !library.repository->replace_session_search_index(session, "rev-1", segments)) {
      std::fprintf(stderr, "library write failed\n");
      std::exit(1);
    }
  }
}

// Blocks until the task leaves its active states, whatever the outcome, so callers check the
// status themselves. A failed lookup is retried, which means the id must belong to a real task.
// The 200 microsecond sleep limits how finely a batch's end is seen.
BatchExportTask wait_for(const ApplicationCore& core, const std::string& task_id) {
  for (;;) {
    auto task = get_batch_export_task(core, task_id);
    if (task && !is_active_status(task->status)) return *task;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// A read-only connection of its own, so the limits go through neither the repository nor its
// connection. It owns the handle and is not copyable, as two owners would close it twice.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) { sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr); }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  // Steps through every row, touching each column; returns the bytes seen.
  std::uint64_t scan(const char* sql, const char* bound = nullptr) const {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    // SQLITE_STATIC makes SQLite use the caller's string without a copy, so bound has to stay
    // alive until the statement is finalized.
    if (bound) sqlite3_bind_text(statement, 1, bound, -1, SQLITE_STATIC);
    std::uint64_t bytes = 0;
    const int columns = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        // Reading as text converts numbers, so the value 1714550400000 counts as 13 bytes. The
        // length is asked for after the conversion, which it depends on; NULL adds nothing.
        const unsigned char* value = sqlite3_column_text(statement, c);
        bytes += value ? static_cast<std::uint64_t>(sqlite3_column_bytes(statement, c)) : 0;
      }
    }
    // An unfinalized statement would keep sqlite3_close from closing the connection.
    sqlite3_finalize(statement);
    return bytes;
  }

 private:
  sqlite3* db_ = nullptr;
};

// ------------------------------------------------------------------ batch

struct BatchBench {
  BatchBench() {
    add_sessions(library, kBatchSessions, 6, 700, 11);  // a few KiB to tens of KiB per file
  }
  Library library;
  // The files of the last batch, by name, for the limit to write again.
  std::vector<std::pair<std::string, std::string>> files;
};

// The first caller pays for filling the library, and the Markdown and Word batches then export the
// same sessions.
BatchBench& batch_bench() {
  static BatchBench b;
  return b;
}

// Times a batch from launch until its task is finished. Reading the files back and clearing the
// folder come after the time is set, so they stay out of the figure.
void batch(benchmark::State& state, BatchExportFormat format) {
  BatchBench& b = batch_bench();
  BatchExportRequest request;
  request.output_directory = b.library.out().string();
  request.conflict_policy = ConflictPolicy::Overwrite;
  request.filter.format = format;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto task = launch_batch_export(b.library.core, request);
    if (!task) {
      state.SkipWithError(task.error().code.c_str());
      return;
    }
    const BatchExportTask done = wait_for(b.library.core, task->task_id);
    state.SetIterationTime(seconds_since(start));
    // A batch that ended early or lost files would look fast, so anything short of 2,000 successes
    // voids the benchmark.
    if (done.status != BatchExportStatus::Succeeded || done.succeeded != kBatchSessions) {
      state.SkipWithError("batch did not write every file");
      return;
    }
    bytes += done.written_bytes;
    // Replaced in every iteration, so the files of the last one remain for BM_LimitPlainWrites.
    b.files.clear();
    for (const auto& e : fs::directory_iterator(b.library.out())) {
      std::ifstream in(e.path(), std::ios::binary);
      b.files.emplace_back(e.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    // Without this, later iterations would overwrite existing files instead of creating them,
    // which is a different cost.
    b.library.folder.clear(b.library.out());
  }
  // Three iterations count as 6,000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchSessions));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
void BM_BatchMarkdown2000(benchmark::State& state) {
  batch(state, BatchExportFormat::Markdown);
}
void BM_BatchWord2000(benchmark::State& state) {
  batch(state, BatchExportFormat::Word);
}

// Where the batch's time goes: the same 2,000 single-session exports alone,
// nothing written.
void BM_BatchExportsOnly(benchmark::State& state) {
  BatchBench& b = batch_bench();
  // The default filter selects the sessions once, ahead of the loop, so the query for them is not
  // part of the time.
  auto page = collect_batch_export_sessions(*b.library.core.session_queries, BatchExportFilter{});
  for (auto _ : state) {
    for (const auto& summary : *page) {
      SessionExportQuery query;
      query.session_id = summary.session_id;
      auto result = export_session_markdown(b.library.core, query);
      if (!result) state.SkipWithError("export failed");
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * page->size()));
}

// Limit: the files the batch just wrote, written again with one plain open,
// write and close each, into the same folder.
void BM_LimitPlainWrites(benchmark::State& state) {
  // Takes its input from the last batch that ran. It must therefore come after a batch, and the
  // format of that batch decides which bytes are written.
  BatchBench& b = batch_bench();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const auto& [name, content] : b.files) {
      const fs::path path = b.library.out() / name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      // A short write counts as failure, since the limit has to cover exactly the batch's bytes.
      if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        state.SkipWithError("write failed");
      }
      ::close(fd);
      bytes += content.size();
    }
    state.SetIterationTime(seconds_since(start));
    // Clearing after the time is set makes every iteration create its files anew, as the batch
    // does.
    b.library.folder.clear(b.library.out());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * b.files.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// ------------------------------------------------------- preview and start

Library& big_library(std::size_t sessions) {
  // One library serves every size and never shrinks, so smaller sizes have to run before larger
  // ones. A request for 10,000 after one for 50,000 would still get 50,000 sessions.
  static Library library;
  if (library.sessions < sessions) {
    const auto start = Clock::now();
    // Four short rows per session make 200,000 indexed rows at 50,000 sessions.
    add_sessions(library, sessions, 4, 60, 23);
    std::fprintf(stderr, "library grown to %zu sessions in %.1f s\n", library.sessions, seconds_since(start));
  }
  return library;
}

void BM_Preview(benchmark::State& state) {
  Library& library = big_library(static_cast<std::size_t>(state.range(0)));
  BatchExportFilter filter;
  for (auto _ : state) {
    auto preview = preview_batch_export_counts(library.core, filter);
    // Comparing with the library's own count shows that the preview covered every session.
    if (!preview || preview->session_count != library.sessions) state.SkipWithError("preview failed");
    benchmark::DoNotOptimize(preview);
  }
}

// The start alone: the batch is cancelled at once and waited for outside
// the measured time.
void BM_Start(benchmark::State& state) {
  Library& library = big_library(static_cast<std::size_t>(state.range(0)));
  BatchExportRequest request;
  request.output_directory = library.out().string();
  for (auto _ : state) {
    const auto start = Clock::now();
    auto task = launch_batch_export(library.core, request);
    // Set before the checks and the cancel, so the figure covers the launch call and nothing else.
    state.SetIterationTime(seconds_since(start));
    if (!task || task->total_files != library.sessions) {
      state.SkipWithError("start failed");
      return;
    }
    request_batch_export_cancel(library.core, task->task_id);
    // Cancelling is a request, and the task may still be writing. Waiting keeps that work out of
    // the next measurement and lets the folder be cleared without new files appearing.
    wait_for(library.core, task->task_id);
    library.folder.clear(library.out());
  }
}

// Limit of the start: the same session rows in the library's order, one
// bare statement.
constexpr const char* kSessionRows =
    "SELECT session_id, title, working_directory, product_id, product_name, created_at_ms, "
    "source_updated_at_ms FROM sessions "
    "ORDER BY COALESCE(source_updated_at_ms, created_at_ms, 0) DESC, session_id ASC";

void BM_LimitSessionRows(benchmark::State& state) {
  Library& library = big_library(static_cast<std::size_t>(state.range(0)));
  // Opened before the loop, so connecting is not timed; preparing the statement is, as scan does
  // that on each call.
  RawDb db(library.index_file());
  for (auto _ : state) benchmark::DoNotOptimize(db.scan(kSessionRows));
}

// Limit of the preview: the session rows, then every indexed row's role and
// body length, one bare statement each.
void BM_LimitSessionAndSegmentRows(benchmark::State& state) {
  Library& library = big_library(static_cast<std::size_t>(state.range(0)));
  RawDb db(library.index_file());
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.scan(kSessionRows));
    benchmark::DoNotOptimize(db.scan("SELECT session_id, role, length(body) FROM search_messages"));
  }
}

// ------------------------------------------------------------ large session

std::string two(std::uint64_t v) {
  // Pads to two digits and drops higher ones: 7 gives 07 and 123 gives 23. The result always fits
  // the buffer with its terminator.
  char buffer[4];
  std::snprintf(buffer, sizeof buffer, "%02u", static_cast<unsigned>(v % 100));
  return buffer;
}

// JSON string text, control characters (terminal colour codes) included.
std::string json_text(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out += bench::escape_json(std::string(1, c));
    }
  }
  return out;
}

// One Claude Code transcript of 5,000 messages: rounds of a prompt, an answer
// with a tool call, the tool's output (several KiB of terminal text), and a
// closing answer.
std::string large_transcript(const std::string& session) {
  bench::TranscriptText text(5);
  std::string out;
  std::uint64_t second = 0;
  // Appends one transcript line. content goes in as it stands, so the caller passes a complete
  // JSON value: a string with its quotes, or an array.
  const auto line = [&](const char* type, const std::string& uuid, const std::string& content) {
    ++second;
    // One second per line from 08:00:01, so timestamps rise in file order. The last line, at
    // second 5,000, gets hour 8 + 1, minute 83 % 60 and second 20, that is 09:23:20.
    const std::string ts = "2025-09-03T" + two(8 + second / 3600 % 12) + ":" + two(second / 60 % 60) + ":" +
                           two(second % 60) + ".000Z";
    out += R"({"type":")" + std::string(type) + R"(","sessionId":")" + session + R"(","uuid":")" + uuid +
           R"(","cwd":"/work/demo","timestamp":")" + ts + R"(","message":{"role":")" + type +
           R"(","content":)" + content + "}}\n";
  };
  for (std::size_t r = 0; r < kLargeRounds; ++r) {
    const std::string n = std::to_string(r);
    line("user", "u" + n, "\"" + bench::escape_json(text.prose(30)) + "\"");
    // The call id is built from the round number and repeated in the tool result below, which ties
    // the two together.
    line("assistant", "a" + n,
         R"([{"type":"text","text":")" + bench::escape_json(text.prose(60)) +
             R"("},{"type":"tool_use","id":"call_)" + n +
             R"(","name":"Bash","input":{"command":"make test"}}])");
    // Tool output travels in a line of type user. Its colour codes need json_text, since raw
    // control characters are not valid in a JSON string.
    line("user", "t" + n,
         R"([{"type":"tool_result","tool_use_id":"call_)" + n + R"(","content":")" +
             json_text("\x1b[32mok\x1b[0m\n" + text.code(60)) + R"("}])");
    line("assistant", "b" + n, R"([{"type":"text","text":")" + bench::escape_json(text.prose(80)) + R"("}])");
  }
  return out;
}

// Produces the document XML through the exporter's own block and document code, so the limit
// compresses a part of matching size. The links gathered on the way are discarded.
std::string document_part(const std::string& markdown) {
  DocxHyperlinks links;
  return docx_document_xml(collect_docx_blocks(markdown), links);
}

struct LargeBench {
  LargeBench() {
    // Lies below the Claude Code root that Library hands to the core, which is how the scan comes
    // to find it.
    transcript = library.folder.path / "home/.claude/projects/-work-demo/large-session.jsonl";
    fs::create_directories(transcript.parent_path());
    const std::string body = large_transcript("large-session");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // scan starts.
    std::ofstream(transcript, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
    auto run = start_claude_code_scan(library.core);
    // The scan runs in the background; the exports below need its rows, so this polls every 5 ms
    // until the run is no longer active.
    for (;;) {
      auto stored = library.repository->get_processing_run(run->processing_run_id);
      if (stored && stored->has_value() && !is_active_status((*stored)->status)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Uses the native id written as sessionId in the transcript. It has to match the id the scan
    // stored, or the exports below find no session.
    session_id = derive_session_id("claude_code_jsonl", kProductNativeId, {"large-session"});
    indexed.session_id = session_id;
    on_demand = indexed;
    // Asking for tool calls and results is what sets this query apart from the indexed one, which
    // keeps the default fields.
    on_demand.display_fields = std::vector{DisplayField::User, DisplayField::Assistant,
                                           DisplayField::ToolCall, DisplayField::ToolResult};
    auto a = export_session_markdown(library.core, indexed);
    auto b = export_session_markdown(library.core, on_demand);
    // Confirms that each query takes its intended route. If both came from the index, the
    // on-demand figures would be set against the wrong limit.
    if (!a || !b || a->data_source != ExportDataSource::Indexed ||
        b->data_source != ExportDataSource::OnDemand) {
      std::fprintf(stderr, "large session export failed: %s %s\n", a ? "" : a.error().code.c_str(),
                   b ? "" : b.error().code.c_str());
      std::exit(1);
    }
    // Kept for the Word limits, which parse this text again. Only the string is moved out, so the
    // segment counts can still be read below.
    markdown_indexed = std::move(a->markdown);
    markdown_on_demand = std::move(b->markdown);
    std::fprintf(stderr, "document part: %.1f MiB (indexed), %.1f MiB (on demand)\n",
                 document_part(markdown_indexed).size() / 1048576.0,
                 document_part(markdown_on_demand).size() / 1048576.0);
    std::fprintf(stderr,
                 "large session: %zu segments indexed, %zu on demand; transcript %.1f MiB; Markdown %.1f MiB "
                 "(indexed), %.1f MiB (on demand)\n",
                 static_cast<std::size_t>(a->segment_count), static_cast<std::size_t>(b->segment_count),
                 fs::file_size(transcript) / 1048576.0, markdown_indexed.size() / 1048576.0,
                 markdown_on_demand.size() / 1048576.0);
  }
  Library library;
  fs::path transcript;
  std::string session_id;
  SessionExportQuery indexed;
  SessionExportQuery on_demand;
  std::string markdown_indexed;
  std::string markdown_on_demand;
};

// The first call writes and scans the transcript and runs two exports. Benchmarks reach it before
// their loops, so this setup is not timed; later calls return the finished object.
LargeBench& large() {
  static LargeBench b;
  return b;
}

// The query is evaluated by the caller, and that builds the large session before the loop starts.
void markdown(benchmark::State& state, const SessionExportQuery& query) {
  for (auto _ : state) {
    auto result = export_session_markdown(large().library.core, query);
    if (!result) state.SkipWithError("export failed");
    benchmark::DoNotOptimize(result);
  }
}
void word(benchmark::State& state, const SessionExportQuery& query) {
  for (auto _ : state) {
    auto result = export_session_to_word(large().library.core, query);
    if (!result) state.SkipWithError("export failed");
    benchmark::DoNotOptimize(result);
  }
}
void BM_LargeMarkdownIndexed(benchmark::State& state) {
  markdown(state, large().indexed);
}
void BM_LargeMarkdownOnDemand(benchmark::State& state) {
  markdown(state, large().on_demand);
}
void BM_LargeWordIndexed(benchmark::State& state) {
  word(state, large().indexed);
}
void BM_LargeWordOnDemand(benchmark::State& state) {
  word(state, large().on_demand);
}

// What any indexed export must do: read the session's rows.
void limit_rows(const RawDb& db) {
  benchmark::DoNotOptimize(db.scan(
      "SELECT message_id, sequence, role, body, created_at_ms FROM search_messages WHERE session_id = ?1 "
      "ORDER BY sequence",
      large().session_id.c_str()));
}
// What any re-read must do: read the transcript and parse each line's JSON.
void limit_transcript() {
  // Opened anew on each call, so an iteration covers the whole path from opening the file to the
  // last parsed line. Summing the sizes keeps the parsing from being optimized away.
  std::ifstream in(large().transcript, std::ios::binary);
  std::string line;
  std::size_t values = 0;
  while (std::getline(in, line)) values += nlohmann::json::parse(line).size();
  benchmark::DoNotOptimize(values);
}
// What any Word document of the Markdown must do beyond that: parse it with
// the same parser and deflate a document part of the size ours has.
void limit_word_of(const std::string& markdown, const std::string& document, std::string& compressed) {
  bench::parse_and_deflate(markdown, document, compressed);
}

void BM_LimitLargeRows(benchmark::State& state) {
  RawDb db(large().library.index_file());
  for (auto _ : state) limit_rows(db);
}
void BM_LimitLargeTranscript(benchmark::State& state) {
  // Called for its side effect: without it the first iteration would include building the session.
  large();
  for (auto _ : state) limit_transcript();
}
void BM_LimitLargeWordIndexed(benchmark::State& state) {
  // Registers the GitHub-flavoured extensions with cmark up front, so that cost is not charged to
  // the first iteration.
  cmark_gfm_core_extensions_ensure_registered();
  RawDb db(large().library.index_file());
  // Built once outside the loop: the limit covers parsing and compressing, not producing the XML.
  const std::string document = document_part(large().markdown_indexed);
  // compressBound gives the largest size the deflated data can reach, so one buffer serves all
  // iterations without growing.
  std::string compressed(compressBound(document.size()), '\0');
  for (auto _ : state) {
    limit_rows(db);
    limit_word_of(large().markdown_indexed, document, compressed);
  }
}
void BM_LimitLargeWordOnDemand(benchmark::State& state) {
  cmark_gfm_core_extensions_ensure_registered();
  const std::string document = document_part(large().markdown_on_demand);
  std::string compressed(compressBound(document.size()), '\0');
  for (auto _ : state) {
    limit_transcript();
    limit_word_of(large().markdown_on_demand, document, compressed);
  }
}

// Benchmarks run in the order registered here. Manual time makes the library report what
// SetIterationTime was given, and the count is fixed at three because each iteration is expensive.
BENCHMARK(BM_BatchMarkdown2000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitPlainWrites)
    ->Name("BM_LimitPlainWrites/markdown")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchExportsOnly)->Iterations(3)->Unit(benchmark::kMillisecond);
// Has to stay between the two plain-write entries, as it replaces the stored Markdown files with
// Word files for the second one.
BENCHMARK(BM_BatchWord2000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitPlainWrites)
    ->Name("BM_LimitPlainWrites/word")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Sizes go from 10,000 to 50,000 because the shared library cannot shrink again.
BENCHMARK(BM_Preview)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitSessionAndSegmentRows)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Start)->Arg(10000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitSessionRows)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preview)->Arg(50000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitSessionAndSegmentRows)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Start)->Arg(50000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitSessionRows)->Arg(50000)->Unit(benchmark::kMillisecond);

// No fixed count here; each of these repeats for at least two seconds.
BENCHMARK(BM_LargeMarkdownIndexed)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitLargeRows)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeMarkdownOnDemand)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitLargeTranscript)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeWordIndexed)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitLargeWordIndexed)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeWordOnDemand)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitLargeWordOnDemand)->MinTime(2.0)->Unit(benchmark::kMillisecond);

// Keeps each run's time so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keys are full names with their suffixes, such as BM_Preview/10000/iterations:3. The time is
    // per iteration in the benchmark's own unit, milliseconds throughout this table.
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Matches by prefix, as the stored names carry suffixes, and returns the first hit in sorted
  // order. 0 means the benchmark did not run.
  const auto find = [&](const std::string& prefix) -> double {
    for (const auto& [name, time] : reporter.times) {
      if (name.rfind(prefix, 0) == 0) return time;
    }
    return 0;
  };
  // With a goal, the ratio it must stay within and whether it did.
  const auto ratio = [&](const std::string& ours, const std::string& limit, double goal = 0) {
    const double a = find(ours), b = find(limit);
    // Leaves the line out when a filter or a failure left either side without a time.
    if (a <= 0 || b <= 0) return;
    std::printf("%-36s %10.2f ms   limit %-40s %10.2f ms   ratio %.2fx", ours.c_str(), a, limit.c_str(), b,
                a / b);
    // With a goal of 3, 120 ms against 50 ms is 2.40x and met, while 160 ms is 3.20x and not met.
    // The default of 0 prints no verdict.
    if (goal > 0) std::printf("   goal within %.0fx: %s", goal, a / b <= goal ? "met" : "NOT MET");
    std::printf("\n");
  };
  std::printf("\n");
  ratio("BM_BatchMarkdown2000", "BM_LimitPlainWrites/markdown");
  ratio("BM_BatchWord2000", "BM_LimitPlainWrites/word");
  const double batch = find("BM_BatchMarkdown2000");
  // The time is in milliseconds for the whole batch: 4,000 ms for 2,000 files gives 500 per
  // second.
  if (batch > 0) std::printf("batch, Markdown: %.0f files per second\n", kBatchSessions / (batch / 1000.0));
  const double word_batch = find("BM_BatchWord2000");
  if (word_batch > 0)
    std::printf("batch, Word:     %.0f files per second\n", kBatchSessions / (word_batch / 1000.0));
  ratio("BM_Preview/10000", "BM_LimitSessionAndSegmentRows/10000");
  ratio("BM_Start/10000", "BM_LimitSessionRows/10000");
  // A goal applies at 50,000 sessions only; the 10,000 figures are printed without a verdict.
  ratio("BM_Preview/50000", "BM_LimitSessionAndSegmentRows/50000", 3);
  ratio("BM_Start/50000", "BM_LimitSessionRows/50000", 3);
  ratio("BM_LargeMarkdownIndexed", "BM_LimitLargeRows");
  ratio("BM_LargeMarkdownOnDemand", "BM_LimitLargeTranscript");
  ratio("BM_LargeWordIndexed", "BM_LimitLargeWordIndexed");
  ratio("BM_LargeWordOnDemand", "BM_LimitLargeWordOnDemand");
  benchmark::Shutdown();
  return 0;
}
