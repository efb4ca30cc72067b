#include "platform/updates/executable_file.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "domain/identifiers.h"
#include "domain/semantic_version.h"
#include "platform/fs/file_descriptor.h"
#include "platform/fs/leftover_files.h"
#include "platform/threads/background_threads.h"

extern char** environ;

namespace quendrel::updates {
namespace {

using Clock = std::chrono::steady_clock;

// More than any version line; a child that writes more is not ours.
constexpr std::size_t kTrialOutputCap = 256;

std::string failure(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// ".{name}.update-{pid}-{attempt}", the temporary name of a replacement.
std::string temporary_name(std::string_view name, std::uint64_t process_id, int attempt) {
  return "." + std::string(name) + ".update-" + std::to_string(process_id) + "-" + std::to_string(attempt);
}

// A number as std::to_string writes it, and nothing else ("+1", "01" fail).
std::optional<std::uint64_t> canonical_number(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || std::to_string(value) != digits) {
    return std::nullopt;
  }
  return value;
}

// The process id in a temporary name of a replacement of `name`.
std::optional<std::uint64_t> replacement_owner(std::string_view file_name, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".update-";
  if (!file_name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = file_name.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !canonical_number(rest.substr(dash + 1))) return std::nullopt;
  return canonical_number(rest.substr(0, dash));
}

// A descriptor above the standard ones (closed on exec), so that moving it
// onto one of them in the child never finds it there already.
fs::UniqueFd above_standard(int fd) {
  if (fd < 0 || fd > 2) return fs::UniqueFd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return fs::UniqueFd(moved);
}

bool pipe_above_standard(fs::UniqueFd& read_end, fs::UniqueFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end = above_standard(ends[0]);
  write_end = above_standard(ends[1]);
  return read_end.get() >= 0 && write_end.get() >= 0;
}

// What the child of a trial start is given; everything is made before the
// fork, since the child of a threaded process may only make system calls.
struct TrialChild {
  const char* program;
  char* const* argv;
  int null_device;  // read and written: its input and its errors
  int output;       // the pipe's write end, its output
  int exec_error;   // where it reports a failed exec (closed by a good one)
  pid_t parent;
};

[[noreturn]] void report_and_exit(int exec_error) {
  const int error = errno;
  [[maybe_unused]] const ssize_t told = ::write(exec_error, &error, sizeof error);
  ::_exit(127);
}

// The child's side, between fork and exec.
[[noreturn]] void exec_trial_child(const TrialChild& child) {
  // A group of its own, so that whatever it starts can be ended with it.
  ::setpgid(0, 0);
  // It dies with this process, however this process ends (a kill included).
  // A parent that ended before the request took effect is already gone: the
  // child then has another parent and ends at once.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(child.exec_error);
  if (::getppid() != child.parent) ::_exit(127);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(child.null_device, 0) < 0 || ::dup2(child.output, 1) < 0 || ::dup2(child.null_device, 2) < 0) {
    report_and_exit(child.exec_error);
  }
  // Nothing of this process but the output reaches the new program; the
  // error pipe stays open until the exec closes it.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : rlim_t{65536};
    for (rlim_t fd = 3; fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  ::execve(child.program, child.argv, environ);
  report_and_exit(child.exec_error);
}

// Starts the child; answers its id, or the errno of a failed start.
tl::expected<pid_t, int> fork_trial_child(TrialChild child) {
  fs::UniqueFd error_read;
  fs::UniqueFd error_write;
  if (!pipe_above_standard(error_read, error_write)) return tl::unexpected(errno);
  child.exec_error = error_write.get();
  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(errno);
  if (pid == 0) exec_trial_child(child);
  // Set from both sides, so the group exists before this side ever ends it;
  // after the exec the child's own call has made it.
  ::setpgid(pid, pid);
  error_write.reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(error_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(error);
  }
  return pid;
}

// Waits for the child to end, until `deadline` or a stop of the process,
// without reaping it: its id is also its group's, and stays taken until
// then. Then ends whatever of the group is left (the child itself when it
// did not end, and anything it started) and reaps the child. Answers its wait
// status, or none when it had to be killed.
std::optional<int> end_trial_child(pid_t child, Clock::time_point deadline) {
  bool exited = false;
  for (;;) {
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && info.si_pid == child) {
      exited = true;
      break;
    }
    if (waited < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline || background_stop_requested()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!exited) ::kill(child, SIGKILL);
  ::kill(-child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!exited) return std::nullopt;
  return status;
}

tl::expected<void, std::string> run_trial_start(const std::filesystem::path& executable,
                                                std::string_view version, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  fs::UniqueFd output;
  fs::UniqueFd child_output;
  if (!pipe_above_standard(output, child_output))
    return tl::unexpected(failure("no pipe for the trial start"));
  fs::UniqueFd null_device = above_standard(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_device.get() < 0) return tl::unexpected(failure("no /dev/null for the trial start"));

  std::string program = executable.string();
  std::string option(kVersionOption);
  char* argv[] = {program.data(), option.data(), nullptr};
  const TrialChild setup{program.c_str(), argv, null_device.get(), child_output.get(), -1, ::getpid()};

  tl::expected<pid_t, int> child = tl::unexpected(0);
  for (int attempt = 0;; ++attempt) {
    child = fork_trial_child(setup);
    // Another thread's fork may hold the new file open for writing for a
    // moment (until that child's exec closes it): the file is busy then.
    if (child || child.error() != ETXTBSY || attempt >= 20 || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child_output.reset();
  null_device.reset();
  if (!child) {
    return tl::unexpected("the new executable cannot be started: " +
                          std::string(std::strerror(child.error())));
  }

  std::string printed;
  bool ended = false;
  // Read in short waits, so that a process that is ending ends the trial too.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  while (!ended && printed.size() <= kTrialOutputCap && !background_stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd wait{output.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min(left, kSlice).count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    char buffer[kTrialOutputCap];
    const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
    } else {
      printed.append(buffer, static_cast<std::size_t>(got));
    }
  }
  const std::optional<int> status = end_trial_child(*child, ended ? deadline : Clock::now());
  if (!status) return tl::unexpected(std::string("the new executable did not end in time"));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return tl::unexpected(std::string("the new executable failed its trial start"));
  }
  if (printed != std::string(version) + "\n") {
    return tl::unexpected("the new executable says it is " + printed.substr(0, 64) + ", not " +
                          std::string(version));
  }
  return {};
}

// Finds the version slots of an executable's bytes as they come, a piece at
// a time, so that a file of any length is read through a small buffer. A
// marker is judged once the whole of its slot is at hand, or the bytes have
// ended: the pieces may be cut anywhere, and the answer is that of the bytes
// taken whole.
class VersionSlotScan {
 public:
  void feed(std::string_view bytes) {
    std::string_view view = bytes;
    if (!tail_.empty()) {
      tail_.append(bytes);
      view = tail_;
    }
    // A marker from here on may have its slot only partly at hand.
    const std::size_t whole = view.size() >= kVersionSlotBytes ? view.size() - kVersionSlotBytes + 1 : 0;
    judge(view, whole);
    tail_ = std::string(view.substr(whole));
  }

