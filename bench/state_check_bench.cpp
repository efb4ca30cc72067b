// What looking at every page of the state database costs a start: the open of
// a 10 MiB state file (settings and favourites far beyond what a person
// keeps) beside the open of a fresh one, the page check alone, and the limit
// it is held against, reading the file's bytes once.
//
// QUENDREL_BENCH_DIR picks the folder for the files (a temporary one by
// default). Figures are medians of warm runs: the page cache holds the file,
// as it does at a start soon after the last one.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "infrastructure/sqlite/database.h"
#include "raw_sqlite.h"

namespace quendrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 15;
constexpr std::int64_t kTargetBytes = 10 * 1024 * 1024;

template <class F>
double median_ms(F&& run) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void open_or_die(const std::filesystem::path& folder) {
  auto opened = open_local_databases(folder / "state.sqlite3", folder / "index.sqlite3");
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().code.c_str());
    std::abort();
  }
}

std::filesystem::path bench_folder(const char* name) {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  if (const char* dir = std::getenv("QUENDREL_BENCH_DIR")) base = dir;
  const std::filesystem::path folder = base / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

int run() {
  const std::filesystem::path large = bench_folder("quendrel-state-check-large");
  const std::filesystem::path fresh = bench_folder("quendrel-state-check-fresh");
  open_or_die(large);
  open_or_die(fresh);
  {
    bench::RawDb raw(large / "state.sqlite3");
    raw.exec("BEGIN");
    while (raw.integer("PRAGMA page_count") * raw.integer("PRAGMA page_size") < kTargetBytes) {
      raw.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
          "INSERT INTO favorites SELECT 'session:' || hex(randomblob(40)), i FROM n");
    }
    raw.exec("COMMIT");
  }
  const std::filesystem::path state = large / "state.sqlite3";
  const auto bytes = std::filesystem::file_size(state);

  const double open_large = median_ms([&] { open_or_die(large); });
  const double open_fresh = median_ms([&] { open_or_die(fresh); });
  const double check_alone = median_ms([&] {
    bench::RawDb raw(state, SQLITE_OPEN_READONLY);
    raw.integer("PRAGMA quick_check(1)");
  });
  std::vector<char> buffer(1 << 16);
  const double read_bytes = median_ms([&] {
    std::ifstream in(state, std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
  });

  std::printf("state database: %.1f MiB\n", static_cast<double>(bytes) / (1024.0 * 1024.0));
  std::printf("open_local_databases, 10 MiB state: %8.2f ms\n", open_large);
  std::printf("open_local_databases, fresh state:  %8.2f ms\n", open_fresh);
  std::printf("PRAGMA quick_check alone:           %8.2f ms\n", check_alone);
  std::printf("limit: reading the file once:       %8.2f ms (quick_check / read = %.1f)\n", read_bytes,
              check_alone / read_bytes);
  std::filesystem::remove_all(large);
  std::filesystem::remove_all(fresh);
  return 0;
}

}  // namespace
}  // namespace quendrel

int main() {
  return quendrel::run();
}
