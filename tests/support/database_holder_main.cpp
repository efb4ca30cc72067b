// Another program's hold on an SQLite file, for the tests of what a start
// does with a database it does not own and cannot read now:
//
//   database_holder lock FILE         holds an exclusive lock
//   database_holder exclusive FILE    holds the file in SQLite's exclusive
//                                     locking mode, which keeps the readers
//                                     of a file in WAL mode out as well
//   database_holder transaction FILE  holds an exclusive lock over an
//                                     unfinished transaction whose pages
//                                     already reached the file and its journal
//   database_holder crash FILE        writes that transaction and dies in it,
//                                     leaving a hot rollback journal
//
// "ready" on standard output says the hold is in place; the holder lets go
// (rolling back) when its standard input ends. The file keeps its journal
// mode; outside WAL mode the lock and the journal keep readers out, in it
// only the exclusive locking mode does.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool run(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "database_holder: %s: %s\n", sql, error != nullptr ? error : "");
    sqlite3_free(error);
    return false;
  }
  return true;
}

// Enough rows to spill far beyond a cache of a few pages: the file grows
// and the journal holds the pages it had.
constexpr const char* kUnfinishedWrites =
    "PRAGMA cache_size = 4;"
    "BEGIN EXCLUSIVE;"
    "CREATE TABLE IF NOT EXISTS held_rows(body BLOB);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
    "INSERT INTO held_rows SELECT randomblob(1000) FROM n;";

void wait_for_end_of_input() {
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: database_holder lock|exclusive|transaction|crash FILE\n");
    return 2;
  }
  const std::string mode = argv[1];
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "database_holder: cannot open %s\n", argv[2]);
    return 1;
  }
  const bool held =
      mode == "lock"        ? run(db, "BEGIN EXCLUSIVE; SELECT count(*) FROM sqlite_master;")
      : mode == "exclusive" ? run(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM sqlite_master;")
                            : run(db, kUnfinishedWrites);
  if (!held) return 1;
  // Dies inside the transaction: nothing of SQLite's runs at the exit.
  if (mode == "crash") ::_exit(0);
  std::printf("ready\n");
  std::fflush(stdout);
  wait_for_end_of_input();
  sqlite3_close(db);
  return 0;
}