  // What the bytes fed so far record, taken as all there is.
  std::optional<std::string> version() const {
    VersionSlotScan ended = *this;
    ended.judge(ended.tail_, ended.tail_.size());
    if (ended.slots_ != 1) return std::nullopt;
    return ended.found_;
  }

 private:
  // The markers of `bytes` that start before `before`.
  void judge(std::string_view bytes, std::size_t before) {
    for (std::size_t at = bytes.find(kVersionSlotMarker); at != std::string_view::npos && at < before;
         at = bytes.find(kVersionSlotMarker, at + 1)) {
      const std::string_view rest = bytes.substr(at + kVersionSlotMarker.size());
      // The marker alone, as the code that looks for it holds it.
      if (rest.empty() || rest.front() == '\0') continue;
      ++slots_;
      const std::string_view room = rest.substr(0, kVersionSlotBytes - kVersionSlotMarker.size());
      const std::size_t end = room.find('\0');
      if (end == std::string_view::npos) continue;
      const std::string_view version = room.substr(0, end);
      if (parse_semantic_version(version)) found_ = std::string(version);
    }
  }

  std::string tail_;  // bytes whose markers are not judged yet
  std::size_t slots_ = 0;
  std::optional<std::string> found_;
};

using Refusal = tl::unexpected<ReplacementFailure>;

Refusal refuse(std::string text) {
  return Refusal(ReplacementFailure{std::move(text), false});
}

// The regular file at `name` in `folder`, open for reading (a link there is
// not followed), with what fstat said of it as it was opened. Anything else
// that another process put at the name is refused without waiting on it: a
// pipe is opened without blocking (a plain open would wait for a writer, and
// the install with it, for ever), and what the look before the open shows
// to be no regular file, a device for one, is not opened at all.
struct InstalledFile {
  fs::UniqueFd fd;
  struct stat opened {};
};

constexpr int kReadOnly = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Whether this user is of the file's group (its own group, or one it is
// given besides).
bool in_group_of(const struct stat& file) {
  if (file.st_gid == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, file.st_gid) != groups.begin() + got;
}

// Whether the file's mode itself keeps this user from reading it: the read
// bit of the owner, the group or the others, whichever this user is.
bool mode_keeps_from_reading(const struct stat& file) {
  if (file.st_uid == ::geteuid()) return (file.st_mode & S_IRUSR) == 0;
  if (in_group_of(file)) return (file.st_mode & S_IRGRP) == 0;
  return (file.st_mode & S_IROTH) == 0;
}

// The file at `name` open for reading. An executable may well be one that
// its owner may run but not read (mode 0111); when it is this user's, it is
// read all the same: the owner's read permission is lent to it for the
// moment of the open and taken back at once (the open descriptor reads on),
// so its mode ends as it was, and so do its bytes and their time. A set-id
// file is lent nothing, since taking such a mode back may not restore it
// whole. Only a file whose mode keeps this user from reading it, and that
// cannot be lent the permission (another user's, or a set-id one), is
// refused as unreadable; any other refusal (the system's own rules, a read
// permission lent by another install as this one looked, a mode that cannot
// be changed here) fails as a read does.
tl::expected<fs::UniqueFd, ReplacementFailure> open_for_reading(int folder, const std::string& name) {
  const auto read_fails = [](std::string_view what) { return refuse(failure(what)); };
  constexpr std::string_view kCannotRead = "the installed executable cannot be read";
  fs::UniqueFd fd(::openat(folder, name.c_str(), kReadOnly | O_NOFOLLOW));
  if (fd) return fd;
  if (errno != EACCES) return read_fails(kCannotRead);
  // Pinned without being opened, so that what is lent goes to this file
  // whatever another process puts at the name meanwhile.
  fs::UniqueFd pinned(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat pinned_file {};
  if (!pinned || ::fstat(pinned.get(), &pinned_file) != 0) return read_fails(kCannotRead);
  errno = EACCES;
  if (!S_ISREG(pinned_file.st_mode) || !mode_keeps_from_reading(pinned_file)) return read_fails(kCannotRead);
  if (pinned_file.st_uid != ::geteuid() || (pinned_file.st_mode & (S_ISUID | S_ISGID)) != 0) {
    return Refusal(ReplacementFailure{failure(kCannotRead), true});
  }
  // A kill between the lending and its taking back leaves the file readable
  // by its owner for good, and nothing cheap undoes that: a record of each
  // lending, written and synced before it for the next start to take back,
  // would cost more than the one open that the window lasts, and could not
  // tell the lent mode from one that another program set meanwhile. What
  // stays is a read permission of the file's own owner.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(pinned.get());
  const mode_t mode = pinned_file.st_mode & 07777;
  if (::chmod(by_descriptor.c_str(), mode | S_IRUSR) != 0) {
    return read_fails("the installed executable cannot be read, nor lent its owner's read permission");
  }
  fd = fs::UniqueFd(::open(by_descriptor.c_str(), kReadOnly));
  const int open_error = errno;
  if (::chmod(by_descriptor.c_str(), mode) != 0) {
    return read_fails("the installed executable's mode cannot be set back");
  }
  errno = open_error;
  if (!fd) return read_fails(kCannotRead);
  return fd;
}

tl::expected<InstalledFile, ReplacementFailure> open_installed_file(int folder, const std::string& name) {
  struct stat named {};
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return refuse(failure("the installed executable cannot be examined"));
  }
  if (!S_ISREG(named.st_mode)) return refuse("the executable is not a regular file");
  auto fd = open_for_reading(folder, name);
  if (!fd) return Refusal(std::move(fd.error()));
  InstalledFile file;
  file.fd = std::move(*fd);
  if (::fstat(file.fd.get(), &file.opened) != 0) {
    return refuse(failure("the installed executable cannot be read"));
  }
  // Swapped between the look and the open: the open file decides.
  if (!S_ISREG(file.opened.st_mode)) return refuse("the executable is not a regular file");
  return file;
}

constexpr std::size_t kReadPiece = std::size_t{1} << 20;

// The length and time of the bytes. Not the change time: another install
// that lends the file its owner's read permission moves it while the bytes
// stay, and a rewrite that sets the time back is told by the digest.
bool same_contents_stamp(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// Another install that lends the file its owner's read permission (see
// open_for_reading) sets that bit for the moment of its open, so a look may
// find the file with it or without it: two modes that differ in that bit
// alone are the same mode. A set-id file is never lent it.
bool same_mode_but_for_a_lending(mode_t one, mode_t other) {
  if (one == other) return true;
  return (one ^ other) == S_IRUSR && (one & (S_ISUID | S_ISGID)) == 0;
}

// The mode the new file takes: the file's own, without a read bit that
// either look found missing, since a lending only sets it for a moment.
mode_t mode_to_install(const struct stat& first_look, const struct stat& last_look) {
  const mode_t mode = first_look.st_mode & 07777;
  if ((last_look.st_mode & S_IRUSR) == 0) return mode & ~mode_t{S_IRUSR};
  return mode;
}

// What one look read of the open file: the version it records, a digest of
// its bytes, and what fstat said of it once they were read.
struct FileReading {
  std::optional<std::string> version;
  std::string digest;
  struct stat seen {};
};

// Reads the open file whole, into a buffer, never mapped: another program
// may shorten the file at any moment, and a read of a mapping past the
// file's new end kills the process. Only the length it had as the read
// began is read, so a file that keeps growing ends the read all the same; a
// file whose length or time of its bytes changed in the meantime is
// refused, since what was read of it may be of two different files.
tl::expected<FileReading, ReplacementFailure> read_installed_file(int file) {
  const auto unreadable = [] { return refuse(failure("the installed executable cannot be read")); };
  const auto changed = [] { return refuse("the installed executable changed while it was read"); };
  struct stat before {};
  if (::fstat(file, &before) != 0) return unreadable();
  const auto length = static_cast<std::uint64_t>(before.st_size);
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadPiece)));
  VersionSlotScan scan;
  Sha256 digest;
  for (std::uint64_t at = 0; at < length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, buffer.size()));
    const ssize_t got = ::pread(file, buffer.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unreadable();
    if (got == 0) return changed();
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    scan.feed(piece);
    digest.update(piece);
    at += static_cast<std::uint64_t>(got);
  }
  FileReading reading;
  if (::fstat(file, &reading.seen) != 0) return unreadable();
  if (!same_contents_stamp(before, reading.seen)) return changed();
  reading.version = scan.version();
  reading.digest = digest.finish_hex();
  return reading;
}

