// The window's script bridge, under a private X server, given a message whose
// value would be far larger than its text: the main thread goes on answering
// the page meanwhile, as it does after a long text, and the window's end does
// not wait for it.
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "platform/shell/shell_host.h"
#include "patience.h"
#include "window_probe.h"
#include "x_server.h"

namespace quendrel::shell {
namespace testing {
const EmbeddedFiles& test_page_files();
}  // namespace testing

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::kPatience;

TEST(WindowBridgeHold, ALongMessageHoldsNeitherTheWindowNorItsEnd) {
  if (!testing::ensure_x_display()) GTEST_SKIP() << "no X server can be started here";
  JsonValue report;
  Clock::time_point exit_asked;
  ShellConfig config;
  config.end_process_when_done = false;
  config.files = &testing::test_page_files();
  config.window.entry = "hold.html";
  config.setup = [](ShellApp& app) -> tl::expected<void, std::string> {
    testing::after_on_main(120000, [&app] { app.exit(2); });
    return {};
  };
  config.invoke_handler = [&](ShellApp& app, InvokeRequest& request, InvokeResponder& responder) {
    if (request.command == "big" || request.command == "small") {
      responder.resolve(JsonValue());
    } else if (request.command == "page_report") {
      report = *request.arguments();
      responder.resolve(JsonValue());
      exit_asked = Clock::now();
      app.exit(0);
    } else {
      return false;
    }
    return true;
  };
  char name[] = "quendrel";
  char* argv[] = {name, nullptr};
  const int status = run_shell(ShellOptions{}, capture_process_image(1, argv), std::move(config));
  const auto end = Clock::now() - exit_asked;
  testing::stop_main_polls();
  ASSERT_EQ(status, 0) << "the page did not report";

  const JsonValue* text_ms = report.find("textMs");
  const JsonValue* numbers_ms = report.find("numbersMs");
  ASSERT_TRUE(text_ms != nullptr && text_ms->is_unsigned() && numbers_ms != nullptr &&
              numbers_ms->is_unsigned())
      << to_json_text(report);
  std::printf(
      "[ figures  ] a small call after a 60 MB message was answered after %llu ms (one text) and %llu ms "
      "(numbers); the window ended after %.3f s\n",
      static_cast<unsigned long long>(text_ms->as_unsigned()),
      static_cast<unsigned long long>(numbers_ms->as_unsigned()), std::chrono::duration<double>(end).count());
  // Handing a message that long to the main thread takes the web view a
  // while of its own, the same for both; the numbers' parse on the main
  // thread took tens of seconds more.
  const auto patience_ms = static_cast<std::uint64_t>(std::chrono::milliseconds(kPatience).count());
  EXPECT_LT(numbers_ms->as_unsigned(), 2 * text_ms->as_unsigned() + patience_ms);
  EXPECT_LT(end, 2 * kPatience);

  ASSERT_NE(report.find("text"), nullptr);
  EXPECT_EQ(to_json_text(*report.find("text")), R"({"resolved":null})");
  const JsonValue* numbers = report.find("numbers");
  ASSERT_NE(numbers, nullptr);
  const std::string* refusal = numbers->find_string("rejected");
  ASSERT_NE(refusal, nullptr) << to_json_text(*numbers);
  EXPECT_TRUE(
      refusal->starts_with("invalid JSON arguments for command `big`: the value would take more memory than "
                           "allowed at line 1 column "))
      << *refusal;
}

}  // namespace
}  // namespace quendrel::shell
