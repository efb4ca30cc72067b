/*
 * Answers dialogs from a prepared list instead of showing them. Each dialog method passes its
 * request to next(), which records it and hands out the following answer, and then reads that
 * answer in its own way. An answer of the wrong kind is used up all the same and counts as not
 * accepted or cancelled. One mutex guards the record and the position in the list, so dialogs may
 * come from several threads. The free functions load such a list, word the echo and complete a
 * save name.
 */
#include "platform/shell/dialogs.h"

#include <fstream>
#include <sstream>

namespace quendrel::shell {

ScriptedDialogs::ScriptedDialogs(std::vector<JsonValue> answers, std::FILE* echo)
    : answers_(std::move(answers)), echo_(echo) {}

std::optional<JsonValue> ScriptedDialogs::next(DialogCall call) {
  std::lock_guard lock(mutex_);
  // Recorded before the list is checked, so that calls() also shows dialogs asked after the
  // answers ran out.
  calls_.push_back(std::move(call));
  if (used_ >= answers_.size()) return std::nullopt;
  return answers_[used_++];
}

bool ScriptedDialogs::show_message(const MessageDialog& dialog) {
  auto answer = next(dialog);
  const bool first = answer && answer->is_bool() && answer->as_bool();
  if (echo_ != nullptr) {
    const std::string text = message_dialog_echo(dialog, first, answer.has_value());
    std::fputs(text.c_str(), echo_);
    std::fflush(echo_);
  }
  return first;
}

std::string message_dialog_echo(const MessageDialog& dialog, bool first_chosen, bool answered) {
  std::string out = "dialog (";
  out += dialog.kind == MessageDialogKind::error ? "error" : "warning";
  out += "): " + dialog.title + "\n" + dialog.text + "\n";
  const std::string first = dialog.buttons ? dialog.buttons->first : std::string("OK");
  out += "buttons: [" + first + "]";
  if (dialog.buttons) out += " [" + dialog.buttons->second + "]";
  // Without custom buttons there is one button, whatever the answer.
  const std::string& chosen = first_chosen || !dialog.buttons ? first : dialog.buttons->second;
  out += "\nchosen: [" + chosen + "] " + (answered ? "(as answered)" : "(by default)") + "\n";
  return out;
}

std::optional<std::vector<std::string>> ScriptedDialogs::choose_open(const OpenDialogOptions& options) {
  auto answer = next(options);
  if (!answer) return std::nullopt;
  std::vector<std::string> paths;
  if (answer->is_string()) {
    paths.push_back(answer->as_string());
  } else if (answer->is_array()) {
    for (const auto& element : answer->as_array()) {
      // One element that is not a text cancels the whole choice, even when the elements before it
      // are usable.
      if (!element.is_string()) return std::nullopt;
      paths.push_back(element.as_string());
    }
  }
  if (paths.empty()) return std::nullopt;
  // Checked before the list is cut to one: ["a.md", ""] cancels even without `multiple`.
  for (const auto& path : paths) {
    if (path.empty()) return std::nullopt;
  }
  if (!options.multiple) paths.resize(1);
  return paths;
}

std::optional<std::string> ScriptedDialogs::choose_save(const SaveDialogOptions& options) {
  auto answer = next(options);
  if (!answer || !answer->is_string() || answer->as_string().empty()) return std::nullopt;
  return answer->as_string();
}

std::vector<DialogCall> ScriptedDialogs::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

tl::expected<std::vector<JsonValue>, std::string> read_dialog_answers(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return tl::unexpected("cannot read the dialog answers file " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = parse_json_text(text.str());
  if (!parsed) return tl::unexpected("the dialog answers file " + file.string() + " is not JSON: " + parsed.error());
  if (!parsed->is_array()) {
    return tl::unexpected("the dialog answers file " + file.string() + " must hold a JSON list");
  }
  return std::move(parsed->as_array());
}

std::string path_with_default_extension(std::string path, const std::vector<FileFilter>& filters) {
  if (filters.empty() || filters.front().extensions.empty() || filters.front().extensions.front().empty()) {
    return path;
  }
  std::size_t slash = path.rfind('/');
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  std::size_t dot = name.rfind('.');
  // A dot counts as starting an extension only inside the name: "notes.txt" is kept, while
  // ".notes" becomes ".notes.md". A path ending in a slash has no name and is returned unchanged.
  if (name.empty() || (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size())) return path;
  // The trailing dot goes first, so "notes." becomes "notes.md" and not "notes..md".
  if (!name.empty() && name.back() == '.') path.pop_back();
  return path + "." + filters.front().extensions.front();
}

}  // namespace quendrel::shell