// The file that the last look holds is the one that the first look saw,
// changed since: nothing of ours ever writes into that file (an install of
// ours puts another file at the path), so another program is at work on it,
// and what the first look let through may no longer hold. Its bytes, their
// length and time, and its mode and owner must be as they were. Its link
// count and change time may have moved, since neither says anything of its
// bytes: the install of another hard-linked copy of it renames over its own
// name and so takes a link away, and an install that lends the file its
// owner's read permission changes its mode for a moment, which either look
// may have found (see same_mode_but_for_a_lending).
tl::expected<void, ReplacementFailure> check_untouched(const FileReading& first_look,
                                                       const FileReading& last_look) {
  const struct stat& then = first_look.seen;
  const struct stat& now = last_look.seen;
  if (now.st_dev != then.st_dev || now.st_ino != then.st_ino) return {};
  const bool same = now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
                    same_mode_but_for_a_lending(now.st_mode, then.st_mode) && now.st_uid == then.st_uid &&
                    now.st_gid == then.st_gid && last_look.digest == first_look.digest;
  if (!same) return refuse("the installed executable changed during the install");
  return {};
}

tl::expected<void, ReplacementFailure> check_installed_version(const FileReading& reading,
                                                               const InstalledFileCheck& check) {
  if (!check) return {};
  if (auto passed = check(reading.version); !passed) return refuse(std::move(passed.error()));
  return {};
}

