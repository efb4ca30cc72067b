// A stand-in for the application over the real shell: a small fake command
// table and setup hook, for the tests that drive the shell as a process.
//
// QUENDREL_DEMO_SETUP chooses the setup: unset registers the library state;
// "fail" fails the hook; "alert" registers nothing and shows a start-up alert
// on a thread of its own, which exits 1 when its first button is chosen and 4
// otherwise. QUENDREL_DEMO_MAX_BODY_BYTES, when set, is the cap of a request
// body.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "domain/structured_error.h"
#include "platform/shell/frontend_files.h"
#include "platform/shell/hold_stop_signals_first.h"
#include "platform/shell/shell_host.h"

namespace {

using namespace quendrel;
using namespace quendrel::shell;

struct DemoLibrary {
  JsonValue page;
};

std::atomic<std::uint64_t> g_calls{0};
// What the last demo_restart_if came to: "none", "called_off" or "failed".
std::atomic<int> g_last_restart{0};
// Whether the setup's write-out before a restart has what it holds, as
// the last demo_restart_if asked.
std::atomic<bool> g_write_out_holds{true};

// What the gate of the last demo_restart_if answered, watched, and whether
// the restart held it at the moment right before its exec and at the one
// after an exec that failed: "held", "let go", or "none" before the moment
// came.
struct RestartHoldSeen {
  std::mutex mutex;
  std::weak_ptr<void> answer;
  std::string before_exec = "none";
  std::string after_failed_exec = "none";
};
RestartHoldSeen g_restart_hold;

void look_at_the_restart_hold(std::string_view moment) {
  if (moment != kPauseBeforeRestartExec && moment != kPauseAfterFailedRestart) return;
  const std::lock_guard<std::mutex> hold(g_restart_hold.mutex);
  (moment == kPauseBeforeRestartExec ? g_restart_hold.before_exec : g_restart_hold.after_failed_exec) =
      g_restart_hold.answer.expired() ? "let go" : "held";
}

JsonValue demo_page() {
  JsonObject session;
  session.set("session_id", JsonValue("session:demo"));
  session.set("title", JsonValue("A demo conversation"));
  JsonObject page;
  page.set("items", JsonValue(JsonArray{JsonValue(std::move(session))}));
  page.set("offset", JsonValue(0));
  page.set("limit", JsonValue(30));
  page.set("total", JsonValue(1));
  return JsonValue(std::move(page));
}

const JsonValue* argument(const InvokeRequest& request, std::string_view key) {
  const JsonValue* arguments = request.arguments();
  return arguments != nullptr ? arguments->find(key) : nullptr;
}

bool handle(ShellApp& app, InvokeRequest& request, InvokeResponder& responder) {
  ++g_calls;
  const std::string& name = request.command;
  if (name == "list_sessions") {
    auto library = app.state().get<DemoLibrary>();
    if (!library) {
      responder.reject_text("The state object `application` of command `list_sessions` is not registered");
      return true;
    }
    const JsonValue* query = argument(request, "query");
    if (query == nullptr || !query->is_object()) {
      responder.reject_text(
          invalid_args_text("query", name, "command list_sessions missing required key query"));
      return true;
    }
    responder.resolve(library->page);
    return true;
  }
  if (name == "demo_calls") {
    responder.resolve(JsonValue(g_calls.load()));
    return true;
  }
  if (name == "demo_emit") {
    const JsonValue* event = argument(request, "event");
    const JsonValue* payload = argument(request, "payload");
    app.emit(event != nullptr && event->is_string() ? event->as_string() : "demo://event",
             payload != nullptr ? *payload : JsonValue());
    responder.resolve(JsonValue());
    return true;
  }
  if (name == "demo_bytes") {
    const std::string* bytes = request.bytes();
    if (bytes == nullptr) {
      responder.reject_text("demo_bytes takes bytes");
    } else {
      responder.resolve(JsonValue(static_cast<std::uint64_t>(bytes->size())));
    }
    return true;
  }
  if (name == "demo_open_files") {
    // Holds that many descriptors open at once, as a scan does, and answers
    // how many it got.
    const JsonValue* count = argument(request, "count");
    const std::uint64_t wanted = count != nullptr && count->is_unsigned() ? count->as_unsigned() : 0;
    std::vector<int> opened;
    for (std::uint64_t i = 0; i < wanted; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) opened.push_back(fd);
    }
    for (int fd : opened) ::close(fd);
    responder.resolve(JsonValue(static_cast<std::uint64_t>(opened.size())));
    return true;
  }
  if (name == "demo_async" || name == "demo_async_throw") {
    bool throws = name == "demo_async_throw";
    app.tasks().submit_then(
        [throws]() -> std::uint64_t {
          if (throws) throw std::runtime_error("secret text that must not reach the page");
          return 42;
        },
        [responder = std::move(responder)](JobResult<std::uint64_t> result) mutable {
          if (result) {
            responder.resolve(JsonValue(*result));
          } else if (auto value = structured_error_to_json_value(search_task_failed_error())) {
            responder.reject(std::move(*value));
          }
        });
    return true;
  }
  if (name == "demo_hold_loop") {
    // Holds the event loop for `ms` milliseconds, as a command that waits
    // for something that pays no heed to a stop would.
    const JsonValue* ms = argument(request, "ms");
    std::this_thread::sleep_for(
        std::chrono::milliseconds(ms != nullptr && ms->is_unsigned() ? ms->as_unsigned() : 0));
    responder.resolve(JsonValue());
    return true;
  }
  if (name == "demo_block") {
    // Keeps a blocking worker for `ms` milliseconds.
    const JsonValue* ms = argument(request, "ms");
    const auto held = std::chrono::milliseconds(ms != nullptr && ms->is_unsigned() ? ms->as_unsigned() : 0);
    app.tasks().submit_then([held] { std::this_thread::sleep_for(held); },
                            [responder = std::move(responder)](JobResult<void>) mutable {
                              responder.resolve(JsonValue());
                            });
    return true;
  }
  if (name == "demo_exit") {
    const JsonValue* code = argument(request, "code");
    responder.resolve(JsonValue());
    app.exit(code != nullptr && code->is_unsigned() ? static_cast<int>(code->as_unsigned()) : 0);
    return true;
  }
  if (name == "demo_restart_if") {
    const JsonValue* allow = argument(request, "allow");
    const bool allowed = allow != nullptr && allow->is_bool() && allow->as_bool();
    const JsonValue* write_out = argument(request, "write_out_holds");
    g_write_out_holds = write_out == nullptr || !write_out->is_bool() || write_out->as_bool();
    g_last_restart = 0;
    // How long the answer to `may_restart` takes, on the loop, right before
    // the new start: a stop can come meanwhile.
    const JsonValue* delay = argument(request, "delay_ms");
    const auto pondered =
        std::chrono::milliseconds(delay != nullptr && delay->is_unsigned() ? delay->as_unsigned() : 0);
    {
      const std::lock_guard<std::mutex> hold(g_restart_hold.mutex);
      g_restart_hold.answer.reset();
      g_restart_hold.before_exec = g_restart_hold.after_failed_exec = "none";
    }
    responder.resolve(JsonValue());
    std::thread([&app, allowed, pondered] {
      auto refusal = app.restart_if([allowed, pondered]() -> std::shared_ptr<void> {
        std::this_thread::sleep_for(pondered);
        if (!allowed) return nullptr;
        auto answer = std::make_shared<int>();
        const std::lock_guard<std::mutex> hold(g_restart_hold.mutex);
        g_restart_hold.answer = answer;
        return answer;
      });
      g_last_restart = refusal == ShellApp::RestartRefusal::called_off ? 1 : 2;
    }).detach();
    return true;
  }
  if (name == "demo_last_restart") {
    constexpr const char* kNames[] = {"none", "called_off", "failed"};
    responder.resolve(JsonValue(kNames[g_last_restart.load()]));
    return true;
  }
  if (name == "demo_restart_hold") {
    JsonObject seen;
    {
      const std::lock_guard<std::mutex> hold(g_restart_hold.mutex);
      seen.set("before_exec", JsonValue(g_restart_hold.before_exec));
      seen.set("after_failed_exec", JsonValue(g_restart_hold.after_failed_exec));
    }
    responder.resolve(JsonValue(std::move(seen)));
    return true;
  }
  if (name == "demo_restart") {
    responder.resolve(JsonValue());
    std::thread([&app] { app.restart(); }).detach();
    return true;
  }
  return false;
}

