// The invoke handler between the shell and the command table: which calls it
// takes, where each runs, and that each call it takes gets one answer.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "application/app_fixture.h"
#include "application/batch_export.h"
#include "application/updater_workload.h"
#include "fake_shell_app.h"
#include "infrastructure/updater/updater_fakes.h"
#include "lib/invoke_handler.h"
#include "platform/threads/background_threads.h"
#include "support/held_read.h"
#include "support/held_write.h"
#include "support/json_text.h"

namespace quendrel {
namespace {

struct Answer {
  shell::InvokeReply reply;
  std::thread::id thread;
  std::string command;
};

// Collects the answers of the responders it makes.
class Answers {
 public:
  shell::InvokeResponder responder(std::string command) {
    return shell::InvokeResponder(command, [this, command](shell::InvokeReply reply) {
      // Told under the lock: once the last answer is seen the test may end
      // and take these answers away while a lane's thread is still here.
      std::lock_guard lock(mutex_);
      answers_.push_back({std::move(reply), std::this_thread::get_id(), command});
      changed_.notify_all();
    });
  }
  // All answers once there are `count` (0: all there are now), waiting
  // within the hang bound.
  std::vector<Answer> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, testing::kHangBound, [&] { return answers_.size() >= count; });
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
  // The lanes' threads are not joined: each is waited for before what its
  // calls answer into and read from goes with the test.
  void TearDown() override {
    EXPECT_TRUE(wait_for_background_threads(std::chrono::steady_clock::now() + testing::kHangBound))
        << ::testing::PrintToString(running_background_threads());
  }
  bool invoke(std::string command, std::string_view arguments) {
    shell::InvokeRequest request;
    request.command = command;
    if (arguments == "bytes") {
      request.payload = shell::InvokeBytes{"raw"};
    } else {
      request.payload = *parse_json_text(arguments);
    }
    shell::InvokeResponder responder = answers_.responder(command);
    bool handled = dispatch_invoke(app_, request, responder, table_, lanes_);
    // A call that was not taken leaves its responder alone; the shell then
    // refuses it.
    if (!handled) {
      EXPECT_FALSE(responder.answered());
      responder.reject_text(shell::command_not_found_text(command));
    }
    return handled;
  }
  void register_core() { app_.state().manage(std::make_shared<ApplicationCore>(core_)); }
  // The updater over the core, a package downloaded that the facility
  // installs.
  void register_downloaded_update() {
    UpdaterService service = new_updater_service(core_updater_workload(core_), "0.8.0", UpdaterSettings{});
    auto& state = service.shared_state->state;
    state.phase = UpdaterPhase::Downloaded;
    state.pending_update = PendingUpdate{std::make_shared<testing::FakeFacility>(), testing::release_of("0.9.0")};
    state.downloaded_package = std::make_shared<const std::string>("packaged");
    app_.state().manage(std::make_shared<UpdaterService>(std::move(service)));
  }
  std::string batch_request() {
    const std::filesystem::path folder = tree_.mkdir("batch-" + std::to_string(++batches_));
    return R"({"request":{"filter":{"scope":"full_conversation","format":"markdown"},)"
           R"("output_directory":)" +
           testing::json_string(folder.string()) + R"(,"conflict_policy":"skip"}})";
  }
  static std::string code_of(const shell::InvokeReply& reply) {
    const JsonValue value = reply.value();
    const std::string* code = value.find_string("code");
    return code != nullptr ? *code : std::string();
  }
  static const Answer* answer_of(const std::vector<Answer>& answers, std::string_view command) {
    for (const Answer& answer : answers) {
      if (answer.command == command) return &answer;
    }
    return nullptr;
  }

