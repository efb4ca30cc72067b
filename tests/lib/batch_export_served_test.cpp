// Batch exports of the real executable in its loopback mode, into folders
// that hold what earlier runs and the user left there: a link at a target
// name, and the temporary files of batches that were killed.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/app_fixture.h"
#include "domain/json_value.h"
#include "platform/shell/demo_process.h"
#include "support/ended_process.h"
#include "support/file_bytes.h"
#include "support/json_text.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using shell::testing::DemoProcess;
using shell::testing::invoke_request;
using shell::testing::send_http;

using testing::json_string;

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// `quendrel --serve` over one scanned Claude Code session.
class ServedBatchExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("CLAUDE_CONFIG_DIR");
    tree_.write(
        "claude/projects/-work-demo/sess.jsonl",
        testing::claude_line("user", "sess", "u1", R"("Explain the zebra index layout")") +
            testing::claude_line("assistant", "sess", "a1", R"([{"type":"text","text":"A B-tree"}])"));
    app_ = std::make_unique<DemoProcess>(
        std::vector<std::string>{"--serve"},
        std::vector<std::string>{"CLAUDE_CONFIG_DIR=" + tree_.path("claude").string()});
    ASSERT_TRUE(app_->wait_until_serving()) << app_->stderr_text();
    JsonValue run = resolved("scan_all_sources", "");
    ASSERT_NE(run.find_string("processing_run_id"), nullptr) << to_json_text(run);
    const std::string run_id = *run.find_string("processing_run_id");
    std::string status;
    for (int i = 0; i < 3000; ++i) {
      JsonValue polled = resolved("get_core_task", R"({"processingRunId":)" + json_string(run_id) + "}");
      status = polled.find_string("status") ? *polled.find_string("status") : "";
      if (status != "queued" && status != "running" && status != "cancelling") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(status, "succeeded");
    // The name the session's file gets, from a batch into an empty folder.
    const fs::path probe = tree_.mkdir("probe");
    ASSERT_EQ(*batch(probe, "skip", "markdown").find("succeeded"), JsonValue(1));
    ASSERT_EQ(entries(probe).size(), 1u);
    file_name_ = *entries(probe).begin();
  }

  void TearDown() override {
    if (!app_) return;
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait_for_exit(), 0);
  }

  JsonValue resolved(const std::string& command, const std::string& body) {
    auto response = send_http(app_->port(), invoke_request(app_->port(), command, app_->token(), body));
    if (!response) {
      ADD_FAILURE() << "no answer to " << command;
      return {};
    }
    auto value = parse_json_text(response->body);
    EXPECT_EQ(response->status, 200) << command << ": " << response->body;
    return value ? *value : JsonValue();
  }

  // Runs a batch of every session into `folder` and answers its finished task.
  JsonValue batch(const fs::path& folder, std::string_view policy, std::string_view format) {
    JsonValue task =
        resolved("start_batch_export", R"({"request":{"filter":{"scope":"full_conversation","format":)" +
                                           json_string(format) + R"(},"output_directory":)" +
                                           json_string(folder.string()) + R"(,"conflict_policy":)" +
                                           json_string(policy) + "}}");
    const std::string* task_id = task.find_string("task_id");
    if (task_id == nullptr) {
      ADD_FAILURE() << to_json_text(task);
      return {};
    }
    const std::string id = *task_id;
    for (int i = 0; i < 3000; ++i) {
      JsonValue polled = resolved("get_batch_export", R"({"taskId":)" + json_string(id) + "}");
      const std::string* status = polled.find_string("status");
      if (status == nullptr || (*status != "queued" && *status != "running" && *status != "cancelling")) {
        return polled;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the batch did not end";
    return {};
  }

  testing::TempTree tree_;
  std::unique_ptr<DemoProcess> app_;
  std::string file_name_;  // e.g. "Explain the zebra index layout.md"
};

// A link that leads nowhere at the session's file name is an entry like any
// other: "skip" leaves it, and nothing is created where it points.
TEST_F(ServedBatchExport, SkipKeepsALinkThatLeadsNowhereAtTheTargetName) {
  const fs::path out = tree_.mkdir("out");
  const fs::path away = tree_.path("away.md");
  fs::create_symlink(away, out / file_name_);

  const JsonValue task = batch(out, "skip", "markdown");
  EXPECT_EQ(*task.find_string("status"), "succeeded") << to_json_text(task);
  EXPECT_EQ(to_json_text(*task.find("skipped")), "1") << to_json_text(task);
  EXPECT_EQ(to_json_text(*task.find("succeeded")), "0") << to_json_text(task);
  std::error_code not_a_link;
  EXPECT_EQ(fs::read_symlink(out / file_name_, not_a_link), away) << not_a_link.message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(away)));
  EXPECT_EQ(entries(out), std::set<std::string>{file_name_});
}

// Temporary files of killed batches, of both formats and for files this batch
// never writes, go when a batch runs in their folder, and so does one of the
// served process's own id that none of its writes holds (an earlier image
// of it left it, before a restart); the files of another process that still
// runs stay.
TEST_F(ServedBatchExport, ABatchRemovesTheTemporaryFilesOfEndedProcessesOfBothFormats) {
  const fs::path out = tree_.mkdir("out");
  const std::string ended = std::to_string(testing::ended_process_id());
  const std::string served = std::to_string(app_->pid());
  const std::string gone[] = {"." + file_name_ + ".part-" + ended, ".Other.md.part-" + ended,
                              ".Other.docx.part-" + ended, ".Other.md.part-" + served};
  for (const auto& name : gone) tree_.write("out/" + name, "half a fi");
  // Process 1 always runs, and is not the served one.
  const std::string running = ".Other.md.part-1";
  tree_.write("out/" + running, "being written");

  const JsonValue task = batch(out, "skip", "markdown");
  EXPECT_EQ(*task.find_string("status"), "succeeded") << to_json_text(task);
  EXPECT_EQ(entries(out), (std::set<std::string>{file_name_, running}));
}

}  // namespace
}  // namespace quendrel
