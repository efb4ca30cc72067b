// The native dialogs of the window mode, shown by GTK on the main thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/shell/dialogs.h"
#include "platform/shell/main_loop.h"

namespace quendrel::shell {

class GtkShellDialogs final : public ShellDialogs {
 public:
  explicit GtkShellDialogs(MainLoop& loop) : loop_(loop), shared_(std::make_shared<Shared>()) {}
  ~GtkShellDialogs() override { shut_down(); }

  bool show_message(const MessageDialog& dialog) override;
  std::optional<std::vector<std::string>> choose_open(const OpenDialogOptions& options) override;
  std::optional<std::string> choose_save(const SaveDialogOptions& options) override;

  // Releases every caller still waiting (the loop has ended): a message
  // dialog then answers not-first, a chooser cancelled. Later calls do too.
  void shut_down();

  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool shut_down = false;
  };

 private:
  template <class R>
  R ask(std::function<void(std::function<void(R)>)> show, R cancelled);

  MainLoop& loop_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quendrel::shell