  std::shared_ptr<const commands::CommandTable> table_ =
      std::make_shared<const commands::CommandTable>(commands::build_command_table());
  Answers answers_;
  testing::FakeShellApp app_;
  CommandLanes lanes_;
  int batches_ = 0;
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

// A synchronous call, and the refusal of a read, are answered before the
// handler returns, on its caller's thread; a read's answer comes from its
// lane.
TEST_F(InvokeHandler, SynchronousCallsAnswerBeforeReturningOnTheCallersThread) {
  // Unregistered state first: refused with the missing-state text.
  ASSERT_TRUE(invoke("list_sessions", R"({"query":{}})"));
  ASSERT_EQ(answers_.count(), 1u);
  register_core();
  ASSERT_TRUE(invoke("list_batch_exports", "bytes"));
  ASSERT_TRUE(invoke("is_session_favorite", R"({"sessionId":3})"));
  ASSERT_EQ(answers_.count(), 3u);
  ASSERT_TRUE(invoke("list_sessions", R"({"query":{}})"));
  ASSERT_TRUE(invoke("count_favorite_sessions", "bytes"));
  auto answers = answers_.wait_for(5);
  ASSERT_EQ(answers.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(answers[i].thread, std::this_thread::get_id());
  EXPECT_EQ(
      answers[0].reply.value(),
      JsonValue("The state object `application` of command `list_sessions` must be registered before the "
                "command is used"));
  EXPECT_TRUE(answers[1].reply.resolved);
  EXPECT_EQ(answers[1].reply.json, "[]");
  EXPECT_FALSE(answers[2].reply.resolved);
  EXPECT_EQ(answers[2].reply.value(),
            JsonValue("invalid args `sessionId` for command `is_session_favorite`: invalid "
                      "type: integer `3`, expected a string"));
  for (std::size_t i = 3; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].command);
    EXPECT_NE(answers[i].thread, std::this_thread::get_id());
    EXPECT_TRUE(answers[i].reply.resolved);
    EXPECT_EQ(answers[i].reply.json, answers[i].command == "list_sessions"
                                         ? R"({"items":[],"offset":0,"limit":30,"total":0})"
                                         : "0");
  }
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

// Another program that holds the state file in a write of its own until
// it lets go.
class StateFileHolder {
 public:
  explicit StateFileHolder(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_);
    }
  }
  ~StateFileHolder() { let_go(); }
  StateFileHolder(const StateFileHolder&) = delete;
  StateFileHolder& operator=(const StateFileHolder&) = delete;
  void let_go() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(std::exchange(db_, nullptr));
  }

 private:
  sqlite3* db_ = nullptr;
};

const std::string kDarkPreferences =
    R"({"preferences":{"language":"en","theme":"dark","display_fields":["user"],)"
    R"("sidebar_recent_mode":"agents","sidebar_recent_limit":3}})";

