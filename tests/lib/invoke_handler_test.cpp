// The invoke handler between the shell and the command table: which calls it
// takes, where each runs, and that each call it takes gets one answer.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/app_fixture.h"
#include "fake_shell_app.h"
#include "lib/invoke_handler.h"

namespace quendrel {
namespace {

struct Answer {
  shell::InvokeReply reply;
  std::thread::id thread;
};

// Collects the answers of the responders it makes.
class Answers {
 public:
  shell::InvokeResponder responder(std::string command) {
    return shell::InvokeResponder(std::move(command), [this](shell::InvokeReply reply) {
      {
        std::lock_guard lock(mutex_);
        answers_.push_back({std::move(reply), std::this_thread::get_id()});
      }
      changed_.notify_all();
    });
  }
  std::vector<Answer> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return answers_.size() >= count; });
    return answers_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

class ThrowingSearch final : public SearchIndexStore {
 public:
  [[noreturn]] static void fail() { throw std::runtime_error("secret text of the failure"); }
  Result<std::optional<std::string>> get_search_index_state(std::string_view) override { fail(); }
  Status replace_session_search_index(const Session&, std::string_view,
                                      const std::vector<MessageSegment>&) override {
    fail();
  }
  Status remove_session_search_index(std::string_view) override { fail(); }
  Result<PagedList<SearchHit>> search_indexed_messages(const SearchQuery&) override { fail(); }
  Result<std::vector<IndexedSegment>> read_session_search_segments(std::string_view) override { fail(); }
};

class InvokeHandler : public testing::AppFixture {
 protected:
  bool invoke(std::string command, std::string_view arguments) {
    shell::InvokeRequest request;
    request.command = command;
    if (arguments == "bytes") {
      request.payload = shell::InvokeBytes{"raw"};
    } else {
      request.payload = *parse_json_text(arguments);
    }
    shell::InvokeResponder responder = answers_.responder(command);
    bool handled = dispatch_invoke(app_, request, responder, table_);
    // A call that was not taken leaves its responder alone; the shell then
    // refuses it.
    if (!handled) {
      EXPECT_FALSE(responder.answered());
      responder.reject_text(shell::command_not_found_text(command));
    }
    return handled;
  }
  void register_core() { app_.state().manage(std::make_shared<ApplicationCore>(core_)); }

  std::shared_ptr<const commands::CommandTable> table_ =
      std::make_shared<const commands::CommandTable>(commands::build_command_table());
  Answers answers_;
  testing::FakeShellApp app_;
};

TEST_F(InvokeHandler, NamesOutsideTheTableAreLeftToTheShell) {
  register_core();
  const std::vector<std::string> names = {"List_sessions", "list_sessions ", "Export_session",
                                          "Get_updater_status"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(invoke(name, "{}"));
  }
  auto answers = answers_.wait_for(names.size());
  ASSERT_EQ(answers.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(answers[i].reply.value(), JsonValue("Command " + names[i] + " not found"));
  }
}

TEST_F(InvokeHandler, SynchronousCallsAnswerBeforeReturningOnTheCallersThread) {
  // Unregistered state first: refused with the missing-state text.
  ASSERT_TRUE(invoke("list_sessions", R"({"query":{}})"));
  ASSERT_EQ(answers_.count(), 1u);
  register_core();
  ASSERT_TRUE(invoke("list_sessions", R"({"query":{}})"));
  ASSERT_TRUE(invoke("count_favorite_sessions", "bytes"));
  ASSERT_TRUE(invoke("is_session_favorite", R"({"sessionId":3})"));
  auto answers = answers_.wait_for(4);
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& answer : answers) EXPECT_EQ(answer.thread, std::this_thread::get_id());
  EXPECT_EQ(
      answers[0].reply.value(),
      JsonValue("The state object `application` of command `list_sessions` must be registered before the "
                "command is used"));
  EXPECT_TRUE(answers[1].reply.resolved);
  EXPECT_EQ(to_json_text(answers[1].reply.value()), R"({"items":[],"offset":0,"limit":30,"total":0})");
  EXPECT_EQ(answers[2].reply.value(), JsonValue(0));
  EXPECT_FALSE(answers[3].reply.resolved);
  EXPECT_EQ(answers[3].reply.value(),
            JsonValue("invalid args `sessionId` for command `is_session_favorite`: invalid "
                      "type: integer `3`, expected a string"));
}

TEST_F(InvokeHandler, AsynchronousCallsAreReadRunAndAnsweredOnWorkers) {
  core_.search_index = std::make_shared<ThrowingSearch>();
  register_core();
  ASSERT_TRUE(invoke("get_session_view", R"({"sessionId":"session:none"})"));
  ASSERT_TRUE(invoke("get_session_view", R"({"sessionId":5})"));
  ASSERT_TRUE(invoke("search_sessions", R"({"query":{"text":"zebra"}})"));
  auto answers = answers_.wait_for(3);
  ASSERT_EQ(answers.size(), 3u);
  std::size_t views = 0;
  for (const auto& answer : answers) {
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    const std::string text = to_json_text(answer.reply.value());
    EXPECT_EQ(text.find("secret"), std::string::npos);
    if (answer.reply.resolved) {
      EXPECT_EQ(answer.reply.value(), JsonValue());
      ++views;
    } else if (answer.reply.value().is_string()) {
      EXPECT_EQ(answer.reply.value(),
                JsonValue("invalid args `sessionId` for command `get_session_view`: invalid "
                          "type: integer `5`, expected a string"));
    } else {
      EXPECT_EQ(answer.reply.value(), *structured_error_to_json_value(search_task_failed_error()));
    }
  }
  EXPECT_EQ(views, 1u);
}

}  // namespace
}  // namespace quendrel