tl::expected<void, std::string> setup(ShellApp& app) {
  const char* mode = std::getenv("QUENDREL_DEMO_SETUP");
  std::string_view setup_mode = mode != nullptr ? mode : "";
  if (setup_mode == "fail") return tl::unexpected(std::string("demo setup failed"));
  if (setup_mode == "alert") {
    if (app.has_window(kMainWindowLabel)) app.hide_window(kMainWindowLabel);
    std::thread([&app] {
      MessageDialog dialog;
      dialog.kind = MessageDialogKind::warning;
      dialog.title = "Demo alert";
      dialog.text = "The demo cannot start.";
      dialog.buttons = MessageDialogButtons{"Quit", "Other"};
      app.exit(app.dialogs().show_message(dialog) ? 1 : 4);
    }).detach();
    return {};
  }
  app.state().manage(std::make_shared<DemoLibrary>(DemoLibrary{demo_page()}));
  // As the library's write-outs answer: their hold, or none when it was
  // not had in time.
  app.before_restart([](std::chrono::steady_clock::time_point) -> std::shared_ptr<void> {
    return g_write_out_holds ? std::make_shared<int>() : nullptr;
  });
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  ShellConfig config;
  config.files = &frontend_files();
  config.invoke_handler = handle;
  config.setup = setup;
  config.pause_at = look_at_the_restart_hold;
  if (const char* cap = std::getenv("QUENDREL_DEMO_MAX_BODY_BYTES")) config.max_body_bytes = std::stoull(cap);
  return run_shell(argc, argv, std::move(config));
}
