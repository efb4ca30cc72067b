// Local storage over a generated library: index write throughput and size,
// search latency (trigram and two-character paths), session paging and the
// catalogue replacement, each printed beside the figure of the limit it is
// held against (bare FTS5 inserts in one transaction, plain MATCH counts).
//
// QUENDREL_BENCH_SCALE (default 1) scales the library: 1 is 100,000 sessions
// and 1,000,000 messages. QUENDREL_BENCH_DIR picks the folder for the files.
// QUENDREL_BENCH_LIST_ONLY=1 writes the catalogue alone and runs the session
// list's figures only (minutes less: no index write, no search).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/repository.h"
#include "raw_sqlite.h"

namespace quendrel {
namespace {

using Clock = std::chrono::steady_clock;
// Clock is steady, so a change of the system time during a run can't bend a figure or turn it
// negative.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}
constexpr double kMiB = 1024.0 * 1024.0;

// ------------------------------------------------------------- generator

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // A SplitMix64 step: the state moves by an odd constant, so it passes through all 2^64 values
  // before repeating, and the shifts and multiplications spread each state over the whole result.
  // Equal seeds give equal sequences, which keeps the library the same from run to run.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // n must not be zero. The modulo favours small results slightly, which is negligible for bounds
  // this far below 2^64.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Keeps the top 53 bits and divides by 2^53, so each value is exact in a double and lies in [0,
  // 1); 1.0 itself is never returned. Zipf::pick relies on that upper bound.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

 private:
  std::uint64_t state_;
};

// Picks ranks 0..n-1 with Zipf-like frequencies (exponent 1), as words in text.
class Zipf {
 public:
  // Builds running sums of 1/(rank+1) and scales them to end at 1. For n = 3 the sums 1, 1.5 and
  // 1.833 become 0.545, 0.818 and 1.
  explicit Zipf(std::size_t n) : cumulative_(n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) cumulative_[i] = (sum += 1.0 / static_cast<double>(i + 1));
    // The last sum is divided by itself and becomes exactly 1.0, so a draw below 1 finds an entry
    // and pick can't return n.
    for (auto& c : cumulative_) c /= sum;
  }
  // Binary search for the first cumulative value not below the draw. With the three-rank table
  // above, a draw of 0.6 passes 0.545 and stops at 0.818, giving rank 1.
  std::size_t pick(Random& r) const {
    return static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), r.unit()) -
                                    cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
};

// Handles code points up to 0xFFFF, which covers the Han range the generator uses; a larger one
// would need a fourth byte. 0x4E00 takes the last branch and becomes E4 B8 80.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Chat-like text: English prose over a Zipf vocabulary, code lines with
// identifiers and punctuation, and Chinese sentences.
class TextGenerator {
 public:
  // The two distributions are sized from the constants before the body runs, so the body has to
  // fill words_ and han_ to exactly those sizes. The position of a word is its frequency rank: the
  // 30 common words take ranks 0 to 29 and are drawn most often.
  TextGenerator() : word_zipf_(kWords), han_zipf_(kHan) {
    static const char* common[] = {
        "the",  "and",    "to",    "of",     "a",    "in",       "is",    "it",     "you",    "that",
        "for",  "on",     "with",  "this",   "file", "function", "error", "test",   "build",  "run",
        "code", "change", "value", "return", "type", "data",     "path",  "config", "should", "can"};
    for (const char* w : common) words_.emplace_back(w);
    static const char* syllables[] = {"ka", "lo",  "mi",  "sen", "tor", "ve",  "ra",  "qu",
                                      "ix", "del", "pa",  "zu",  "no",  "ben", "car", "dis",
                                      "el", "fa",  "gor", "hin", "jo",  "lun", "mar", "nes",
                                      "ol", "pri", "ros", "sta", "tu",  "vin", "wex", "yal"};
    // A seed of its own keeps the vocabulary fixed, whatever the message generator draws later.
    Random r(7);
    // Fills ranks 30 to 19,999 with words of two to four syllables. Repeats are not filtered out,
    // so the same word may stand at more than one rank.
    while (words_.size() < kWords) {
      std::string w;
      const std::size_t parts = 2 + r.below(3);
      for (std::size_t i = 0; i < parts; ++i) w += syllables[r.below(std::size(syllables))];
      words_.push_back(std::move(w));
    }
    // 7919 shares no factor with 20902, so the 3,000 characters are all different and scattered
    // over 0x4E00 to 0x9FA5 rather than taken in order. Index 1, for example, gives 0x6CEF.
    for (std::size_t i = 0; i < kHan; ++i) han_.push_back(static_cast<char32_t>(0x4E00 + (i * 7919) % 20902));
  }

