// The exclusive lock on a folder: one holder at a time, whoever asks (another
// descriptor of this process or another process), let go however the holder
// ends, kept by a descriptor handed on as exec hands it on, and held
// whatever becomes of the holder's note in the folder.
#include "platform/fs/folder_lock.h"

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

constexpr std::string_view kNote = "quendrel.lock";

bool closes_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

std::string own_note() {
  return std::to_string(::getpid()) + "\n";
}

// Answers whether the refusal says that this process holds the lock.
::testing::AssertionResult held_by(const tl::expected<FolderLock, FolderLockRefusal>& taken, pid_t holder) {
  if (taken) return ::testing::AssertionFailure() << "the lock was taken again";
  if (taken.error().kind != FolderLockRefusal::Kind::held_elsewhere) {
    return ::testing::AssertionFailure()
           << "refused for another reason: " << folder_lock_refusal_text(taken.error());
  }
  if (taken.error().holder != holder) {
    return ::testing::AssertionFailure() << "the holder named is " << taken.error().holder.value_or(-1);
  }
  return ::testing::AssertionSuccess();
}

TEST(FolderLock, OneHolderAtATimeNamedInTheRefusal) {
  TempTree tree;
  const auto folder = tree.mkdir("data");
  const auto note = folder / kNote;
  {
    auto first = FolderLock::acquire(folder, kNote);
    ASSERT_TRUE(first.has_value()) << folder_lock_refusal_text(first.error());
    EXPECT_TRUE(closes_on_exec(first->descriptor()));
    struct stat info {};
    ASSERT_EQ(::lstat(note.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(quendrel::testing::read_file_bytes(note), own_note());

    // Another descriptor of the same folder is refused, within this process too.
    auto second = FolderLock::acquire(folder, kNote);
    EXPECT_TRUE(held_by(second, ::getpid()));
    EXPECT_EQ(folder_lock_refusal_text(second.error()), "held by process " + std::to_string(::getpid()));
    // The refused one wrote nothing.
    EXPECT_EQ(quendrel::testing::read_file_bytes(note), own_note());
    // Reached through a link, the folder is the same one.
    const auto link = tree.path("data-link");
    ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
    EXPECT_TRUE(held_by(FolderLock::acquire(link, kNote), ::getpid()));
  }
  // The note stays behind and locks nothing.
  ASSERT_TRUE(std::filesystem::exists(note));
  EXPECT_TRUE(FolderLock::acquire(folder, kNote).has_value());
}

TEST(FolderLock, AHolderThatIsKilledLetsGo) {
  TempTree tree;
  const auto folder = tree.mkdir("data");
  // A longer id of an earlier holder: the new note replaces it.
  tree.write("data/quendrel.lock", "99999999\n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto lock = FolderLock::acquire(folder, kNote);
    const char answer = lock ? 'y' : 'n';
    [[maybe_unused]] const ssize_t told = ::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(answer, 'y');

  EXPECT_TRUE(held_by(FolderLock::acquire(folder, kNote), child));
  EXPECT_EQ(quendrel::testing::read_file_bytes(folder / kNote), std::to_string(child) + "\n");
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(FolderLock::acquire(folder, kNote).has_value());
}

enum class Spoil { deleted, renamed, hard_link, another_file, symlink, folder, fifo };

// One row of the table below: the note is spoiled under its holder, another
// open is refused, and the next holder finds the name as it was left.
void check_folder_held_after(Spoil how, bool noted) {
  TempTree tree;
  const auto folder = tree.mkdir("data");
  const auto note = folder / kNote;
  const auto other = tree.write("notes.txt", "somebody's notes, 31 bytes long");
  const auto spoil = [&] {
    if (how == Spoil::renamed) {
      std::filesystem::rename(note, folder / "quendrel.lock.old");
      return;
    }
    std::filesystem::remove(note);
    switch (how) {
      case Spoil::deleted:
      case Spoil::renamed:
        break;
      case Spoil::hard_link:
        std::filesystem::create_hard_link(other, note);
        break;
      case Spoil::another_file:
        std::filesystem::rename(tree.write("elsewhere", "4\n"), note);
        break;
      case Spoil::symlink:
        std::filesystem::create_symlink(other, note);
        break;
      case Spoil::folder:
        std::filesystem::create_directory(note);
        break;
      case Spoil::fifo:
        ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
        break;
    }
  };

  {
    auto holder = FolderLock::acquire(folder, kNote);
    ASSERT_TRUE(holder.has_value()) << folder_lock_refusal_text(holder.error());
    spoil();
    EXPECT_TRUE(held_by(FolderLock::acquire(folder, kNote), ::getpid()));
  }
  EXPECT_EQ(quendrel::testing::read_file_bytes(other), "somebody's notes, 31 bytes long");

  auto next = FolderLock::acquire(folder, kNote);
  ASSERT_TRUE(next.has_value()) << folder_lock_refusal_text(next.error());
  EXPECT_TRUE(held_by(FolderLock::acquire(folder, kNote), ::getpid()));
  EXPECT_EQ(quendrel::testing::read_file_bytes(other), "somebody's notes, 31 bytes long");
  struct stat info {};
  ASSERT_EQ(::lstat(note.c_str(), &info), 0);
  if (noted) {
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(quendrel::testing::read_file_bytes(note), own_note());
  } else {
    EXPECT_TRUE(S_ISDIR(info.st_mode));
  }
}

// Whatever becomes of the holder's note, the folder stays held and the
// refusal names the holder: the kernel's record of the lock says who it is,
// whatever the file at the name says. A holder that finds the name taken by
// anything (a link to another file, a pipe) makes its own note without
// writing into, or waiting on, what it found.
TEST(FolderLock, TheFolderStaysHeldWhateverBecomesOfTheNote) {
  struct Case {
    std::string_view name;
    Spoil spoil;
    bool noted;  // the next holder can leave its note at the name
  };
  constexpr Case kCases[] = {
      {"deleted", Spoil::deleted, true},
      {"renamed", Spoil::renamed, true},
      {"a hard link to another file", Spoil::hard_link, true},
      {"replaced by another file", Spoil::another_file, true},
      {"replaced by a symbolic link to another file", Spoil::symlink, true},
      {"replaced by a folder", Spoil::folder, false},
      {"replaced by a pipe", Spoil::fifo, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    check_folder_held_after(c.spoil, c.noted);
  }
}

// What a new image of the process finds at the descriptor number it was
// handed: the lock's own description (as exec keeps it), a descriptor of
// another file, or nothing.
TEST(FolderLock, TakingOverKeepsTheHandedLockAndLeavesOtherDescriptorsAlone) {
  enum class Handed { the_lock, another_file, another_folder, nothing };
  struct Case {
    std::string_view name;
    Handed handed;
  };
  constexpr Case kCases[] = {
      {"the lock's descriptor", Handed::the_lock},
      {"a descriptor of another file", Handed::another_file},
      {"a descriptor of another folder", Handed::another_folder},
      {"a number with nothing open", Handed::nothing},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const auto folder = tree.mkdir("data");
    int handed = -1;
    if (c.handed == Handed::the_lock) {
      auto earlier = FolderLock::acquire(folder, kNote);
      ASSERT_TRUE(earlier.has_value());
      // What exec leaves: the same open description, without close-on-exec,
      // and the earlier image's own descriptor gone.
      handed = ::dup(earlier->descriptor());
      ASSERT_GT(handed, 2);
      ASSERT_FALSE(closes_on_exec(handed));
    } else if (c.handed == Handed::another_file) {
      handed = ::open(tree.write("other.txt", "other").c_str(), O_RDONLY);
      ASSERT_GT(handed, 2);
    } else if (c.handed == Handed::another_folder) {
      handed = ::open(tree.mkdir("other").c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GT(handed, 2);
    } else {
      handed = 1000;
      ASSERT_EQ(::fcntl(handed, F_GETFD), -1);
    }
    // Held throughout: a start that asks now is refused.
    if (c.handed == Handed::the_lock) {
      EXPECT_TRUE(held_by(FolderLock::acquire(folder, kNote), ::getpid()));
    }

    auto taken = FolderLock::take_over(handed, folder, kNote);
    ASSERT_TRUE(taken.has_value()) << folder_lock_refusal_text(taken.error());
    EXPECT_TRUE(held_by(FolderLock::acquire(folder, kNote), ::getpid()));
    EXPECT_TRUE(closes_on_exec(taken->descriptor()));
    EXPECT_EQ(quendrel::testing::read_file_bytes(folder / kNote), own_note());
    if (c.handed == Handed::the_lock) {
      EXPECT_EQ(taken->descriptor(), handed);
    } else {
      EXPECT_NE(taken->descriptor(), handed);
    }
    if (c.handed == Handed::another_file || c.handed == Handed::another_folder) {
      // Not the lock's to close, nor to change.
      EXPECT_FALSE(closes_on_exec(handed));
      EXPECT_EQ(::close(handed), 0);
    }
  }
}

// A new image of the process has the earlier one's id: the note that image
// left is kept as it is (the folder unchanged), and only a note that no
// longer is that one is left anew, without touching what was at the name.
TEST(FolderLock, TakingOverKeepsTheNoteTheEarlierImageLeft) {
  enum class Note { as_left, another_id, a_hard_link, gone };
  struct Case {
    std::string_view name;
    Note note;
  };
  constexpr Case kCases[] = {
      {"as the earlier image left it", Note::as_left},
      {"saying another process", Note::another_id},
      {"a second name of another file", Note::a_hard_link},
      {"gone", Note::gone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const auto folder = tree.mkdir("data");
    const auto note = folder / kNote;
    const auto other = tree.write("other.txt", own_note());
    auto earlier = FolderLock::acquire(folder, kNote);
    ASSERT_TRUE(earlier.has_value());
    const int handed = ::dup(earlier->descriptor());
    ASSERT_GT(handed, 2);
    if (c.note == Note::another_id) {
      std::filesystem::remove(note);
      tree.write("data/quendrel.lock", "4\n");
    } else if (c.note == Note::a_hard_link) {
      std::filesystem::remove(note);
      std::filesystem::create_hard_link(other, note);
    } else if (c.note == Note::gone) {
      std::filesystem::remove(note);
    }
    // The file at the name as the new image finds it, held open: a note made
    // anew unlinks it first.
    const int found = ::open(note.c_str(), O_RDONLY | O_CLOEXEC);

    auto taken = FolderLock::take_over(handed, folder, kNote);
    ASSERT_TRUE(taken.has_value()) << folder_lock_refusal_text(taken.error());
    EXPECT_EQ(quendrel::testing::read_file_bytes(note), own_note());
    EXPECT_EQ(quendrel::testing::read_file_bytes(other), own_note());
    if (found >= 0) {
      struct stat info {};
      ASSERT_EQ(::fstat(found, &info), 0);
      const nlink_t names_before = c.note == Note::a_hard_link ? 2 : 1;
      EXPECT_EQ(info.st_nlink, c.note == Note::as_left ? names_before : names_before - 1);
      ::close(found);
    } else {
      EXPECT_EQ(c.note, Note::gone);
    }
  }
}

TEST(FolderLock, ALockHeldElsewhereIsNotTakenOverThroughAnotherDescriptorOfTheFolder) {
  TempTree tree;
  const auto folder = tree.mkdir("data");
  auto holder = FolderLock::acquire(folder, kNote);
  ASSERT_TRUE(holder.has_value());
  // The right folder, but its own open: not the holder's description.
  const int stranger = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GT(stranger, 2);
  EXPECT_TRUE(held_by(FolderLock::take_over(stranger, folder, kNote), ::getpid()));
}

TEST(FolderLock, AFileOrNothingAtTheFolderIsNoLock) {
  TempTree tree;
  auto file = FolderLock::acquire(tree.write("file", "not a folder"), kNote);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, FolderLockRefusal::Kind::failed);
  EXPECT_EQ(file.error().system_code, ENOTDIR);
  EXPECT_EQ(quendrel::testing::read_file_bytes(tree.path("file")), "not a folder");

  auto missing = FolderLock::acquire(tree.path("missing"), kNote);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, FolderLockRefusal::Kind::failed);
  EXPECT_EQ(folder_lock_refusal_text(missing.error()), "No such file or directory");
}

}  // namespace
}  // namespace quendrel::fs
