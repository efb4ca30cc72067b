// The window under a private X server: the page of the embedded files is
// shown at its size, its calls are answered, an event reaches its listener,
// and the view is saved as a screenshot.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shell/frontend_files.h"
#include "platform/shell/shell_host.h"
#include "large_answer.h"
#include "window_probe.h"
#include "x_server.h"

namespace quendrel::shell {
namespace testing {
const EmbeddedFiles& test_page_files();
}  // namespace testing

namespace {

using testing::find_window;
using testing::poll_on_main;

struct WindowFacts {
  std::string title;
  int width = 0;
  int height = 0;
  int shot_width = 0;
  int shot_height = 0;
};

// Looks at the window as GTK holds it, then saves what its web view shows and
// closes the window the way its close button does (the run then ends with 0).
void inspect_and_snapshot(ShellApp& app, WindowFacts& facts, const std::string& path) {
  GtkWindow* main = testing::main_window();
  if (main == nullptr) {
    app.exit(3);
    return;
  }
  facts.title = gtk_window_get_title(main);
  gtk_window_get_size(main, &facts.width, &facts.height);
  testing::save_view_snapshot(testing::main_web_view(), path, [&facts, main](int width, int height) {
    facts.shot_width = width;
    facts.shot_height = height;
    gtk_window_close(main);
  });
}

class WindowShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ensure_x_display()) GTEST_SKIP() << "no X server can be started here";
  }

  int run(ShellConfig config) {
    config.end_process_when_done = false;
    auto setup = std::move(config.setup);
    config.setup = [setup](ShellApp& app) -> tl::expected<void, std::string> {
      // A watchdog, so that a page that never reports ends the run.
      testing::after_on_main(90000, [&app] { app.exit(2); });
      return setup ? setup(app) : tl::expected<void, std::string>{};
    };
    char name[] = "quendrel";
    char* argv[] = {name, nullptr};
    const int status = run_shell(ShellOptions{}, capture_process_image(1, argv), std::move(config));
    testing::stop_main_polls();
    return status;
  }
};

