// Loaded ahead of the C library into the executable under test
// (LD_PRELOAD), it makes the disk slow for the temporary files of saves
// alone: each write() or fsync() (QUENDREL_TEST_SLOW_SAVE_CALL names which)
// of a regular file whose name holds ".part-" waits QUENDREL_TEST_SLOW_SAVE_MS
// first, having made the file QUENDREL_TEST_SLOW_SAVE_MARK, so that a test
// knows when the save is inside that call. Every other call goes straight
// through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

bool is_slowed_call(const char* call) {
  const char* slowed = std::getenv("QUENDREL_TEST_SLOW_SAVE_CALL");
  return slowed != nullptr && std::strcmp(slowed, call) == 0;
}

bool is_save_temporary(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  char name[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), name, sizeof name - 1);
  if (length <= 0) return false;
  name[length] = '\0';
  const char* base = std::strrchr(name, '/');
  return base != nullptr && base[1] == '.' && std::strstr(base, ".part-") != nullptr;
}

void wait_as_a_slow_disk() {
  if (const char* mark = std::getenv("QUENDREL_TEST_SLOW_SAVE_MARK")) {
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  const char* ms = std::getenv("QUENDREL_TEST_SLOW_SAVE_MS");
  const long wait_ms = ms != nullptr ? std::atol(ms) : 0;
  timespec left{wait_ms / 1000, (wait_ms % 1000) * 1000000};
  while (::nanosleep(&left, &left) != 0) {
  }
}

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
  static const auto real = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
  if (is_slowed_call("write") && is_save_temporary(fd)) wait_as_a_slow_disk();
  return real(fd, bytes, count);
}

int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  if (is_slowed_call("fsync") && is_save_temporary(fd)) wait_as_a_slow_disk();
  return real(fd);
}

}  // extern "C"
