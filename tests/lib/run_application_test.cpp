// The start of the program: the configuration thread and what the shell is
// given.
#include <pthread.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "lib/run_application.h"

namespace quendrel {
namespace {

TEST(ConfigurationThread, BuildsOnItsOwnLargeStackAndReportsFailures) {
  std::size_t stack = 0;
  std::thread::id builder;
  auto built = build_on_configuration_thread([&] {
    pthread_attr_t attributes;
    // Asks about the calling thread, so it has to run inside the builder; outside it would measure
    // the test's own stack.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    builder = std::this_thread::get_id();
    return shell::ShellConfig{};
  });
  ASSERT_TRUE(built.has_value());
  // 8 << 20 is 8,388,608 bytes, or 8 MiB; a larger stack passes too.
  EXPECT_GE(stack, std::size_t{8} << 20);
  EXPECT_NE(builder, std::this_thread::get_id());

  // The return type is spelled out because a lambda that only throws would otherwise be deduced to
  // return void, not a configuration.
  auto thrown =
      build_on_configuration_thread([]() -> shell::ShellConfig { throw std::runtime_error("no window"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), "building the generated configuration failed: no window");

  // A stack the system refuses: the thread is never made.
  auto refused = build_on_configuration_thread([] { return shell::ShellConfig{}; }, 1);
  ASSERT_FALSE(refused.has_value());
  // Only the beginning is compared, which leaves the wording of the reason after the colon open.
  EXPECT_TRUE(refused.error().starts_with("unable to create thread with 8MiB stack: ")) << refused.error();
}

TEST(ConfigurationThread, TheShellGetsTheWindowTheFrontEndAndBothHooks) {
  auto config = build_on_configuration_thread(application_shell_config);
  // Stops the test here on a failed build, since the lines below dereference the result.
  ASSERT_TRUE(config.has_value());
  EXPECT_NE(config->files, nullptr);
  // Both hooks are only checked for being set; neither is called here.
  EXPECT_TRUE(static_cast<bool>(config->invoke_handler));
  EXPECT_TRUE(static_cast<bool>(config->setup));
  EXPECT_EQ(config->window.title, "Quendrel");
  EXPECT_EQ(config->window.width, 1180);
  EXPECT_EQ(config->window.height, 760);
  EXPECT_EQ(config->window.min_width, 840);
  EXPECT_EQ(config->window.min_height, 560);
  EXPECT_EQ(config->window.entry, "index.html");
}

}  // namespace
}  // namespace quendrel