// A favourite or a preference that waits (here for another program's hold
// of the state file) is not answered on the caller's thread, which in the
// window is the main loop: the reads that come after it are answered at
// once (from their own lane), and the writes later, in the order they came.
TEST_F(InvokeHandler, AWriteThatWaitsHoldsUpNoOtherCommand) {
  register_core();
  StateFileHolder other(tree_.path("data/state.sqlite3"));
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"set_session_favorite", R"({"sessionId":"session:a","isFavorite":true})"},
      {"set_session_favorite", R"({"sessionId":"session:a","isFavorite":false})"},
      {"set_session_favorite", R"({"sessionId":"session:a","isFavorite":true})"},
      {"update_ui_preferences", kDarkPreferences},
  };
  for (const auto& [command, arguments] : writes) ASSERT_TRUE(invoke(command, arguments));
  EXPECT_EQ(answers_.count(), 0u) << "a write was answered before the handler returned";
  const std::vector<std::string> reads = {"count_favorite_sessions", "is_session_favorite", "list_sessions",
                                          "get_ui_preferences", "get_core_task"};
  ASSERT_TRUE(invoke("count_favorite_sessions", "{}"));
  ASSERT_TRUE(invoke("is_session_favorite", R"({"sessionId":"session:a"})"));
  ASSERT_TRUE(invoke("list_sessions", R"({"query":{}})"));
  ASSERT_TRUE(invoke("get_ui_preferences", "{}"));
  ASSERT_TRUE(invoke("get_core_task", R"({"processingRunId":"none"})"));
  const std::vector<Answer> read_answers = answers_.wait_for(reads.size());
  ASSERT_EQ(read_answers.size(), reads.size()) << "the reads waited for the writes";
  std::vector<std::string> answered;
  for (const Answer& answer : read_answers) {
    SCOPED_TRACE(answer.command);
    answered.push_back(answer.command);
    EXPECT_TRUE(answer.reply.resolved) << answer.reply.json;
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    if (answer.command == "is_session_favorite") {
      EXPECT_EQ(answer.reply.json, "false");
    }
  }
  std::sort(answered.begin(), answered.end());
  std::vector<std::string> sent = reads;
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(answered, sent);

  other.let_go();
  const std::vector<Answer> all = answers_.wait_for(reads.size() + writes.size());
  ASSERT_EQ(all.size(), reads.size() + writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const Answer& answer = all[reads.size() + i];
    SCOPED_TRACE(i);
    EXPECT_EQ(answer.command, writes[i].first);
    EXPECT_EQ(answer.reply.json, "null");
    EXPECT_NE(answer.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(repository_->is_favorite_session("session:a"), true);
  EXPECT_EQ(repository_->load_ui_preferences().value().theme, UiTheme::Dark);
}

// A cancel while a scan holds the index's writer is answered without
// waiting for it, and the run is seen cancelling at once.
TEST_F(InvokeHandler, ACancelIsAnsweredWhileTheIndexWriterIsHeld) {
  register_core();
  ProcessingRun run;
  run.processing_run_id = "run";
  run.status = ProcessingRunStatus::Running;
  ASSERT_TRUE(repository_->save_processing_run(run));

  std::promise<void> held, release;
  std::thread holder([&] {
    auto guard = lock_database_connection(*database_);
    held.set_value();
    release.get_future().wait_for(testing::kHangBound);
  });
  held.get_future().wait();
  // A start waits for the writer to save its run; the cancel is not held behind it.
  ASSERT_TRUE(invoke("start_core_task", "{}"));
  ASSERT_TRUE(invoke("cancel_core_task", R"({"processingRunId":"run"})"));
  // The page follows the run once the cancel is answered.
  answers_.wait_for(1);
  ASSERT_TRUE(invoke("get_core_task", R"({"processingRunId":"run"})"));
  const std::vector<Answer> answered = answers_.wait_for(2);
  release.set_value();
  holder.join();
  answers_.wait_for(3);

  ASSERT_EQ(answered.size(), 2u);
  for (const Answer& answer : answered) {
    SCOPED_TRACE(answer.command);
    ASSERT_TRUE(answer.reply.resolved) << answer.reply.json;
    if (answer.command == "cancel_core_task") {
      EXPECT_EQ(answer.reply.json, R"("requested")");
      EXPECT_NE(answer.thread, std::this_thread::get_id());
    } else {
      EXPECT_EQ(*answer.reply.value().find_string("status"), "cancelling");
      EXPECT_NE(answer.thread, std::this_thread::get_id());
    }
  }
  // Written by the next holder of the writer, here the scan asking whether to go on.
  EXPECT_EQ(repository_->is_processing_run_cancel_requested("run"), true);
  auto stored = repository_->get_processing_run("run");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->status, ProcessingRunStatus::Cancelling);
  EXPECT_FALSE(database_->noted_cancels().any());
}

// The library's reads while a search holds its reader: handed on by the
// thread that answers the others (in the window, the main loop), which then
// stays busy until they are answered, they are answered beside the search,
// each on a thread of the reads' own.
TEST_F(InvokeHandler, AReadIsAnsweredBesideASearchAndAwayFromTheLoop) {
  register_core();
  testing::HeldRead hold(*database_);
  hold.arm();
  ASSERT_TRUE(invoke("search_sessions", R"({"query":{"text":"heron"}})"));
  ASSERT_TRUE(hold.wait_until_held());

  const std::vector<std::pair<std::string, std::string>> reads = {
      {"list_sessions", R"({"query":{}})"},
      {"count_favorite_sessions", "{}"},
      {"is_session_favorite", R"({"sessionId":"session:a"})"},
      {"count_sessions_by_product", "{}"},
      {"list_working_directories", "{}"},
      {"list_sidebar_recent_filters", "{}"},
      {"get_core_task", R"({"processingRunId":"none"})"},
      {"list_recent_runs", "{}"},
      {"get_ui_preferences", "{}"},
  };
  std::thread::id loop_thread;
  std::thread loop([&] {
    loop_thread = std::this_thread::get_id();
    for (const auto& [command, arguments] : reads) EXPECT_TRUE(invoke(command, arguments));
    // Busy with something else until every read is answered.
    answers_.wait_for(reads.size());
  });
  const std::size_t answered_while_held = answers_.wait_for(reads.size()).size();
  hold.let_go();
  loop.join();
  EXPECT_EQ(answered_while_held, reads.size()) << "a read waited for the search";

  const std::vector<Answer> all = answers_.wait_for(reads.size() + 1);
  ASSERT_EQ(all.size(), reads.size() + 1);
  for (const Answer& answer : all) {
    SCOPED_TRACE(answer.command);
    EXPECT_TRUE(answer.reply.resolved) << answer.reply.json;
    EXPECT_NE(answer.thread, loop_thread) << "answered on the thread that answers the others";
    if (answer.command == "search_sessions") {
      EXPECT_EQ(answer.reply.json, R"({"items":[],"offset":0,"limit":40,"total":0})");
    }
  }
}

