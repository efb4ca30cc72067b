// What a scan's run says, however the scan ends, beside what the library
// then holds. The real executable scans a generated home; once the run has
// ended (and, where the process was killed or its disk was full, once it has
// started again) its record is compared with what a search finds and what
// the list holds. While the scan runs, every record polled says no more than
// a search finds right after.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/app_fixture.h"
#include "domain/json_value.h"
#include "domain/processing_run.h"
#include "platform/shell/demo_process.h"
#include "support/json_text.h"
#include "support/small_file_system.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using shell::testing::DemoProcess;
using shell::testing::invoke_request;
using shell::testing::send_http;
using namespace std::chrono_literals;

// Every conversation's answer names the heron once, and nothing else does:
// a search for it finds one row for each conversation that is searchable.
constexpr std::string_view kWord = "heron";

using testing::json_string;

// `quendrel --serve` over a data folder of the test's (XDG_DATA_HOME); its
// HOME is a fresh folder each start.
class ScanningApp {
 public:
  explicit ScanningApp(const fs::path& data_home)
      : process_({"--serve"}, without_inherited_claude({"XDG_DATA_HOME=" + data_home.string()})) {}

  DemoProcess& process() { return process_; }
  bool serving() { return process_.wait_until_serving(); }

  // The body of a command's answer; a failure when it was not resolved.
  std::string call(const std::string& command, const std::string& body) {
    auto answer =
        send_http(process_.port(), invoke_request(process_.port(), command, process_.token(), body));
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << command << " was not answered: " << (answer ? answer->body : "no answer");
      return "";
    }
    return answer->body;
  }

  std::string start_scan() {
    auto run = read_processing_run_json(call("scan_all_sources", ""));
    if (!run) {
      ADD_FAILURE() << "no run came back";
      return "";
    }
    return run->processing_run_id;
  }

  // The run as the front end polls it.
  ProcessingRun run(const std::string& id) {
    const std::string body = call("get_core_task", R"({"processingRunId":)" + json_string(id) + "}");
    auto run = read_processing_run_json(body);
    if (!run) {
      ADD_FAILURE() << "not a run: " << body;
      return {};
    }
    return std::move(*run);
  }

  std::uint64_t searchable() {
    return total_of(call("search_sessions",
                         R"({"query":{"text":")" + std::string(kWord) + R"(","offset":0,"limit":40}})"));
  }
  std::uint64_t catalogued() {
    return total_of(call("list_sessions", R"({"query":{"offset":0,"limit":1}})"));
  }

 private:
  static std::uint64_t total_of(const std::string& body) {
    auto page = parse_json_text(body);
    const JsonValue* total = page ? page->find("total") : nullptr;
    if (total == nullptr || !total->is_unsigned()) {
      ADD_FAILURE() << "no total in " << body;
      return 0;
    }
    return total->as_unsigned();
  }
  static std::vector<std::string> without_inherited_claude(std::vector<std::string> environment) {
    ::unsetenv("CLAUDE_CONFIG_DIR");
    return environment;
  }

  DemoProcess process_;
};

// What the test does once the index build has made searchable at least one
// conversation and is still going.
enum class Move { none, kill, cancel };

struct Ending {
  std::string_view name;
  int conversations;  // rollouts of their own, each searchable once indexed
  bool second_file;   // a copy of the first rollout, which folds into its conversation
  bool damaged;       // one more rollout, which the reader refuses: catalogued, never searchable
  std::size_t answer_padding;
  std::optional<std::string> disk;  // the data folder on a file system of this size
  Move move;
  std::string_view status;  // the record's status once it ended
  bool every_session_had_its_turn;
};

const Ending kEndings[] = {
    {"succeeded", 30, true, false, 0, std::nullopt, Move::none, "succeeded", true},
    {"partially succeeded", 30, false, true, 0, std::nullopt, Move::none, "partially_succeeded", true},
    {"failed on a full disk", 120, false, false, 40000, "2m", Move::none, "failed", false},
    {"interrupted by a kill", 2000, false, false, 0, std::nullopt, Move::kill, "failed", false},
    {"cancelled", 2000, false, false, 0, std::nullopt, Move::cancel, "cancelled", false},
};

void write_home(const fs::path& home, const Ending& ending) {
  const fs::path folder = home / ".codex/sessions/2025/11/17";
  fs::create_directories(folder);
  const std::string padding(ending.answer_padding, 'w');
  for (int i = 0; i < ending.conversations; ++i) {
    std::ofstream(folder / ("rollout-" + std::to_string(i) + ".jsonl"), std::ios::binary)
        << testing::codex_rollout("codex-" + std::to_string(i), "Question number " + std::to_string(i),
                                  "The " + std::string(kWord) + " waits " + padding);
  }
  if (ending.second_file) fs::copy_file(folder / "rollout-0.jsonl", folder / "rollout-0-copy.jsonl");
  if (ending.damaged) {
    // No session metadata: the reader refuses it.
    std::ofstream(folder / "rollout-damaged.jsonl", std::ios::binary)
        << R"({"timestamp":"2025-11-17T21:30:45.025Z","type":"response_item","payload":{}})"
           "\n";
  }
}

std::string described(const ProcessingRun& run) {
  std::string text = std::string(enum_text(run.status)) + ", succeeded " +
                     std::to_string(run.counts.succeeded) + ", failed " + std::to_string(run.counts.failed) +
                     ", progress " + std::to_string(run.progress.completed_units) + " of " +
                     (run.progress.total_units ? std::to_string(*run.progress.total_units) : "-") + " (" +
                     run.progress.phase.value_or("-") + ")";
  if (!run.errors.empty()) text += ", last error " + run.errors.back().code;
  return text;
}

