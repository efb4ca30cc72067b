// The scan end to end over a generated home folder, each figure beside the
// limit it is held against on the same files:
//   cold all-sources scan to a finished index   vs  cat + sha256sum of every
//                                                   transcript, plus the same
//                                                   message text inserted into
//                                                   a bare FTS5 trigram table
//   no-change rescan, the first of a process    vs  the cold scan (a fraction)
//   and a later one that finds the summaries
//   of the first kept
//   session view of one long transcript         vs  sha256sum of the file, and
//                                                   the JSONL reader alone
// with the peak memory of each. Every measurement runs in a child process of
// its own (this program started again with --child), so its peak resident
// size is its own; the tools are child processes too.
//
// QUENDREL_BENCH_MIB      transcript MiB of the home folder (default 10)
// QUENDREL_BENCH_LARGEST_MIB  MiB of one extra-long Claude Code conversation
//                         among them (default none)
// QUENDREL_BENCH_COLD_BEFORE_S  seconds of the cold scan of an earlier build,
//                         printed beside this one's
// QUENDREL_BENCH_VIEW_MIB sizes of the viewed transcripts (default "1,16,64")
// QUENDREL_BENCH_DIR      folder for the generated files (default $TMPDIR or /tmp)
// QUENDREL_BENCH_KEEP     when set, the generated files are kept
//
// For profiling, the pieces run alone:
//   quendrel_scan_bench --write-corpus <home> <MiB>
//   quendrel_scan_bench --child cold <home> <data folder>
//   quendrel_scan_bench --child rescan <home> <data folder>
//   quendrel_scan_bench --child view <home> <data folder> <session id>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/application_core.h"
#include "application/scan_tasks.h"
#include "application/session_view.h"
#include "child_figures.h"
#include "home_folder_corpus.h"
#include "infrastructure/parsing/jsonl_reader.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/repository.h"
#include "platform/threads/background_threads.h"
#include "raw_sqlite.h"

// Handed to posix_spawnp so that the tools inherit this process's environment. POSIX leaves the
// declaration to the program, and it must stay outside the unnamed namespace to mean the C
// library's variable.
extern char** environ;

namespace {

using namespace quendrel;
using namespace quendrel::bench;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

constexpr double kMiBf = 1024.0 * 1024.0;
// The home folder uses this seed as it is; the viewed transcripts add different offsets to it, so
// their text comes from other random sequences.
constexpr std::uint64_t kSeed = 20251117;

// Unset, empty and unreadable text all give 0, which print_summary takes as no value given.
double env_double(const char* name) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtod(text, nullptr) : 0.0;
}

// ------------------------------------------------------------ raw SQLite

// What a rescan that parses nothing must leave exactly as it was.
std::string index_state(const stdfs::path& data) {
  // Opened read-only, so that looking at the index cannot change what is being compared.
  RawDb db(data / "index.sqlite3", SQLITE_OPEN_READONLY);
  std::ostringstream out;
  // Three sessions, two of them indexed at 100 and 200, with 40 messages up to row 40, give
  // "3:2:300:40:40". The sum of the times is what shows a session indexed again: its time moves
  // even when every count stays the same.
  out << db.integer("SELECT count(*) FROM sessions") << ":"
      << db.integer("SELECT count(indexed_at_ms) FROM sessions") << ":"
      << db.integer("SELECT coalesce(sum(indexed_at_ms), 0) FROM sessions") << ":"
      << db.integer("SELECT count(*) FROM search_messages") << ":"
      << db.integer("SELECT coalesce(max(message_rowid), 0) FROM search_messages");
  return out.str();
}

// ---------------------------------------------------------------- children

struct Library {
  // Kept beside the core so that scan_once can read the finished run back from the same store the
  // scan wrote to.
  std::shared_ptr<SqliteRepository> repository;
  ApplicationCore core;
};