// The start of a batch export walks the whole library, a long read, which
// waits while as many searches as may run hold their connections: the
// thread that answers the other commands (in the window, the main loop)
// hands it on instead of waiting there behind the searches.
TEST_F(InvokeHandler, ABatchStartIsNotHeldOnTheLoopBehindTheSearches) {
  register_core();
  testing::HeldRead hold(*database_);
  hold.arm(kLongReadsAtOnce);
  std::vector<std::future<Result<PagedList<SearchHit>>>> searches;
  for (std::size_t i = 0; i < kLongReadsAtOnce; ++i) {
    searches.push_back(std::async(std::launch::async, [this] {
      return repository_->search_indexed_messages({"heron", 0, 10});
    }));
  }
  ASSERT_TRUE(hold.wait_until_held());

  const std::filesystem::path folder = tree_.mkdir("batch");
  const std::string request = R"({"request":{"filter":{"scope":"full_conversation","format":"markdown"},)"
                              R"("output_directory":)" +
                              testing::json_string(folder.string()) + R"(,"conflict_policy":"skip"}})";
  std::thread::id loop_thread;
  auto handed_on = std::async(std::launch::async, [&] {
    loop_thread = std::this_thread::get_id();
    return invoke("start_batch_export", request);
  });
  const bool returned_while_held = testing::arrives(handed_on);
  const std::size_t answered_while_held = answers_.count();
  hold.let_go();
  ASSERT_TRUE(testing::arrives(handed_on));
  EXPECT_TRUE(handed_on.get());
  EXPECT_TRUE(returned_while_held) << "the start waited on the loop for the searches";
  EXPECT_EQ(answered_while_held, 0u) << "the walk was given a connection beside the searches";

  const std::vector<Answer> answered = answers_.wait_for(1);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_TRUE(answered[0].reply.resolved) << answered[0].reply.json;
  EXPECT_NE(answered[0].thread, loop_thread) << "answered on the thread that answers the others";
  for (auto& search : searches) {
    ASSERT_TRUE(testing::arrives(search));
    EXPECT_TRUE(search.get().has_value());
  }
  EXPECT_TRUE(testing::comes_true([&] { return !is_batch_export_running(core_); }));
}

