#include "x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>

extern char** environ;

namespace quendrel::shell::testing {
namespace {

pid_t g_server = -1;

void stop_server() {
  if (g_server > 0) {
    ::kill(g_server, SIGTERM);
    int status = 0;
    ::waitpid(g_server, &status, 0);
    g_server = -1;
  }
}

bool start_server() {
  gchar* program = g_find_program_in_path("Xvfb");
  if (program == nullptr) return false;
  std::string path = program;
  g_free(program);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server writes its display number to descriptor 3.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> arguments = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24",
                                        "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  int spawned = posix_spawn(&g_server, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    g_server = -1;
    return false;
  }
  std::atexit(stop_server);
  std::string number;
  char c = 0;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0 || ::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    stop_server();
    return false;
  }
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

}  // namespace

bool ensure_x_display() {
  static const bool ready = [] {
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // The file chooser keeps its settings; here they stay in memory.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    return start_server();
  }();
  return ready;
}

}  // namespace quendrel::shell::testing

// Under the leak checker: the font library, the script engine and GLib's own
// start-up keep memory for the life of the process, which it would report
// as leaks; so does the file chooser's list for the sort keys of the names it
// was still reading when the dialog closed.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:_dl_init\n"
         "leak:g_utf8_collate_key_for_filename\n";
}

// Those libraries are built without frame pointers: only the slow unwinder
// sees far enough up their stacks for the suppressions to match.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
