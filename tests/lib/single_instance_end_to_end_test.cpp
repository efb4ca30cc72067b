// The real executable, twice on one data folder: the second start ends at
// once with its reason and status and writes nothing, while the first goes
// on with its scan; the folder is free again once the first has gone, and a
// restart keeps it. A start that does not succeed never says it serves.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/app_fixture.h"
#include "domain/json_value.h"
#include "platform/shell/demo_process.h"
#include "support/file_bytes.h"
#include "support/json_text.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using shell::testing::DemoProcess;
using shell::testing::invoke_request;
using shell::testing::send_http;
using namespace std::chrono_literals;

std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = testing::read_file_bytes(entry.path());
  }
  return files;
}

JsonValue resolved(DemoProcess& app, const std::string& command, const std::string& body) {
  auto answer = send_http(app.port(), invoke_request(app.port(), command, app.token(), body));
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << command << ": " << (answer ? answer->body : "no answer");
    return {};
  }
  auto value = parse_json_text(answer->body);
  return value ? *value : JsonValue();
}

using testing::json_string;

// The status and the errors' JSON of a stored run, read from the index file
// itself (nothing of the application is asked).
std::pair<std::string, std::string> stored_run(const fs::path& index, const std::string& run_id) {
  sqlite3* db = nullptr;
  std::pair<std::string, std::string> found;
  if (sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT json_extract(payload_json, '$.status'), "
                           "json_extract(payload_json, '$.errors') FROM processing_runs "
                           "WHERE processing_run_id = ?1",
                           -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, run_id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW) {
        auto text = [&](int column) {
          const unsigned char* value = sqlite3_column_text(statement, column);
          return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
        };
        found = {text(0), text(1)};
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return found;
}

bool is_active(std::string_view status) {
  return status == "queued" || status == "running" || status == "cancelling";
}

// Transcripts enough for a scan that is still going when it is stopped.
void write_transcripts(const testing::TempTree& tree) {
  const std::string paragraph = "\"" + std::string(2000, 'q') + " a long question\"";
  for (int i = 0; i < 24; ++i) {
    const std::string id = "sess-" + std::to_string(i);
    std::string text;
    for (int turn = 0; turn < 400; ++turn) {
      text += testing::claude_line("user", id, "u" + std::to_string(turn), paragraph);
    }
    tree.write("claude/projects/-work-demo/" + id + ".jsonl", text);
  }
}

std::string refusal_line(pid_t holder, const fs::path& data) {
  return "failed to run Quendrel: the setup hook failed: another Quendrel (process " + std::to_string(holder) +
         ") is already running on the data folder " + data.string() +
         "; only one Quendrel at a time can use a data folder\n";
}

TEST(SingleInstanceEndToEnd, ASecondStartEndsAtOnceAndTheFirstOneScansOn) {
  ::unsetenv("CLAUDE_CONFIG_DIR");
  testing::TempTree tree;
  write_transcripts(tree);
  const std::vector<std::string> environment = {"XDG_DATA_HOME=" + tree.path("share").string(),
                                                "CLAUDE_CONFIG_DIR=" + tree.path("claude").string()};
  const fs::path data = tree.path("share/com.quendrel.desktop");

  DemoProcess first({"--serve"}, environment);
  ASSERT_TRUE(first.wait_until_serving()) << first.stderr_text();
  JsonValue run = resolved(first, "scan_all_sources", "");
  ASSERT_NE(run.find_string("processing_run_id"), nullptr) << to_json_text(run);
  const std::string run_id = *run.find_string("processing_run_id");
  // Held where it is, the first one writes nothing more until it goes on.
  first.signal(SIGSTOP);
  const auto before = folder_bytes(data);

  // The version is told whoever else runs.
  DemoProcess version({"--version"}, environment);
  EXPECT_EQ(version.read_line(30s), "0.8.0");
  EXPECT_EQ(version.wait_for_exit(), 0) << version.stderr_text();

  DemoProcess second({"--serve"}, environment);
  EXPECT_EQ(second.wait_for_exit(), 101);
  EXPECT_EQ(second.stderr_text(), refusal_line(first.pid(), data));
  EXPECT_EQ(second.read_line(1s), std::nullopt) << "the refused start said it serves";
  EXPECT_TRUE(folder_bytes(data) == before) << "the refused start wrote into the data folder";
  const auto [status, errors] = stored_run(data / "index.sqlite3", run_id);
  ASSERT_TRUE(is_active(status)) << "the scan was no longer running when the second start came: " << status;
  EXPECT_EQ(errors, "[]");

  first.signal(SIGCONT);
  std::string ended;
  JsonValue polled;
  for (int i = 0; i < 6000 && (ended.empty() || is_active(ended)); ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    polled = resolved(first, "get_core_task", R"({"processingRunId":)" + json_string(run_id) + "}");
    ended = polled.find_string("status") ? *polled.find_string("status") : "";
  }
  EXPECT_EQ(ended, "succeeded") << to_json_text(polled);
  EXPECT_EQ(to_json_text(polled).find("application.task_interrupted"), std::string::npos);

  // Killed, the first one leaves its note behind, which holds nothing.
  first.signal(SIGKILL);
  first.wait_for_exit();
  DemoProcess next({"--serve"}, environment);
  ASSERT_TRUE(next.wait_until_serving()) << next.stderr_text();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait_for_exit(), 0);
}