// One repository serves all five of the core's storage parameters. The roots come from the given
// home and the marker path lies in the data folder, so the child works on the generated folders.
Library open_library(const stdfs::path& home, const stdfs::path& data) {
  auto db = open_local_databases(data / "state.sqlite3", data / "index.sqlite3");
  if (!db) fail_child("open_local_databases: " + db.error().code);
  Library library;
  library.repository = std::make_shared<SqliteRepository>(*db);
  const auto& r = library.repository;
  library.core = build_application_core(r, r, r, r, r, roots_of(home));
  library.core.scan_marker_path = data / "scan-authorized";
  return library;
}

// The scan thread is started as the application starts it, but kept
// joinable, so the figure ends when the scan's last write is done.
std::thread g_scan_thread;
// Holds one scan at a time: assigning over a thread that is still joinable ends the program, so
// each scan must be joined before the next is started.
bool joinable_spawner(std::string, std::function<void()> body) {
  g_scan_thread = std::thread(std::move(body));
  return true;
}


// A whole all-sources scan, from the command's start to the run's end; each
// figure's key starts with `prefix`.
void scan_once(Library& library, const std::string& prefix) {
  const auto start = Clock::now();
  // Needs joinable_spawner set beforehand, as otherwise g_scan_thread holds nothing to join below.
  auto run = start_all_sources_scan(library.core);
  if (!run) fail_child("start_all_sources_scan: " + run.error().code);
  g_scan_thread.join();
  const double seconds = seconds_since(start);
  // The run returned at the start serves only for its id. Status, counts and errors are read back
  // after the join, with the clock already stopped.
  auto stored = library.repository->get_processing_run(run->processing_run_id);
  if (!stored || !stored->has_value()) fail_child("the scan run is missing");
  const ProcessingRun& done = **stored;
  // With the prefix "first_" the time is reported as "first_seconds". The string made here lives
  // until the report call returns, so the pointer into it stays valid for that long.
  const auto key = [&](const char* name) { return prefix + name; };
  report(key("seconds").c_str(), seconds);
  report(key("status").c_str(), std::string(enum_text(done.status)));
  report(key("sessions").c_str(), std::to_string(done.progress.total_units.value_or(0)));
  report(key("failed").c_str(), std::to_string(done.counts.failed));
  report(key("errors").c_str(), std::to_string(done.errors.size()));
  // Sent only when there is an error, so the parent has to look for the key before reading it.
  if (!done.errors.empty()) report(key("first_error").c_str(), done.errors.front().code);
}

int child_scan(const stdfs::path& home, const stdfs::path& data) {
  Library library = open_library(home, data);
  set_thread_spawner_for_testing(&joinable_spawner);
  // No prefix: the time goes out under the plain key "seconds".
  scan_once(library, "");
  return 0;
}

// Two rescans of an unchanged home: the first as the application's first
// scan after it starts (nothing kept of earlier scans), the second a later
// scan of the same process.
int child_rescan(const stdfs::path& home, const stdfs::path& data) {
  // The index states are read outside the timed scans, so that these queries add nothing to either
  // figure.
  const std::string before = index_state(data);
  Library library = open_library(home, data);
  set_thread_spawner_for_testing(&joinable_spawner);
  // Both scans share one Library on purpose. Opening a second one for the later scan would put its
  // core in the state of a fresh start, and the two figures would measure the same thing.
  scan_once(library, "first_");
  const std::string between = index_state(data);
  scan_once(library, "");
  const std::string after = index_state(data);
  // Each scan is compared on its own side, so a change made by either one shows. The parent
  // accepts only "none"; otherwise the text holds all three states, which tells the scan that made
  // the change.
  report("reparsed", before == between && between == after ? std::string("none")
                                                           : before + " -> " + between + " -> " + after);
  return 0;
}

