// What the end and an install's restart wait for: the saves under way. Each
// allocation on a save's way from the page to its worker fails in turn, as
// memory running out would make it fail; whichever one it is, the save no
// longer counts as under way once the request has been dealt with, so
// neither the end nor a restart waits for a save that will never end.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "platform/shell/dialogs.h"
#include "platform/shell/plugin_commands.h"
#include "reply_recorder.h"

namespace {

// Counts down the allocations of the thread that arms it; the one that
// reaches zero fails.
thread_local long t_allocations_until_failure = -1;

}  // namespace

void* operator new(std::size_t size) {
  if (t_allocations_until_failure >= 0 && t_allocations_until_failure-- == 0) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace quendrel::shell {
namespace {

using namespace std::chrono_literals;

TEST(SavesUnderWay, NoFailedAllocationLeavesASaveCounted) {
  const std::filesystem::path folder =
      std::filesystem::path(::testing::TempDir()) / ("save-count-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string target = (folder / "export.md").string();
  bool failed_somewhere = true;
  for (long allocation = 0; failed_somewhere && allocation < 10000; ++allocation) {
    SCOPED_TRACE("allocation " + std::to_string(allocation));
    ScriptedDialogs dialogs({JsonValue(target)});
    TaskRuntime tasks(1);
    ShellPlugins plugins(dialogs, tasks);
    testing::ReplyRecorder chosen;
    InvokeRequest save_dialog;
    save_dialog.command = "plugin:dialog|save";
    save_dialog.payload = JsonValue(JsonObject{});
    plugins.handle(std::move(save_dialog), chosen.responder("plugin:dialog|save"));
    ASSERT_TRUE(chosen.first().has_value());

    InvokeRequest write;
    write.command = "plugin:fs|write_file";
    write.payload = InvokeBytes{"# A conversation\n"};
    write.headers["path"] = target;
    testing::ReplyRecorder written;
    InvokeResponder responder = written.responder(write.command);
    failed_somewhere = false;
    t_allocations_until_failure = allocation;
    try {
      plugins.handle(std::move(write), std::move(responder));
    } catch (const std::bad_alloc&) {
      failed_somewhere = true;
    }
    failed_somewhere = failed_somewhere || t_allocations_until_failure < 0;
    t_allocations_until_failure = -1;
    EXPECT_TRUE(plugins.wait_for_saves(std::chrono::steady_clock::now() + 10s)) << "a save stays counted";
    // The jobs refer to the plugins: the workers end first, as in the shell.
    tasks.shut_down();
  }
  EXPECT_FALSE(failed_somewhere) << "the save never came through";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quendrel::shell
