/*
 * Checks how source files are found, snapshotted and read: the limits, the error code for a
 * refusal, the order of a listing, and what happens when files change or a stop is raised midway.
 * The tests build real files in a TempTree, call the function under test on them and compare the
 * value or StructuredError that comes back. Events in the middle of a read, walk or sort come from
 * ScopedSourceReadHooks, whose callbacks run inside the call and so must be installed before it.
 * The last tests take the key sort, the path comparison and the line reader alone.
 */
#include "infrastructure/parsing/source_file.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "domain/identifiers.h"
#include "infrastructure/parsing/jsonl_reader.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

using quendrel::testing::TempTree;

// The bytes repeat every 251 places, since 131 and the prime 251 share no factor: i = 0, 1, 2 give
// 7, 138, 18. A block of 65536 bytes is 261 whole rounds and 25 bytes more, so neighbouring blocks
// begin at different points of the pattern, and swapping or repeating a block changes the hash.
std::string pattern_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

void expect_code(const StructuredError& error, std::string_view code) {
  EXPECT_EQ(error.code, code) << error.message;
  EXPECT_EQ(error.component, "parsing");
}

// ------------------------------------------------------------------ snapshot

TEST(SnapshotSourceFile, HashesEveryByteAndKeepsTheOpenedStamp) {
  TempTree tree;
  struct Case {
    const char* name;
    std::size_t size;
  };
  // Empty, one block, a block and a byte, several blocks.
  constexpr Case kCases[] = {{"empty", 0}, {"one", 65536}, {"crossing", 65537}, {"several", 300001}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string content = pattern_bytes(c.size);
    tree.write(c.name, content);
    // The time is set after the write, which would otherwise leave the current time on the file.
    // 1700000000 s and 250000000 ns make the 1700000000250000000 ns expected below, so a stamp cut
    // to whole seconds would fail.
    ASSERT_TRUE(tree.set_mtime(c.name, 1700000000, 250000000));
    auto snapshot = snapshot_source_file(tree.path(c.name), 64 * 1024 * 1024);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().code;
    EXPECT_EQ(snapshot->content_hash, "sha256:" + sha256_hex(content));
    EXPECT_EQ(snapshot->stamp.byte_length, c.size);
    ASSERT_TRUE(snapshot->stamp.modified_unix_nanos.has_value());
    EXPECT_TRUE(*snapshot->stamp.modified_unix_nanos == fs::UnixNanos{1700000000250000000ULL});
  }
  // A limit of 0 admits the empty file the loop left behind, because 0 bytes are not more than 0.
  // The digest is written out, so this check does not rest on sha256_hex as the one in the loop
  // does.
  EXPECT_EQ(snapshot_source_file(tree.path("empty"), 0)->content_hash,
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SnapshotSourceFile, ByteLimitIsInclusive) {
  TempTree tree;
  tree.write("f", pattern_bytes(1000));
  EXPECT_TRUE(snapshot_source_file(tree.path("f"), 1000).has_value());
  auto over = snapshot_source_file(tree.path("f"), 999);
  ASSERT_FALSE(over.has_value());
  expect_code(over.error(), "source_size_limit");
  EXPECT_EQ(over.error().category, ErrorCategory::InvalidInput);
  EXPECT_FALSE(over.error().retryable);
}

TEST(SnapshotSourceFile, TimeBefore1970IsAbsentAndStillMatches) {
  TempTree tree;
  tree.write("old", "x");
  ASSERT_TRUE(tree.set_mtime("old", -3600, 5));
  auto snapshot = snapshot_source_file(tree.path("old"), 10);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_FALSE(snapshot->stamp.modified_unix_nanos.has_value());
  // Two times before 1970 compare equal: only the length tells them apart.
  EXPECT_EQ((SourceFileStamp{std::nullopt, 1}), snapshot->stamp);
  EXPECT_NE((SourceFileStamp{std::nullopt, 2}), snapshot->stamp);
  // An absent time is not the epoch itself: a file stamped exactly 0 ns has a time and must not
  // match one that has none.
  EXPECT_NE((SourceFileStamp{fs::UnixNanos{0}, 1}), snapshot->stamp);
}

TEST(SnapshotSourceFile, RefusesWhatIsNotARegularFile) {
  TempTree tree;
  tree.write("file", "x");
  tree.mkdir("folder");
  tree.symlink(tree.path("file"), "link-to-file");
  tree.symlink(tree.path("folder"), "link-to-folder");
  // Nothing ever writes to the pipe, and a plain blocking open of a FIFO for reading waits for a
  // writer, so the call must refuse it without waiting or the test hangs.
  tree.fifo("pipe");
  struct Case {
    const char* name;
    std::string_view code;
    ErrorCategory category;
    bool retryable;
  };
  // Both links are refused although one leads to a regular file: the path itself is judged, not
  // its target. In file/below a regular file stands where a folder is needed, so it fails like a
  // missing name.
  constexpr Case kCases[] = {
      {"folder", "source_not_regular_file", ErrorCategory::InvalidInput, false},
      {"link-to-file", "source_not_regular_file", ErrorCategory::InvalidInput, false},
      {"link-to-folder", "source_not_regular_file", ErrorCategory::InvalidInput, false},
      {"pipe", "source_not_regular_file", ErrorCategory::InvalidInput, false},
      {"missing", "source_open", ErrorCategory::Io, true},
      {"file/below", "source_open", ErrorCategory::Io, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto snapshot = snapshot_source_file(tree.path(c.name), 100);
    ASSERT_FALSE(snapshot.has_value());
    expect_code(snapshot.error(), c.code);
    EXPECT_EQ(snapshot.error().category, c.category);
    EXPECT_EQ(snapshot.error().retryable, c.retryable);
  }
  EXPECT_EQ(snapshot_source_file(tree.path("folder"), 100).error().message,
            "The source must be a regular file and not a symbolic link");
}

// A change made by another process between two blocks of one read.
TEST(SnapshotSourceFile, ChangeDuringReadIsDetected) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string_view code;
  };
  // The file has 200000 bytes and an append adds 100000. Under 1 << 20 (1048576) the 300000 bytes
  // still fit, so the growth is reported as a change; with a limit of 200000 the file fits exactly
  // at first and no longer afterwards, which gives the size error.
  constexpr Case kCases[] = {
      {"append", 1 << 20, "source_changed_during_read"},
      {"append past the limit", 200000, "source_size_limit"},
      {"rewrite in place", 1 << 20, "source_changed_during_read"},
      {"truncate", 1 << 20, "source_changed_during_read"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const auto path = tree.write("live.jsonl", pattern_bytes(200000));
    ASSERT_TRUE(tree.set_mtime("live.jsonl", 1700000000, 0));
    int blocks = 0;
    ScopedSourceReadHooks hooks(SourceReadHooks{[&](std::uint64_t) {
                                                  // Only the first block makes the change, so the file
                                                  // is altered once and later blocks see one settled
                                                  // state.
                                                  if (++blocks != 1) return;
                                                  const std::string name = c.name;
                                                  if (name.rfind("append", 0) == 0) {
                                                    tree.append("live.jsonl", pattern_bytes(100000));
                                                  } else if (name == "truncate") {
                                                    // 70000 is past the first 65536 bytes, so 4464 bytes
                                                    // are still there to be read after the cut. An
                                                    // ASSERT in the callback leaves only the callback,
                                                    // not the test.
                                                    ASSERT_EQ(::truncate(path.c_str(), 70000), 0);
                                                  } else {
                                                    // Same length, same bytes, a later write time.
                                                    tree.write("live.jsonl", pattern_bytes(200000));
                                                    // Length and content hash cannot show this rewrite,
                                                    // so the write time has to: it is one second on from
                                                    // the 1700000000 set before the read. Setting it by
                                                    // hand keeps the test independent of the clock.
                                                    ASSERT_TRUE(tree.set_mtime("live.jsonl", 1700000001, 0));
                                                  }
                                                },
                                                nullptr});
    auto snapshot = snapshot_source_file(path, c.limit);
    ASSERT_FALSE(snapshot.has_value());
    expect_code(snapshot.error(), c.code);
    EXPECT_GE(blocks, 1);
  }
}

// A read handed a stop looks at it before each block: raised before the read
// began, or while it went on (by whatever thread), it ends the read there
// with the stopped error, whichever reader; a stop never raised changes
// nothing. The file is five blocks of JSONL.
TEST(SnapshotSourceFile, AStopEndsTheReadAtItsNextBlock) {
  TempTree tree;
  // Each line is 11 + 200 + 3 = 214 bytes, and the loop ends at 1531 lines, 327634 bytes. That is
  // four full blocks of 65536 and one of 65490, so an undisturbed read counts five.
  std::string text;
  while (text.size() < 5 * 65536 - 100) text += R"({"filler":")" + std::string(200, 'x') + "\"}\n";
  const auto path = tree.write("long.jsonl", text);
  enum class Reader { snapshot, jsonl };
  struct Case {
    const char* name;
    Reader reader;
    int raised_after;  // blocks read; -1: never
    int blocks;        // read in all
  };
  constexpr Case kCases[] = {
      {"snapshot, raised before", Reader::snapshot, 0, 0},
      {"snapshot, raised after the second block", Reader::snapshot, 2, 2},
      {"snapshot, never raised", Reader::snapshot, -1, 5},
      {"records, raised before", Reader::jsonl, 0, 0},
      {"records, raised after the second block", Reader::jsonl, 2, 2},
      {"records, never raised", Reader::jsonl, -1, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A raised_after of 0 raises the flag here, before the read. The callback cannot do it,
    // because it compares after ++blocks and so sees 1 first; for the same reason -1 never
    // matches.
    auto flag = std::make_shared<std::atomic<bool>>(c.raised_after == 0);
    const WorkStop stop(flag);
    int blocks = 0;
    ScopedSourceReadHooks hooks(SourceReadHooks{[&](std::uint64_t) {
                                                  if (++blocks == c.raised_after) flag->store(true);
                                                },
                                                nullptr});
    Status read;
    if (c.reader == Reader::snapshot) {
      auto snapshot = snapshot_source_file(path, 1 << 20, &stop);
      if (!snapshot) read = fail(std::move(snapshot.error()));
    } else {
      auto every = [](std::uint64_t, JsonValue&&) -> Result<JsonlVisit> { return JsonlVisit::next; };
      auto summary = read_jsonl_records(path, SourceReadLimits{}, every, &stop);
      if (!summary) read = fail(std::move(summary.error()));
    }
    // The count shows that the stop takes effect at once: raised in the callback of block 2, it
    // lets no third block be read, and raised beforehand not even the first.
    EXPECT_EQ(blocks, c.blocks);
    if (c.raised_after < 0) {
      EXPECT_TRUE(read.has_value()) << read.error().code;
    } else if (read) {
      ADD_FAILURE() << "read to its end";
    } else {
      EXPECT_TRUE(read.error() == source_read_stopped_error())
          << read.error().code << ": " << read.error().message;
    }
  }
}

// Running as root, "permission denied" needs another user: the check runs in
// a child process that gives up root first.
TEST(SnapshotSourceFile, DeniedAccessIsRetryablePermission) {
  TempTree tree;
  const auto locked = tree.write("locked.jsonl", "{}\n");
  tree.write("closed/inside.jsonl", "{}\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(::chmod(tree.path("closed").c_str(), 0), 0);
  const auto check = [&] {
    // The group goes first, because after setuid the process is no longer root and setgid would be
    // refused. Exit code 3 sets a failed change of user apart from 1, a failed check.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const SourceReadLimits limits;
    std::vector<JsonlEntry> entries;
    const Result<SourceFileSnapshot> opened = snapshot_source_file(locked, 100);
    const Result<SourceFileSnapshot> examined = snapshot_source_file(tree.path("closed/inside.jsonl"), 100);
    const Result<JsonlReadSummary> read = read_jsonl_records(locked, limits, entries);
    // With mode 0 the folder can still be examined through its parent, so the walk gets as far as
    // listing it and fails with source_read_dir, not source_open.
    const Result<std::vector<std::filesystem::path>> walked =
        discover_source_files(tree.path("closed"), limits);
    const auto denied = [](const StructuredError& e, std::string_view code) {
      return e.code == code && e.category == ErrorCategory::Permission && e.retryable;
    };
    // Only the exit code gets back to the parent, so the four results are joined into one flag
    // instead of separate EXPECTs. ::_exit runs no destructors, which leaves the TempTree to the
    // parent.
    const bool ok = !opened && denied(opened.error(), "source_open") && !examined &&
                    denied(examined.error(), "source_open") && !read && denied(read.error(), "source_open") &&
                    !walked && denied(walked.error(), "source_read_dir");
    ::_exit(ok ? 0 : 1);
  };
  // The folder gets its mode back once the child has ended; without it, a run that is not root
  // could not remove the file inside.
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
  ::chmod(tree.path("closed").c_str(), 0755);
}

// ----------------------------------------------------------------- discovery

std::vector<std::string> relative_names(const TempTree& tree,
                                        const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(tree.root()).generic_string());
  return out;
}

TEST(DiscoverSourceFiles, ListsRegularFilesInComponentOrderWithoutFollowingLinks) {
  TempTree tree;
  TempTree elsewhere;
  elsewhere.write("outside/secret.jsonl", "{}");
  tree.write("root/a/z.jsonl", "");
  tree.write("root/a-b/a.jsonl", "");
  tree.write("root/a.txt", "");
  tree.write("root/b.txt", "");
  tree.write("root/B.txt", "");
  tree.write("root/deep/er/still/file", "");
  tree.mkdir("root/empty");
  tree.symlink(elsewhere.path("outside"), "root/linked-folder");
  tree.symlink(elsewhere.path("outside/secret.jsonl"), "root/linked-file.jsonl");
  tree.fifo("root/pipe");

  auto files = discover_source_files(tree.path("root"), SourceReadLimits{});
  ASSERT_TRUE(files.has_value()) << files.error().code;
  // Text order would put a-b/a.jsonl before a/z.jsonl, as '-' (0x2D) is less than '/' (0x2F). By
  // component, a is a prefix of a-b and goes first. The links, the pipe and the empty folder add
  // no path and cause no error.
  const std::vector<std::string> expected = {"root/B.txt", "root/a/z.jsonl", "root/a-b/a.jsonl",
                                             "root/a.txt", "root/b.txt",     "root/deep/er/still/file"};
  EXPECT_EQ(relative_names(tree, *files), expected);
  // Each path is the root joined with the listed names.
  EXPECT_EQ((*files)[0], tree.path("root") / "B.txt");
}

TEST(DiscoverSourceFiles, RootKinds) {
  TempTree tree;
  tree.write("file.any", "x");
  tree.mkdir("empty");
  tree.mkdir("real");
  tree.symlink(tree.path("real"), "link");
  tree.fifo("pipe");

  auto single = discover_source_files(tree.path("file.any"), SourceReadLimits{});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*single, std::vector<std::filesystem::path>{tree.path("file.any")});
  auto empty = discover_source_files(tree.path("empty"), SourceReadLimits{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* name;
    std::uint64_t max_files;
    std::uint64_t max_entries;
    std::string_view code;
  };
  // A single file as root meets both limits under one code: with 0 entries allowed it is still
  // source_file_count_limit, not the source_entry_count_limit a folder gives. A pipe is an error
  // as the root, though inside a folder it is passed over.
  constexpr Case kCases[] = {
      {"link", 10, 10, "source_symlink_rejected"},
      {"pipe", 10, 10, "source_special_file_rejected"},
      {"missing", 10, 10, "source_open"},
      {"file.any", 0, 10, "source_file_count_limit"},
      {"file.any", 10, 0, "source_file_count_limit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.code));
    SourceReadLimits limits;
    limits.max_files = c.max_files;
    limits.max_directory_entries = c.max_entries;
    auto result = discover_source_files(tree.path(c.name), limits);
    ASSERT_FALSE(result.has_value());
    expect_code(result.error(), c.code);
  }
  EXPECT_EQ(discover_source_files(tree.path("link"), SourceReadLimits{}).error().message,
            "The discovery root must not be a symbolic link");
  // A pipe is no link: it is named for what it is, with its path.
  const StructuredError pipe = discover_source_files(tree.path("pipe"), SourceReadLimits{}).error();
  EXPECT_EQ(pipe.message,
            "The discovery root must be a folder or a regular file, not a pipe, socket or device");
  EXPECT_EQ(pipe.category, ErrorCategory::InvalidInput);
  EXPECT_FALSE(pipe.retryable);
  ASSERT_NE(pipe.details.find("path"), nullptr);
  EXPECT_EQ(pipe.details.find("path")->as_string(), tree.path("pipe").string());
}

TEST(DiscoverSourceFiles, LimitsPassAtTheLimitAndFailOneOver) {
  TempTree tree;
  // Entries: a, a/x, a/y, link, b.txt: five entries in two folders, three files.
  tree.write("root/a/x", "");
  tree.write("root/a/y", "");
  tree.write("root/b.txt", "");
  tree.symlink(tree.path("root/a"), "root/link");
  struct Case {
    std::uint64_t max_files;
    std::uint64_t max_entries;
    std::string_view code;  // empty: passes
  };
  // {2, 5} is one file short and {3, 4} one entry short, since the link uses up an entry though it
  // is not listed as a file. A limit of 0 means none allowed, not unlimited.
  constexpr Case kCases[] = {
      {3, 5, ""},
      {2, 5, "source_file_count_limit"},
      {3, 4, "source_entry_count_limit"},
      {0, 5, "source_file_count_limit"},
      {3, 0, "source_entry_count_limit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.max_files) + " files, " + std::to_string(c.max_entries) + " entries");
    SourceReadLimits limits;
    limits.max_files = c.max_files;
    limits.max_directory_entries = c.max_entries;
    auto result = discover_source_files(tree.path("root"), limits);
    if (c.code.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().code;
      EXPECT_EQ(result->size(), 3U);
    } else {
      ASSERT_FALSE(result.has_value());
      expect_code(result.error(), c.code);
      EXPECT_EQ(result.error().category, ErrorCategory::InvalidInput);
    }
  }
}

TEST(DiscoverSourceFiles, FolderReplacedBeforeItIsListedIsAChange) {
  for (const bool by_link : {false, true}) {
    SCOPED_TRACE(by_link ? "replaced by a link" : "replaced by a file");
    TempTree tree;
    tree.write("root/sub/x", "");
    // This folder is empty, so following the new link would give a success with no files; the
    // expected error shows that it is not followed.
    tree.mkdir("elsewhere");
    // The walk has already met root/sub as a folder when the callback swaps it, just before its
    // own listing. The name must be freed with remove_all, or neither the link nor the file could
    // take it.
    ScopedSourceReadHooks hooks(SourceReadHooks{nullptr, [&](const std::filesystem::path& folder) {
                                                  if (folder != tree.path("root") / "sub") return;
                                                  std::filesystem::remove_all(folder);
                                                  if (by_link) {
                                                    tree.symlink(tree.path("elsewhere"), "root/sub");
                                                  } else {
                                                    tree.write("root/sub", "now a file");
                                                  }
                                                }});
    auto result = discover_source_files(tree.path("root"), SourceReadLimits{});
    ASSERT_FALSE(result.has_value());
    expect_code(result.error(), "source_changed_during_read");
    EXPECT_TRUE(result.error().retryable);
  }
}

TEST(DiscoverSourceFiles, FolderRemovedBeforeItIsListedCannotBeRead) {
  TempTree tree;
  tree.write("root/sub/x", "");
  ScopedSourceReadHooks hooks(SourceReadHooks{nullptr, [&](const std::filesystem::path& folder) {
                                                if (folder == tree.path("root") / "sub") {
                                                  std::filesystem::remove_all(folder);
                                                }
                                              }});
  auto result = discover_source_files(tree.path("root"), SourceReadLimits{});
  ASSERT_FALSE(result.has_value());
  expect_code(result.error(), "source_metadata");
  EXPECT_EQ(result.error().category, ErrorCategory::Io);
}

// The listing's sort looks at the stop between short steps: raised at its
// first comparison, half way or at its last, the stop ends the listing with
// the stopped error after a few hundred comparisons at most, where the whole
// sort makes tens of thousands; never raised, it lists every file in
// component order. 4,000 files in 40 folders, named in no order with the
// bytes that order by component and not by text (a backslash, a hyphen,
// upper and lower case, a multi-byte letter).
TEST(DiscoverSourceFiles, AStopRaisedWhileTheFilesAreSortedEndsTheListing) {
  constexpr int kFiles = 4000;
  constexpr std::uint64_t kMostComparisonsAfterTheStop = 2000;
  TempTree tree;
  const std::string_view letters[] = {"a", "B", "-", "\\", "\xC3\xA9", "z", "~"};
  std::uint64_t seed = 20251117;
  // The fixed seed gives the same names on every run. The result comes from the upper bits (seed
  // >> 33), because the low bits of such a generator modulo 2^64 repeat after short periods.
  const auto next = [&seed](std::uint64_t below) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % below;
  };
  for (int n = 0; n < kFiles; ++n) {
    std::string name;
    for (auto k = next(4); k > 0; --k) name += letters[next(std::size(letters))];
    name += std::to_string(next(1000000)) + "-" + std::to_string(n) + ".jsonl";
    // The 40 folders take 100 files each. Folder 10 gets letters[10 % 7], a backslash, and so the
    // name f\10; the number keeps folders with the same letter apart.
    const int folder = n % 40;
    tree.write(
        "root/f" + std::string(letters[folder % std::size(letters)]) + std::to_string(folder) + "/" + name,
        "");
  }

  std::uint64_t comparisons = 0;
  std::uint64_t raise_at = 0;  // 0: never
  std::uint64_t raised_at = 0;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const WorkStop stop(flag);
  ScopedSourceReadHooks hooks(SourceReadHooks{nullptr, nullptr, [&](std::uint64_t count) {
                                                comparisons = count;
                                                if (count == raise_at) {
                                                  flag->store(true);
                                                  raised_at = count;
                                                }
                                              }});
  auto whole = discover_source_files(tree.path("root"), SourceReadLimits{}, stop);
  ASSERT_TRUE(whole.has_value()) << whole.error().code;
  ASSERT_EQ(whole->size(), std::size_t{kFiles});
  for (std::size_t i = 1; i < whole->size(); ++i) {
    ASSERT_LT(compare_source_paths((*whole)[i - 1].native(), (*whole)[i].native()), 0)
        << (*whole)[i - 1] << " before " << (*whole)[i];
  }
  const std::uint64_t all = comparisons;
  // The bound after a stop tells something only if the whole sort is much longer, here more than
  // 10 * 2000 = 20000 comparisons.
  ASSERT_GT(all, 10 * kMostComparisonsAfterTheStop);

  for (const std::uint64_t at : {std::uint64_t{1}, all / 2, all}) {
    SCOPED_TRACE("raised at comparison " + std::to_string(at) + " of " + std::to_string(all));
    // From the second round on, the flag still stands from the round before and would end the
    // listing before its sort began.
    flag->store(false);
    comparisons = 0;
    raised_at = 0;
    raise_at = at;
    auto stopped = discover_source_files(tree.path("root"), SourceReadLimits{}, stop);
    // raised_at stays 0 if the sort never got as far as this comparison, and then the checks below
    // would prove nothing. In the last round no comparison follows the stop, yet the listing must
    // still fail.
    ASSERT_EQ(raised_at, at) << "the sort made " << comparisons << " comparisons";
    EXPECT_LE(comparisons - raised_at, kMostComparisonsAfterTheStop) << "comparisons after the stop";
    if (stopped) {
      ADD_FAILURE() << "listed " << stopped->size() << " files";
    } else {
      EXPECT_TRUE(stopped.error() == source_read_stopped_error())
          << stopped.error().code << ": " << stopped.error().message;
    }
  }
}

// Equal keys keep the order they were given in, as a stable sort keeps them;
// keys compare by their bytes, whatever their length.
TEST(StableOrderOfKeys, OrdersAsAStableSortOfTheBytes) {
  std::vector<std::string> keys;
  std::uint64_t seed = 7;
  for (int n = 0; n < 3000; ++n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string key;
    // Keys are 0 to 3 bytes drawn from a, zero, 0xFF and z, at most 1 + 4 + 16 + 64 = 85 different
    // ones for 3000 places, so many are equal. A zero byte would cut a C string short, and 0xFF
    // would sort before a as a signed char.
    for (auto k = (seed >> 40) % 4; k > 0; --k) key.push_back("a\0\xFFz"[(seed >> (8 * k)) % 4]);
    keys.push_back(key);
  }
  std::vector<std::size_t> expected(keys.size());
  // The sort moves positions and not the keys themselves, so that equal keys can still be told
  // apart in the result.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  std::stable_sort(expected.begin(), expected.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  auto order = stable_order_of_keys(keys, WorkStop{});
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(*order, expected);
  EXPECT_EQ(stable_order_of_keys({}, WorkStop{}), std::vector<std::size_t>{});
}

TEST(CompareSourcePaths, ComponentByComponent) {
  struct Case {
    std::string_view left;
    std::string_view right;
    int expected;
  };
  // Slash and backslash both part components, while empty components and a single dot count for
  // nothing. r/ab follows r/a/b because ab is greater than a, before b is looked at. 0xC3 is above
  // z (0x7A) only when bytes are compared as unsigned.
  constexpr Case kCases[] = {
      {"r/a/z", "r/a-b/a", -1},  // the component a precedes a-b
      {"r\\a\\z", "r\\a-b\\a", -1}, {"r/a\\z", "r/a-b/a", -1},
      {"r/B", "r/a", -1},    // upper case before lower case
      {"r/a", "r/a/b", -1},  // a prefix sorts first
      {"r/ab", "r/a/b", 1},         {"r/a/b", "r/a/b", 0},
      {"r//a/./b", "r/a/b", 0},     {"/r/a", "r/a", -1},  // a root before any name
      {"r/\xC3\xA9", "r/z", 1},                           // bytes, not letters
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.left) + " vs " + std::string(c.right));
    EXPECT_EQ(compare_source_paths(c.left, c.right), c.expected);
    EXPECT_EQ(compare_source_paths(c.right, c.left), -c.expected);
  }
}

TEST(BufferedFileReader, LinesAreCutAtTheFeedOrTheCap) {
  TempTree tree;
  tree.write("f", "abc\ndefghij\n\nxyz");
  auto handle = fs::open_for_reading(tree.path("f"));
  ASSERT_TRUE(handle.has_value());
  BufferedFileReader reader = new_buffered_file_reader(3, std::move(*handle));
  std::vector<std::string> lines;
  while (true) {
    std::string line;
    auto count = reader.read_line(line, 5);
    ASSERT_TRUE(count.has_value());
    // A count of 0 is the end of the file. An empty line still counts 1 for its feed, so the loop
    // goes past it.
    if (*count == 0) break;
    EXPECT_EQ(*count, line.size());
    lines.push_back(line);
  }
  // With a cap of 5, defghij and its feed come as defgh and then ij with the feed: the cut loses
  // no bytes. The last line has no feed and comes without one.
  const std::vector<std::string> expected = {"abc\n", "defgh", "ij\n", "\n", "xyz"};
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace quendrel