// The same message text the scan indexed, inserted into a bare FTS5 trigram
// table of a fresh database in one transaction.
int child_fts(const stdfs::path& data, const stdfs::path& limit) {
  // All bodies are copied into memory before the clock starts, which leaves only the inserting in
  // the figure. The index must already exist, left by a cold scan in the same data folder.
  std::vector<std::string> bodies;
  std::uint64_t bytes = 0;
  {
    RawDb index(data / "index.sqlite3", SQLITE_OPEN_READONLY);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(index.get(), "SELECT body FROM search_messages ORDER BY message_rowid", -1, &stmt,
                       nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      // The text belongs to SQLite and is valid only until the next step, hence the copy.
      bodies.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
      bytes += bodies.back().size();
    }
    sqlite3_finalize(stmt);
  }
  // Emptied first, so that a repetition does not meet the table of the run before.
  stdfs::remove_all(limit);
  stdfs::create_directories(limit);
  RawDb db(limit / "fts.sqlite3");
  db.exec("PRAGMA journal_mode = WAL");
  db.exec("PRAGMA synchronous = NORMAL");
  // A negative cache size counts KiB, so this is 64 MiB.
  db.exec("PRAGMA cache_size = -65536");
  const auto start = Clock::now();
  db.exec("CREATE VIRTUAL TABLE bare USING fts5(body, tokenize='trigram')");
  // One transaction around all rows: without it each insert would commit on its own, and the
  // figure would mostly measure commits.
  db.exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db.get(), "INSERT INTO bare(body) VALUES (?1)", -1, &insert, nullptr);
  for (const auto& body : bodies) {
    // SQLITE_STATIC lets SQLite read the body where it lies, without a copy. That holds because
    // the bodies stay unchanged until the statement is finalized.
    sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) fail_child("bare insert failed");
    // A statement that has been stepped must be reset before the next body can be bound to it.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  db.exec("COMMIT");
  // Includes creating the table and the commit.
  const double seconds = seconds_since(start);
  report("seconds", seconds);
  report("rows", std::to_string(bodies.size()));
  report("text_bytes", std::to_string(bytes));
  return 0;
}

// Each mode asks for its exact argument count, with the program name, --child and the mode itself
// included: "cold" with a home and a data folder makes 5.
int child_main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  int rc = -1;
  if (mode == "cold" && argc == 5) {
    // Emptying the data folder is what makes the scan cold. Whatever the folder held is lost, so
    // it must be one meant for this; "rescan" leaves it alone because it needs the index in it.
    stdfs::remove_all(argv[4]);
    stdfs::create_directories(argv[4]);
    rc = child_scan(argv[3], argv[4]);
  } else if (mode == "rescan" && argc == 5) {
    rc = child_rescan(argv[3], argv[4]);
  } else if (mode == "fts" && argc == 5) {
    rc = child_fts(argv[3], argv[4]);
  } else if (mode == "view" && argc == 6) {
    rc = child_reload(argv[3], argv[4], argv[5]);
  } else if (mode == "jsonl" && argc == 4) {
    rc = child_jsonl(argv[3]);
  } else {
    fail_child("unknown child command");
  }
  // Comes after the work, so that the peak covers all of it.
  report_peak();
  return rc;
}

// ------------------------------------------------------------ the parent

