#include "platform/updates/executable_file.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "domain/semantic_version.h"
#include "platform/fs/file_descriptor.h"
#include "platform/fs/leftover_files.h"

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

// A pipe whose ends lie above the standard descriptors, so that moving the
// write end onto the child's output never finds it there already.
bool output_pipe(fs::UniqueFd& read_end, fs::UniqueFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  for (int& end : ends) {
    if (end > 2) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
    ::close(end);
    end = moved;
  }
  read_end = fs::UniqueFd(ends[0]);
  write_end = fs::UniqueFd(ends[1]);
  return read_end.get() >= 0 && write_end.get() >= 0;
}

// The file actions and attributes of a trial start, released however it ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  SpawnSetup() { posix_spawn_file_actions_init(&actions); }
  ~SpawnSetup() { posix_spawn_file_actions_destroy(&actions); }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Waits for the child until `deadline`; kills it past that. Answers its
// wait status, or none when it had to be killed.
std::optional<int> reap_by(pid_t child, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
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
  std::optional<std::string> found;
  std::size_t slots = 0;
  for (std::size_t at = executable_bytes.find(kVersionSlotMarker); at != std::string_view::npos;
       at = executable_bytes.find(kVersionSlotMarker, at + 1)) {
    const std::string_view rest = executable_bytes.substr(at + kVersionSlotMarker.size());
    // The marker alone, as the code that looks for it holds it.
    if (rest.empty() || rest.front() == '\0') continue;
    ++slots;
    const std::string_view room = rest.substr(0, kVersionSlotBytes - kVersionSlotMarker.size());
    const std::size_t end = room.find('\0');
    if (end == std::string_view::npos) continue;
    const std::string_view version = room.substr(0, end);
    if (parse_semantic_version(version)) found = std::string(version);
  }
  if (slots != 1) return std::nullopt;
  return found;
}

tl::expected<void, std::string> trial_start(const std::filesystem::path& executable, std::string_view version,
                                            std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  fs::UniqueFd output;
  fs::UniqueFd child_output;
  if (!output_pipe(output, child_output)) return tl::unexpected(failure("no pipe for the trial start"));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, child_output.get(), 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of this process but the output reaches the new program.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  std::string program = executable.string();
  std::string option(kVersionOption);
  char* argv[] = {program.data(), option.data(), nullptr};

  pid_t child = -1;
  int spawned = 0;
  for (int attempt = 0;; ++attempt) {
    spawned = posix_spawn(&child, program.c_str(), &setup.actions, nullptr, argv, environ);
    // Another thread's fork may hold the new file open for writing for a
    // moment (until that child's exec closes it): the file is busy then.
    if (spawned != ETXTBSY || attempt >= 20 || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child_output.reset();
  if (spawned != 0) {
    return tl::unexpected("the new executable cannot be started: " + std::string(std::strerror(spawned)));
  }

  std::string printed;
  bool ended = false;
  while (!ended && printed.size() <= kTrialOutputCap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd wait{output.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[kTrialOutputCap];
    const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
    } else {
      printed.append(buffer, static_cast<std::size_t>(got));
    }
  }
  const std::optional<int> status = reap_by(child, ended ? deadline : Clock::now());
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

tl::expected<void, std::string> replace_executable(const std::filesystem::path& path, std::string_view bytes,
                                                   const ReplacementCheck& accept) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    return tl::unexpected(std::string("no executable file is named"));
  const std::filesystem::path folder_path = path.parent_path().empty() ? "." : path.parent_path();

  fs::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return tl::unexpected(failure("the executable's folder cannot be opened"));
  struct stat old_file {};
  if (::fstatat(folder.get(), name.c_str(), &old_file, AT_SYMLINK_NOFOLLOW) != 0) {
    return tl::unexpected(failure("the executable cannot be examined"));
  }
  if (!S_ISREG(old_file.st_mode)) return tl::unexpected(std::string("the executable is not a regular file"));

  // Exclusive creation: a name someone else holds is never reused.
  std::string temporary;
  fs::UniqueFd file;
  for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
    temporary = temporary_name(name, static_cast<std::uint64_t>(::getpid()), attempt);
    file = fs::UniqueFd(::openat(folder.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (file.get() < 0 && errno != EEXIST)
      return tl::unexpected(failure("the new executable cannot be created"));
  }
  if (file.get() < 0) return tl::unexpected(std::string("no free name for the new executable"));

  std::string error;
  if (!fs::write_all(file.get(), bytes)) {
    error = failure("the new executable cannot be written");
  } else if (::fsync(file.get()) != 0) {
    error = failure("the new executable cannot be synced");
  } else if (::fchmod(file.get(), old_file.st_mode & 07777) != 0) {
    error = failure("the new executable cannot take the old one's mode");
  } else if (!file.close()) {
    error = failure("the new executable cannot be closed");
  } else if (auto accepted = accept ? accept(folder_path / temporary) : tl::expected<void, std::string>();
             !accepted) {
    error = accepted.error();
  } else if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    error = failure("the new executable cannot take the old one's place");
  }
  if (!error.empty()) {
    file.reset();
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return tl::unexpected(error);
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