constexpr auto kReplacementLockPatience = std::chrono::seconds(10);
constexpr auto kLockRetry = std::chrono::milliseconds(20);

// Takes `operation` (LOCK_SH or LOCK_EX) on the open file, waiting while
// another holds a lock that excludes it, until `until` or until the process
// is asked to stop: an install that is ending leaves nothing behind, and the
// process may be gone a moment after. A file system that keeps no such
// locks answers at once, and says so: none at all (EOPNOTSUPP, some network
// ones), none left (ENOLCK), or none exclusive on a file open for reading
// (EBADF, as NFS emulates them); the look alone then. Any other error is a
// lock that failed, and refuses the install.
tl::expected<void, ReplacementFailure> take_file_lock(int file, int operation, Clock::time_point until) {
  for (;;) {
    if (::flock(file, operation | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOLCK || errno == EBADF) return {};
    if (errno != EWOULDBLOCK) return refuse(failure("the installed executable cannot be locked"));
    if (Clock::now() >= until) return refuse("another replacement of the executable does not end");
    if (!wait_unless_stopped(kLockRetry)) return refuse("the install was stopped: the application is ending");
  }
}

// The file at the path, held under the lock that the replacements of that
// path by every process of ours share: flock(2) on the file itself, taken
// as `operation` (LOCK_SH for the first look, LOCK_EX for the last). That is
// a regular file, so its lock is never the lock of a folder, the one the
// running instance holds on its data folder among them, wherever the
// executable lies (in the data folder itself, or the two named through a
// link, a bind mount or "/./"). The lock goes with the descriptor.
//
// A replacement puts another file at the path while a second one may wait
// for the first file's lock, so the lock counts only once the file it is
// taken on is still the one at the path; else the file there now is taken.
// `held` is the file of an earlier look (none for the first one), taken
// again while the path still names it. A holder keeps the lock for a look
// and a rename, so the wait is short; one that never ends (not one of ours)
// makes the replacement fail rather than hang.
tl::expected<InstalledFile, ReplacementFailure> lock_installed_file(int folder, const std::string& name,
                                                                    InstalledFile held, int operation,
                                                                    std::chrono::milliseconds patience) {
  const Clock::time_point until = Clock::now() + patience;
  InstalledFile file = std::move(held);
  for (;;) {
    struct stat named {};
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      return refuse(failure("the installed executable cannot be examined"));
    }
    if (!file.fd || named.st_dev != file.opened.st_dev || named.st_ino != file.opened.st_ino) {
      auto opened = open_installed_file(folder, name);
      if (!opened) return Refusal(std::move(opened.error()));
      file = std::move(*opened);
    }
    if (auto locked = take_file_lock(file.fd.get(), operation, until); !locked) {
      return Refusal(locked.error());
    }
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      return refuse(failure("the installed executable cannot be examined"));
    }
    if (named.st_dev == file.opened.st_dev && named.st_ino == file.opened.st_ino) return file;
    // Renamed over while this one waited: the file in its place is asked,
    // unless files keep coming faster than they can be asked.
    file = InstalledFile{};
    if (Clock::now() >= until) return refuse("another replacement of the executable does not end");
  }
}

