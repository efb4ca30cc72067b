// The desktop's light or dark choice reaches the page's colour-scheme query.
#include <gtest/gtest.h>

#include "platform/shell/desktop_appearance.h"
#include "platform/shell/shell_host.h"
#include "window_probe.h"
#include "x_server.h"

namespace quendrel::shell {
namespace testing {
const EmbeddedFiles& test_page_files();
}  // namespace testing

namespace {

// A number or word outside the known ones must count as no preference, as 7 and the empty string
// do here.
TEST(DesktopAppearance, ReadsTheDesktopsWords) {
  EXPECT_EQ(color_scheme_from_portal(0), ColorScheme::no_preference);
  EXPECT_EQ(color_scheme_from_portal(1), ColorScheme::dark);
  EXPECT_EQ(color_scheme_from_portal(2), ColorScheme::light);
  EXPECT_EQ(color_scheme_from_portal(7), ColorScheme::no_preference);
  EXPECT_EQ(color_scheme_from_gnome("prefer-dark"), ColorScheme::dark);
  EXPECT_EQ(color_scheme_from_gnome("prefer-light"), ColorScheme::light);
  EXPECT_EQ(color_scheme_from_gnome("default"), ColorScheme::no_preference);
  EXPECT_EQ(color_scheme_from_gnome(""), ColorScheme::no_preference);
}

// Runs a whole shell on an X display, and a poll on the main thread drives it: ask the page,
// switch, ask again.
TEST(DesktopAppearance, TheDarkChoiceReachesThePagesColorSchemeQuery) {
  if (!testing::ensure_x_display()) GTEST_SKIP() << "no X server can be started here";
  std::vector<std::string> seen;
  ShellConfig config;
  // run_shell has to come back, for the checks stand after it.
  config.end_process_when_done = false;
  config.files = &testing::test_page_files();
  config.invoke_handler = [](ShellApp&, InvokeRequest&, InvokeResponder&) { return false; };
  config.setup = [&](ShellApp& app) -> tl::expected<void, std::string> {
    // If the page never answers, the run ends after a minute with status 2, and the test fails
    // instead of hanging.
    testing::after_on_main(60000, [&app] { app.exit(2); });
    // Ask the page, switch, ask again: light, then dark, then light.
    auto step = std::make_shared<int>(0);
    // Shared, because setup returns long before the polls and answers that use these. `seen` can
    // be a reference, as it outlives run_shell.
    auto busy = std::make_shared<bool>(false);
    testing::poll_on_main(
        [&app, &seen, step, busy] {
          WebKitWebView* view = testing::main_web_view();
          // The answer comes later than the question; `busy` keeps the next tick from asking again
          // meanwhile.
          if (view == nullptr || *busy) return false;
          if (webkit_web_view_is_loading(view)) return false;
          *busy = true;
          testing::evaluate_in_view(view, "matchMedia('(prefers-color-scheme: dark)').matches",
                                    [&app, &seen, step, busy](std::optional<std::string> answer) {
                                      // No answer is noted as "?", which matches none of the
                                      // expected words.
                                      seen.push_back(answer.value_or("?"));
                                      *busy = false;
                                      ++*step;
                                      // Each switch follows an answer, so the next question shows
                                      // its effect.
                                      if (*step == 1) apply_color_scheme(ColorScheme::dark);
                                      if (*step == 2) apply_color_scheme(ColorScheme::light);
                                      if (*step == 3) app.exit(0);
                                    });
          return *step >= 3;
        },
        200);
    return {};
  };
  char name[] = "quendrel";
  char* argv[] = {name, nullptr};
  const int status = run_shell(ShellOptions{}, capture_process_image(1, argv), std::move(config));
  // Polls still waiting hold references to the app and to `seen`.
  testing::stop_main_polls();
  ASSERT_EQ(status, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"false", "true", "false"}));
}

}  // namespace
}  // namespace quendrel::shell
