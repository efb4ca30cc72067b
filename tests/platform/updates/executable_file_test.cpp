// The installed executable: the ELF check, the replacement (never into the
// running file, nothing left behind when it fails) and where updates may be
// installed at all.
#include "platform/updates/executable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/updates/update_package.h"

#include "support/temp_tree.h"
#include "support/update_server.h"

namespace quendrel::updates {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::tiny_elf;

// Runs `body` in a child process as the unprivileged user "nobody" (when the
// tests run as root), answering its exit status.
template <class Body>
int as_nobody(Body body) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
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