// Starts `argv` with stdout to /dev/null, waits, and returns its wall time.
Measured spawn_and_wait(const std::vector<std::string>& args) {
  // The pointers lead into the strings of args, which outlive the child's start. The list has to
  // end with a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The redirection takes effect in the child alone; this program's own output goes on as before.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The clock starts before the spawn, so starting the process counts as part of the tool's time.
  const auto start = Clock::now();
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    fail_child("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) fail_child("waitpid");
  Measured m;
  m.seconds = seconds_since(start);
  // The exit code means something only after a normal exit, so that is asked first. A tool killed
  // by a signal counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail_child(args[0] + " failed");
  return m;
}

// The best time and the highest peak of each figure over its repetitions.
struct Figure {
  // The time and the peak may come from different repetitions, while the info is that of the last
  // one. No runs yet marks a time that is not a measurement.
  double seconds = 0;
  double peak_mib = 0;
  std::map<std::string, std::string> info;
  int runs = 0;
};
// Filled by the benchmarks and read by print_summary once they are done, under keys such as "cold"
// or "view/codex/16".
std::map<std::string, Figure> g_figures;

void keep_figure(const std::string& key, const Measured& m) {
  Figure& f = g_figures[key];
  // The first run sets the time outright, as the minimum with the initial 0 would stay 0. Runs of
  // 4.0, 3.2 and 3.5 s with peaks of 200, 210 and 205 MiB leave 3.2 s and 210 MiB.
  f.seconds = f.runs == 0 ? m.seconds : std::min(f.seconds, m.seconds);
  f.peak_mib = std::max(f.peak_mib, m.peak_mib);
  f.info = m.info;
  ++f.runs;
}

void keep(benchmark::State& state, const std::string& key, const Measured& m, double mib) {
  // The benchmarks are registered with manual time, so this measured time is what the library
  // reports, not the time around the whole loop body.
  state.SetIterationTime(m.seconds);
  keep_figure(key, m);
  state.counters["MiB_per_s"] = mib / m.seconds;
  // Figures without a measured peak get no counter, rather than one that reads 0.
  if (m.peak_mib > 0) state.counters["peak_MiB"] = m.peak_mib;
}

// Completed by main and write_view_home before any benchmark is registered, and only read
// afterwards.
struct Setup {
  stdfs::path folder;
  HomeFolderCorpus home;
  stdfs::path data;  // the index of the cold scan, then rescanned
  stdfs::path fts;   // the bare limit's database
  HomeFolderCorpus view_home;
  stdfs::path view_data;
  struct View {
    std::string product;
    std::uint64_t mib = 0;
    stdfs::path file;
    std::string session_id;
    std::uint64_t bytes = 0;
  };
  // Registered benchmarks keep pointers to these elements, so the vector must not grow or be
  // reordered once registration has begun.
  std::vector<View> views;
};
Setup g;

std::vector<std::string> with_files(std::vector<std::string> command, const std::vector<stdfs::path>& files) {
  // Ends the options, so that a path beginning with a dash is still taken as a file.
  command.push_back("--");
  for (const auto& f : files) command.push_back(f.string());
  return command;
}

// The size actually written, which is what rates must be based on, not the size asked for.
double corpus_mib() {
  return static_cast<double>(g.home.transcript_bytes()) / kMiBf;
}

void BM_ColdScan(benchmark::State& state) {
  for (auto _ : state) {
    // The child empties g.data before it scans, so each repetition is cold. The index of the last
    // one stays for the FTS5 limit and the rescan.
    const Measured m = run_child({"cold", g.home.home.string(), g.data.string()});
    // A scan that failed on some sessions did less work, and its time would look better than it
    // is, so a single failure ends the benchmark.
    if (m.info.at("status") != "succeeded" || m.info.at("failed") != "0") {
      fail_child("the cold scan ended " + m.info.at("status") + " with " + m.info.at("failed") + " failed, " +
          m.info.at("errors") + " errors" +
          (m.info.count("first_error") ? ", first " + m.info.at("first_error") : ""));
    }
    keep(state, "cold", m, corpus_mib());
  }
}

void BM_LimitCat(benchmark::State& state) {
  for (auto _ : state)
    keep(state, "cat", spawn_and_wait(with_files({"cat"}, g.home.transcripts)), corpus_mib());
}

void BM_LimitSha256sum(benchmark::State& state) {
  for (auto _ : state) {
    keep(state, "sha256sum", spawn_and_wait(with_files({"sha256sum"}, g.home.transcripts)), corpus_mib());
  }
}

void BM_LimitFts5Insert(benchmark::State& state) {
  // Inserts the messages that the cold scan left in g.data, so it has to run after it. The rate is
  // over the transcript size, as for the other figures, not over the smaller message text.
  for (auto _ : state) keep(state, "fts", run_child({"fts", g.data.string(), g.fts.string()}), corpus_mib());
}

void BM_NoChangeRescan(benchmark::State& state) {
  for (auto _ : state) {
    const Measured m = run_child({"rescan", g.home.home.string(), g.data.string()});
    // A rescan that parsed something again is no measurement of an unchanged home.
    if (m.info.at("reparsed") != "none") fail_child("the rescan changed the index: " + m.info.at("reparsed"));
    if (m.info.at("first_status") != "succeeded" || m.info.at("status") != "succeeded") {
      fail_child("a rescan ended " + m.info.at("first_status") + " then " + m.info.at("status"));
    }
    // One child gives two figures. The copy takes the time of the first scan but keeps the peak,
    // which belongs to the whole process. It goes to the summary only, because an iteration can
    // report just one time.
    Measured first = m;
    first.seconds = std::stod(m.info.at("first_seconds"));
    keep_figure("rescan_first", first);
    keep(state, "rescan", m, corpus_mib());
  }
}

void BM_SessionView(benchmark::State& state, const Setup::View* view) {
  for (auto _ : state) {
    const Measured m = run_child({"view", g.view_home.home.string(), g.view_data.string(), view->session_id});
    // The key uses the size asked for, so that print_summary can build it again; the rate uses the
    // real size of the file.
    keep(state, "view/" + view->product + "/" + std::to_string(view->mib), m,
         static_cast<double>(view->bytes) / kMiBf);
  }
}

void BM_ViewLimitSha256sum(benchmark::State& state, const Setup::View* view) {
  for (auto _ : state) {
    keep(state, "view_sha256sum/" + view->product + "/" + std::to_string(view->mib),
         spawn_and_wait({"sha256sum", "--", view->file.string()}),
         static_cast<double>(view->bytes) / kMiBf);
  }
}

void BM_ViewLimitJsonlRead(benchmark::State& state, const Setup::View* view) {
  for (auto _ : state) {
    // Run in a child of its own like the view, so that the two peaks can be set side by side.
    keep(state, "view_jsonl/" + view->product + "/" + std::to_string(view->mib),
         run_child({"jsonl", view->file.string()}), static_cast<double>(view->bytes) / kMiBf);
  }
}

std::vector<std::uint64_t> view_sizes() {
  const char* text = std::getenv("QUENDREL_BENCH_VIEW_MIB");
  std::string list = text && *text ? text : "1,16,64";
  std::vector<std::uint64_t> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    // Empty items are passed over: "1,,16" gives 1 and 16.
    if (!item.empty()) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
  }
  return out;
}

