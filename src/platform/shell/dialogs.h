// The native dialogs of the desktop shell, behind one interface so that the
// start-up alerts and the file choosers can be driven by a scripted fake.
//
// Every call blocks its caller until the dialog is answered and may be made
// from any thread; the window implementation carries it to the main thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "domain/json_value.h"

namespace quendrel::shell {

enum class MessageDialogKind { warning, error };

// Two buttons with custom labels; the first one is the accepting one.
struct MessageDialogButtons {
  std::string first;
  std::string second;
  bool operator==(const MessageDialogButtons&) const = default;
};

struct MessageDialog {
  MessageDialogKind kind = MessageDialogKind::warning;
  std::string title;
  std::string text;
  // No custom buttons: the shell's single default button.
  std::optional<MessageDialogButtons> buttons;
  bool operator==(const MessageDialog&) const = default;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "md", "docx"
  bool operator==(const FileFilter&) const = default;
};

struct OpenDialogOptions {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool directory = false;
  bool multiple = false;
  bool operator==(const OpenDialogOptions&) const = default;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_path;  // a file name, or a path whose folder is opened
  std::vector<FileFilter> filters;
  bool operator==(const SaveDialogOptions&) const = default;
};

// A save dialog's answer with the first filter's extension added when the
// chosen name has none ("notes" -> "notes.md"); a name with an extension of
// its own is kept as chosen.
std::string path_with_default_extension(std::string path, const std::vector<FileFilter>& filters);

class ShellDialogs {
 public:
  virtual ~ShellDialogs() = default;
  // True only when the first button was chosen; closing the dialog is false.
  virtual bool show_message(const MessageDialog& dialog) = 0;
  // The chosen paths (exactly one unless `multiple`), or nothing when cancelled.
  virtual std::optional<std::vector<std::string>> choose_open(const OpenDialogOptions& options) = 0;
  // The chosen path, or nothing when cancelled.
  virtual std::optional<std::string> choose_save(const SaveDialogOptions& options) = 0;
};

// What a scripted dialog was asked, in order.
using DialogCall = std::variant<MessageDialog, OpenDialogOptions, SaveDialogOptions>;

// Answers dialogs from a list, one entry per dialog in the order they are
// shown, and records what each dialog asked. An entry answers:
// - a message dialog: `true` chooses the first button; anything else does not;
// - a file-open chooser: a path text, or a list of path texts (only the first
//   is taken unless `multiple`); anything else cancels;
// - a save chooser: a path text; anything else cancels.
// An empty path text cancels too. Past the end of the list, choosers answer
// cancelled and message dialogs their default, which is not the first button.
// With an echo stream, every message dialog is written there with the choice
// taken, so that whoever runs the process without a window sees what it was
// asked and why it stopped.
class ScriptedDialogs final : public ShellDialogs {
 public:
  explicit ScriptedDialogs(std::vector<JsonValue> answers = {}, std::FILE* echo = nullptr);

  bool show_message(const MessageDialog& dialog) override;
  std::optional<std::vector<std::string>> choose_open(const OpenDialogOptions& options) override;
  std::optional<std::string> choose_save(const SaveDialogOptions& options) override;

  std::vector<DialogCall> calls() const;

 private:
  std::optional<JsonValue> next(DialogCall call);

  mutable std::mutex mutex_;
  std::vector<JsonValue> answers_;
  std::size_t used_ = 0;
  std::vector<DialogCall> calls_;
  std::FILE* echo_ = nullptr;
};

// A message dialog and the choice taken, as ScriptedDialogs echoes it:
//   dialog (warning): TITLE
//   TEXT
//   buttons: [FIRST] [SECOND]          ([OK] for the single default button)
//   chosen: [LABEL] (by default | as answered)
std::string message_dialog_echo(const MessageDialog& dialog, bool first_chosen, bool answered);

// Reads a dialog answers file: one JSON list.
tl::expected<std::vector<JsonValue>, std::string> read_dialog_answers(const std::filesystem::path& file);

}  // namespace quendrel::shell