// What lies in a folder: each entry's kind, and a regular file's bytes (a
// pipe there is never opened).
std::map<std::string, std::string> folder_entries(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const fs::file_status status = fs::symlink_status(entry.path());
    if (fs::is_symlink(status)) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      entries[name] = "file " + testing::read_file_bytes(entry.path());
    } else if (fs::is_directory(status)) {
      entries[name] = "folder";
    } else {
      entries[name] = "other";
    }
  }
  return entries;
}

enum class Spoil { deleted, renamed, hard_link, another_file, symlink, folder, fifo };

// One row of the table below: the first start runs, its lock file is
// spoiled, and a second start is refused; then the first ends, and the next
// start runs with the spoiled name as it was left, and holds the folder.
void check_folder_held_after(Spoil how) {
  testing::TempTree tree;
  const std::vector<std::string> environment = {"XDG_DATA_HOME=" + tree.path("share").string()};
  const fs::path data = tree.path("share/com.quendrel.desktop");
  const fs::path lock = data / "quendrel.lock";
  // Somebody's notes, which no start may change.
  std::string notes_text;
  for (int i = 0; notes_text.size() < 3893; ++i) notes_text += "note " + std::to_string(i) + "\n";
  notes_text.resize(3893);
  const fs::path notes = tree.write("notes.txt", notes_text);
  const auto notes_kept = [&]() -> ::testing::AssertionResult {
    const std::string now = testing::read_file_bytes(notes);
    if (now == notes_text) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "notes.txt now holds " << now.size() << " bytes: " << now.substr(0, 40);
  };
  const auto spoil = [&] {
    if (how == Spoil::renamed) {
      fs::rename(lock, data / "quendrel.lock.old");
      return;
    }
    fs::remove(lock);
    switch (how) {
      case Spoil::deleted:
      case Spoil::renamed:
        break;
      case Spoil::hard_link:
        fs::create_hard_link(notes, lock);
        break;
      case Spoil::another_file:
        fs::rename(tree.write("elsewhere.txt", "not a process id\n"), lock);
        break;
      case Spoil::symlink:
        fs::create_symlink(notes, lock);
        break;
      case Spoil::folder:
        fs::create_directory(lock);
        break;
      case Spoil::fifo:
        ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
        break;
    }
  };

  auto first = std::make_unique<DemoProcess>(std::vector<std::string>{"--serve"}, environment);
  ASSERT_TRUE(first->wait_until_serving()) << first->stderr_text();
  ASSERT_TRUE(fs::exists(fs::symlink_status(lock)));
  spoil();
  const auto before = folder_entries(data);

  DemoProcess second({"--serve"}, environment);
  EXPECT_EQ(second.wait_for_exit(), 101);
  EXPECT_EQ(second.stderr_text(), refusal_line(first->pid(), data));
  EXPECT_TRUE(folder_entries(data) == before) << "the refused start changed the data folder";
  EXPECT_TRUE(notes_kept());

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_for_exit(), 0);
  first.reset();
  DemoProcess next({"--serve"}, environment);
  ASSERT_TRUE(next.wait_until_serving()) << next.stderr_text();
  EXPECT_TRUE(notes_kept());
  DemoProcess refused({"--serve"}, environment);
  EXPECT_EQ(refused.wait_for_exit(), 101);
  EXPECT_EQ(refused.stderr_text(), refusal_line(next.pid(), data));
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait_for_exit(), 0);
  EXPECT_TRUE(notes_kept());
}