stdfs::path make_folder() {
  const char* dir = std::getenv("QUENDREL_BENCH_DIR");
  const char* tmp = std::getenv("TMPDIR");
  // The first of QUENDREL_BENCH_DIR, TMPDIR and /tmp that is set and not empty. The chosen folder
  // must exist, since mkdtemp creates only the last part, and writes its name over the X's.
  std::string pattern =
      (stdfs::path(dir && *dir ? dir : (tmp && *tmp ? tmp : "/tmp")) / "quendrel-scan-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail_child("mkdtemp");
  return pattern;
}

std::string session_id_of(const stdfs::path& data, const char* product, const std::string& native_id) {
  RawDb db(data / "index.sqlite3", SQLITE_OPEN_READONLY);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.get(),
                     "SELECT session_id FROM sessions WHERE product_id = ?1 AND source_native_id = ?2", -1,
                     &stmt, nullptr);
  // Both texts outlive the statement, so SQLite needs no copy of them.
  sqlite3_bind_text(stmt, 1, product, -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, native_id.c_str(), -1, SQLITE_STATIC);
  std::string id;
  if (sqlite3_step(stmt) == SQLITE_ROW) id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  // A view without its session would have nothing to load, so a missing row ends the run here,
  // during the setup.
  if (id.empty()) fail_child(std::string("no indexed session for ") + product + " " + native_id);
  return id;
}