  // The rank is not checked and must be below kWords.
  const std::string& word(std::size_t rank) const { return words_[rank]; }
  // Joins characters of neighbouring ranks, not a piece of a message, so the text holds such a run
  // only where independent draws happen to line up. Low ranks make that far likelier than high
  // ones. first_rank + length must not exceed kHan.
  std::string han_run(std::size_t first_rank, std::size_t length) const {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) append_utf8(out, han_[first_rank + i]);
    return out;
  }

  // User messages get one to three sentences, assistant messages two to nine. Every choice draws
  // from the shared r, so adding or removing a draw anywhere changes all text generated after it.
  std::string message(Random& r, bool assistant) const {
    std::string out;
    const std::size_t sentences = assistant ? 2 + r.below(8) : 1 + r.below(3);
    for (std::size_t s = 0; s < sentences; ++s) {
      // One draw picks the kind: 15% code, the next 12% Chinese, the remaining 73% prose.
      const double kind = r.unit();
      if (kind < 0.15) {
        code_line(r, out);
      } else if (kind < 0.27) {
        han_sentence(r, out);
      } else {
        prose(r, out);
      }
      // A line break follows a quarter of the sentences and a blank the others; the last one gets
      // neither.
      out += s + 1 < sentences ? (r.below(4) == 0 ? "\n" : " ") : "";
    }
    return out;
  }

 private:
  // Sizes both words_ and word_zipf_, which have to agree because a picked rank is used as an
  // index unchecked. make_queries also asks for ranks up to 15,000.
  static constexpr std::size_t kWords = 20000;
  // Must stay above 901, the highest rank make_queries reads through han_run, and at most 20902
  // for the characters to remain distinct.
  static constexpr std::size_t kHan = 3000;

  void prose(Random& r, std::string& out) const {
    const std::size_t n = 6 + r.below(14);
    for (std::size_t i = 0; i < n; ++i) {
      // A copy, because the first word of the sentence is capitalised in place and the vocabulary
      // must stay as it is.
      std::string w = words_[word_zipf_.pick(r)];
      // The cast to unsigned char is required: toupper is undefined for negative values other than
      // EOF, and plain char may be signed.
      if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      out += w;
      out += i + 1 < n ? " " : ".";
    }
  }
  // Identifiers are two vocabulary words joined by an underscore, the shape one of the queries in
  // make_queries looks for.
  void code_line(Random& r, std::string& out) const {
    const std::string name = words_[word_zipf_.pick(r)] + "_" + words_[word_zipf_.pick(r)];
    switch (r.below(3)) {
      case 0:
        // Supplies the matches for the literal query "Result<": a third of the code lines, so
        // about 5% of all sentences. The type name is drawn evenly from the first 200 words, not
        // by Zipf.
        out += "fn " + name + "(x: &str) -> Result<" + words_[r.below(200)] + "> { x.len() }";
        break;
      case 1:
        out += "const " + name + " = await " + words_[word_zipf_.pick(r)] + "." + name + "(42);";
        break;
      default:
        out += "$ cargo run --bin " + name + " -- --path ./src/" + words_[word_zipf_.pick(r)] + ".rs";
        break;
    }
  }
  // Runs of 8 to 31 characters without blanks, three UTF-8 bytes each, so these sentences weigh
  // more in bytes than their character count suggests.
  void han_sentence(Random& r, std::string& out) const {
    const std::size_t n = 8 + r.below(24);
    for (std::size_t i = 0; i < n; ++i) append_utf8(out, han_[han_zipf_.pick(r)]);
    out += "\xe3\x80\x82";  // 。
  }

  std::vector<std::string> words_;
  std::vector<char32_t> han_;
  Zipf word_zipf_;
  Zipf han_zipf_;
};

struct GeneratedSession {
  Session session;
  std::vector<MessageSegment> segments;
};

// text_bytes counts message bodies alone, without titles or paths. It is the base of the MiB/s and
// size-per-text figures in main.
struct Library {
  std::vector<GeneratedSession> sessions;
  std::uint64_t text_bytes = 0;
  std::uint64_t messages = 0;
};

// The order matters: index 0 receives half of the sessions, and main names "codex" outright when
// it times the large location.
const char* const kProducts[] = {"codex", "claude-code", "antigravity"};

