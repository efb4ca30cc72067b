#include "lib/startup_alerts.h"

#include "infrastructure/sqlite/database_files.h"

namespace quendrel {

using shell::MessageDialog;
using shell::MessageDialogButtons;
using shell::MessageDialogKind;

MessageDialog newer_state_choice_dialog() {
  return {MessageDialogKind::warning, "无法安全打开本地状态",
          "本地状态由更新版本创建，当前版本无法安全打开。\n\n"
          "重置会清除设置和收藏；不会删除 Codex、Claude Code 或 Antigravity 的原始会话文件。"
          "扫描授权会保留，启动后将自动更新本地会话。",
          MessageDialogButtons{"退出并使用更新版本", "重置本地状态并继续"}};
}

MessageDialog newer_state_confirmation_dialog() {
  return {MessageDialogKind::warning, "确认重置本地状态",
          "确认重置本地状态？此操作会清除本应用保存的设置和收藏，无法撤销。原始会话文件不会受影响。",
          MessageDialogButtons{"确认重置本地状态", "取消"}};
}

MessageDialog newer_state_failure_dialog() {
  return {MessageDialogKind::error, "重置本地状态失败", "无法重置本地状态。请确认应用数据目录可写后重试。",
          std::nullopt};
}

MessageDialog database_compatibility_dialog(std::string_view error_code) {
  std::string text =
      "本机数据库与当前版本不兼容。为保护设置和收藏，应用已停止启动，且不会修改或删除数据库。\n\n"
      "请改用创建该数据库的版本或更新版本。\n\n错误代码：";
  text += error_code;
  return {MessageDialogKind::error, "无法安全打开数据库", std::move(text), std::nullopt};
}

MessageDialog startup_failure_dialog(std::string_view failure) {
  std::string text = "Quendrel 无法启动。本机数据未被修改或删除。\n\n错误：";
  text += failure;
  return {MessageDialogKind::error, "无法启动 Quendrel", std::move(text), std::nullopt};
}

void show_newer_state_dialog(shell::ShellApp& app, const std::filesystem::path& state_path) {
  // The first button of the choice quits; closing the dialog goes on to the
  // confirmation like its second button.
  if (app.dialogs().show_message(newer_state_choice_dialog())) {
    app.exit(kStartupAlertExitCode);
    return;
  }
  if (!app.dialogs().show_message(newer_state_confirmation_dialog())) {
    app.exit(kStartupAlertExitCode);
    return;
  }
  // The failed open released the databases before this thread started, so
  // nothing of ours holds the files. The index and the scan marker stay.
  if (remove_database_file_set(state_path)) {
    app.restart();
    return;
  }
  app.dialogs().show_message(newer_state_failure_dialog());
  app.exit(kStartupAlertExitCode);
}

void newer_state_alert_thread_main(shell::ShellApp& app, const std::filesystem::path& state_path) {
  show_newer_state_dialog(app, state_path);
}

void database_compatibility_alert_thread_main(shell::ShellApp& app, const std::string& error_code) {
  app.dialogs().show_message(database_compatibility_dialog(error_code));
  app.exit(kStartupAlertExitCode);
}

}  // namespace quendrel
