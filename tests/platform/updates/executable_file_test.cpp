// The installed executable: the ELF check, the replacement (never into the
// running file, nothing left behind when it fails) and where updates may be
// installed at all.
#include "platform/updates/executable_file.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/folder_lock.h"
#include "platform/fs/leftover_files.h"
#include "platform/threads/background_threads.h"
#include "platform/updates/update_package.h"

#include "support/ended_process.h"
#include "support/file_rewriter.h"
#include "support/temp_tree.h"
#include "support/update_server.h"

namespace quendrel::updates {
namespace {

namespace fs = std::filesystem;
using testing::keep_rewriting;
using testing::names_in;
using testing::tiny_elf;

// The bytes of a file at the executable's path that records `version`, as a
// release of ours does.
std::string release(std::string_view version) {
  return "release " + testing::version_slot_bytes(version);
}

// Lets the replacement go on only while the file at the path records
// `version`, and says what it records otherwise.
InstalledFileCheck still_release(std::string version) {
  return [version](const std::optional<std::string>& installed) -> tl::expected<void, std::string> {
    if (installed == version) return {};
    return tl::unexpected("the file records " + installed.value_or("no version"));
  };
}

// Runs `body` in a child process, answering its exit status, or -1 when a
// signal ended it (a crash among them).
template <class Body>
int in_child(Body body) {
  pid_t child = ::fork();
  if (child == 0) {
    const int status = body();
    std::fflush(stdout);
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) std::printf("the child was ended by signal %d\n", WTERMSIG(status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process as the unprivileged user "nobody" (when the
// tests run as root), answering its exit status.
template <class Body>
int as_nobody(Body body) {
  return in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 90;
    return body();
  });
}

TEST(ElfCheck, OnlyAnX86_64ExecutableOfSixtyFourBitsPasses) {
  std::string big_endian = tiny_elf(128);
  big_endian[EI_DATA] = ELFDATA2MSB;
  std::string thirty_two = tiny_elf(128);
  thirty_two[EI_CLASS] = ELFCLASS32;
  std::string relocatable = tiny_elf(128);
  relocatable[16] = ET_REL;
  struct Case {
    std::string_view name;
    std::string bytes;
    bool passes;
  };
  const Case kCases[] = {
      {"an x86-64 shared object", tiny_elf(128), true},
      {"the running test itself", testing::read_file_bytes("/proc/self/exe"), true},
      {"an AArch64 file", tiny_elf(128, EM_AARCH64), false},
      {"big-endian", big_endian, false},
      {"32-bit", thirty_two, false},
      {"a relocatable object", relocatable, false},
      {"a shell script", "#!/bin/sh\necho new version\n", false},
      {"a header cut short", tiny_elf(128).substr(0, 40), false},
      {"nothing", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_elf_executable(c.bytes).has_value(), c.passes);
  }
}

TEST(ReplaceExecutable, TheNewFileTakesThePathAndTheModeWhileTheRunningFileIsNeverWritten) {
  testing::TempTree tree;
  const fs::path executable = tree.write("app/quendrel", "old bytes");
  ASSERT_EQ(::chmod(executable.c_str(), 0751), 0);
  // As the running process holds its image: the old file stays as it was.
  int running = ::open(executable.c_str(), O_RDONLY);
  ASSERT_GE(running, 0);

  auto replaced = replace_executable(executable, "new bytes, longer than before");
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text;
  EXPECT_EQ(testing::read_file_bytes(executable), "new bytes, longer than before");
  struct stat info{};
  ASSERT_EQ(::stat(executable.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  EXPECT_EQ(names_in(tree.path("app")), std::vector<std::string>{"quendrel"});
  char old[32] = {};
  EXPECT_EQ(::pread(running, old, sizeof old, 0), 9);
  EXPECT_EQ(std::string(old), "old bytes");
  ::close(running);

  // A leftover of an earlier attempt under the first temporary name is not
  // reused, and not touched.
  const std::string stale = ".quendrel.update-" + std::to_string(::getpid()) + "-0";
  tree.write("app/" + stale, "someone else's");
  ASSERT_TRUE(replace_executable(executable, "third").has_value());
  EXPECT_EQ(testing::read_file_bytes(executable), "third");
  EXPECT_EQ(testing::read_file_bytes(tree.path("app/" + stale)), "someone else's");
}

TEST(ReplaceExecutable, AFolderThatCannotBeWrittenFailsAndLeavesNothingBehind) {
  testing::TempTree tree;
  const fs::path executable = tree.write("app/quendrel", "old bytes");
  // Not writable for nobody (when root runs the tests; else for this user).
  ASSERT_EQ(::chmod(tree.path("app").c_str(), ::geteuid() == 0 ? 0755 : 0555), 0);
  int status = as_nobody([&] {
    auto replaced = replace_executable(executable, "new bytes");
    return replaced.has_value() ? 1 : 0;
  });
  ::chmod(tree.path("app").c_str(), 0755);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing::read_file_bytes(executable), "old bytes");
  EXPECT_EQ(names_in(tree.path("app")), std::vector<std::string>{"quendrel"});

  // A path that is not a regular file is refused as well.
  EXPECT_FALSE(replace_executable(tree.mkdir("app/folder"), "x").has_value());
  EXPECT_FALSE(replace_executable(tree.path("app/missing"), "x").has_value());
}

TEST(RecordedVersion, IsTheTextOfTheOneSlotInTheBytes) {
  using testing::version_slot_bytes;
  const std::string header = tiny_elf(128);
  struct Case {
    std::string_view name;
    std::string bytes;
    std::optional<std::string> version;
  };
  const Case kCases[] = {
      {"one slot", header + version_slot_bytes("0.9.0") + "code", "0.9.0"},
      {"a pre-release with build metadata", header + version_slot_bytes("1.0.0-rc.1+b7"), "1.0.0-rc.1+b7"},
      {"the marker alone beside the slot",
       header + std::string("QUENDREL-VERSION=\0", 18) + version_slot_bytes("0.9.0"), "0.9.0"},
      {"no slot", header, std::nullopt},
      {"two slots", header + version_slot_bytes("0.9.0") + version_slot_bytes("0.8.0"), std::nullopt},
      {"a slot of no version", header + version_slot_bytes("latest"), std::nullopt},
      {"a slot without its end", header + "QUENDREL-VERSION=" + std::string(80, '1'), std::nullopt},
      {"a slot cut off at the end", header + "QUENDREL-VERSION=0.9.0", std::nullopt},
      {"the running test itself", testing::read_file_bytes("/proc/self/exe"), std::nullopt},
      {"the stand-in executable", testing::read_file_bytes(QUENDREL_VERSION_STUB), "0.8.0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recorded_version(c.bytes), c.version);
  }
}

TEST(TrialStart, PassesOnlyAProgramThatPrintsTheVersionAndEnds) {
  testing::TempTree tree;
  struct Case {
    std::string_view name;
    std::string script;
    bool passes;
  };
  const Case kCases[] = {
      {"the version line for the version option alone",
       "[ \"$#\" = 1 ] && [ \"$1\" = --version ] && echo 0.9.0", true},
      {"another version", "echo 0.9.1", false},
      {"the version without its line break", "printf 0.9.0", false},
      {"the version and more", "echo 0.9.0; echo ready", false},
      {"the version, then a failure", "echo 0.9.0; exit 1", false},
      {"the version, then killed", "echo 0.9.0; kill -9 $$", false},
      {"nothing", "exit 0", false},
      {"endless output", "exec yes 0.9.0", false},
      {"no end", "echo 0.9.0; exec sleep 60", false},
      {"its input is empty", "read line && echo 0.9.0 || echo none", false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path program = tree.write("program-" + std::to_string(n++), "#!/bin/sh\n" + c.script + "\n");
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    auto tried = trial_start(program, "0.9.0", std::chrono::milliseconds(2000));
    EXPECT_EQ(tried.has_value(), c.passes) << (tried ? std::string() : tried.error());
  }
  // A file that is no program at all.
  const fs::path garbage = tree.write("garbage", testing::versioned_elf(4096, "0.9.0"));
  ASSERT_EQ(::chmod(garbage.c_str(), 0700), 0);
  EXPECT_FALSE(trial_start(garbage, "0.9.0", std::chrono::milliseconds(2000)).has_value());
  EXPECT_FALSE(trial_start(tree.path("missing"), "0.9.0", std::chrono::milliseconds(2000)).has_value());
  // The stand-in executable answers as the application does.
  EXPECT_TRUE(trial_start(QUENDREL_VERSION_STUB, "0.8.0", std::chrono::milliseconds(5000)).has_value());
}

// The ids a script wrote into a file, one a line.
std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Nothing a trial start runs outlives it: whatever the new program started
// in its group ends with the trial, whether the program itself ended in time
// or had to be killed.
TEST(TrialStart, NothingTheProgramStartedOutlivesTheTrial) {
  testing::TempTree tree;
  struct Case {
    std::string_view name;
    std::string script;  // writes the ids of what it started into "$1"
    bool passes;
  };
  const Case kCases[] = {
      {"a child that goes on after the version", "sleep 60 >/dev/null 2>&1 & echo $! > \"$PIDS\"; echo 0.9.0",
       true},
      {"a child that goes on, and no end",
       "sleep 60 >/dev/null 2>&1 & echo $! > \"$PIDS\"; echo $$ >> \"$PIDS\"; exec sleep 60", false},
      {"a child that holds the output open", "sleep 60 & echo $! > \"$PIDS\"; echo 0.9.0", true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(n++);
    const fs::path pids = tree.path("pids-" + id);
    const fs::path program =
        tree.write("program-" + id, "#!/bin/sh\nPIDS='" + pids.string() + "'\n" + c.script + "\n");
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    auto tried = trial_start(program, "0.9.0", std::chrono::milliseconds(1500));
    EXPECT_EQ(tried.has_value(), c.passes) << (tried ? std::string() : tried.error());
    const std::vector<pid_t> started = pids_in(pids);
    ASSERT_FALSE(started.empty());
    for (const pid_t pid : started) {
      EXPECT_TRUE(testing::wait_until_process_ended(pid, std::chrono::seconds(5))) << "process " << pid;
      ::kill(pid, SIGKILL);
    }
  }
}

// The trial's program dies with the process that started it, however that
// process ends: here it is killed in the middle of a trial that would take a
// minute.
TEST(TrialStart, TheProgramDiesWithTheProcessThatStartedIt) {
  testing::TempTree tree;
  const fs::path pids = tree.path("pids");
  const fs::path program =
      tree.write("program", "#!/bin/sh\necho $$ > '" + pids.string() + "'\nexec sleep 60\n");
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  const pid_t installer = ::fork();
  ASSERT_GE(installer, 0);
  if (installer == 0) {
    (void)trial_start(program, "0.9.0", std::chrono::seconds(60));
    ::_exit(0);
  }
  std::vector<pid_t> started;
  for (int i = 0; i < 1000 && started.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    started = pids_in(pids);
  }
  ::kill(installer, SIGKILL);
  int status = 0;
  ::waitpid(installer, &status, 0);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(testing::wait_until_process_ended(started[0], std::chrono::seconds(5)));
  ::kill(started[0], SIGKILL);
}

// The file at the path is looked at before anything is written, and again
// right before the rename: a file another process put there meanwhile (as
// another instance's install does) refuses the replacement, and stays.
TEST(ReplaceExecutable, TheInstalledFileIsAskedBeforeAnythingIsWrittenAndAgainBeforeTheRename) {
  testing::TempTree tree;
  const fs::path executable = tree.write("app/quendrel", release("1.0.0"));
  const InstalledFileCheck still_release_1 = still_release("1.0.0");

  // Refused at once: nothing is written, and the new file is never tried.
  tree.write("app/quendrel", release("2.0.0"));
  bool tried = false;
  auto refused = replace_executable(
      executable, "new bytes",
      [&](const fs::path&) {
        tried = true;
        return tl::expected<void, std::string>();
      },
      still_release_1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "the file records 2.0.0");
  EXPECT_FALSE(tried);
  EXPECT_EQ(testing::read_file_bytes(executable), release("2.0.0"));
  EXPECT_EQ(names_in(tree.path("app")), std::vector<std::string>{"quendrel"});

  // Another process replaces the file while the new one is tried.
  tree.write("app/quendrel", release("1.0.0"));
  auto overtaken = replace_executable(
      executable, "new bytes",
      [&](const fs::path&) {
        const fs::path other = tree.write("app/.other", release("2.0.0"));
        fs::rename(other, executable);
        return tl::expected<void, std::string>();
      },
      still_release_1);
  ASSERT_FALSE(overtaken.has_value());
  EXPECT_EQ(overtaken.error().text, "the file records 2.0.0");
  EXPECT_EQ(testing::read_file_bytes(executable), release("2.0.0"));
  EXPECT_EQ(names_in(tree.path("app")), std::vector<std::string>{"quendrel"});

  // Nobody came in between.
  tree.write("app/quendrel", release("1.0.0"));
  ASSERT_TRUE(replace_executable(executable, "new bytes", {}, still_release_1).has_value());
  EXPECT_EQ(testing::read_file_bytes(executable), "new bytes");
}

// What another process may put at the executable's path instead of a file:
// the install looks into nothing of it and waits on nothing of it, whether
// it is there before anything is written or comes while the new file is
// tried. It ends at once, refused, the thing at the path stays as it was,
// and no temporary file is left.
TEST(ReplaceExecutable, AnythingButARegularFileAtThePathIsRefusedWithoutWaitingOnIt) {
  enum class Kind { fifo, folder, socket, symlink_to_fifo, device };
  struct Case {
    std::string_view name;
    Kind kind;
    fs::file_type found;  // what stays at the path
  };
  constexpr Case kCases[] = {
      {"a pipe", Kind::fifo, fs::file_type::fifo},
      {"a folder", Kind::folder, fs::file_type::directory},
      {"a socket", Kind::socket, fs::file_type::socket},
      {"a symbolic link to a pipe", Kind::symlink_to_fifo, fs::file_type::symlink},
      {"a device like /dev/zero", Kind::device, fs::file_type::character},
  };
  const InstalledFileCheck still_release_1 = still_release("1.0.0");
  for (const auto& c : kCases) {
    for (const bool while_tried : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (while_tried ? ", put there while the new file is tried" : ", there before"));
      testing::TempTree tree;
      const fs::path executable = tree.write("app/quendrel", release("1.0.0"));
      const fs::path pipe = tree.path("elsewhere.fifo");
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
      bool put = false;
      const auto put_in_place = [&] {
        fs::remove(executable);
        switch (c.kind) {
          case Kind::fifo:
            put = ::mkfifo(executable.c_str(), 0755) == 0;
            break;
          case Kind::folder:
            put = fs::create_directory(executable);
            break;
          case Kind::socket: {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, executable.c_str(), sizeof address.sun_path - 1);
            const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
            put = ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            ::close(socket);
            break;
          }
          case Kind::symlink_to_fifo:
            put = ::symlink(pipe.c_str(), executable.c_str()) == 0;
            break;
          case Kind::device:
            // The node of /dev/zero; a system that allows no device nodes
            // here leaves the row out.
            put = ::mknod(executable.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
            break;
        }
      };
      if (!while_tried) put_in_place();
      const auto tried = [&](const fs::path&) {
        if (while_tried) put_in_place();
        return tl::expected<void, std::string>();
      };
      auto replaced = std::async(std::launch::async, [&] {
        return replace_executable(executable, "new bytes", tried, still_release_1);
      });
      if (replaced.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the install waits on what is at the path";
        // A writer lets a waiting reader of a pipe go.
        for (const fs::path& reader_of : {executable, pipe}) {
          const int writer = ::open(reader_of.c_str(), O_WRONLY | O_NONBLOCK);
          if (writer >= 0) ::close(writer);
        }
      }
      const auto outcome = replaced.get();
      if (!put && c.kind == Kind::device) {
        std::printf("no device node can be made here: the row is left out\n");
        continue;
      }
      ASSERT_TRUE(put);
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().text, "the executable is not a regular file");
      EXPECT_EQ(fs::symlink_status(executable).type(), c.found);
      EXPECT_EQ(names_in(tree.path("app")), std::vector<std::string>{"quendrel"});
    }
  }
}

// The file at the path is read in pieces, never whole: a slot cut anywhere
// between two pieces is found as in the bytes taken whole.
TEST(ReplaceExecutable, TheInstalledFileIsReadInPiecesThatMayCutItsSlotAnywhere) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string slot = testing::version_slot_bytes("1.0.0");
  struct Case {
    std::string_view name;
    std::vector<std::size_t> slots_at;
    std::optional<std::string> version;
  };
  const Case kCases[] = {
      {"a slot at the start", {0}, "1.0.0"},
      {"a slot that ends a MiB", {kMiB - 64}, "1.0.0"},
      {"a slot cut in its version", {kMiB - 20}, "1.0.0"},
      {"a slot cut after its marker", {kMiB - 17}, "1.0.0"},
      {"a slot cut in its marker", {kMiB - 5}, "1.0.0"},
      {"a slot that starts a MiB", {kMiB}, "1.0.0"},
      {"a slot cut two MiB in", {2 * kMiB - 30}, "1.0.0"},
      {"two slots, the second one cut", {100, kMiB - 10}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tree;
    std::string bytes = tiny_elf(c.slots_at.back() + 4096);
    for (const std::size_t at : c.slots_at) bytes.replace(at, slot.size(), slot);
    ASSERT_EQ(recorded_version(bytes), c.version);
    const fs::path executable = tree.write("app/quendrel", bytes);
    std::optional<std::string> seen = "(not asked)";
    auto replaced = replace_executable(executable, "new bytes", {}, [&](const std::optional<std::string>& v) {
      seen = v;
      return tl::expected<void, std::string>(tl::unexpect, "looked");
    });
    EXPECT_FALSE(replaced.has_value());
    EXPECT_EQ(seen, c.version);
  }
}

// Where the executable may lie beside the data folder, whose lock the
// running instance holds all the while it runs: in it, in a folder inside
// it, elsewhere, and the data folder named through a link, a bind mount or
// "/./" on either side. The install never waits on that lock, wherever the
// executable lies, and the instance holds it throughout.
TEST(ReplaceExecutable, WhereverTheExecutableLiesTheInstanceLockIsNeverWaitedOn) {
  constexpr std::string_view kData = "share/com.quendrel.desktop";
  constexpr int kNoBindMount = 77;
  struct Case {
    std::string_view name;
    std::string_view locked;      // the data folder, as the instance names it
    std::string_view executable;  // the executable, as the install names it
    bool bind_mount = false;      // "mnt" is a bind mount of the data folder
  };
  constexpr Case kCases[] = {
      {"a folder of its own", kData, "app/quendrel"},
      {"the data folder itself", kData, "share/com.quendrel.desktop/quendrel"},
      {"a bin folder inside the data folder", kData, "share/com.quendrel.desktop/bin/quendrel"},
      {"the data folder through a link to it", kData, "link/quendrel"},
      {"the data folder locked through a link to it", "link", "share/com.quendrel.desktop/quendrel"},
      {"the data folder named with /./ on both sides", "share/./com.quendrel.desktop/.",
       "share//com.quendrel.desktop/./quendrel"},
      {"the data folder through a bind mount of it", kData, "mnt/quendrel", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tree;
    const fs::path data = tree.mkdir(kData);
    tree.symlink(data, "link");
    tree.mkdir("mnt");
    const fs::path written = c.bind_mount ? data / "quendrel" : tree.path(c.executable);
    tree.write(fs::relative(written, tree.root()).string(), release("1.0.0"));
    const int status = in_child([&] {
      // In a mount table of this child's own, which goes with it.
      if (c.bind_mount &&
          (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount(data.c_str(), tree.path("mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)) {
        return kNoBindMount;
      }
      auto instance = quendrel::fs::FolderLock::acquire(tree.path(c.locked), "quendrel.lock");
      if (!instance) return 10;
      auto replaced =
          replace_executable(tree.path(c.executable), release("2.0.0"), {}, still_release("1.0.0"));
      if (!replaced) {
        std::printf("the install failed: %s\n", replaced.error().text.c_str());
        return 11;
      }
      if (testing::read_file_bytes(tree.path(c.executable)) != release("2.0.0")) return 12;
      // Another open of the data folder is refused: the instance holds it.
      auto another = quendrel::fs::FolderLock::acquire(data, "quendrel.lock");
      if (another || another.error().kind != quendrel::fs::FolderLockRefusal::Kind::held_elsewhere) return 13;
      return 0;
    });
    if (status == kNoBindMount) {
      std::printf("no bind mount can be made here: the row is left out\n");
      continue;
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testing::read_file_bytes(written), release("2.0.0"));
    for (const std::string& name : names_in(written.parent_path())) {
      EXPECT_FALSE(name.starts_with(".quendrel.update-")) << name << " is left";
    }
  }
}

// Two installs of one path, a newer release and an older one: the older one
// has looked at the file and tried its new one when the newer one comes to
// its last look. The newer one's last look and rename come whole before the
// other's, which then finds the newer release in place and refuses; the
// file keeps it.
TEST(ReplaceExecutable, TwoInstallsOfOnePathLookAndRenameOneAfterTheOther) {
  testing::TempTree tree;
  const fs::path executable = tree.write("app/quendrel", release("1.0.0"));
  std::promise<void> first_holds;
  std::future<tl::expected<void, ReplacementFailure>> first;
  int first_looks = 0;
  auto second = replace_executable(
      executable, release("1.5.0"),
      [&](const fs::path&) {
        first = std::async(std::launch::async, [&] {
          return replace_executable(executable, release("2.0.0"), {},
                                    [&](const std::optional<std::string>& v) {
                                      // The last look, under the lock: the other install comes for it now.
                                      if (++first_looks == 2) {
                                        first_holds.set_value();
                                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                      }
                                      return still_release("1.0.0")(v);
                                    });
        });
        first_holds.get_future().wait();
        return tl::expected<void, std::string>();
      },
      still_release("1.0.0"));
  ASSERT_TRUE(first.valid());
  const auto first_outcome = first.get();
  ASSERT_TRUE(first_outcome.has_value()) << first_outcome.error().text;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "the file records 2.0.0");
  EXPECT_EQ(testing::read_file_bytes(executable), release("2.0.0"));
  EXPECT_EQ(names_in(tree.path("app")), std::vector<std::string>{"quendrel"});
}

// Waits until a descriptor of this process other than `besides` holds the
// file `file` open; false when none ever does.
bool wait_until_held_open(const struct stat& file, int besides) {
  for (int i = 0; i < 60'000; ++i) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      struct stat held {};
      if (entry.path().filename() != std::to_string(besides) && ::stat(entry.path().c_str(), &held) == 0 &&
          held.st_dev == file.st_dev && held.st_ino == file.st_ino) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Another install holds the lock of the file at the path as this one opens
// it for its first look, and renames its own new file over the path before
// it lets go, as its last look and rename do. What the first look reads is
// the file at the path once the lock is had, not the one opened before the
// wait: that one records a release this install is not made for, so the
// install is refused before anything is written, and nothing is tried.
TEST(ReplaceExecutable, AFileRenamedOverThePathWhileTheFirstLookWaitsForTheLockIsTheOneLookedAt) {
  testing::TempTree tree;
  const fs::path executable = tree.write("app/quendrel", release("1.0.0"));
  struct stat opened_first {};
  ASSERT_EQ(::stat(executable.c_str(), &opened_first), 0);
  const int other = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::atomic<int> looks = 0;
  std::atomic<bool> tried = false;
  auto install = std::async(std::launch::async, [&] {
    return replace_executable(
        executable, release("1.5.0"),
        [&](const fs::path&) {
          tried = true;
          return tl::expected<void, std::string>();
        },
        [&](const std::optional<std::string>& v) {
          ++looks;
          return still_release("1.0.0")(v);
        });
  });
  EXPECT_TRUE(wait_until_held_open(opened_first, other)) << "the install never opened the file";
  const fs::path newer = tree.write("app/.other", release("2.0.0"));
  fs::rename(newer, executable);
  ::close(other);
  const auto outcome = install.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, "the file records 2.0.0");
  EXPECT_EQ(looks.load(), 1);
  EXPECT_FALSE(tried.load()) << "the new file was tried for a file it may not replace";
  EXPECT_EQ(testing::read_file_bytes(executable), release("2.0.0"));
  EXPECT_EQ(names_in(tree.path("app")), std::vector<std::string>{"quendrel"});
}

// Another program truncates the file at the executable's path and writes it
// anew, over and over, while installs look at it: in the look before
// anything is written, or in the one before the rename. The file is read,
// never mapped, so its shrinking costs no crash (it runs in a child, where
// one would show); every install ends with its error, nothing of the new
// file stays, and the file at the path is never replaced.
TEST(ReplaceExecutable, AFileThatAnotherProgramKeepsRewritingEndsEachInstallWithItsError) {
  struct Case {
    std::string_view name;
    bool first_look_passes;
  };
  constexpr Case kCases[] = {
      {"rewritten while it is looked at before anything is written", false},
      {"rewritten while it is looked at before the rename", true},
  };
  // A release that no install here is made for, a few MiB long.
  const std::string rewritten = release("2.0.0") + tiny_elf(std::size_t{6} << 20);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tree;
    const fs::path executable = tree.write("app/quendrel", rewritten);
    struct stat before {};
    ASSERT_EQ(::stat(executable.c_str(), &before), 0);
    const int status = in_child([&] {
      std::jthread rewriter([&](std::stop_token stop) { keep_rewriting(executable, rewritten, stop); });
      int outcome = 0;
      int changed = 0;
      constexpr int kInstalls = 100;
      for (int i = 0; i < kInstalls && outcome == 0; ++i) {
        bool looked = false;
        auto replaced =
            replace_executable(executable, release("1.5.0"), {}, [&](const std::optional<std::string>& v) {
              if (c.first_look_passes && !std::exchange(looked, true)) {
                return tl::expected<void, std::string>();
              }
              return still_release("1.0.0")(v);
            });
        if (replaced) {
          outcome = 20;
        } else if (replaced.error().text == "the installed executable changed while it was read" ||
                   replaced.error().text == "the installed executable changed during the install") {
          ++changed;
        } else if (replaced.error().text != "the file records 2.0.0" &&
                   replaced.error().text != "the file records no version") {
          std::printf("an install ended with: %s\n", replaced.error().text.c_str());
          outcome = 21;
        }
      }
      std::printf("%d of %d installs found the file changing under them\n", changed, kInstalls);
      return outcome;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(names_in(tree.path("app")), std::vector<std::string>{"quendrel"});
    struct stat after {};
    ASSERT_EQ(::stat(executable.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file at the path was replaced";
  }
}

// Waits until a file made now has a later change time than `file`: the
// kernel's clock for file times moves in ticks, and a change within the tick
// of the last one would leave that time as it was.
void wait_for_a_later_change_time(const fs::path& file) {
  struct stat last {};
  ASSERT_EQ(::stat(file.c_str(), &last), 0);
  const fs::path probe = file.parent_path().parent_path() / "time-probe";
  for (int i = 0; i < 10'000; ++i) {
    std::ofstream(probe).put('x');
    struct stat now {};
    ASSERT_EQ(::stat(probe.c_str(), &now), 0);
    fs::remove(probe);
    if (now.st_ctim.tv_sec > last.st_ctim.tv_sec ||
        (now.st_ctim.tv_sec == last.st_ctim.tv_sec && now.st_ctim.tv_nsec > last.st_ctim.tv_nsec)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the change time of new files does not move";
}

// What may befall the file at the path between the first look and the last
// one, as long as the same file stays there. The install of another
// hard-linked copy of the executable renames over its own name and takes a
// link away from the file: its link count and change time move, its bytes
// stay, and the install goes on. Another install that lends the file its
// owner's read permission (0111 to 0511 and back) may be in the middle of
// it at either look: that is no change either, and the new file takes the
// mode without the lent bit. A change of its bytes (its times set back as a
// copy that keeps them does) or of its mode otherwise is a change of the
// file, and so is the read bit of a set-id file, which is never lent.
TEST(ReplaceExecutable, WhatTheFileUndergoesBetweenTheTwoLooksDecidesWhetherItChanged) {
  enum class Befalls { another_copy_installs, bytes_rewritten_times_kept, mode_changed, read_bit_flipped };
  struct Case {
    std::string_view name;
    Befalls befalls;
    mode_t mode;            // as the first look finds it
    mode_t installed_mode;  // of the new file, when it is installed
    bool installs;
  };
  constexpr Case kCases[] = {
      {"a link taken away by the other copy's install", Befalls::another_copy_installs, 0644, 0644, true},
      {"its bytes rewritten, its times set back", Befalls::bytes_rewritten_times_kept, 0644, 0, false},
      {"its mode changed", Befalls::mode_changed, 0644, 0, false},
      {"its owner's read bit lent as the last look comes", Befalls::read_bit_flipped, 0111, 0111, true},
      {"its owner's read bit lent as the first look came", Befalls::read_bit_flipped, 0511, 0111, true},
      {"the owner's read bit of a set-id file", Befalls::read_bit_flipped, 04111, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tree;
    const fs::path executable = tree.write("app/quendrel", release("1.0.0"));
    ASSERT_EQ(::chmod(executable.c_str(), c.mode), 0);
    const fs::path other_copy = tree.path("app/quendrel-copy");
    ASSERT_EQ(::link(executable.c_str(), other_copy.c_str()), 0);
    const auto befall = [&](const fs::path&) -> tl::expected<void, std::string> {
      wait_for_a_later_change_time(executable);
      switch (c.befalls) {
        case Befalls::another_copy_installs: {
          auto other = replace_executable(other_copy, release("2.0.0"), {}, still_release("1.0.0"));
          if (!other) return tl::unexpected("the other copy's install failed: " + other.error().text);
          break;
        }
        case Befalls::bytes_rewritten_times_kept: {
          struct stat before {};
          const std::string same_length = release("1.0.1");
          const int fd = ::open(other_copy.c_str(), O_WRONLY | O_CLOEXEC);
          const bool rewritten = fd >= 0 && ::fstat(fd, &before) == 0 &&
                                 ::pwrite(fd, same_length.data(), same_length.size(), 0) ==
                                     static_cast<ssize_t>(same_length.size());
          const timespec kept[2] = {before.st_atim, before.st_mtim};
          const bool set_back = rewritten && ::futimens(fd, kept) == 0;
          if (fd >= 0) ::close(fd);
          if (!set_back) return tl::unexpected(std::string("the bytes could not be rewritten"));
          break;
        }
        case Befalls::mode_changed:
          if (::chmod(other_copy.c_str(), 0700) != 0) return tl::unexpected(std::string("no chmod"));
          break;
        case Befalls::read_bit_flipped:
          if (::chmod(other_copy.c_str(), c.mode ^ S_IRUSR) != 0) {
            return tl::unexpected(std::string("no chmod"));
          }
          break;
      }
      return {};
    };
    auto replaced = replace_executable(executable, release("2.0.0"), befall, still_release("1.0.0"));
    if (c.installs) {
      ASSERT_TRUE(replaced.has_value()) << replaced.error().text;
      EXPECT_EQ(testing::read_file_bytes(executable), release("2.0.0"));
      struct stat installed {};
      ASSERT_EQ(::stat(executable.c_str(), &installed), 0);
      EXPECT_EQ(installed.st_mode & 07777, c.installed_mode);
    } else {
      ASSERT_FALSE(replaced.has_value());
      EXPECT_EQ(replaced.error().text, "the installed executable changed during the install");
      EXPECT_NE(testing::read_file_bytes(executable), release("2.0.0"));
    }
    EXPECT_EQ(names_in(tree.path("app")), (std::vector<std::string>{"quendrel", "quendrel-copy"}));
  }
}

// Another install of this user's lends the file at the path its owner's read
// permission (0111 to 0511 and back) over and over while installs read it:
// its change time moves in the middle of their reads, and its mode may be
// either at any look. Neither is a change of the file, and every install
// takes place. (Run as root, whose own reads need nothing lent.)
TEST(ReplaceExecutable, AReadPermissionAnotherInstallLendsWhileTheFileIsReadIsNoChange) {
  if (::geteuid() != 0) {
    std::printf("a file this user may not read is lent the permission by each install here: left out\n");
    return;
  }
  testing::TempTree tree;
  const std::string bytes = release("1.0.0") + tiny_elf(std::size_t{1} << 20);
  const fs::path executable = tree.write("app/quendrel", bytes);
  ASSERT_EQ(::chmod(executable.c_str(), 0111), 0);
  int changed = 0;
  constexpr int kInstalls = 40;
  {
    std::jthread lender([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        ::chmod(executable.c_str(), 0511);
        ::chmod(executable.c_str(), 0111);
      }
    });
    for (int i = 0; i < kInstalls; ++i) {
      auto replaced = replace_executable(executable, bytes, {}, still_release("1.0.0"));
      if (!replaced) {
        if (changed++ == 0) std::printf("an install ended with: %s\n", replaced.error().text.c_str());
      }
    }
  }
  std::printf("%d of %d installs found the file changing under them\n", changed, kInstalls);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(testing::read_file_bytes(executable), bytes);
  EXPECT_EQ(names_in(tree.path("app")), std::vector<std::string>{"quendrel"});
}

// An executable that may be run but not read (mode 0111) is read all the
// same when it is this user's: the owner's read permission is lent to it for
// the moment of the open and taken back at once, and the new file takes the
// old one's mode. A set-id file is lent nothing, and another user's cannot
// be: both are refused as unreadable and stay as they were. Where the
// permission cannot be lent (a read-only mount, no /proc to reach the file
// through), the install fails as any read does: that file is no file this
// user may not read. (Run as the unprivileged user "nobody" when the tests
// run as root, who reads anything; the rows of another user's file, and of
// a mount of the child's own, need root to make them.)
TEST(ReplaceExecutable, AnExecutableItsOwnerMayRunButNotReadIsReadWhenItIsThisUsers) {
  enum class Where { as_made, read_only_mount, no_proc };
  enum class Outcome { installs, unreadable, read_fails };
  struct Case {
    std::string_view name;
    mode_t mode;
    bool this_users;
    Where where;
    Outcome outcome;
  };
  constexpr Case kCases[] = {
      {"this user's, 0111", 0111, true, Where::as_made, Outcome::installs},
      {"this user's, 0311", 0311, true, Where::as_made, Outcome::installs},
      {"this user's and set-user-id, 04111", 04111, true, Where::as_made, Outcome::unreadable},
      {"another user's, 0711", 0711, false, Where::as_made, Outcome::unreadable},
      {"this user's, 0111, on a read-only mount", 0111, true, Where::read_only_mount, Outcome::read_fails},
      {"this user's, 0111, with no /proc mounted", 0111, true, Where::no_proc, Outcome::read_fails},
  };
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 65534 : ::geteuid();
  const gid_t group = root ? 65534 : ::getegid();
  constexpr int kNoMount = 77;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if ((!c.this_users || c.where != Where::as_made) && !root) {
      std::printf("no file of another user nor a mount can be made here: the row is left out\n");
      continue;
    }
    testing::TempTree tree;
    const fs::path executable = tree.write("app/quendrel", release("1.0.0"));
    ASSERT_EQ(::chown(tree.path("app").c_str(), user, group), 0);
    if (c.this_users) {
      ASSERT_EQ(::chown(executable.c_str(), user, group), 0);
    }
    ASSERT_EQ(::chmod(executable.c_str(), c.mode), 0);
    // The old file, as the running process holds it.
    const int old_file = ::open(executable.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(old_file, 0);
    constexpr int kUnreadable = 2;
    constexpr int kReadFails = 3;
    const int status = in_child([&] {
      // In a mount table of this child's own, which goes with it.
      const auto mounted = [&] {
        const fs::path app = tree.path("app");
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          return false;
        }
        if (c.where == Where::no_proc) return ::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") == 0;
        return ::mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(nullptr, app.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
      };
      if (c.where != Where::as_made && !mounted()) return kNoMount;
      if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 90;
      auto replaced = replace_executable(executable, release("2.0.0"), {}, still_release("1.0.0"));
      if (replaced) return 0;
      std::printf("the install failed: %s\n", replaced.error().text.c_str());
      if (replaced.error().installed_file_unreadable) return kUnreadable;
      return replaced.error().text.starts_with("the installed executable cannot be read") ? kReadFails : 1;
    });
    if (status == kNoMount) {
      std::printf("no mount can be made here: the row is left out\n");
      ::close(old_file);
      continue;
    }
    const bool installs = c.outcome == Outcome::installs;
    EXPECT_EQ(status, installs ? 0 : c.outcome == Outcome::unreadable ? kUnreadable : kReadFails);
    EXPECT_EQ(testing::read_file_bytes(executable), release(installs ? "2.0.0" : "1.0.0"));
    struct stat installed {};
    ASSERT_EQ(::stat(executable.c_str(), &installed), 0);
    EXPECT_EQ(installed.st_mode & 07777, c.mode);
    struct stat old {};
    ASSERT_EQ(::fstat(old_file, &old), 0);
    EXPECT_EQ(old.st_mode & 07777, c.mode) << "the lent permission stayed";
    ::close(old_file);
    EXPECT_EQ(names_in(tree.path("app")), std::vector<std::string>{"quendrel"});
  }
}

// The process is asked to end while its install waits for the lock that
// another program holds on the file at the path, from before the install or
// from while the new file is tried: the wait ends at once with that reason,
// and nothing of the new file is left (the process may be gone a moment
// later).
TEST(ReplaceExecutable, AStopEndsTheWaitForTheFilesLockAndLeavesNothing) {
  for (const bool held_before : {true, false}) {
    SCOPED_TRACE(held_before ? "held from before the install" : "taken while the new file is tried");
    testing::TempTree tree;
    const fs::path executable = tree.write("app/quendrel", release("1.0.0"));
    const int status = in_child([&] {
      int other = -1;
      const auto hold = [&] {
        other = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = other >= 0 && ::flock(other, LOCK_EX) == 0;
        request_background_stop();
        return held;
      };
      if (held_before && !hold()) return 3;
      int looks = 0;
      bool tried = false;
      auto replaced = replace_executable(
          executable, release("2.0.0"),
          [&](const fs::path&) -> tl::expected<void, std::string> {
            tried = true;
            if (!held_before && !hold()) return tl::unexpected(std::string("no lock"));
            return {};
          },
          [&](const std::optional<std::string>& v) {
            ++looks;
            return still_release("1.0.0")(v);
          });
      if (replaced) return 1;
      std::printf("the install ended with: %s\n", replaced.error().text.c_str());
      if (replaced.error().text != "the install was stopped: the application is ending") return 2;
      // Held from before: the first look waits for it, so the file is never
      // looked at and nothing is written or tried.
      if (held_before && (looks != 0 || tried)) {
        std::printf("the file was looked at %d times and the new file %s\n", looks,
                    tried ? "tried" : "not tried");
        return 4;
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testing::read_file_bytes(executable), release("1.0.0"));
    EXPECT_EQ(names_in(tree.path("app")), std::vector<std::string>{"quendrel"});
  }
}

// Makes every flock(2) of this process fail with `error` from now on (a
// process of its own: it cannot be undone). False where no such filter can
// be set.
bool fail_every_file_lock_with(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A file system that keeps no flock(2) locks says so with its error: none
// at all (EOPNOTSUPP), none left (ENOLCK), or none exclusive on a file open
// for reading (EBADF, NFS's emulation). The install then goes on with its
// looks alone. Any other error is a failure of the lock, and refuses it.
TEST(ReplaceExecutable, OnlyAFileSystemThatKeepsNoLocksLetsTheInstallGoOnUnlocked) {
  constexpr int kNoFilter = 77;
  struct Case {
    std::string_view name;
    int error;
    bool installs;
  };
  constexpr Case kCases[] = {
      {"no locks kept (EOPNOTSUPP)", EOPNOTSUPP, true},
      {"no locks left (ENOLCK)", ENOLCK, true},
      {"no exclusive lock on a file open for reading (EBADF)", EBADF, true},
      {"an input/output error (EIO)", EIO, false},
      {"a refusal (EACCES)", EACCES, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tree;
    const fs::path executable = tree.write("app/quendrel", release("1.0.0"));
    const int status = in_child([&] {
      if (!fail_every_file_lock_with(c.error)) return kNoFilter;
      auto replaced = replace_executable(executable, release("2.0.0"), {}, still_release("1.0.0"));
      if (replaced) return 0;
      std::printf("the install failed: %s\n", replaced.error().text.c_str());
      const std::string lock_failed =
          "the installed executable cannot be locked: " + std::string(std::strerror(c.error));
      return replaced.error().text == lock_failed ? 1 : 2;
    });
    if (status == kNoFilter) {
      std::printf("no system call filter can be set here: the row is left out\n");
      continue;
    }
    EXPECT_EQ(status, c.installs ? 0 : 1);
    EXPECT_EQ(testing::read_file_bytes(executable), release(c.installs ? "2.0.0" : "1.0.0"));
    EXPECT_EQ(names_in(tree.path("app")), std::vector<std::string>{"quendrel"});
  }
}

TEST(ReplaceExecutable, ANewFileThatIsRefusedNeverTakesThePlaceAndIsRemoved) {
  testing::TempTree tree;
  const fs::path executable = tree.write("app/quendrel", "old bytes");
  std::string checked;
  auto replaced = replace_executable(executable, "new bytes", [&](const fs::path& written) {
    checked = testing::read_file_bytes(written);
    return tl::expected<void, std::string>(tl::unexpect, "refused");
  });
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().text, "refused");
  // The check saw the whole new file, before the rename.
  EXPECT_EQ(checked, "new bytes");
  EXPECT_EQ(testing::read_file_bytes(executable), "old bytes");
  EXPECT_EQ(names_in(tree.path("app")), std::vector<std::string>{"quendrel"});
}

TEST(AbandonedReplacements, OnlyRegularFilesOfEndedProcessesGo) {
  testing::TempTree tree;
  const fs::path executable = tree.write("app/quendrel", "running");
  const std::string ended = std::to_string(testing::ended_process_id());
  const std::string own = std::to_string(::getpid());
  // Of processes that ended, and of an earlier image of this process (a
  // restart keeps the id) that no replacement of this image holds: these go.
  tree.write("app/.quendrel.update-" + ended + "-0", "half an executable");
  tree.write("app/.quendrel.update-" + ended + "-7", "another half");
  tree.write("app/.quendrel.update-" + own + "-3", "the image before's half");
  // These stay: a running process's (the first one's, and the one this
  // image's replacement holds), a folder and a link under an ended
  // process's name, another file's replacement, and names a replacement is
  // never given.
  const fs::path victim = tree.write("victim", "keep me");
  const quendrel::fs::TemporaryInUse in_use(".quendrel.update-" + own + "-0");
  const std::vector<std::string> kept = {
      ".quendrel.update-1-0",
      ".quendrel.update-" + own + "-0",
      ".quendrel.update-" + ended + "-1",
      ".quendrel.update-" + ended + "-2",
      ".other.update-" + ended + "-0",
      ".quendrel.update-" + ended,
      ".quendrel.update-0" + ended + "-0",
      ".quendrel.update-" + ended + "-0.bak",
      "quendrel.update-" + ended + "-0",
  };
  tree.write("app/" + kept[0], "x");
  tree.write("app/" + kept[1], "x");
  tree.mkdir("app/" + kept[2]);
  tree.symlink(victim, "app/" + kept[3]);
  for (std::size_t i = 4; i < kept.size(); ++i) tree.write("app/" + kept[i], "x");

  remove_abandoned_replacements(executable);
  std::vector<std::string> expected = kept;
  expected.push_back("quendrel");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(tree.path("app")), expected);
  EXPECT_EQ(testing::read_file_bytes(victim), "keep me");
  EXPECT_EQ(testing::read_file_bytes(executable), "running");
}

TEST(InstallationPlace, UpdatesGoOnlyWhereTheUserMayWriteAndOutsideUsr) {
  testing::TempTree tree;
  const fs::path mine = tree.write("app/quendrel", "x");
  EXPECT_TRUE(executable_accepts_updates(mine));
  EXPECT_FALSE(executable_accepts_updates("/usr/bin/quendrel"));
  EXPECT_FALSE(executable_accepts_updates("/usr/local/bin/quendrel"));
  EXPECT_FALSE(executable_accepts_updates("/usr/../usr/lib/quendrel/quendrel"));
  EXPECT_FALSE(executable_accepts_updates("relative/quendrel"));
  EXPECT_FALSE(executable_accepts_updates(""));
  ::chmod(tree.path("app").c_str(), 0755);
  EXPECT_EQ(as_nobody([&] { return executable_accepts_updates(mine) ? 1 : 0; }), 0);
}

}  // namespace
}  // namespace quendrel::updates
