// A signed package that hangs in its trial start: it records version 0.9.0
// as our builds do, and answers the version option by never answering.
// Before it waits it leaves its process id in the folder
// QUENDREL_TEST_TRIAL_PIDS ("trial-PID"), and when QUENDREL_TEST_TRIAL_FORK
// is set it starts a child that waits too ("child-PID"), so that a test can
// look for both afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/updates/executable_file.h"

extern "C" {
__attribute__((used)) constinit volatile quendrel::updates::VersionSlot quendrel_version_slot =
    quendrel::updates::make_version_slot("0.9.0");
}

namespace {

void leave_pid(const char* kind) {
  const char* folder = std::getenv("QUENDREL_TEST_TRIAL_PIDS");
  if (folder == nullptr) return;
  const std::string path = std::string(folder) + "/" + kind + "-" + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return 3;
  if (std::getenv("QUENDREL_TEST_TRIAL_FORK") != nullptr && ::fork() == 0) {
    leave_pid("child");
    for (;;) ::pause();
  }
  leave_pid("trial");
  for (;;) ::pause();
}