// Whatever becomes of the file that names the first start's process, the
// data folder stays its own: a second start is refused, naming it, while it
// runs, and no file that Quendrel did not create is written into, by the
// refused start nor by a start that finds the name taken by another file.
TEST(SingleInstanceEndToEnd, TheFolderStaysHeldWhateverBecomesOfTheLockFile) {
  struct Case {
    std::string_view name;
    Spoil spoil;
  };
  constexpr Case kCases[] = {
      {"deleted", Spoil::deleted},
      {"renamed", Spoil::renamed},
      {"a hard link to another file", Spoil::hard_link},
      {"replaced by another file", Spoil::another_file},
      {"replaced by a symbolic link to another file", Spoil::symlink},
      {"replaced by a folder", Spoil::folder},
      {"replaced by a pipe", Spoil::fifo},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    check_folder_held_after(c.spoil);
  }
}

// A state database of another version or another program: tables of its own.
void write_state_database(const fs::path& file, std::string_view script) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, std::string(script).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

constexpr std::string_view kNewerStateScript =
    "CREATE TABLE t(x); PRAGMA application_id = 1363432276; PRAGMA user_version = 2;";

// Scripts wait for the "Serving" line: a start that ends in an alert or
// fails prints none (nor anything else on stdout).
TEST(SingleInstanceEndToEnd, AStartThatEndsInAnAlertOrFailsPrintsNoServingLine) {
  struct Case {
    std::string_view name;
    std::string_view script;  // empty: a file that is no database
    int status;
  };
  const Case kCases[] = {
      {"a state database of a newer version", kNewerStateScript, 1},
      {"a state database of another program", "CREATE TABLE notes(body TEXT);", 1},
      {"a damaged state database", "", 101},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tree;
    const fs::path state = tree.path("com.quendrel.desktop/state.sqlite3");
    if (c.script.empty()) {
      tree.write("com.quendrel.desktop/state.sqlite3", std::string(8192, 'x'));
    } else {
      write_state_database(state, c.script);
    }
    DemoProcess app({"--serve"}, {"XDG_DATA_HOME=" + tree.root().string()});
    EXPECT_EQ(app.wait_for_exit(), c.status) << app.stderr_text();
    EXPECT_EQ(app.read_line(1s), std::nullopt);
  }
}

// The alert's reset starts the process anew: the new image takes the lock
// over instead of finding it held, says once that it serves, and keeps the
// folder from other starts.
TEST(SingleInstanceEndToEnd, TheRestartAfterAResetKeepsTheFolder) {
  testing::TempTree tree;
  write_state_database(tree.path("com.quendrel.desktop/state.sqlite3"), kNewerStateScript);
  const fs::path answers = tree.write("answers.json", "[false, true]");
  const std::vector<std::string> environment = {"XDG_DATA_HOME=" + tree.root().string()};
  DemoProcess app({"--serve", "--dialog-answers", answers.string()}, environment);
  ASSERT_TRUE(app.wait_until_serving()) << app.stderr_text();
  EXPECT_EQ(app.read_line(1s), std::nullopt) << "said twice that it serves";
  EXPECT_EQ(resolved(app, "count_favorite_sessions", ""), JsonValue(0));

  DemoProcess second({"--serve"}, environment);
  EXPECT_EQ(second.wait_for_exit(), 101);
  EXPECT_EQ(second.stderr_text(), refusal_line(app.pid(), tree.path("com.quendrel.desktop")));
  // The one descriptor of the folder itself, which holds the lock.
  int lock_descriptors = 0;
  for (const std::string& target : app.descriptor_targets()) {
    if (target == tree.path("com.quendrel.desktop").string()) ++lock_descriptors;
  }
  EXPECT_EQ(lock_descriptors, 1);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_for_exit(), 0);
}

}  // namespace
}  // namespace quendrel
