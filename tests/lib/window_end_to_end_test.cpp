// The application in its window under a private X server, over a generated
// home folder: the start-up scan fills the library, the page lists the
// sessions, and the window is saved as a screenshot.
#include <filesystem>

#include <gtest/gtest.h>

#include "application/app_fixture.h"
#include "lib/run_application.h"
#include "lib/setup.h"
#include "platform/shell/shell_host.h"
#include "window_probe.h"
#include "x_server.h"

namespace quendrel {
namespace {

constexpr int kSessions = 4;

TEST(WindowEndToEnd, TheLibraryListsTheSessionsOfAGeneratedHome) {
  if (!shell::testing::ensure_x_display()) GTEST_SKIP() << "no X server can be started here";
  testing::TempTree tree;
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "sess-" + std::to_string(i);
    tree.write("home/.claude/projects/-work-demo/" + id + ".jsonl",
               testing::claude_line("user", id, "u" + std::to_string(i),
                                    "\"Question number " + std::to_string(i) + " about the zebra index\"") +
                   testing::claude_line("assistant", id, "a" + std::to_string(i),
                                        R"([{"type":"text","text":"An **answer** with `code`."}])"));
  }
  // A scan was allowed before: the start-up scan runs.
  tree.write("data/scan-authorized", "");

  SetupEnvironment environment;
  environment.app_data_folder = [&]() -> FolderResult { return tree.path("data"); };
  environment.profile_folder = [&]() -> FolderResult { return tree.path("home"); };

  const std::string screenshot = std::filesystem::absolute("window_library.png");
  std::filesystem::remove(screenshot);
  std::string rows;
  int shot_width = 0;

  shell::ShellConfig config = application_shell_config();
  config.end_process_when_done = false;
  config.setup = [&](shell::ShellApp& app) -> tl::expected<void, std::string> {
    g_timeout_add_seconds(
        90, [](gpointer data) { static_cast<shell::ShellApp*>(data)->exit(2); return G_SOURCE_REMOVE; }, &app);
    auto busy = std::make_shared<bool>(false);
    shell::testing::poll_on_main(
        [&, busy] {
          WebKitWebView* view = shell::testing::main_web_view();
          if (view == nullptr || *busy) return false;
          *busy = true;
          shell::testing::evaluate_in_view(
              view, "String(document.querySelectorAll('.conversation-row').length)",
              [&, busy, view](std::optional<std::string> answer) {
                if (answer != "\"" + std::to_string(kSessions) + "\"") {
                  *busy = false;
                  return;
                }
                rows = *answer;
                // Let the icons and fonts settle before the picture.
                g_timeout_add(
                    500,
                    [](gpointer data) {
                      auto* step = static_cast<std::function<void()>*>(data);
                      (*step)();
                      delete step;
                      return G_SOURCE_REMOVE;
                    },
                    new std::function<void()>([&, view] {
                      shell::testing::save_view_snapshot(view, screenshot, [&](int width, int) {
                        shot_width = width;
                        app.exit(0);
                      });
                    }));
              });
          return false;
        },
        250);
    return setup_application(app, environment);
  };
  char name[] = "quendrel";
  char* argv[] = {name, nullptr};
  ASSERT_EQ(shell::run_shell(shell::ShellOptions{}, shell::capture_process_image(1, argv), std::move(config)), 0)
      << "the library never listed the sessions";
  EXPECT_EQ(rows, "\"" + std::to_string(kSessions) + "\"");
  EXPECT_EQ(shot_width, 1180);
  EXPECT_TRUE(std::filesystem::exists(screenshot));
}

}  // namespace
}  // namespace quendrel
