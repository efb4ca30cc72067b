// The exclusive file lock: one holder at a time, whoever asks (another
// descriptor of this process or another process), let go however the holder
// ends, and kept by a descriptor handed on as exec hands it on.
#include "platform/fs/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace quendrel::fs {
namespace {

using quendrel::testing::TempTree;

bool closes_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Answers whether the refusal says that this process holds the lock.
::testing::AssertionResult held_by(const tl::expected<FileLock, FileLockRefusal>& taken, pid_t holder) {
  if (taken) return ::testing::AssertionFailure() << "the lock was taken again";
  if (taken.error().kind != FileLockRefusal::Kind::held_elsewhere) {
    return ::testing::AssertionFailure() << "refused for another reason: " << file_lock_refusal_text(taken.error());
  }
  if (taken.error().holder != holder) {
    return ::testing::AssertionFailure() << "the holder named is " << taken.error().holder.value_or(-1);
  }
  return ::testing::AssertionSuccess();
}

TEST(FileLock, OneHolderAtATimeNamedInTheRefusal) {
  TempTree tree;
  const auto path = tree.path("quendrel.lock");
  {
    auto first = FileLock::acquire(path);
    ASSERT_TRUE(first.has_value()) << file_lock_refusal_text(first.error());
    EXPECT_TRUE(closes_on_exec(first->descriptor()));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(quendrel::testing::read_file_bytes(path), std::to_string(::getpid()) + "\n");

    // Another descriptor of the same file is refused, within this process too.
    auto second = FileLock::acquire(path);
    EXPECT_TRUE(held_by(second, ::getpid()));
    EXPECT_EQ(file_lock_refusal_text(second.error()), "held by process " + std::to_string(::getpid()));
    // The refused one wrote nothing.
    EXPECT_EQ(quendrel::testing::read_file_bytes(path), std::to_string(::getpid()) + "\n");
  }
  // The file stays behind and locks nothing.
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(FileLock::acquire(path).has_value());
}

TEST(FileLock, AHolderThatIsKilledLetsGo) {
  TempTree tree;
  const auto path = tree.path("quendrel.lock");
  // A longer id of an earlier holder: the new one is written over it.
  tree.write("quendrel.lock", "99999999\n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto lock = FileLock::acquire(path);
    const char answer = lock ? 'y' : 'n';
    [[maybe_unused]] const ssize_t told = ::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(answer, 'y');

  EXPECT_TRUE(held_by(FileLock::acquire(path), child));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(FileLock::acquire(path).has_value());
}

// What a new image of the process finds at the descriptor number it was
// handed: the lock's own description (as exec keeps it), a descriptor of
// another file, or nothing.
TEST(FileLock, TakingOverKeepsTheHandedLockAndLeavesOtherDescriptorsAlone) {
  enum class Handed { the_lock, another_file, nothing };
  struct Case {
    std::string_view name;
    Handed handed;
  };
  constexpr Case kCases[] = {
      {"the lock's descriptor", Handed::the_lock},
      {"a descriptor of another file", Handed::another_file},
      {"a number with nothing open", Handed::nothing},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const auto path = tree.path("quendrel.lock");
    int handed = -1;
    if (c.handed == Handed::the_lock) {
      auto earlier = FileLock::acquire(path);
      ASSERT_TRUE(earlier.has_value());
      // What exec leaves: the same open description, without close-on-exec,
      // and the earlier image's own descriptor gone.
      handed = ::dup(earlier->descriptor());
      ASSERT_GT(handed, 2);
      ASSERT_FALSE(closes_on_exec(handed));
    } else if (c.handed == Handed::another_file) {
      handed = ::open(tree.write("other.txt", "other").c_str(), O_RDONLY);
      ASSERT_GT(handed, 2);
    } else {
      handed = 1000;
      ASSERT_EQ(::fcntl(handed, F_GETFD), -1);
    }
    // Held throughout: a start that asks now is refused.
    if (c.handed == Handed::the_lock) {
      EXPECT_TRUE(held_by(FileLock::acquire(path), ::getpid()));
    }

    auto taken = FileLock::take_over(handed, path);
    ASSERT_TRUE(taken.has_value()) << file_lock_refusal_text(taken.error());
    EXPECT_TRUE(held_by(FileLock::acquire(path), ::getpid()));
    EXPECT_TRUE(closes_on_exec(taken->descriptor()));
    if (c.handed == Handed::the_lock) {
      EXPECT_EQ(taken->descriptor(), handed);
    } else {
      EXPECT_NE(taken->descriptor(), handed);
    }
    if (c.handed == Handed::another_file) {
      // Not the lock's to close, nor to change.
      EXPECT_FALSE(closes_on_exec(handed));
      EXPECT_EQ(::close(handed), 0);
    }
  }
}

TEST(FileLock, ALockHeldElsewhereIsNotTakenOverThroughAnotherDescriptorOfTheFile) {
  TempTree tree;
  const auto path = tree.path("quendrel.lock");
  auto holder = FileLock::acquire(path);
  ASSERT_TRUE(holder.has_value());
  // The right file, but its own open: not the holder's description.
  const int stranger = ::open(path.c_str(), O_RDWR);
  ASSERT_GT(stranger, 2);
  EXPECT_TRUE(held_by(FileLock::take_over(stranger, path), ::getpid()));
}

TEST(FileLock, ALinkOrAFolderAtTheNameIsNoLock) {
  TempTree tree;
  const auto target = tree.write("elsewhere.txt", "keep me");
  const auto link = tree.path("linked.lock");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto through_link = FileLock::acquire(link);
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().kind, FileLockRefusal::Kind::failed);
  EXPECT_EQ(through_link.error().system_code, ELOOP);
  EXPECT_EQ(quendrel::testing::read_file_bytes(target), "keep me");

  auto folder = FileLock::acquire(tree.mkdir("folder.lock"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, FileLockRefusal::Kind::failed);
}

}  // namespace
}  // namespace quendrel::fs
