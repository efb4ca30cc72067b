#include "platform/shell/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <glib.h>

#include "platform/fs/file_descriptor.h"
#include "platform/shell/stop_signals.h"

extern char** environ;

namespace quendrel::shell {
namespace {

void close_descriptors_on_exec() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Older kernels: mark each open descriptor one by one.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  closedir(dir);
}

}  // namespace

ProcessImage capture_process_image(int argc, char** argv) {
  ProcessImage image;
  image.executable = fs::running_executable_path().string();
  for (int i = 0; i < argc; ++i) image.arguments.emplace_back(argv[i]);
  if (image.executable.empty() && !image.arguments.empty()) image.executable = image.arguments.front();
  return image;
}

std::string replace_process_image(const ProcessImage& image,
                                  const std::vector<std::string>& extra_environment,
                                  const std::vector<int>& inherited) {
  // No stream is flushed here: a flush takes each stream's lock, which a
  // print of another thread holds for as long as a full pipe keeps its
  // write waiting, and the exec would wait with it, for good. The caller
  // writes its streams out first, where a stop still ends the wait.
  close_descriptors_on_exec();
  for (int fd : inherited) {
    if (fcntl(fd, F_SETFD, 0) != 0)
      return "cannot hand descriptor " + std::to_string(fd) + " on: " + std::strerror(errno);
  }
  std::vector<char*> argv;
  for (const auto& argument : image.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(image.executable.c_str()));
  argv.push_back(nullptr);
  // The additions replace variables of the same name.
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& extra : extra_environment) {
      std::string_view name = std::string_view(extra).substr(0, extra.find('=') + 1);
      if (text.starts_with(name)) replaced = true;
    }
    if (!replaced) envp.push_back(*entry);
  }
  for (const auto& extra : extra_environment) envp.push_back(const_cast<char*>(extra.c_str()));
  envp.push_back(nullptr);
  execve(image.executable.c_str(), argv.data(), envp.data());
  return "cannot restart " + image.executable + ": " + std::strerror(errno);
}

bool is_external_address(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  bool known = ((scheme == "http" || scheme == "https") && rest.starts_with("//") && rest.size() > 2) ||
               (scheme == "mailto" && !rest.empty());
  if (!known) return false;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

tl::expected<void, std::string> launch_external(const std::vector<std::string>& launcher,
                                                std::string_view url) {
  if (!is_external_address(url)) return tl::unexpected("refused to open " + std::string(url));
  if (launcher.empty()) return tl::unexpected(std::string("no launcher is configured"));
  std::vector<std::string> arguments = launcher;
  arguments.emplace_back(url);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD the child is reaped for us. It gets
  // the stop signals unblocked and SIGPIPE at its default, as a program
  // started from a shell has them.
  gboolean started = g_spawn_async(
      nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
      [](gpointer) { give_child_default_signals(); }, nullptr, nullptr, &error);
  if (!started) {
    std::string text =
        "cannot open " + std::string(url) + ": " + (error != nullptr ? error->message : "unknown");
    g_clear_error(&error);
    return tl::unexpected(text);
  }
  return {};
}

}  // namespace quendrel::shell