bool is_under_usr(const std::filesystem::path& path) {
  auto it = path.begin();
  if (it == path.end() || *it != "/") return false;
  ++it;
  return it != path.end() && *it == "usr";
}

}  // namespace

std::string version_in_slot(const volatile VersionSlot& slot) {
  std::string version;
  for (std::size_t i = kVersionSlotMarker.size(); i < kVersionSlotBytes && slot.bytes[i] != '\0'; ++i) {
    version.push_back(slot.bytes[i]);
  }
  return version;
}

std::optional<std::string> recorded_version(std::string_view executable_bytes) {
  VersionSlotScan scan;
  scan.feed(executable_bytes);
  return scan.version();
}

tl::expected<void, std::string> trial_start(const std::filesystem::path& executable, std::string_view version,
                                            std::chrono::milliseconds limit) {
  // On a background thread of its own, which the process waits for as it
  // ends: the trial then sees the stop and ends the child's whole group
  // before the process goes. The child's death signal is tied to the thread
  // that started it, and this one lives until the child is reaped.
  using Outcome = tl::expected<void, std::string>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = promise->get_future();
  const bool started =
      spawn_named_thread("updater-trial-start", [promise, executable, version = std::string(version), limit] {
        try {
          promise->set_value(run_trial_start(executable, version, limit));
        } catch (...) {
          promise->set_value(tl::unexpected(std::string("the trial start stopped unexpectedly")));
        }
      });
  if (!started) return tl::unexpected(std::string("the trial start could not be started"));
  return outcome.get();
}