// Depends only on its arguments and fixed seeds, so two runs at one scale measure the same data.
// The optional session fields read later in main are all set here, which is why main dereferences
// them without a check.
Library generate_library(const TextGenerator& text, std::size_t session_count, std::size_t message_count) {
  Library library;
  library.sessions.reserve(session_count);
  Random r(42);
  for (std::size_t i = 0; i < session_count; ++i) {
    GeneratedSession g;
    char id[40];
    // The product is computed in size_t and stays distinct for each i. Index 1 gives
    // session:000000009e3779b1; the 24 characters and the terminator fit the buffer.
    std::snprintf(id, sizeof id, "session:%016zx", i * 2654435761u);
    g.session.session_id = id;
    // Half the library in one product, so one location holds 50,000 sessions.
    const std::size_t product = i % 2 == 0 ? 0 : (i % 4 == 1 ? 1 : 2);
    // Even i is product 0, i % 4 == 1 is product 1 and i % 4 == 3 is product 2: 50,000, 25,000 and
    // 25,000 of 100,000 sessions.
    g.session.source_product = SourceProduct{kProducts[product], kProducts[product]};
    g.session.title = text.word(r.below(2000)) + " " + text.word(r.below(2000));
    g.session.working_directory = "/home/dev/project-" + std::to_string(r.below(400));
    // Sessions start one minute apart, so a time bound of session_count * 30,000 ms covers about
    // the first half of the library. The time filters in main are built on this spacing.
    g.session.created_at = 1'700'000'000'000ULL + i * 60'000;
    // Up to an hour is added, so sessions fewer than 60 places apart can swap order between
    // creation time and update time.
    g.session.updated_at = *g.session.created_at + r.below(3'600'000);
    g.session.source_native_id = std::string(id) + ".jsonl";
    // Sessions of 1 to 19 messages, 10 on average.
    const std::size_t messages =
        i + 1 == session_count ? message_count - library.messages
                               : std::min<std::size_t>(1 + r.below(19), message_count - library.messages);
    // The last session takes whatever remains, so the total is exactly message_count. Earlier ones
    // are capped at the remainder, and once it is used up a session has no messages and this loop
    // does nothing.
    for (std::size_t m = 0; m < messages; ++m) {
      MessageSegment s;
      s.message_id = "message:" + std::to_string(i) + ":" + std::to_string(m);
      s.sequence = m;
      s.role = m % 2 == 0 ? MessageRole::User : MessageRole::Assistant;
      s.body = text.message(r, s.role == MessageRole::Assistant);
      s.created_at = *g.session.created_at + m * 1000;
      // Has to come before the move below, which gives the body away.
      library.text_bytes += s.body.size();
      g.segments.push_back(std::move(s));
    }
    // The cap for the next session subtracts this total from message_count, so it must be current
    // before the next round; the cap in turn keeps that subtraction from wrapping below zero.
    library.messages += messages;
    library.sessions.push_back(std::move(g));
  }
  return library;
}

// ------------------------------------------------------------ bare limit

using quendrel::bench::RawDb;

// A file that does not exist yet counts as empty instead of throwing.
std::uint64_t file_size_or_zero(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// ------------------------------------------------------------ figures

struct Figures {
  // Keyed by the name given to run_latency plus ".p50_ms" or ".p95_ms"; values are milliseconds.
  std::map<std::string, double> values;
};
// The link between the benchmark callbacks, which write it, and the tables main prints after the
// run.
Figures g_figures;

// Split at three characters because a trigram index holds nothing shorter; the two lists are
// measured against different limits.
struct Queries {
  std::vector<std::string> long_terms;  // three characters or more
  std::vector<std::string> two_char_terms;
};

// Needs the same TextGenerator that wrote the library, or the ranks would name words with other
// frequencies.
Queries make_queries(const TextGenerator& text) {
  Queries q;
  // Words of several frequencies, a two-word query, code, and Chinese runs.
  // The word at a frequency rank, or the next one of three letters or more.
  const auto long_word = [&](std::size_t rank) {
    while (text.word(rank).size() < 3) ++rank;
    // rank is the lambda's own copy, so stepping forward leaves the caller's value alone. Rank 2
    // is "to"; the loop passes "of", "a", "in", "is" and "it" and returns "you" from rank 8. Rank
    // 5 ends at the same word.
    return text.word(rank);
  };
  for (std::size_t rank : {0, 5, 12, 20, 40, 120, 400, 1500, 6000, 15000})
    q.long_terms.push_back(long_word(rank));
  // The blank makes this two terms that must both occur, while the underscore in the next query
  // keeps a single term.
  q.long_terms.push_back(long_word(45) + " " + long_word(300));
  q.long_terms.push_back(long_word(30) + "_" + long_word(31));
  q.long_terms.push_back("Result<");
  // Three characters, though nine bytes: the trigram tokenizer counts characters, so this is the
  // shortest Chinese query the index can serve.
  q.long_terms.push_back(text.han_run(0, 3));
  q.long_terms.push_back(text.han_run(200, 4));
  q.long_terms.push_back(long_word(2) + " " + text.han_run(5, 3));
  // "zz" occurs in no generated word, so it measures a search that finds nothing. The last entry
  // pairs a two-character term with a longer one.
  q.two_char_terms = {
      "to", "ka", "rs", "qu", "zz", text.han_run(0, 2), text.han_run(900, 2), "is " + text.word(120)};
  return q;
}

std::vector<double> g_latencies;

// Sorts the caller's samples in place and takes the nearest rank, without interpolation. Of 48
// samples p95 is the 46th; of 20 it is the 19th; of 8 it is the slowest. samples must not be
// empty, since size() - 1 would wrap.
void record_percentiles(benchmark::State& state, std::vector<double>& samples, const std::string& key) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double p) {
    const std::size_t i =
        std::min(samples.size() - 1, static_cast<std::size_t>(std::ceil(p * samples.size())) - 1);
    return samples[i];
  };
  const double p50 = at(0.50) * 1e3;
  const double p95 = at(0.95) * 1e3;
  state.counters["p50_ms"] = p50;
  state.counters["p95_ms"] = p95;
  // A second run under the same key replaces the figures of the first.
  g_figures.values[key + ".p50_ms"] = p50;
  g_figures.values[key + ".p95_ms"] = p95;
}

