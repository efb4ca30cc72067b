/*
 * Checks that an export is written under a temporary name in the target's folder and appears under
 * its final name only when complete. The temporary name is built from the target name and the
 * process id, so the tests can place a file, link or folder there beforehand. A stale regular file
 * does not stop the write, but a link or a folder does and is left as it was. Failures to write
 * and failures to commit have separate codes, and neither leaves a temporary file.
 */
#include "infrastructure/export/export_file_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "infrastructure/export/export_file_names.h"
#include "infrastructure/export/temp_folder.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Lists one level only, hidden names included, so a leftover temporary file with its leading dot
// shows up in the comparison.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// The writer runs in the test's own process, so this id gives the very name it will use.
std::string temporary_for(const std::string& name) {
  return temporary_export_file_name(name, static_cast<std::uint64_t>(::getpid()));
}

// Looks at a link itself, not at its target. A path that cannot be read gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

class ExportFileWriter : public ::testing::Test {
 protected:
  test::TempFolder folder;
};

TEST_F(ExportFileWriter, WritesTheWholeContentWithTheUsualModeAndNoTemporaryLeft) {
  // The mask can only be read by setting it, so the old value is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Three mebibytes of filler with a different ending, so a write that stops short or loses its
  // tail is noticed.
  std::string content(3 << 20, 'x');
  content += "end";
  ASSERT_TRUE(write_export_file(folder / "notes.md", content).has_value());
  EXPECT_EQ(read_text(folder / "notes.md"), content);
  // With a mask of 022 this is 0644. The tighter 0600 that mkstemp gives would fail here.
  EXPECT_EQ(mode_of(folder / "notes.md") & 07777, 0666 & ~mask);
  EXPECT_EQ(entries(folder.path()), (std::set<std::string>{"notes.md"}));
}

TEST_F(ExportFileWriter, ReplacesAnExistingFileAndAStaleTemporaryOne) {
  write_text(folder / "a.md", "old");
  // This is what an interrupted run with the same process id could leave behind; its bytes must
  // not end up in the new file.
  write_text(folder / temporary_for("a.md"), "stale half-written bytes");
  ASSERT_TRUE(write_export_file(folder / "a.md", "new").has_value());
  EXPECT_EQ(read_text(folder / "a.md"), "new");
  EXPECT_EQ(entries(folder.path()), (std::set<std::string>{"a.md"}));
}

TEST_F(ExportFileWriter, NeverWritesThroughALinkPlantedAtTheTemporaryName) {
  const fs::path victim = folder / "victim.txt";
  write_text(victim, "precious");
  struct Case {
    const char* name;
    fs::path link_target;
  };
  // Following the first link would overwrite the victim, and following the second would create a
  // file, so both kinds are tried.
  const Case cases[] = {{"to an existing file", victim},
                        {"to a file not yet there", folder / "created-by-us.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path planted = folder / temporary_for("out.md");
    fs::create_symlink(c.link_target, planted);
    const auto written = write_export_file(folder / "out.md", "payload");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, "application.batch_export_write_failed");
    EXPECT_EQ(read_text(victim), "precious");
    EXPECT_FALSE(fs::exists(folder / "created-by-us.txt"));
    EXPECT_FALSE(fs::exists(folder / "out.md"));
    EXPECT_TRUE(fs::is_symlink(planted));  // not ours to remove
    // The next case plants its link under the same name, which must be free again.
    fs::remove(planted);
  }
}

TEST_F(ExportFileWriter, AFolderAtTheTemporaryNameIsLeftAlone) {
  fs::create_directory(folder / temporary_for("out.md"));
  const auto written = write_export_file(folder / "out.md", "payload");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "application.batch_export_write_failed");
  EXPECT_TRUE(fs::is_directory(folder / temporary_for("out.md")));
}

TEST_F(ExportFileWriter, FailuresCarryTheirCodeAndReasonAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    fs::path target;
    const char* code;
  };
  fs::create_directory(folder / "taken-by-folder.md");
  write_text(folder / "taken-by-folder.md" / "inside", "x");
  // The first case fails before a temporary file can exist. The second has its content written and
  // fails only when it takes the final name, so there the temporary file has to be removed.
  const Case cases[] = {
      {"the folder is gone", folder / "missing" / "a.md", "application.batch_export_write_failed"},
      {"the target is a folder", folder / "taken-by-folder.md", "application.batch_export_commit_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = write_export_file(c.target, "payload");
    ASSERT_FALSE(written.has_value());
    const StructuredError& e = written.error();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.component, "application");
    EXPECT_EQ(e.category, ErrorCategory::Io);
    EXPECT_EQ(e.message, "The batch export file could not be written");
    EXPECT_TRUE(e.retryable);
    const JsonValue* reason = e.details.find("io_reason");
    // Stops here when the entry is absent, since the next lines use the pointer.
    ASSERT_NE(reason, nullptr);
    ASSERT_TRUE(reason->is_string());
    EXPECT_FALSE(reason->as_string().empty());
  }
  // Checked after both cases: no temporary file remains, and the missing folder was not created on
  // the way.
  EXPECT_EQ(entries(folder.path()), (std::set<std::string>{"taken-by-folder.md"}));
  EXPECT_EQ(entries(folder / "taken-by-folder.md"), (std::set<std::string>{"inside"}));
}

}  // namespace
}  // namespace quendrel
