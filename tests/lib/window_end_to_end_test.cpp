// The application in its window under a private X server, over a generated
// home folder: the start-up scan fills the library, the page lists the
// sessions, and the window is saved as a screenshot; a single export goes
// through the real GTK save dialog and writes the file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "application/app_fixture.h"
#include "domain/json_value.h"
#include "lib/run_application.h"
#include "lib/setup.h"
#include "platform/shell/shell_host.h"
#include "window_probe.h"
#include "x_server.h"

namespace quendrel {
namespace {

constexpr int kSessions = 4;

// Runs the application in its window over the tree's "home" and "data"
// folders until `drive` (called at set-up, on the main thread) ends it, or
// 90 seconds have passed (exit status 2). Answers the exit status.
int run_in_window(const testing::TempTree& tree, const std::function<void(shell::ShellApp&)>& drive) {
  SetupEnvironment environment;
  environment.app_data_folder = [&]() -> FolderResult { return tree.path("data"); };
  environment.profile_folder = [&]() -> FolderResult { return tree.path("home"); };
  shell::ShellConfig config = application_shell_config();
  config.end_process_when_done = false;
  // The whole setup runs in the test's own hook, on the main thread.
  config.prepare = nullptr;
  config.setup = [&](shell::ShellApp& app) -> tl::expected<void, std::string> {
    shell::testing::after_on_main(90000, [&app] { app.exit(2); });
    drive(app);
    return setup_application(app, environment);
  };
  char name[] = "quendrel";
  char* argv[] = {name, nullptr};
  const int status =
      shell::run_shell(shell::ShellOptions{}, shell::capture_process_image(1, argv), std::move(config));
  shell::testing::stop_main_polls();
  return status;
}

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

  const std::string screenshot = std::filesystem::absolute("window_library.png");
  std::filesystem::remove(screenshot);
  std::string rows;
  int shot_width = 0;

  auto drive = [&](shell::ShellApp& app) {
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
                shell::testing::after_on_main(500, [&, view] {
                  shell::testing::save_view_snapshot(view, screenshot, [&](int width, int) {
                    shot_width = width;
                    app.exit(0);
                  });
                });
              });
          return false;
        },
        250);
  };
  ASSERT_EQ(run_in_window(tree, drive), 0) << "the library never listed the sessions";
  EXPECT_EQ(rows, "\"" + std::to_string(kSessions) + "\"");
  EXPECT_EQ(shot_width, 1180);
  EXPECT_TRUE(std::filesystem::exists(screenshot));
}

