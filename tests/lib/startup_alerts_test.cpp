// The two start-up alerts driven through scripted dialogs: what each shows,
// how it ends the process, and which files it deletes or keeps.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_shell_app.h"
#include "lib/startup_alerts.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

using shell::DialogCall;
using shell::MessageDialog;

// The two ends exclude each other: exit_1 means exit code 1 and no restart, restart means one
// restart and no exit code.
enum class End { exit_1, restart };

// Serves twice in a case: as what is written before the alert runs, and as what must still exist
// after it.
struct Files {
  bool state, wal, shm;
};

TEST(NewerStateAlert, FollowsTheDialogScript) {
  struct Case {
    std::string_view name;
    // One answer per dialog, in order, true being its first button. {false, true} declines to quit
    // at the choice, then accepts the reset at the confirmation. With no answers left a dialog
    // counts as closed, which takes the same way as false: {} still goes through both dialogs and
    // quits.
    std::vector<JsonValue> answers;
    Files before;
    // Takes precedence over before.state: the state path then becomes a folder instead of a file.
    bool state_is_a_folder;
    std::vector<MessageDialog> shown;
    End end;
    Files after;
  };
  const MessageDialog choice = newer_state_choice_dialog();
  const MessageDialog confirm = newer_state_confirmation_dialog();
  const MessageDialog failure = newer_state_failure_dialog();
  const Case kCases[] = {
      {"quit with the first button",
       {JsonValue(true)},
       {true, true, true},
       false,
       {choice},
       End::exit_1,
       {true, true, true}},
      {"closing the choice leads to the confirmation, cancelling it quits",
       {},
       {true, true, true},
       false,
       {choice, confirm},
       End::exit_1,
       {true, true, true}},
      {"confirmed reset deletes the three files and restarts",
       {JsonValue(false), JsonValue(true)},
       {true, true, true},
       false,
       {choice, confirm},
       End::restart,
       {false, false, false}},
      {"a reset without journal files",
       {JsonValue(false), JsonValue(true)},
       {true, false, false},
       false,
       {choice, confirm},
       End::restart,
       {false, false, false}},
      {"a state path that cannot be deleted stops before the journal files",
       {JsonValue(false), JsonValue(true), JsonValue(true)},
       {true, true, true},
       true,
       {choice, confirm, failure},
       End::exit_1,
       {true, true, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tree;
    // The file inside matters: a folder that is not empty cannot be removed by a plain delete, so
    // the reset fails at its first step. The journals must then survive, since a state left
    // without its WAL could lose commits.
    if (c.state_is_a_folder) {
      tree.write("data/state.sqlite3/keep", "x");
    } else if (c.before.state) {
      tree.write("data/state.sqlite3", "state");
    }
    // Each journal is written on its own, so a case can leave both out and show that a missing one
    // is no failure: the reset still restarts, with no failure dialog.
    if (c.before.wal) tree.write("data/state.sqlite3-wal", "wal");
    if (c.before.shm) tree.write("data/state.sqlite3-shm", "shm");
    tree.write("data/index.sqlite3", "index");
    tree.write("data/scan-authorized", "");

    testing::FakeShellApp app(c.answers);
    // Only the state file's path is handed over, so the names of the two journals have to be
    // derived from it.
    show_newer_state_dialog(app, tree.path("data/state.sqlite3"));

    // Comparing whole lists checks order and number too: a dialog too many fails like a missing
    // one.
    std::vector<DialogCall> expected(c.shown.begin(), c.shown.end());
    EXPECT_EQ(app.dialog_calls(), expected);
    if (c.end == End::exit_1) {
      EXPECT_EQ(app.exit_code(), 1);
      EXPECT_EQ(app.restarts(), 0);
    } else {
      EXPECT_EQ(app.exit_code(), std::nullopt);
      EXPECT_EQ(app.restarts(), 1);
    }
    // exists() is also true for a folder, so after.state holds in the case whose state path could
    // not be deleted.
    EXPECT_EQ(std::filesystem::exists(tree.path("data/state.sqlite3")), c.after.state);
    EXPECT_EQ(std::filesystem::exists(tree.path("data/state.sqlite3-wal")), c.after.wal);
    EXPECT_EQ(std::filesystem::exists(tree.path("data/state.sqlite3-shm")), c.after.shm);
    // An alert never touches the index or the scan marker.
    EXPECT_TRUE(std::filesystem::exists(tree.path("data/index.sqlite3")));
    EXPECT_TRUE(std::filesystem::exists(tree.path("data/scan-authorized")));
  }
}

// The script test takes its expected dialogs from these same functions and would not notice a
// changed text or swapped buttons. The literals here pin them.
TEST(NewerStateAlert, DialogTextsAndButtons) {
  const MessageDialog choice = newer_state_choice_dialog();
  EXPECT_EQ(choice.kind, shell::MessageDialogKind::warning);
  EXPECT_EQ(choice.title, "无法安全打开本地状态");
  EXPECT_EQ(choice.text,
            "本地状态由更新版本创建，当前版本无法安全打开。\n\n重置会清除设置和收藏；不会删除 Codex、Claude "
            "Code 或 "
            "Antigravity 的原始会话文件。扫描授权会保留，启动后将自动更新本地会话。");
  // Order carries meaning, as the answer only tells whether the first button was pressed: here the
  // first one quits and keeps everything.
  EXPECT_EQ(choice.buttons, (shell::MessageDialogButtons{"退出并使用更新版本", "重置本地状态并继续"}));

  const MessageDialog confirm = newer_state_confirmation_dialog();
  EXPECT_EQ(confirm.kind, shell::MessageDialogKind::warning);
  EXPECT_EQ(confirm.title, "确认重置本地状态");
  EXPECT_EQ(confirm.text,
            "确认重置本地状态？此操作会清除本应用保存的设置和收藏，无法撤销。原始会话文件不会受影响。");
  // The other way round from the choice: the first button is the one that deletes, so closing the
  // dialog cancels.
  EXPECT_EQ(confirm.buttons, (shell::MessageDialogButtons{"确认重置本地状态", "取消"}));

  const MessageDialog failure = newer_state_failure_dialog();
  EXPECT_EQ(failure.kind, shell::MessageDialogKind::error);
  EXPECT_EQ(failure.title, "重置本地状态失败");
  EXPECT_EQ(failure.text, "无法重置本地状态。请确认应用数据目录可写后重试。");
  EXPECT_EQ(failure.buttons, std::nullopt);
}

// The alert's thread function is called directly, so it has finished, and its calls can be read,
// once it returns.
TEST(CompatibilityAlert, TellsTheCodeAndQuitsWhateverTheAnswer) {
  for (bool first_button : {true, false}) {
    SCOPED_TRACE(first_button);
    testing::TempTree tree;
    tree.write("data/state.sqlite3", "state");
    tree.write("data/index.sqlite3", "index");
    testing::FakeShellApp app({JsonValue(first_button)});
    database_compatibility_alert_thread_main(app, "storage.index_database_identity_mismatch");

    // The code given to the alert must appear unchanged at the end of the text, and both answers
    // must lead to this one dialog and exit code 1.
    MessageDialog expected{
        shell::MessageDialogKind::error, "无法安全打开数据库",
        "本机数据库与当前版本不兼容。为保护设置和收藏，应用已停止启动，且不会修改或删除数据库。"
        "\n\n请改用创建该数据库的版本或更新版本。\n\n错误代码："
        "storage.index_database_identity_mismatch",
        std::nullopt};
    EXPECT_EQ(app.dialog_calls(), std::vector<DialogCall>{expected});
    EXPECT_EQ(app.exit_code(), 1);
    EXPECT_EQ(app.restarts(), 0);
    EXPECT_TRUE(std::filesystem::exists(tree.path("data/state.sqlite3")));
    EXPECT_TRUE(std::filesystem::exists(tree.path("data/index.sqlite3")));
  }
}

}  // namespace
}  // namespace quendrel