// Runs `one(term)` for the terms in turn and keeps each call's wall time.
template <class F>
void run_latency(benchmark::State& state, const std::vector<std::string>& terms, const std::string& key,
                 F&& one) {
  std::vector<double> samples;
  // Starts at zero for each run, so an iteration count that is a multiple of the number of terms
  // gives every term equal weight.
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // terms must not be empty, as its size is the divisor.
    one(terms[i++ % terms.size()]);
    // The time is taken before the vector grows, so a reallocation does not enter the sample,
    // though it does enter the time Google Benchmark reports itself.
    samples.push_back(seconds_since(start));
  }
  record_percentiles(state, samples, key);
}

// Prepares and finalizes the statement on every call, so the cost of compiling the SQL is part of
// the measured limit. A count(*) yields one row even without matches, so -1 means that no row came
// back, not that nothing matched.
std::int64_t bare_count(sqlite3* db, const char* sql, const std::string& value) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  std::int64_t n = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return n;
}

// "code value" becomes "code" AND "value", each in double quotes. The quotes are needed for terms
// such as Result<, whose last character is not allowed in a bare FTS5 word. Terms must be parted
// by single blanks and contain no double quote.
std::string phrase_of(const std::string& terms) {
  // The same phrases the store builds: each blank-separated term quoted, joined by AND.
  std::string out;
  std::size_t start = 0;
  while (start < terms.size()) {
    std::size_t end = terms.find(' ', start);
    // The last term has no blank after it; its end becomes the string's size, and the start set
    // below then lies past the end and stops the loop.
    if (end == std::string::npos) end = terms.size();
    if (!out.empty()) out += " AND ";
    out += '"' + terms.substr(start, end - start) + '"';
    start = end + 1;
  }
  return out;
}

}  // namespace
}  // namespace quendrel

