/*
 * Runs the file system layer against real files, links and pipes in temporary trees, and checks
 * the errno and time conversions on plain numbers. Later tests mostly compare failures by kind and
 * so lean on the errno table of the first one: a name below a regular file fails with ENOTDIR,
 * which counts as not_found. Times are compared as decimal text, with "absent" standing for no
 * value.
 */
#include "platform/fs/file_system.h"

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace quendrel::fs {
namespace {

using quendrel::testing::TempTree;

// Takes digits from the low end, because a value here can exceed 64 bits, more than std::to_string
// accepts. For 100 the text grows from 0 to 00 to 100. The loop tests after its body, so zero
// gives "0" and not an empty string.
std::string nanos_text(const std::optional<UnixNanos>& value) {
  if (!value) return "absent";
  UnixNanos v = *value;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

TEST(FileSystem, ErrnoMapsToKind) {
  struct Case {
    int code;
    FsErrorKind kind;
  };
  constexpr Case kCases[] = {
      {EACCES, FsErrorKind::permission_denied},
      {EPERM, FsErrorKind::permission_denied},
      {ENOENT, FsErrorKind::not_found},
      {ENOTDIR, FsErrorKind::not_found},
      {ELOOP, FsErrorKind::other},
      {EIO, FsErrorKind::other},
      {0, FsErrorKind::other},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    const FsError error = fs_error_from_errno(c.code);
    EXPECT_EQ(error.kind, c.kind);
    // The code has to be kept beside the kind because several codes share one kind, as EACCES and
    // EPERM do.
    EXPECT_EQ(error.system_code, c.code);
  }
}

TEST(FileSystem, TimesBefore1970AreAbsent) {
  struct Case {
    std::uint64_t file_time;
    const char* expected;
  };
  // File times count steps of 100 ns from 1601, and 116444736000000000 of them reach 1970. One
  // step less is absent, exactly that many is 0, one more is 100.
  const Case kWindows[] = {
      {0, "absent"},
      {116444735999999999ULL, "absent"},
      {116444736000000000ULL, "0"},
      {116444736000000001ULL, "100"},
      // 2024-01-01T00:00:00Z
      {133485408000000000ULL, "1704067200000000000"},
      // The largest file time still converts exactly, past what 64 bits hold.
      {UINT64_MAX, "1833029933770955161500"},
  };
  for (const auto& c : kWindows) {
    SCOPED_TRACE(c.file_time);
    EXPECT_EQ(nanos_text(unix_nanos_from_windows_file_time(c.file_time)), c.expected);
  }
  // The nanoseconds add to the seconds even when those are negative, so this is one nanosecond
  // before 1970, the latest time that is absent.
  EXPECT_EQ(nanos_text(unix_nanos_from_timespec(-1, 999999999)), "absent");
  EXPECT_EQ(nanos_text(unix_nanos_from_timespec(0, 0)), "0");
  EXPECT_EQ(nanos_text(unix_nanos_from_timespec(1704067200, 5)), "1704067200000000005");
}

TEST(FileSystem, MetadataTellsKindsWithAndWithoutFollowingLinks) {
  TempTree tree;
  tree.write("file.txt", "hello");
  tree.mkdir("folder");
  tree.symlink(tree.path("file.txt"), "link-to-file");
  tree.symlink(tree.path("folder"), "link-to-folder");
  tree.symlink(tree.path("missing"), "dangling");
  tree.fifo("pipe");

  struct Case {
    const char* name;
    FileKind unfollowed;
    std::optional<FileKind> followed;  // none: stat fails with not_found
  };
  const Case kCases[] = {
      {"file.txt", FileKind::regular, FileKind::regular},
      {"folder", FileKind::directory, FileKind::directory},
      {"link-to-file", FileKind::link, FileKind::regular},
      {"link-to-folder", FileKind::link, FileKind::directory},
      {"dangling", FileKind::link, std::nullopt},
      {"pipe", FileKind::other, FileKind::other},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The dangling link exists although its target does not, so this call succeeds for every row
    // while the following one may fail.
    auto lstat_result = symlink_metadata(tree.path(c.name));
    ASSERT_TRUE(lstat_result.has_value());
    EXPECT_EQ(lstat_result->kind, c.unfollowed);
    auto stat_result = metadata(tree.path(c.name));
    if (c.followed) {
      ASSERT_TRUE(stat_result.has_value());
      EXPECT_EQ(stat_result->kind, *c.followed);
    } else {
      ASSERT_FALSE(stat_result.has_value());
      EXPECT_EQ(stat_result.error().kind, FsErrorKind::not_found);
    }
  }
  EXPECT_EQ(symlink_metadata(tree.path("file.txt"))->length, 5U);
  EXPECT_EQ(symlink_metadata(tree.path("missing")).error().kind, FsErrorKind::not_found);
  EXPECT_EQ(symlink_metadata(tree.path("file.txt/below")).error().kind, FsErrorKind::not_found);
}

TEST(FileSystem, LastWriteTimeIsExactAndAbsentBefore1970) {
  TempTree tree;
  tree.write("f", "x");
  ASSERT_TRUE(tree.set_mtime("f", 1704067200, 123456789));
  // All nine digits below the second must survive; a time rounded to microseconds would end in
  // 000.
  EXPECT_EQ(nanos_text(symlink_metadata(tree.path("f"))->modified_unix_nanos), "1704067200123456789");
  ASSERT_TRUE(tree.set_mtime("f", -86400, 0));
  EXPECT_EQ(nanos_text(symlink_metadata(tree.path("f"))->modified_unix_nanos), "absent");
}

TEST(FileSystem, OpenForReadingRefusesLinksAndNeverBlocks) {
  TempTree tree;
  tree.write("file.txt", "hello world");
  tree.symlink(tree.path("file.txt"), "link");
  tree.fifo("pipe");

  auto file = open_for_reading(tree.path("file.txt"));
  ASSERT_TRUE(file.has_value());
  char buffer[64];
  auto count = file->read(buffer, sizeof buffer);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(std::string(buffer, *count), "hello world");
  // At the end of the file a read succeeds with 0 bytes, which keeps the end distinct from a
  // failure.
  EXPECT_EQ(*file->read(buffer, sizeof buffer), 0U);
  auto opened = file->metadata();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, *symlink_metadata(tree.path("file.txt")));
  EXPECT_NE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, 0);

  auto link = open_for_reading(tree.path("link"));
  ASSERT_FALSE(link.has_value());
  // The kind is just other here, so the system code is what tells a refused link from, say, an
  // EIO.
  EXPECT_EQ(link.error().system_code, ELOOP);
  EXPECT_EQ(link.error().kind, FsErrorKind::other);

  // A pipe with no writer opens at once; its handle shows what it is.
  auto pipe = open_for_reading(tree.path("pipe"));
  // A plain blocking open for reading would wait for a writer that never comes, and the test would
  // hang.
  ASSERT_TRUE(pipe.has_value());
  EXPECT_EQ(pipe->metadata()->kind, FileKind::other);

  EXPECT_EQ(open_for_reading(tree.path("missing")).error().kind, FsErrorKind::not_found);
}

TEST(FileSystem, HandleClosesItsDescriptorOnce) {
  TempTree tree;
  tree.write("f", "x");
  int fd = -1;
  {
    auto first = open_for_reading(tree.path("f"));
    ASSERT_TRUE(first.has_value());
    fd = first->fd();
    // The move passes on the same descriptor number and leaves the source closed, so one handle
    // alone owns the number when the block ends.
    FileHandle moved = std::move(*first);
    EXPECT_FALSE(first->is_open());
    EXPECT_EQ(moved.fd(), fd);
  }
  // fcntl fails on a number that is not open. Opening anything between the block and this line
  // could reuse the number and make it look open.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(FileSystem, ListingGivesEachEntryKindWithoutFollowing) {
  TempTree tree;
  tree.write("dir/a.txt", "a");
  tree.mkdir("dir/sub");
  tree.symlink(tree.path("dir/sub"), "dir/link");
  tree.fifo("dir/pipe");

  auto listing = open_directory_listing(tree.path("dir"));
  ASSERT_TRUE(listing.has_value());
  // The order of directory entries is unspecified, hence a set. An extra entry such as . or ..
  // would make the comparison fail.
  std::set<std::pair<std::string, FileKind>> seen;
  while (true) {
    // Three outcomes are possible: an error, an empty optional at the end, or an entry. The
    // assertion leaves the test on an error, so the loop cannot spin on it.
    auto entry = listing->next();
    ASSERT_TRUE(entry.has_value());
    if (!entry->has_value()) break;
    seen.emplace((*entry)->name, (*entry)->kind);
  }
  const std::set<std::pair<std::string, FileKind>> expected = {{"a.txt", FileKind::regular},
                                                               {"sub", FileKind::directory},
                                                               {"link", FileKind::link},
                                                               {"pipe", FileKind::other}};
  EXPECT_EQ(seen, expected);

  // A link in place of the folder is not listed through.
  EXPECT_FALSE(open_directory_listing(tree.path("dir/link")).has_value());
  EXPECT_EQ(open_directory_listing(tree.path("dir/a.txt")).error().kind, FsErrorKind::not_found);
  EXPECT_EQ(open_directory_listing(tree.path("none")).error().kind, FsErrorKind::not_found);
}

TEST(FileSystem, UnknownListedKindIsReadWithoutFollowing) {
  TempTree tree;
  tree.write("dir/a.txt", "a");
  tree.mkdir("dir/sub");
  tree.symlink(tree.path("dir/sub"), "dir/link");
  const int dir_fd = ::open(tree.path("dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  struct Case {
    const char* name;
    FileKind kind;
  };
  constexpr Case kCases[] = {
      {"a.txt", FileKind::regular}, {"sub", FileKind::directory}, {"link", FileKind::link}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Some file systems list DT_UNKNOWN in place of a type, so the kind must come from the entry
    // itself, found by name relative to dir_fd. The link leads to a folder and must still come out
    // as a link.
    auto kind = listed_entry_kind(dir_fd, DT_UNKNOWN, c.name);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, c.kind);
  }
  // An entry that vanished between listing and looking is a failure.
  EXPECT_EQ(listed_entry_kind(dir_fd, DT_UNKNOWN, "gone").error().kind, FsErrorKind::not_found);
  // No entry has this name, yet the call succeeds: a listed type that is known decides the kind
  // without a lookup.
  EXPECT_EQ(*listed_entry_kind(dir_fd, DT_SOCK, "anything"), FileKind::other);
  ::close(dir_fd);
}

}  // namespace
}  // namespace quendrel::fs