// The page's single export in the window: the viewer's button opens the GTK
// save dialog with the default name; the test answers the dialog as a person
// would, with a folder and a name typed without its extension, and the file
// written holds what `export_session` answers, under the name with ".md".
TEST(WindowEndToEnd, ASingleExportThroughTheSaveDialogWritesTheFile) {
  if (!shell::testing::ensure_x_display()) GTEST_SKIP() << "no X server can be started here";
  // The dialog of this process itself, not one a desktop portal would show.
  ::unsetenv("GTK_USE_PORTAL");
  testing::TempTree tree;
  tree.write("home/.claude/projects/-work-demo/sess-export.jsonl",
             testing::claude_line("user", "sess-export", "u1", "\"Explain the zebra index\"") +
                 testing::claude_line("assistant", "sess-export", "a1",
                                      R"([{"type":"text","text":"An **answer** with `code`."}])"));
  tree.write("data/scan-authorized", "");
  std::filesystem::create_directories(tree.path("out"));
  const std::filesystem::path written = tree.path("out") / "chosen export.md";

  enum class Step {
    open_session,
    click_export,
    answer_dialog,
    accept_dialog,
    wait_for_file,
    ask_expected,
    read_expected,
    done
  };
  Step step = Step::open_session;
  std::string proposed_name;
  std::string expected;
  int settle = 0;

  auto drive = [&](shell::ShellApp& app) {
    auto busy = std::make_shared<bool>(false);
    // Runs `script` in the page and moves to `next` when it answers `want`.
    auto advance_when = [&, busy](WebKitWebView* view, const std::string& script, const std::string& want, Step next) {
      *busy = true;
      shell::testing::evaluate_in_view(view, script, [&, busy, want, next](std::optional<std::string> answer) {
        if (answer == want) step = next;
        *busy = false;
      });
    };
    shell::testing::poll_on_main(
        [&, busy, advance_when] {
          WebKitWebView* view = shell::testing::main_web_view();
          if (view == nullptr || *busy) return false;
          switch (step) {
            case Step::open_session:
              advance_when(view,
                           "(() => { const row = document.querySelector('.conversation-row-main');"
                           " if (!row) return 'waiting'; row.click(); return 'clicked'; })()",
                           "\"clicked\"", Step::click_export);
              break;
            case Step::click_export:
              advance_when(view,
                           "(() => { const button = [...document.querySelectorAll('.viewer-controls button')]"
                           ".find((b) => b.textContent.trim() === 'Export conversation' && !b.disabled);"
                           " if (!button) return 'waiting'; button.click(); return 'clicked'; })()",
                           "\"clicked\"", Step::answer_dialog);
              break;
            case Step::answer_dialog: {
              GtkWindow* dialog = shell::testing::shown_file_chooser();
              if (dialog == nullptr) break;
              GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
              char* name = gtk_file_chooser_get_current_name(chooser);
              if (name != nullptr) proposed_name = name;
              g_free(name);
              gtk_file_chooser_set_current_folder(chooser, tree.path("out").c_str());
              gtk_file_chooser_set_current_name(chooser, "chosen export");
              step = Step::accept_dialog;
              break;
            }
            case Step::accept_dialog: {
              GtkWindow* dialog = shell::testing::shown_file_chooser();
              if (dialog == nullptr) break;
              // The folder is taken over by the chooser as it loads.
              char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
              const bool ready = chosen != nullptr && written.parent_path() / "chosen export" == chosen;
              g_free(chosen);
              if (!ready && ++settle < 40) break;
              gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
              step = Step::wait_for_file;
              break;
            }
            case Step::wait_for_file:
              // Written once the page marks the export done.
              advance_when(view,
                           "[...document.querySelectorAll('.viewer-controls button')]"
                           ".some((b) => b.textContent.trim() === 'Exported') ? 'saved' : 'waiting'",
                           "\"saved\"", Step::ask_expected);
              break;
            case Step::ask_expected:
              // What the back end answers for the same request.
              advance_when(view,
                           "(() => { window.__expected = undefined; const b = window.__QUENDREL__;"
                           " b.invoke('list_sessions', {query: {offset: 0, limit: 5}})"
                           ".then((list) => b.invoke('export_session', {query: {session_id: list.items[0].session_id,"
                           " scope: 'full_conversation', message_id: null, display_fields: ['user', 'assistant']}}))"
                           ".then((r) => { window.__expected = r.markdown; }, () => { window.__expected = null; });"
                           " return 'asked'; })()",
                           "\"asked\"", Step::read_expected);
              break;
            case Step::read_expected:
              *busy = true;
              shell::testing::evaluate_in_view(
                  view, "window.__expected === undefined ? 'waiting' : window.__expected",
                  [&, busy](std::optional<std::string> answer) {
                    *busy = false;
                    if (!answer || *answer == "\"waiting\"") return;
                    if (auto value = parse_json_text(*answer); value && value->is_string()) {
                      expected = value->as_string();
                    }
                    step = Step::done;
                    app.exit(0);
                  });
              break;
            case Step::done:
              return true;
          }
          return false;
        },
        100);
  };
  ASSERT_EQ(run_in_window(tree, drive), 0) << "the export never finished; last step " << static_cast<int>(step);
  EXPECT_EQ(proposed_name, "Explain the zebra index.md");
  ASSERT_TRUE(std::filesystem::exists(written));
  EXPECT_FALSE(expected.empty());
  std::ifstream file(written, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), expected);
  // Nothing else in the folder: no temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.path("out")), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace quendrel