// One transcript of each product per size (the largest just within the
// readers' size limit), scanned once so that the view finds them in the
// catalogue.
void write_view_home() {
  g.view_home = empty_home_folder(g.folder / "view-home");
  g.view_data = g.folder / "view-data";
  std::mt19937_64 rng(kSeed + 99);
  CodexWriter codex(kSeed + 5);
  AntigravityWriter antigravity(kSeed + 6);
  // Collects the summary rows of all Antigravity conversations, which are written together after
  // the loop.
  std::string rows;
  std::uint64_t n = 0;
  for (const std::uint64_t mib : view_sizes()) {
    const std::uint64_t bytes = mib * kCorpusMiB;
    const std::string session = hex_text(rng, 8) + "-4c2d-4525-8d03-" + hex_text(rng, 12);
    write_claude_code_conversation(g.view_home, g.view_home.claude_code_root / "-home-dev-view", session,
                                   "/home/dev/view", bytes, 0, rng);
    // back() is the transcript just written, so each of these lines must directly follow its
    // writer. The session id and the byte count stay blank until the scan is done.
    g.views.push_back({"claude_code", mib, g.view_home.transcripts.back(), "", 0});
    write_codex_rollout(g.view_home, codex, n, bytes, rng);
    g.views.push_back({"codex", mib, g.view_home.transcripts.back(), "", 0});
    write_antigravity_conversation(g.view_home, antigravity, n, bytes, rng, rows);
    g.views.push_back({"antigravity", mib, g.view_home.transcripts.back(), "", 0});
    ++n;
  }
  write_antigravity_summaries(g.view_home, rows);
  // Has to come before the scan, which would otherwise meet a file over the limit, and before the
  // sizes are read below.
  for (const auto& v : g.views) fit_under(v.file, SourceReadLimits{}.max_source_bytes);
  const Measured scanned = run_child({"cold", g.view_home.home.string(), g.view_data.string()});
  if (scanned.info.at("status") != "succeeded") {
    fail_child("the scan of the viewed transcripts ended " + scanned.info.at("status") + ", first error " +
        (scanned.info.count("first_error") ? scanned.info.at("first_error") : "none"));
  }
  // A second pass, because the session ids exist only once the scan has stored them.
  for (auto& v : g.views) {
    v.bytes = stdfs::file_size(v.file);
    std::string native;
    if (v.product == "claude_code") {
      // The id looked up must equal the one the scan stored. For Claude Code and Codex that is the
      // path below the product's root; for Antigravity it is the folder three levels above the
      // file, so x/a/b/file.jsonl gives x.
      native = v.file.lexically_relative(g.view_home.claude_code_root).string();
    } else if (v.product == "codex") {
      native = v.file.lexically_relative(g.view_home.codex_root).string();
    } else {
      native = v.file.parent_path().parent_path().parent_path().filename().string();
    }
    v.session_id = session_id_of(g.view_data, v.product.c_str(), native);
  }
}