// Polls the run until it ends or `until` holds. At every poll the record
// must say no more than the library holds right after: no more sessions
// added than a search finds, and no more added or failed than had their
// turn.
ProcessingRun follow(ScanningApp& app, const std::string& id,
                     const std::function<bool(const ProcessingRun&)>& until) {
  std::optional<std::string> first_overclaim;
  ProcessingRun run;
  const auto deadline = std::chrono::steady_clock::now() + 240s;  // a hang, not a slow machine
  while (std::chrono::steady_clock::now() < deadline) {
    run = app.run(id);
    const std::uint64_t searchable = app.searchable();
    const bool overclaims =
        run.counts.succeeded > searchable ||
        (run.progress.total_units && run.counts.succeeded + run.counts.failed > run.progress.completed_units);
    if (overclaims && !first_overclaim) {
      first_overclaim = described(run) + " with " + std::to_string(searchable) + " searchable";
    }
    if (!is_active_status(run.status) || (until && until(run))) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(first_overclaim.has_value()) << "while the scan ran the record said " << *first_overclaim;
  return run;
}

bool indexing_made_progress(const ProcessingRun& run) {
  return run.progress.phase == "indexing" && run.counts.succeeded > 0;
}

// The record of an ended run beside what the library holds.
void expect_record_matches_library(const ProcessingRun& run, ScanningApp& app, const Ending& ending) {
  SCOPED_TRACE(described(run));
  const std::uint64_t searchable = app.searchable();
  const std::uint64_t catalogued = app.catalogued();
  EXPECT_EQ(enum_text(run.status), ending.status);
  EXPECT_EQ(run.counts.succeeded, searchable);
  EXPECT_EQ(run.progress.total_units, catalogued);
  // Every conversation that had its turn is searchable, or failed: the
  // damaged one, or (on the full disk) one whose rows could not be written.
  EXPECT_EQ(run.counts.succeeded + run.counts.failed, run.progress.completed_units);
  if (!ending.disk) {
    EXPECT_EQ(run.counts.failed, ending.damaged ? 1u : 0u);
  }
  if (ending.every_session_had_its_turn) {
    EXPECT_EQ(run.progress.completed_units, catalogued);
    EXPECT_EQ(run.progress.phase, "indexed");
  } else {
    // Stopped part-way through the index build, and the record says where.
    EXPECT_GT(run.counts.succeeded, 0u);
    EXPECT_LT(run.progress.completed_units, catalogued);
    EXPECT_EQ(run.progress.phase, "indexing");
  }
}

TEST(ServedScanRecord, EveryEndingRecordsWhatASearchFinds) {
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    testing::TempTree data_home;
    std::optional<testing::SmallFileSystem> disk;
    if (ending.disk) {
      disk.emplace(data_home.path("com.quendrel.desktop"), *ending.disk);
      if (!disk->mounted()) {
        std::cout << "[ skipped  ] " << ending.name << ": no tmpfs can be mounted here: " << disk->reason()
                  << "\n";
        continue;
      }
    }
    std::string id;
    ProcessingRun told;  // the record as the page last read it
    {
      ScanningApp app(data_home.root());
      ASSERT_TRUE(app.serving()) << app.process().stderr_text();
      write_home(app.process().home(), ending);
      id = app.start_scan();
      ASSERT_FALSE(id.empty());

      if (ending.move == Move::none) {
        told = follow(app, id, nullptr);
        expect_record_matches_library(told, app, ending);
      } else {
        const ProcessingRun going = follow(app, id, indexing_made_progress);
        ASSERT_TRUE(indexing_made_progress(going))
            << "the build was over before the test could act: " << described(going);
        if (ending.move == Move::kill) {
          app.process().signal(SIGKILL);
          app.process().wait_for_exit();
        } else {
          EXPECT_EQ(app.call("cancel_core_task", R"({"processingRunId":)" + json_string(id) + "}"),
                    R"("requested")");
          expect_record_matches_library(follow(app, id, nullptr), app, ending);
        }
      }
      if (ending.move != Move::kill) {
        app.process().signal(SIGTERM);
        EXPECT_EQ(app.process().wait_for_exit(), 0) << app.process().stderr_text();
      }
    }
    if (ending.move != Move::kill && !ending.disk) continue;

    // Started again (with room, where the disk was full): the run the last
    // process left is read back as that process saved it, and a run it left
    // going is marked interrupted.
    if (disk) {
      ASSERT_TRUE(disk->grow());
    }
    ScanningApp again(data_home.root());
    ASSERT_TRUE(again.serving()) << again.process().stderr_text();
    const ProcessingRun stored = again.run(id);
    expect_record_matches_library(stored, again, ending);
    if (ending.move == Move::kill) {
      ASSERT_FALSE(stored.errors.empty());
      EXPECT_EQ(stored.errors.back().code, "application.task_interrupted");
    } else {
      // What the page was told is what was kept.
      EXPECT_EQ(stored.progress.completed_units, told.progress.completed_units) << described(told);
      EXPECT_EQ(stored.counts, told.counts) << described(told);
    }
    again.process().signal(SIGTERM);
    EXPECT_EQ(again.process().wait_for_exit(), 0) << again.process().stderr_text();
  }
}

}  // namespace
}  // namespace quendrel