// The stages build on each other: the library is generated, stored as a catalogue, indexed and
// copied into bare tables, and only then searched and paged. The latency benchmarks are merely
// registered along the way and run together near the end, so what they capture by reference has to
// live in main.
int main(int argc, char** argv) {
  using namespace quendrel;
  // Takes the library's own flags out of argv; the other settings come from the environment.
  benchmark::Initialize(&argc, argv);

  const char* scale_text = std::getenv("QUENDREL_BENCH_SCALE");
  const double scale = scale_text ? std::atof(scale_text) : 1.0;
  // At least 100 sessions, so session_count - 100, the last page offset below, can't wrap. A scale
  // of 0.0001 would give 10 and is raised to 100, as is text that atof reads as 0.
  const std::size_t session_count = std::max<std::size_t>(100, static_cast<std::size_t>(100000 * scale));
  const std::size_t message_count = session_count * 10;
  const char* dir_text = std::getenv("QUENDREL_BENCH_DIR");
  // The temporary path behind c_str() lives until the end of this whole expression. Keeping that
  // pointer in a variable of its own would leave it dangling.
  std::string pattern =
      (std::filesystem::path(dir_text ? dir_text : std::filesystem::temp_directory_path().c_str()) /
       "quendrel-storage-bench-XXXXXX")
          .string();
  // Replaces the six X characters in place and creates the folder, so pattern holds the real path
  // only after this call.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;

  std::printf("generating %zu sessions, %zu messages...\n", session_count, message_count);
  const TextGenerator text;
  const Library library = generate_library(text, session_count, message_count);
  const double text_mib = static_cast<double>(library.text_bytes) / kMiB;
  std::printf("  %.1f MiB of message text, %.0f bytes per message\n", text_mib,
              static_cast<double>(library.text_bytes) / static_cast<double>(library.messages));

  auto opened = open_local_databases(dir / "state.sqlite3", dir / "index.sqlite3");
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().code.c_str());
    return 1;
  }
  auto repository = std::make_shared<SqliteRepository>(*opened);

  // ---- catalogue replacement: the 50,000-session location, first and again.
  std::map<std::string, std::vector<Session>> by_product;
  // One artifact per session, in the same order as the sessions, grouped under the same product
  // key.
  std::map<std::string, std::vector<SourceArtifact>> artifacts_by_product;
  for (const auto& g : library.sessions) {
    const std::string& product = g.session.source_product.product_id;
    by_product[product].push_back(g.session);
    artifacts_by_product[product].push_back(SourceArtifact{"artifact:" + g.session.session_id,
                                                           "source:" + product, *g.session.source_native_id,
                                                           "sha256:00", 1000, 1});
  }
  double catalog_first = 0;
  double catalog_again = 0;
  // The map is sorted by name, so antigravity and claude-code are stored before codex. The first
  // codex figure is therefore measured in a database that already holds the other half of the
  // library.
  for (const auto& [product, sessions] : by_product) {
    const SourceLocation location{"source:" + product, product, product,
                                  SourceLocationKind::InstalledApplication, product + " local"};
    const auto start = Clock::now();
    if (!repository->replace_source_catalog(location, artifacts_by_product[product], sessions)) return 1;
    if (product == "codex") catalog_first = seconds_since(start);
  }
  {
    // The location has to carry the same ids as in the loop above, so that this call meets rows
    // that already exist.
    const auto& sessions = by_product["codex"];
    const SourceLocation location{"source:codex", "codex", "codex", SourceLocationKind::InstalledApplication,
                                  "codex local"};
    const auto start = Clock::now();
    if (!repository->replace_source_catalog(location, artifacts_by_product["codex"], sessions)) return 1;
    catalog_again = seconds_since(start);
  }
  // Limit: the same session rows into a plain table, one statement, one transaction.
  double catalog_bare = 0;
  {
    RawDb bare(dir / "bare-catalog.sqlite3");
    bare.exec("PRAGMA journal_mode = WAL");
    // With WAL and NORMAL a commit does not wait for the log to reach the disk, so this limit is
    // mostly the cost of building rows and pages.
    bare.exec("PRAGMA synchronous = NORMAL");
    bare.exec(
        "CREATE TABLE sessions (session_id TEXT PRIMARY KEY NOT NULL, source_location_id TEXT, product_id "
        "TEXT, "
        "product_name TEXT, source_native_id TEXT, title TEXT, working_directory TEXT, created_at_ms "
        "INTEGER, "
        "source_updated_at_ms INTEGER, observation_ids_json TEXT, stored_at_ms INTEGER)");
    // The table exists before the clock starts; preparing the statement and the commit are inside
    // the timed part.
    const auto start = Clock::now();
    bare.exec("BEGIN");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(bare.get(),
                       "INSERT INTO sessions VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '[]', 0)", -1, &stmt,
                       nullptr);
    for (const auto& s : by_product["codex"]) {
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying. That holds because
      // by_product owns the strings and is not changed while the statement uses them.
      sqlite3_bind_text(stmt, 1, s.session_id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, "source:codex", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, s.source_product.product_id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 4, s.source_product.display_name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 5, s.source_native_id->c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 6, s.title->c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 7, s.working_directory->c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 8, static_cast<sqlite3_int64>(*s.created_at));
      sqlite3_bind_int64(stmt, 9, static_cast<sqlite3_int64>(*s.updated_at));
      sqlite3_step(stmt);
      // A stepped statement has to be reset before new values can be bound to it.
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    bare.exec("COMMIT");
    catalog_bare = seconds_since(start);
  }
  const double catalog_sessions = static_cast<double>(by_product["codex"].size());
  std::printf("\nreplace_source_catalog, %.0f sessions and as many artifacts:\n", catalog_sessions);
  std::printf("  first:  %8.3f s    again (all rows exist): %8.3f s\n", catalog_first, catalog_again);
  std::printf("  limit, plain session inserts in one transaction: %8.3f s   ratio (first) %.2fx\n",
              catalog_bare, catalog_first / catalog_bare);

  // Only the presence of the variable counts: setting it to 0 also selects the short run.
  const bool list_only = std::getenv("QUENDREL_BENCH_LIST_ONLY") != nullptr;
  const auto bare_file = dir / "bare-fts.sqlite3";
  if (!list_only) {
    // ---- index write: every session through replace_session_search_index.
    const auto index_file = dir / "index.sqlite3";
    // Moves the write-ahead log into the main file and empties it. Without this, the file size
    // taken before and after the index write would miss pages still waiting in the log.
    const auto checkpoint = [&] {
      auto guard = lock_database_connection(**opened);
      (void)guard->connection().execute_script("PRAGMA idx.wal_checkpoint(TRUNCATE)");
    };
    checkpoint();
    // Subtracted from the later size, so tables and pages present before the index write do not
    // count towards it.
    const std::uint64_t index_bytes_before = file_size_or_zero(index_file);
    double ours_write = 0;
    {
      const auto start = Clock::now();
      for (const auto& g : library.sessions) {
        if (!repository->replace_session_search_index(g.session, "rev-1", g.segments)) return 1;
      }
      ours_write = seconds_since(start);
    }
    // Outside the timed block, so the final checkpoint affects the size figure but not the write
    // time.
    checkpoint();
    const double ours_bytes = static_cast<double>(file_size_or_zero(index_file) - index_bytes_before);

    double bare_write = 0;
    {
      RawDb bare(bare_file);
      bare.exec("PRAGMA journal_mode = WAL");
      bare.exec("PRAGMA synchronous = NORMAL");
      // A negative cache size is in KiB: 65,536 KiB, or 64 MiB.
      bare.exec("PRAGMA cache_size = -65536");
      // The search limits further down query this same table, so the file has to stay in place
      // until the benchmarks have run.
      bare.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='trigram')");
      const auto start = Clock::now();
      bare.exec("BEGIN");
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(bare.get(), "INSERT INTO t(body) VALUES (?1)", -1, &stmt, nullptr);
      for (const auto& g : library.sessions) {
        for (const auto& s : g.segments) {
          // The bodies belong to library, which outlives the statement, so they are bound without
          // a copy.
          sqlite3_bind_text(stmt, 1, s.body.data(), static_cast<int>(s.body.size()), SQLITE_STATIC);
          sqlite3_step(stmt);
          sqlite3_reset(stmt);
        }
      }
      sqlite3_finalize(stmt);
      // Belongs to the timed part: FTS5 writes the terms it still holds in memory at the commit.
      bare.exec("COMMIT");
      bare_write = seconds_since(start);
      // Brings the log into the file before its size is read, as checkpoint does for the index.
      bare.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const double bare_bytes = static_cast<double>(file_size_or_zero(bare_file));

    // The same bare table committed session by session, as the index build
    // commits: each commit makes FTS5 write its pending terms as a segment.
    double bare_per_session_write = 0;
    {
      // A separate file keeps the table used for searching at one copy of each body; a second copy
      // would double its match counts.
      const auto file = dir / "bare-fts-per-session.sqlite3";
      RawDb per_session(file);
      per_session.exec("PRAGMA journal_mode = WAL");
      per_session.exec("PRAGMA synchronous = NORMAL");
      per_session.exec("PRAGMA cache_size = -65536");
      per_session.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='trigram')");
      const auto start = Clock::now();
      // One statement serves all the transactions, so the difference from the run above is the
      // cost of the commits, not of repeated parsing.
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(per_session.get(), "INSERT INTO t(body) VALUES (?1)", -1, &stmt, nullptr);
      for (const auto& g : library.sessions) {
        per_session.exec("BEGIN");
        for (const auto& s : g.segments) {
          sqlite3_bind_text(stmt, 1, s.body.data(), static_cast<int>(s.body.size()), SQLITE_STATIC);
          sqlite3_step(stmt);
          sqlite3_reset(stmt);
        }
        per_session.exec("COMMIT");
      }
      sqlite3_finalize(stmt);
      bare_per_session_write = seconds_since(start);
      std::error_code ec;
      // The empty suffix names the database itself, the others its log and shared-memory files.
      // With ec, a file that is already gone is no error.
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix, ec);
    }
    std::printf("\nindex write, %.1f MiB of text in %llu messages:\n", text_mib,
                static_cast<unsigned long long>(library.messages));
    std::printf("  ours (one transaction per session): %7.2f s  %7.2f MiB/s  %7.2f db MiB per MiB of text\n",
                ours_write, text_mib / ours_write, ours_bytes / kMiB / text_mib);
    std::printf("  limit, bare FTS5 trigram, one tx:   %7.2f s  %7.2f MiB/s  %7.2f db MiB per MiB of text\n",
                bare_write, text_mib / bare_write, bare_bytes / kMiB / text_mib);
    std::printf("  bare FTS5 trigram, one tx per session: %5.2f s  %7.2f MiB/s\n", bare_per_session_write,
                text_mib / bare_per_session_write);
    std::printf("  ratio (time ours / bare one tx): %.2fx   (goal: within 1.5x)\n", ours_write / bare_write);
    std::printf("  ratio (time ours / bare one tx per session): %.2fx\n",
                ours_write / bare_per_session_write);
  }

  // ---- latency benchmarks, run by Google Benchmark.
  const Queries queries = make_queries(text);
  // Stays open until the end of main, because the benchmark callbacks use it by reference. The
  // connection that filled the table went out of scope above.
  RawDb bare(bare_file);
  // Maps up to 1 GiB of the file, so reads within that range need no copy into SQLite's page
  // cache.
  bare.exec("PRAGMA mmap_size = 1073741824");
  bare.exec("PRAGMA cache_size = -65536");
  if (!list_only) {
    // The fixed iteration count runs each of the 16 terms three times, 48 samples in all, instead
    // of letting the library choose a number that would weight the terms unevenly.
    benchmark::RegisterBenchmark(
        "search/ours/3+chars",
        [&](benchmark::State& state) {
          run_latency(state, queries.long_terms, "search.ours.long", [&](const std::string& term) {
            auto page = repository->search_indexed_messages({term, 0, 40});
            if (!page) state.SkipWithError(page.error().code.c_str());
            benchmark::DoNotOptimize(page);
          });
        })
        ->Iterations(static_cast<benchmark::IterationCount>(queries.long_terms.size() * 3))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        "search/limit_bare_match_count/3+chars",
        [&](benchmark::State& state) {
          run_latency(state, queries.long_terms, "search.bare.long", [&](const std::string& term) {
            // DoNotOptimize keeps the compiler from dropping a result nobody reads. Building the
            // phrase is inside the timed call as well.
            benchmark::DoNotOptimize(
                bare_count(bare.get(), "SELECT count(*) FROM t WHERE t MATCH ?1", phrase_of(term)));
          });
        })
        ->Iterations(static_cast<benchmark::IterationCount>(queries.long_terms.size() * 3))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        "search/limit_bare_bm25_top40/3+chars",
        [&](benchmark::State& state) {
          // Ranking has to score every match, which a count does not: this is the
          // bare cost of the best 40 by bm25 alone.
          run_latency(state, queries.long_terms, "search.bare_ranked.long", [&](const std::string& term) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(bare.get(), "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY bm25(t) LIMIT 40",
                               -1, &stmt, nullptr);
            const std::string phrase = phrase_of(term);
            sqlite3_bind_text(stmt, 1, phrase.data(), static_cast<int>(phrase.size()), SQLITE_TRANSIENT);
            // The rows are discarded; stepping to the end makes SQLite deliver all 40 of them.
            while (sqlite3_step(stmt) == SQLITE_ROW) {
            }
            sqlite3_finalize(stmt);
          });
        })
        ->Iterations(static_cast<benchmark::IterationCount>(queries.long_terms.size() * 3))
        ->Unit(benchmark::kMillisecond);
    // One pass over the eight terms, since each call may have to read far more than an indexed
    // search; p95 is then simply the slowest term.
    benchmark::RegisterBenchmark(
        "search/ours/2chars",
        [&](benchmark::State& state) {
          run_latency(state, queries.two_char_terms, "search.ours.two", [&](const std::string& term) {
            auto page = repository->search_indexed_messages({term, 0, 40});
            if (!page) state.SkipWithError(page.error().code.c_str());
            benchmark::DoNotOptimize(page);
          });
        })
        ->Iterations(static_cast<benchmark::IterationCount>(queries.two_char_terms.size()))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        "search/limit_bare_scan_count/2chars",
        [&](benchmark::State& state) {
          // Two characters are below the trigram index; the limit is one full scan
          // counting the same substring over the same bodies.
          run_latency(state, queries.two_char_terms, "search.bare.two", [&](const std::string& term) {
            // A query of two terms is reduced to its first: "is " followed by a word scans for
            // "is" alone. Without a blank, find returns npos and substr keeps the whole term.
            const std::string first = term.substr(0, term.find(' '));
            // SQLite's built-in lower() folds ASCII letters only, which leaves the Chinese
            // characters unchanged.
            benchmark::DoNotOptimize(bare_count(
                bare.get(), "SELECT count(*) FROM t WHERE instr(lower(body), lower(?1)) > 0", first));
          });
        })
        ->Iterations(static_cast<benchmark::IterationCount>(queries.two_char_terms.size()))
        ->Unit(benchmark::kMillisecond);
  }

  // ---- session list pages: every offset, and filters whose matches are
  // spread thinly over the list order (a page deep in them walks far).
  // Every twentieth session is a favourite.
  for (std::size_t i = 1; i < library.sessions.size(); i += 20) {
    // Indexes 1, 21, 41 and so on all leave 1 when divided by 4, so every favourite belongs to
    // claude-code. At full scale there are 5,000.
    if (!repository->set_favorite_flag(library.sessions[i].session.session_id, true)) return 1;
  }
  // Keeps the order of registration for the final table, because the map of figures is sorted by
  // name.
  std::vector<std::string> list_names;
  // query, items and name are captured by value: the callback runs much later, when the caller's
  // query has been changed or is gone. Only repository is captured by reference.
  const auto register_page = [&](const std::string& name, SessionListQuery query, std::size_t items) {
    list_names.push_back(name);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&repository, query, items, name](benchmark::State& state) {
                                   // The single "-" is a filler term that the callback ignores;
                                   // run_latency needs a non-empty list.
                                   run_latency(state, {"-"}, name, [&](const std::string&) {
                                     auto page = repository->list_session_page(query);
                                     // A page of the wrong length is reported as an error, so a
                                     // query that quietly matches too little can't pass as a fast
                                     // one.
                                     if (!page || page->items.size() != items)
                                       state.SkipWithError("short page");
                                     benchmark::DoNotOptimize(page);
                                   });
                                 })
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond);
  };
  for (const std::uint64_t offset :
       {std::uint64_t{0}, std::uint64_t{session_count / 4}, std::uint64_t{session_count / 2},
        std::uint64_t{session_count * 3 / 4}, std::uint64_t{session_count - 100}}) {
    // For 100,000 sessions the offsets are 0, 25,000, 50,000, 75,000 and 99,900; the last still
    // leaves a full page of 100.
    SessionListQuery query;
    query.offset = offset;
    query.limit = 100;
    register_page("list_session_page/offset:" + std::to_string(offset), query, 100);
  }
  {
    SessionListQuery query;
    query.limit = 100;
    query.source_product_ids = std::vector<std::string>{"claude-code"};
    // About half of the library's time span; with a quarter of the sessions in this product, some
    // 12,500 of 100,000 match.
    query.updated_until = 1'700'000'000'000ULL + session_count * 30'000;
    register_page("list_session_page/product_and_time_filter", query, 100);
  }
  // The middle page of each filter's matches: the farthest from both ends.
  const auto middle_page = [&](const std::string& name, SessionListQuery query) {
    query.limit = 100;
    // An untimed first call, made only to learn the total for this filter.
    auto all = repository->list_session_page(query);
    // At least 200 matches leave a full page with others on both sides. One directory in 400 gives
    // about 250 at full scale but only about 125 at half scale, where the program ends here before
    // any benchmark runs.
    if (!all || all->total < 200) {
      std::fprintf(stderr, "%s: too few matches\n", name.c_str());
      std::exit(1);
    }
    // Centres the page: 250 matches give offset 75, so rows 75 to 174.
    query.offset = all->total / 2 - 50;
    register_page(name + "/offset:" + std::to_string(query.offset) + "_of_" + std::to_string(all->total),
                  query, 100);
  };
  {
    SessionListQuery query;
    query.working_directories = std::vector<std::string>{"/home/dev/project-7"};
    middle_page("list_session_page/one_directory", query);
    // Extends the query above instead of starting afresh. Two directories hold about 500 sessions,
    // and these products make up three quarters of them, so about 375 match.
    query.working_directories->push_back("/home/dev/project-300");
    query.source_product_ids = std::vector<std::string>{"codex", "antigravity"};
    middle_page("list_session_page/two_directories_two_products", query);
    // Just more matches than a page sorts, spread over the whole list: the
    // longest walk.
    query = SessionListQuery{};
    // The list has to be set again before push_back, since the fresh query above dropped the
    // earlier one.
    query.working_directories = std::vector<std::string>{};
    // 17 directories of about 250 sessions each, roughly 4,250 matches at full scale.
    for (int d = 0; d < 17; ++d) query.working_directories->push_back("/home/dev/project-" + std::to_string(d));
    middle_page("list_session_page/seventeen_directories", query);
    query = SessionListQuery{};
    query.source_product_ids = std::vector<std::string>{"antigravity"};
    // Three quarters of the time span and a quarter of the sessions: about 18,750 matches at full
    // scale.
    query.updated_until = 1'700'000'000'000ULL + session_count * 45'000;
    middle_page("list_session_page/one_product_and_time_bound", query);
    query = SessionListQuery{};
    query.favorite_only = true;
    middle_page("list_session_page/favourites", query);
  }

  // The registered callbacks run here, so the table of figures is empty before this call.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& v = g_figures.values;
  // Gives 0 when either figure is missing, as after a list-only run or with a benchmark filter, or
  // when the divisor is 0. A printed 0.00x therefore means not measured.
  const auto ratio = [&](const char* ours, const char* bare_key) {
    auto a = v.find(ours);
    auto b = v.find(bare_key);
    return a != v.end() && b != v.end() && b->second > 0 ? a->second / b->second : 0.0;
  };
  std::printf("\nsearch latency (ms)                  p50      p95\n");
  // These prefixes have to match the keys passed to run_latency letter for letter; a key without
  // figures is left out.
  for (const char* k : {"search.ours.long", "search.bare.long", "search.bare_ranked.long", "search.ours.two",
                        "search.bare.two"}) {
    const auto p50 = v.find(std::string(k) + ".p50_ms");
    const auto p95 = v.find(std::string(k) + ".p95_ms");
    // Testing p50 is enough, because record_percentiles stores both values together.
    if (p50 != v.end()) std::printf("  %-32s %8.2f %8.2f\n", k, p50->second, p95->second);
  }
  std::printf("  p95 ratio ours / bare MATCH count, 3+ chars: %.2fx (goal: within 2x)\n",
              ratio("search.ours.long.p95_ms", "search.bare.long.p95_ms"));
  std::printf("  p95 ratio ours / bare bm25 top 40, 3+ chars: %.2fx\n",
              ratio("search.ours.long.p95_ms", "search.bare_ranked.long.p95_ms"));
  std::printf("  p95 ratio ours / bare scan count, 2 chars:   %.2fx\n",
              ratio("search.ours.two.p95_ms", "search.bare.two.p95_ms"));
  std::printf("\nlist_session_page at %zu sessions (ms)                     p50      p95   limit (p95)\n",
              session_count);
  for (const auto& name : list_names) {
    const auto p50 = v.find(name + ".p50_ms");
    const auto p95 = v.find(name + ".p95_ms");
    if (p50 == v.end() || p95 == v.end()) continue;
    // Skips the common prefix by moving the pointer, so every name in list_names has to begin with
    // it. The limit is strict: exactly 10 ms counts as not met.
    std::printf("  %-58s %8.2f %8.2f   10 ms %s\n", name.c_str() + std::strlen("list_session_page/"),
                p50->second, p95->second, p95->second < 10.0 ? "met" : "NOT MET");
  }
  std::printf("\nfiles kept in %s\n", dir.c_str());
  // As with the list-only switch, any value keeps the files, even an empty one.
  if (!std::getenv("QUENDREL_BENCH_KEEP")) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::printf("  (removed; set QUENDREL_BENCH_KEEP=1 to keep them)\n");
  }
  return 0;
}