TEST_F(WindowShell, ShowsThePageAnswersItsCallsAndDeliversEvents) {
  const std::string screenshot = std::filesystem::absolute("window_screenshot.png");
  const std::string launched = std::filesystem::absolute("window_launched_address.txt");
  std::filesystem::remove(screenshot);
  std::filesystem::remove(launched);

  JsonValue report;
  WindowFacts facts;
  bool setup_ran = false;
  bool served_before_setup = false;

  ShellConfig config;
  config.files = &testing::test_page_files();
  // Stands in for the system browser: writes down the address it was given.
  config.browser_launcher = {"/bin/sh", "-c", "printf '%s' \"$1\" > \"$0\"", launched};
  config.setup = [&](ShellApp& app) -> tl::expected<void, std::string> {
    setup_ran = true;
    EXPECT_TRUE(app.has_window(kMainWindowLabel));
    return {};
  };
  config.invoke_handler = [&](ShellApp& app, InvokeRequest& request, InvokeResponder& responder) {
    if (!setup_ran) served_before_setup = true;
    const std::string& name = request.command;
    if (name == "list_sessions") {
      responder.resolve(parse_json_text(R"({"items":[],"limit":30,"offset":0,"total":0})").value());
    } else if (name == "echo_bytes") {
      const std::string* bytes = request.bytes();
      const std::string* path = request.header("path");
      std::string text = bytes != nullptr ? std::to_string(bytes->size()) + ":" +
                                                std::to_string(static_cast<unsigned char>(bytes->back()))
                                          : "json";
      responder.resolve(JsonValue(text + "|" + (path != nullptr ? *path : "")));
    } else if (name == "large_answer" || name == "large_refusal") {
      // Sent as the command layer sends a written answer: text, as it is.
      responder.answer_json(name == "large_answer", to_json_text(testing::large_answer()));
    } else if (name == "ready_for_event") {
      responder.resolve(JsonValue());
      JsonObject payload;
      payload.set("n", JsonValue(1));
      app.emit("test://ping", JsonValue(payload));
      app.emit("test://other", JsonValue(2));
    } else if (name == "page_report") {
      report = *request.arguments();
      responder.resolve(JsonValue());
      // The refused navigation reaches the launcher on its own time; the
      // window is looked at once the launcher has written its note.
      testing::poll_on_main([&] {
        std::error_code error;
        if (std::filesystem::file_size(launched, error) == 0 || error) return false;
        inspect_and_snapshot(app, facts, screenshot);
        return true;
      });
    } else {
      return false;
    }
    return true;
  };

  ASSERT_EQ(run(std::move(config)), 0) << "the page did not report";
  EXPECT_FALSE(served_before_setup);

  EXPECT_EQ(facts.title, "Quendrel");
  EXPECT_EQ(facts.width, 1180);
  EXPECT_EQ(facts.height, 760);
  EXPECT_EQ(facts.shot_width, 1180);
  EXPECT_EQ(facts.shot_height, 760);
  EXPECT_TRUE(std::filesystem::exists(screenshot));

  struct Case {
    const char* member;
    const char* json;
  };
  const Case kCases[] = {
      {"desktop", "true"},
      {"inlineScriptRan", "false"},
      {"width", "1180"},
      {"height", "760"},
      {"location", R"("quendrel://app/index.html")"},
      {"sessions", R"({"resolved":{"items":[],"limit":30,"offset":0,"total":0}})"},
      {"unknown", R"({"rejected":"Command no_such_command not found"})"},
      {"denied", R"({"rejected":"Command plugin:shell|open is not allowed"})"},
      {"bytes", R"({"resolved":"4:255|%2Ftmp%2Fx"})"},
      {"event", R"({"event":"test://ping","id":1,"payload":{"n":1}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.member);
    const JsonValue* value = report.find(c.member);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(to_json_text(*value), c.json);
  }

  // A large answer reaches the page as the value written, resolved or
  // rejected; the loopback bridge's test holds its bytes to the same text.
  const JsonValue* large = report.find("large");
  const JsonValue* refusal = report.find("largeRefusal");
  ASSERT_TRUE(large != nullptr && refusal != nullptr);
  ASSERT_NE(large->find("resolved"), nullptr);
  EXPECT_TRUE(*large->find("resolved") == testing::large_answer());
  ASSERT_NE(refusal->find("rejected"), nullptr);
  EXPECT_TRUE(*refusal->find("rejected") == testing::large_answer());

  std::ifstream in(launched);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "https://example.invalid/elsewhere");
}

TEST_F(WindowShell, ShowsTheEmbeddedFrontEndWhichListsSessions) {
  JsonValue arguments;
  ShellConfig config;
  config.files = &frontend_files();
  config.invoke_handler = [&](ShellApp& app, InvokeRequest& request, InvokeResponder& responder) {
    if (request.command != "list_sessions") return false;
    arguments = *request.arguments();
    responder.resolve(parse_json_text(R"({"items":[],"limit":30,"offset":0,"total":0})").value());
    app.exit(0);
    return true;
  };
  ASSERT_EQ(run(std::move(config)), 0);
  const JsonValue* query = arguments.find("query");
  ASSERT_NE(query, nullptr);
  EXPECT_TRUE(query->is_object());
}

TEST_F(WindowShell, SavesTheFileChosenInTheSaveDialog) {
  const std::filesystem::path folder = std::filesystem::absolute("window_save_test");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  JsonValue report;
  std::string dialog_title;

  ShellConfig config;
  config.files = &testing::test_page_files();
  config.window.entry = "save.html";
  config.setup = [&](ShellApp&) -> tl::expected<void, std::string> {
    // The user picks a folder and a name in the save dialog and presses
    // Save; the dialog loads the folder on its own time, so until it takes
    // the answer the user presses again.
    testing::poll_on_main([&] {
      GtkWindow* chooser = testing::shown_file_chooser();
      if (chooser == nullptr) return !dialog_title.empty();
      dialog_title = gtk_window_get_title(chooser);
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
      // Typed without its extension: the dialog adds the one the page asked for.
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "saved");
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
      return false;
    });
    return {};
  };
  config.invoke_handler = [&](ShellApp& app, InvokeRequest& request, InvokeResponder& responder) {
    if (request.command != "page_report") return false;
    report = *request.arguments();
    responder.resolve(JsonValue());
    app.exit(0);
    return true;
  };
  ASSERT_EQ(run(std::move(config)), 0);
  const std::string saved = (folder / "saved.md").string();
  EXPECT_EQ(dialog_title, "Save");
  EXPECT_EQ(to_json_text(report), "{\"first\":{\"resolved\":null},\"path\":" + to_json_text(JsonValue(saved)) +
                                      ",\"second\":{\"rejected\":\"Writing " + saved +
                                      " is not allowed: only the file chosen in the last save dialog can be written\"}}");
  std::ifstream in(saved);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "# Saved from the page\n");
  std::filesystem::remove_all(folder);
}

TEST_F(WindowShell, StartUpAlertHidesTheWindowAndAsksFromItsOwnThread) {
  bool window_hidden = false;
  std::string title;
  std::string text;
  std::string first_label;
  std::string second_label;

  ShellConfig config;
  config.files = &testing::test_page_files();
  config.setup = [&](ShellApp& app) -> tl::expected<void, std::string> {
    app.hide_window(kMainWindowLabel);
    std::thread([&app] {
      MessageDialog dialog{MessageDialogKind::warning, "无法安全打开本地状态", "本地状态由更新版本创建。",
                           MessageDialogButtons{"退出并使用更新版本", "重置本地状态并继续"}};
      app.exit(app.dialogs().show_message(dialog) ? 1 : 4);
    }).detach();
    // The user chooses the first button.
    testing::poll_on_main([&] {
      GtkWindow* found = testing::shown_message_dialog();
      if (found == nullptr) return false;
      window_hidden = !gtk_widget_get_visible(GTK_WIDGET(testing::main_window()));
      title = gtk_window_get_title(found);
      gchar* message = nullptr;
      g_object_get(found, "text", &message, nullptr);
      text = message != nullptr ? message : "";
      g_free(message);
      first_label = gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(found), 1)));
      second_label = gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(found), 2)));
      gtk_dialog_response(GTK_DIALOG(found), 1);
      return true;
    });
    return {};
  };
  EXPECT_EQ(run(std::move(config)), 1);
  EXPECT_TRUE(window_hidden);
  EXPECT_EQ(title, "无法安全打开本地状态");
  EXPECT_EQ(text, "本地状态由更新版本创建。");
  EXPECT_EQ(first_label, "退出并使用更新版本");
  EXPECT_EQ(second_label, "重置本地状态并继续");
}

}  // namespace
}  // namespace quendrel::shell