void print_summary() {
  const auto figure = [](const std::string& key) -> const Figure* {
    auto it = g_figures.find(key);
    // Null for a benchmark that a filter left out; the parts of the summary that need it are then
    // skipped.
    return it == g_figures.end() ? nullptr : &it->second;
  };
  const HomeFolderCorpus& h = g.home;
  std::printf("\nHome folder: %.1f MiB of transcript in %zu files\n", corpus_mib(), h.transcripts.size());
  std::printf("  Claude Code %.1f MiB, %llu conversations, %llu sub-agent transcripts\n",
              static_cast<double>(h.claude_code.bytes) / kMiBf,
              static_cast<unsigned long long>(h.claude_code.conversations),
              static_cast<unsigned long long>(h.claude_code_sub_agents));
  std::printf("  Codex       %.1f MiB, %llu rollouts\n", static_cast<double>(h.codex.bytes) / kMiBf,
              static_cast<unsigned long long>(h.codex.conversations));
  std::printf("  Antigravity %.1f MiB, %llu conversations\n",
              static_cast<double>(h.antigravity.bytes) / kMiBf,
              static_cast<unsigned long long>(h.antigravity.conversations));

  const Figure* cold = figure("cold");
  const Figure* cat = figure("cat");
  const Figure* sha = figure("sha256sum");
  const Figure* fts = figure("fts");
  const Figure* rescan = figure("rescan");
  const double mib = corpus_mib();
  const auto line = [&](const char* what, const Figure* f) {
    if (!f) return;
    // Usable only for figures over the whole home folder, since the rate is taken from its size.
    std::printf("  %-34s %9.3f s %9.1f MiB/s", what, f->seconds, mib / f->seconds);
    if (f->peak_mib > 0) std::printf("   peak %7.1f MiB", f->peak_mib);
    std::printf("\n");
  };
  std::printf("\nCold all-sources scan to a finished index (%s sessions)\n",
              cold ? cold->info.at("sessions").c_str() : "?");
  line("ours", cold);
  line("limit: cat", cat);
  line("limit: sha256sum", sha);
  if (fts) {
    std::printf("  %-34s %9.3f s   (%s rows, %.1f MiB of message text)   peak %7.1f MiB\n",
                "limit: bare FTS5 trigram insert", fts->seconds, fts->info.at("rows").c_str(),
                std::stod(fts->info.at("text_bytes")) / kMiBf, fts->peak_mib);
  }
  // The combined limit is meaningful only with all its parts. With cat at 0.1 s, sha256sum at 0.4
  // s and FTS5 at 1.5 s the limit is 2.0 s, and a cold scan of 3.0 s prints 1.50x.
  if (cold && cat && sha && fts) {
    const double limit = cat->seconds + sha->seconds + fts->seconds;
    std::printf("  %-34s %9.3f s %9.1f MiB/s\n", "limit: cat + sha256sum + FTS5", limit, mib / limit);
    std::printf("  time ours/limit %.2fx (goal 2x)\n", cold->seconds / limit);
  }
  if (cold) {
    // The limit is in decimal megabytes while peaks are kept in MiB: a peak of 245 MiB is 256.9 MB
    // and so already over it.
    const double peak_mb = cold->peak_mib * kMiBf / 1e6;
    std::printf("  cold scan peak %.1f MB (limit 256 MB)\n", peak_mb);
    if (const double before = env_double("QUENDREL_BENCH_COLD_BEFORE_S"); before > 0) {
      std::printf("  cold scan %.3f s beside %.3f s before (limit: no slower)\n", cold->seconds, before);
    }
  }
  const Figure* first = figure("rescan_first");
  if (cold && rescan && first) {
    std::printf("\nNo-change rescan, parsed nothing (peak %.1f MiB over both)\n", rescan->peak_mib);
    // A first scan of 0.4 s after a cold scan of 10 s prints 4.00%, within its limit.
    std::printf("  first scan of the process   %9.3f s, %.2f%% of the cold scan (limit 5%%)\n",
                first->seconds, 100.0 * first->seconds / cold->seconds);
    std::printf("  later scan, summaries kept  %9.3f s, %.2f%% of the cold scan (limit 2%%)\n",
                rescan->seconds, 100.0 * rescan->seconds / cold->seconds);
  }
  std::printf(
      "\nSession view (reload_session_source), beside sha256sum of the file and the JSONL reader alone\n");
  for (const auto& v : g.views) {
    // Must be put together just as the benchmarks do it, or the figures are not found and the row
    // is silently left out.
    const std::string key = v.product + "/" + std::to_string(v.mib);
    const Figure* ours = figure("view/" + key);
    const Figure* s = figure("view_sha256sum/" + key);
    const Figure* j = figure("view_jsonl/" + key);
    if (!ours || !s || !j) continue;
    std::printf(
        "  %-12s %5.1f MiB %8.1f ms peak %7.1f MiB | sha256sum %7.1f ms (%.2fx) | JSONL read %7.1f ms peak "
        "%6.1f "
        "MiB (%.2fx) | %s messages\n",
        v.product.c_str(), static_cast<double>(v.bytes) / kMiBf, ours->seconds * 1e3, ours->peak_mib,
        s->seconds * 1e3, ours->seconds / s->seconds, j->seconds * 1e3, j->peak_mib,
        ours->seconds / j->seconds, ours->info.at("messages").c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench_name = "scan bench";
  // Decided before anything else, so that a child neither parses benchmark flags nor generates a
  // home folder of its own.
  if (argc >= 2 && std::string(argv[1]) == "--child") return child_main(argc, argv);
  // Writes the corpus where it is told to and leaves it there. It uses the seed of the full run.
  if (argc == 4 && std::string(argv[1]) == "--write-corpus") {
    const auto start = Clock::now();
    const HomeFolderCorpus c =
        write_home_folder_corpus(argv[2], std::strtoull(argv[3], nullptr, 10) * kCorpusMiB, kSeed,
                                 env_u64("QUENDREL_BENCH_LARGEST_MIB", 0) * kCorpusMiB);
    std::printf("%.1f MiB in %zu transcripts, %.1f s\n", static_cast<double>(c.transcript_bytes()) / kMiBf,
                c.transcripts.size(), seconds_since(start));
    return 0;
  }

  benchmark::Initialize(&argc, argv);
  g.folder = make_folder();
  const std::uint64_t total = env_u64("QUENDREL_BENCH_MIB", 10) * kCorpusMiB;
  std::printf("writing the home folder (%.0f MiB of transcript) and the viewed transcripts in %s...\n",
              static_cast<double>(total) / kMiBf, g.folder.c_str());
  auto start = Clock::now();
  g.home = write_home_folder_corpus(g.folder / "home", total, kSeed,
                                    env_u64("QUENDREL_BENCH_LARGEST_MIB", 0) * kCorpusMiB);
  // Only named here: the children create these folders and empty them when they start afresh.
  g.data = g.folder / "data";
  g.fts = g.folder / "fts";
  // Includes a scan of the viewed transcripts, so the time printed next covers more than writing.
  write_view_home();
  std::printf("  done in %.1f s\n", seconds_since(start));
  // Every figure reads from the page cache: ours and the limits alike.
  spawn_and_wait(with_files({"cat"}, g.home.files));
  spawn_and_wait(with_files({"cat"}, g.view_home.files));

  // Each figure is one run of a child; repetitions come from
  // --benchmark_repetitions.
  const auto once = [](benchmark::internal::Benchmark* b) {
    // A single iteration starts a single child. Manual time makes the library use the seconds
    // given to SetIterationTime.
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  // The order of registration is the order of running, and it matters: the FTS5 limit and the
  // rescan read the index that the cold scan leaves. In a new folder, a filter that leaves out
  // cold_scan leaves them without one.
  once(benchmark::RegisterBenchmark("cold_scan", BM_ColdScan));
  once(benchmark::RegisterBenchmark("limit/cat", BM_LimitCat));
  once(benchmark::RegisterBenchmark("limit/sha256sum", BM_LimitSha256sum));
  once(benchmark::RegisterBenchmark("limit/fts5_trigram_insert", BM_LimitFts5Insert));
  once(benchmark::RegisterBenchmark("no_change_rescan", BM_NoChangeRescan));
  // Taken by reference, so that &v points into g.views; the address of a copy would be dead by the
  // time the benchmark runs.
  for (const auto& v : g.views) {
    const std::string suffix = v.product + "/" + std::to_string(v.mib) + "MiB";
    once(benchmark::RegisterBenchmark(("session_view/" + suffix).c_str(), BM_SessionView, &v));
    once(benchmark::RegisterBenchmark(("view_limit/sha256sum/" + suffix).c_str(), BM_ViewLimitSha256sum, &v));
    once(
        benchmark::RegisterBenchmark(("view_limit/jsonl_read/" + suffix).c_str(), BM_ViewLimitJsonlRead, &v));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Comes before the clean-up, and after the benchmarks have filled g_figures.
  print_summary();
  // Any value keeps the files, even an empty one, because only the presence of the variable is
  // tested.
  if (!std::getenv("QUENDREL_BENCH_KEEP")) {
    std::error_code ec;
    stdfs::remove_all(g.folder, ec);
  } else {
    std::printf("\nkept %s\n", g.folder.c_str());
  }
  return 0;
}
