// Loaded ahead of the C library into the executable under test
// (LD_PRELOAD), it makes the disk slow for one kind of file alone, each
// slowed call waiting QUENDREL_TEST_SLOW_MS first, having made the file
// QUENDREL_TEST_SLOW_MARK, so that a test knows when the program is inside
// that call:
//   - the temporary files of saves (a regular file whose name begins with
//     a dot and holds ".part-"): each write(), fsync() or unlink() of one,
//     as QUENDREL_TEST_SLOW_SAVE_CALL names them ("fsync", or a list such
//     as "fsync,unlink");
//   - the index's WAL ("index.sqlite3-wal"): each write of it while the
//     file QUENDREL_TEST_SLOW_INDEX_WHILE exists, so that the write a scan
//     makes from then on holds the index's writer;
//   - every file and folder: each fsync() or fdatasync() of one while the
//     file QUENDREL_TEST_SLOW_SYNC_WHILE exists, as a disk that another
//     program loads takes its time over each sync;
//   - the file named QUENDREL_TEST_HOLD_SYNC_OF ("state.sqlite3-wal"): each
//     fsync() or fdatasync() of it waits, having made the mark, for as long
//     as the file QUENDREL_TEST_HOLD_SYNC_WHILE exists, so that the commit
//     or the checkpoint that syncs it holds its writer until the test lets
//     it go.
// Every other call goes straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace {

bool is_slowed_save_call(std::string_view call) {
  const char* slowed = std::getenv("QUENDREL_TEST_SLOW_SAVE_CALL");
  if (slowed == nullptr) return false;
  std::string_view list(slowed);
  for (;;) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == call) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool is_save_temporary_name(std::string_view name) {
  return name.starts_with('.') && name.find(".part-") != std::string_view::npos;
}

// The name of the regular file open as `fd`; empty for anything else.
std::string regular_file_name(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
  char name[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), name, sizeof name - 1);
  if (length <= 0) return {};
  const std::string_view path(name, static_cast<std::size_t>(length));
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_save_temporary(int fd) { return is_save_temporary_name(regular_file_name(fd)); }

// A regular file at `path` named as a save's temporary file.
bool is_save_temporary_at(const char* path) {
  struct stat info {};
  if (::lstat(path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const std::string_view whole(path);
  const std::size_t slash = whole.rfind('/');
  return is_save_temporary_name(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
}

bool is_held_index_wal(int fd) {
  const char* while_there = std::getenv("QUENDREL_TEST_SLOW_INDEX_WHILE");
  if (while_there == nullptr || ::access(while_there, F_OK) != 0) return false;
  return regular_file_name(fd) == "index.sqlite3-wal";
}

bool is_held_sync() {
  const char* while_there = std::getenv("QUENDREL_TEST_SLOW_SYNC_WHILE");
  return while_there != nullptr && ::access(while_there, F_OK) == 0;
}

void make_the_mark() {
  if (const char* mark = std::getenv("QUENDREL_TEST_SLOW_MARK")) {
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
}

void sleep_ms(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&left, &left) != 0) {
  }
}

void wait_as_a_slow_disk() {
  make_the_mark();
  const char* ms = std::getenv("QUENDREL_TEST_SLOW_MS");
  sleep_ms(ms != nullptr ? std::atol(ms) : 0);
}

// A sync of the file the test holds, made while it holds it: waits until
// the test lets it go.
void hold_a_named_sync(int fd) {
  const char* name = std::getenv("QUENDREL_TEST_HOLD_SYNC_OF");
  const char* while_there = std::getenv("QUENDREL_TEST_HOLD_SYNC_WHILE");
  if (name == nullptr || while_there == nullptr || ::access(while_there, F_OK) != 0) return;
  if (regular_file_name(fd) != name) return;
  make_the_mark();
  while (::access(while_there, F_OK) == 0) sleep_ms(5);
}

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
  static const auto real = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
  if ((is_slowed_save_call("write") && is_save_temporary(fd)) || is_held_index_wal(fd)) wait_as_a_slow_disk();
  return real(fd, bytes, count);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
  static const auto real = next_definition<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (is_held_index_wal(fd)) wait_as_a_slow_disk();
  return real(fd, bytes, count, offset);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  static const auto real = next_definition<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (is_held_index_wal(fd)) wait_as_a_slow_disk();
  return real(fd, bytes, count, offset);
}

int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  if ((is_slowed_save_call("fsync") && is_save_temporary(fd)) || is_held_sync()) wait_as_a_slow_disk();
  hold_a_named_sync(fd);
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fdatasync");
  if (is_held_sync()) wait_as_a_slow_disk();
  hold_a_named_sync(fd);
  return real(fd);
}

int unlink(const char* path) {
  static const auto real = next_definition<int (*)(const char*)>("unlink");
  if (is_slowed_save_call("unlink") && is_save_temporary_at(path)) wait_as_a_slow_disk();
  return real(path);
}

}  // extern "C"