// The restart after an install asks its gate while a start runs beside it,
// held in a read (a batch export's walk of the library on a blocking worker,
// a scan's look at the run it remembers in its lane): the start is under way
// and its work is seen only once the read ends, so the restart is called off,
// as it is for work already running, instead of cutting off work that
// begins right after the gate said yes.
TEST_F(InvokeHandler, ARestartIsCalledOffWhileAStartOfWorkIsUnderWay) {
  register_core();
  register_downloaded_update();
  // The scan start reads its remembered run only once there is one.
  ASSERT_TRUE(invoke("scan_codex", "{}"));
  const std::vector<Answer> scanned = answers_.wait_for(1);
  ASSERT_EQ(scanned.size(), 1u);
  wait_for_run(*scanned[0].reply.value().find_string("processing_run_id"));

  struct Case {
    std::string_view name;
    std::string_view command;
  };
  const Case kCases[] = {
      {"a batch export's start, walking the library", "start_batch_export"},
      {"a scan's start, reading the run it remembers", "scan_codex"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    const std::size_t answered = answers_.count();
    const int restarts_before = app_.restarts();
    testing::HeldRead hold(*database_);
    hold.arm();
    ASSERT_TRUE(invoke(std::string(c.command), c.command == "start_batch_export" ? batch_request() : "{}"));
    ASSERT_TRUE(hold.wait_until_held());

    ASSERT_TRUE(invoke("install_update", "{}"));
    ASSERT_EQ(answers_.wait_for(answered + 1).size(), answered + 1);
    const int restarts_while_held = app_.restarts() - restarts_before;
    hold.let_go();

    const std::vector<Answer> all = answers_.wait_for(answered + 2);
    ASSERT_EQ(all.size(), answered + 2);
    const std::vector<Answer> these(all.begin() + static_cast<std::ptrdiff_t>(answered), all.end());
    const Answer* installed = answer_of(these, "install_update");
    const Answer* started = answer_of(these, c.command);
    ASSERT_TRUE(installed != nullptr && started != nullptr);
    EXPECT_FALSE(installed->reply.resolved);
    EXPECT_EQ(code_of(installed->reply), "application.updater_install_blocked") << installed->reply.json;
    EXPECT_TRUE(started->reply.resolved) << started->reply.json;
    std::printf("%s: restarts made while it was under way: %d (limit 0); the start then %s\n",
                std::string(c.name).c_str(), restarts_while_held,
                started->reply.resolved ? "began its work" : "was refused");
    EXPECT_EQ(restarts_while_held, 0) << "the restart was made, and then the work began";
    if (c.command == "scan_codex" && started->reply.resolved) {
      wait_for_run(*started->reply.value().find_string("processing_run_id"));
    }
    EXPECT_TRUE(testing::comes_true([&] { return !is_batch_export_running(core_); }));
  }
}

// Once the restart's gate has said yes, until the exec, every start of work
// is refused with its own error and leaves nothing that the exec would cut
// off; once the restart is given up (the exec failed), work starts again.
TEST_F(InvokeHandler, StartsAreRefusedFromTheRestartsGateToItsExec) {
  register_core();
  register_downloaded_update();
  tree_.write("data/scan-authorized", "");
  const std::vector<std::pair<std::string, std::string>> starts = {
      {"start_batch_export", batch_request()}, {"scan_all_sources", "{}"},  {"scan_codex", "{}"},
      {"scan_claude_code", "{}"},               {"scan_antigravity", "{}"}, {"start_authorized_scan", "{}"},
      {"start_core_task", "{}"},
  };
  std::vector<Answer> refused;
  app_.before_exec = [&] {
    for (const auto& [command, arguments] : starts) EXPECT_TRUE(invoke(command, arguments));
    refused = answers_.wait_for(starts.size());
  };
  ASSERT_TRUE(invoke("install_update", "{}"));
  const std::vector<Answer> all = answers_.wait_for(starts.size() + 1);
  ASSERT_EQ(all.size(), starts.size() + 1);
  EXPECT_EQ(app_.restarts(), 1);
  ASSERT_EQ(refused.size(), starts.size());
  for (const Answer& answer : refused) {
    SCOPED_TRACE(answer.command);
    EXPECT_FALSE(answer.reply.resolved);
    EXPECT_EQ(answer.reply.value(), *parse_json_text(R"({"code":"application.updater_restarting",)"
                                                     R"("component":"application","category":"internal",)"
                                                     R"("severity":"error",)"
                                                     R"("message":"The application is restarting to finish the update",)"
                                                     R"("retryable":true,"details":{},"evidence":null})"));
  }
  EXPECT_TRUE(list_batch_export_tasks(core_).empty());
  auto runs = repository_->list_recent_processing_runs(10);
  ASSERT_TRUE(runs.has_value());
  EXPECT_TRUE(runs->empty());

  // The fake's exec fails: the restart is given up, and what it held back
  // may start.
  app_.before_exec = nullptr;
  ASSERT_TRUE(invoke("start_batch_export", batch_request()));
  ASSERT_TRUE(invoke("scan_codex", "{}"));
  const std::vector<Answer> again = answers_.wait_for(all.size() + 2);
  ASSERT_EQ(again.size(), all.size() + 2);
  for (std::size_t i = all.size(); i < again.size(); ++i) {
    SCOPED_TRACE(again[i].command);
    EXPECT_TRUE(again[i].reply.resolved) << again[i].reply.json;
    if (again[i].command == "scan_codex") wait_for_run(*again[i].reply.value().find_string("processing_run_id"));
  }
  EXPECT_TRUE(testing::comes_true([&] { return !is_batch_export_running(core_); }));
}

}  // namespace
}  // namespace quendrel
