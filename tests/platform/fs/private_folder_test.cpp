/*
 * Makes nested folders under different umasks and over existing files, folders and links, then
 * reads modes and locations back from disk to see what was created and what was left alone.
 */
#include "platform/fs/private_folder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace quendrel::fs {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // No mode expected below is 0, so a path that cannot be read fails the comparison. stat follows
  // links.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every folder it makes is the owner's alone whatever the umask; the folders
// that were there keep their mode.
TEST(PrivateFolder, MissingFoldersAreMadeForTheOwnerAloneAndPresentOnesKeepTheirMode) {
  // With mask 0 an over-wide mode would show. With 0277 a plain mkdir of 0700 gives 0500, a folder
  // its ordinary owner cannot create the next one in.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    testing::TempTree tree;
    const auto present = tree.mkdir("present");
    ASSERT_EQ(::chmod(present.c_str(), 0755), 0);
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    const mode_t previous = ::umask(mask);
    auto made = create_private_directories(present / "share" / "com.quendrel.desktop");
    ::umask(previous);
    ASSERT_TRUE(made.has_value()) << made.error().system_code;
    EXPECT_EQ(mode_of(present), 0755u);
    EXPECT_EQ(mode_of(present / "share"), 0700u);
    EXPECT_EQ(mode_of(present / "share" / "com.quendrel.desktop"), 0700u);

    // Again over what is there now: nothing changes.
    ASSERT_EQ(::chmod((present / "share").c_str(), 0750), 0);
    // 0750 differs from what a new folder gets, so a reset would show; the trailing slash must not
    // matter.
    EXPECT_TRUE(create_private_directories(present / "share" / "com.quendrel.desktop/"));
    EXPECT_EQ(mode_of(present / "share"), 0750u);
  }
}

TEST(PrivateFolder, AFileInTheWayIsAFailureAndALinkToAFolderIsAFolder) {
  testing::TempTree tree;
  tree.write("file", "x");
  auto refused = create_private_directories(tree.path("file/below"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().system_code, ENOTDIR);
  EXPECT_FALSE(create_private_directories(tree.path("file")).has_value());

  const auto target = tree.mkdir("target");
  std::filesystem::create_directory_symlink(target, tree.path("link"));
  // Checked through the target, which proves that the link was followed and not replaced.
  EXPECT_TRUE(create_private_directories(tree.path("link/inside")));
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
}

}  // namespace
}  // namespace quendrel::fs
