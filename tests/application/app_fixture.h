// A home folder of transcripts and an application core over real databases
// in one temporary folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/application_core.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/repository.h"
#include "support/temp_tree.h"

namespace quendrel::testing {

// Returns three JSON lines: the session's metadata, a user message with the prompt and an
// assistant message with the answer. The arguments are pasted between quotes without escaping, so
// a caller must not pass quotes, backslashes or line breaks. The times are constants, so two
// rollouts differ only in id and texts.
inline std::string codex_rollout(std::string_view session_id, std::string_view prompt, std::string_view answer) {
  std::string out;
  out += R"({"timestamp":"2025-11-17T21:30:28.664Z","type":"session_meta","payload":{"id":")" +
         std::string(session_id) + R"(","timestamp":"2025-11-17T21:30:28.608Z","cwd":"/home/user/project"}})" "\n";
  out += R"({"timestamp":"2025-11-17T21:30:45.025Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
         std::string(prompt) + R"("}]}})" "\n";
  out += R"({"timestamp":"2025-11-17T21:31:45.025Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
         std::string(answer) + R"("}]}})" "\n";
  return out;
}

// The type is used twice, as the type of the line and as the role of its message. Unlike the other
// arguments, content_json goes in without quotes around it, so plain text must arrive already
// quoted and an array of blocks can be passed as it is.
inline std::string claude_line(std::string_view type, std::string_view session_id, std::string_view uuid,
                               std::string_view content_json) {
  return R"({"type":")" + std::string(type) + R"(","sessionId":")" + std::string(session_id) + R"(","uuid":")" +
         std::string(uuid) + R"(","cwd":"/work/demo","timestamp":"2025-09-03T00:47:19.293Z","message":{"role":")" +
         std::string(type) + R"(","content":)" + std::string(content_json) + "}}\n";
}

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tree_.mkdir("home");
    tree_.mkdir("data");
    auto db = open_local_databases(tree_.path("data/state.sqlite3"), tree_.path("data/index.sqlite3"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // repository.
    ASSERT_TRUE(db.has_value()) << db.error().code;
    database_ = *db;
    repository_ = std::make_shared<SqliteRepository>(*db);
    rebuild_core();
  }

  // Builds a new core over the repository that is already open, which is how a test imitates a
  // restart. Anything a test had replaced in the old core is gone afterwards, and the marker path
  // has to be set again.
  void rebuild_core() {
    SourceRoots roots{home_ / ".codex/sessions", home_ / ".gemini/antigravity-cli", home_ / ".claude/projects"};
    core_ = build_application_core(repository_, repository_, repository_, repository_, repository_, roots);
    core_.scan_marker_path = tree_.path("data/scan-authorized");
  }

  // Waits until the run is no longer active (threads of the scan run apart).
  ProcessingRun wait_for_run(const std::string& id) {
    // 3000 rounds of 10 ms give a run about 30 seconds. A failed read or a run not yet stored
    // counts as unfinished and is asked for again.
    for (int i = 0; i < 3000; ++i) {
      auto run = repository_->get_processing_run(id);
      if (run && run->has_value() && !is_active_status((*run)->status)) return **run;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "run " << id << " did not finish";
    return {};
  }

  // Members are destroyed in reverse order, so the folder object declared first outlives the
  // databases and the core that work inside it.
  TempTree tree_;
  std::filesystem::path home_;
  std::shared_ptr<LocalDatabase> database_;
  std::shared_ptr<SqliteRepository> repository_;
  ApplicationCore core_;
};

}  // namespace quendrel::testing