bool executable_accepts_updates(const std::filesystem::path& executable) {
  if (executable.empty() || !executable.is_absolute()) return false;
  const std::filesystem::path folder = executable.lexically_normal().parent_path();
  if (is_under_usr(folder)) return false;
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

tl::expected<void, std::string> check_elf_executable(std::string_view bytes) {
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header)
    return tl::unexpected(std::string("the package is too short for an ELF file"));
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return tl::unexpected(std::string("the package is not an ELF file"));
  }
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return tl::unexpected(std::string("the package is not a 64-bit little-endian ELF file"));
  }
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
    return tl::unexpected(std::string("the package is not an executable"));
  }
  if (header.e_machine != EM_X86_64)
    return tl::unexpected(std::string("the package is built for another machine"));
  return {};
}

tl::expected<void, ReplacementFailure> replace_executable(const std::filesystem::path& path,
                                                          std::string_view bytes,
                                                          const ReplacementCheck& accept,
                                                          const InstalledFileCheck& still_replaceable) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return refuse("no executable file is named");
  const std::filesystem::path folder_path = path.parent_path().empty() ? "." : path.parent_path();

  fs::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return refuse(failure("the executable's folder cannot be opened"));
  // The first look, read under a shared hold of the lock: the last look and
  // rename of another replacement of ours never come in the middle of it,
  // and the file read is the one at the path once the lock is had, not one
  // that such a rename took away while this one waited. The file stays open
  // for the last look, which takes it again while the path still names it.
  auto installed =
      lock_installed_file(folder.get(), name, InstalledFile{}, LOCK_SH, kReplacementLockPatience);
  if (!installed) return Refusal(std::move(installed.error()));
  auto first_look = read_installed_file(installed->fd.get());
  ::flock(installed->fd.get(), LOCK_UN);
  if (!first_look) return Refusal(std::move(first_look.error()));
  // Nothing is written for a file that may not be replaced.
  if (auto replaceable = check_installed_version(*first_look, still_replaceable); !replaceable) {
    return Refusal(std::move(replaceable.error()));
  }

  // Exclusive creation: a name someone else holds is never reused. The name
  // is held in use until the file is renamed or removed, so that the sweep
  // of abandoned replacements leaves it alone.
  std::string temporary;
  fs::TemporaryInUse in_use;
  fs::UniqueFd file;
  for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
    temporary = temporary_name(name, static_cast<std::uint64_t>(::getpid()), attempt);
    in_use = fs::TemporaryInUse(temporary);
    file = fs::UniqueFd(::openat(folder.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (file.get() < 0 && errno != EEXIST) return refuse(failure("the new executable cannot be created"));
  }
  if (file.get() < 0) return refuse("no free name for the new executable");

  std::optional<ReplacementFailure> error;
  const auto fail_with = [&error](ReplacementFailure failed) { error = std::move(failed); };
  // Held from the last look to the rename, and let go only after it.
  tl::expected<InstalledFile, ReplacementFailure> held = Refusal(ReplacementFailure{});
  tl::expected<FileReading, ReplacementFailure> last_look = Refusal(ReplacementFailure{});
  if (!fs::write_all(file.get(), bytes)) {
    fail_with({failure("the new executable cannot be written")});
  } else if (::fsync(file.get()) != 0) {
    fail_with({failure("the new executable cannot be synced")});
  } else if (::fchmod(file.get(), first_look->seen.st_mode & 07777) != 0) {
    fail_with({failure("the new executable cannot take the old one's mode")});
  } else if (!file.close()) {
    fail_with({failure("the new executable cannot be closed")});
  } else if (auto accepted = accept ? accept(folder_path / temporary) : tl::expected<void, std::string>();
             !accepted) {
    fail_with({accepted.error()});
  } else if (held = lock_installed_file(folder.get(), name, std::move(*installed), LOCK_EX,
                                        kReplacementLockPatience);
             !held) {
    fail_with(held.error());
  } else if (last_look = read_installed_file(held->fd.get()); !last_look) {
    fail_with(last_look.error());
  } else if (auto untouched = check_untouched(*first_look, *last_look); !untouched) {
    fail_with(untouched.error());
  } else if (auto replaceable = check_installed_version(*last_look, still_replaceable); !replaceable) {
    fail_with(replaceable.error());
  } else if (const mode_t mode = mode_to_install(first_look->seen, last_look->seen);
             // By its name, as the rename: this install made it, exclusively.
             mode != (first_look->seen.st_mode & 07777) &&
             ::fchmodat(folder.get(), temporary.c_str(), mode, 0) != 0) {
    fail_with({failure("the new executable cannot take the old one's mode")});
  } else if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    fail_with({failure("the new executable cannot take the old one's place")});
  }
  if (error) {
    file.reset();
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return Refusal(std::move(*error));
  }
  // The rename is durable once the folder is synced. The new file is in
  // place and synced whatever this answers, and it is what the next start
  // runs, so a failure here does not undo the install.
  ::fsync(folder.get());
  return {};
}

void remove_abandoned_replacements(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return;
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const auto owner_of = [&name](std::string_view file_name) { return replacement_owner(file_name, name); };
  for (const std::string& leftover : fs::leftover_temporary_files(folder, owner_of)) {
    fs::remove_if_regular_file(folder / leftover);
  }
}

}  // namespace quendrel::updates
