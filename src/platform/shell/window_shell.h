// The window "main" with its web view: the page served from the embedded
// files through the app's own URI scheme, the script bridge and the
// navigation rules. Lives on the main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/shell/embedded_files.h"
#include "platform/shell/invoke.h"

typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;

namespace quendrel::shell {

// The page's address: "quendrel://app/" followed by the entry document.
inline constexpr std::string_view kAppScheme = "quendrel";
inline constexpr std::string_view kAppOrigin = "quendrel://app";

struct WindowSettings {
  std::string title = "Quendrel";
  int width = 1180;
  int height = 760;
  int min_width = 840;
  int min_height = 560;
  std::string entry = "index.html";
};

struct WindowCallbacks {
  // A request from the page (main thread); the responder may answer later.
  std::function<void(InvokeRequest, InvokeResponder)> invoke;
  // The user closed the window.
  std::function<void()> closed;
  // The page tried to go to an address outside the app that is opened
  // outside (http, https, mailto).
  std::function<void(const std::string& url)> open_external;
};

class MainWindow {
 public:
  static tl::expected<std::unique_ptr<MainWindow>, std::string> create(const EmbeddedFiles& files,
                                                                       WindowSettings settings, std::string token,
                                                                       WindowCallbacks callbacks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void hide();
  void evaluate(const std::string& script);

  struct Parts;

 private:
  explicit MainWindow(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// The reply of the window's script channel: the array [resolved, JSON text of
// the value], which the page's bridge reads with JSON.parse. A new reference.
JSCValue* window_reply_value(JSCContext* context, InvokeReply reply);

// True for addresses of the app's own page: "quendrel://app/...".
bool is_app_address(std::string_view url);

}  // namespace quendrel::shell
