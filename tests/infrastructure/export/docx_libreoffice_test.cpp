// Opens rendered documents in a real word processor: LibreOffice converts
// them to PDF headless and the PDF's text must hold what was written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "infrastructure/export/docx_document.h"
#include "infrastructure/export/temp_folder.h"

namespace quendrel {
namespace {

namespace fs = std::filesystem;

// Returns the first executable match in PATH order, or an empty string when PATH is unset or has
// no match. An empty PATH entry yields the bare name, which is looked up in the current directory.
std::string program_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TEST(DocxInWordProcessor, LibreOfficeConvertsAndKeepsTheText) {
  const std::string soffice = program_on_path("soffice");
  const std::string pdftotext = program_on_path("pdftotext");
  // A machine without these programs skips the test instead of failing it.
  if (soffice.empty() || pdftotext.empty()) GTEST_SKIP() << "soffice or pdftotext is not installed";

  struct Document {
    const char* name;
    std::string markdown;
    std::vector<std::string> expected;
  };
  // List numbers and footnote marks are expected as ordinary text in the PDF. The "empty" case
  // expects no text; it shows that a document without paragraphs still converts.
  const Document documents[] = {
      {"rich",
       "# Build report\n\n- Platform: Claude Code\n- Working directory: `/srv/app`\n\n"
       "## AI answer \xE2\x80\x94 2024-05-01T10:00:00Z\n\n"
       "Some **bold**, *italic*, ~~struck~~ and [linked](https://example.com) words.  \nNext line.\n\n"
       "> quoted words\n\n1. first step\n2. second step\n   - nested bullet\n\n- [x] finished task\n\n"
       "| Name | Value |\n|------|-------|\n| alpha | 42 |\n| beta | |\n\n"
       "````text\nfn main() {\n    println!(\"hi\");\n}\n````\n\n---\n\nA note[^n].\n\n[^n]: The footnote "
       "body.\n",
       {"Build report", "Platform: Claude Code", "bold", "italic", "struck", "linked", "Next line",
        "quoted words", "1. first step", "2. second step", "nested bullet", "finished task", "alpha", "42",
        "beta", "println!(\"hi\");", "A note[^n]", "[^n] The footnote body."}},
      {"escapes",
       "## Tool output\n\n````text\n\x1b[1;32mPASS\x1b[0m all tests\x07\n\x1b[2Kprogress\r100%\n````\n\n"
       "Done \x01\x02 here.\n",
       {"Tool output", "PASS", "all tests", "progress", "Done", "here."}},
      {"empty", "", {}},
  };

  test::TempFolder folder;
  const fs::path& dir = folder.path();
  ASSERT_FALSE(dir.empty());
  std::string inputs;
  for (const auto& d : documents) {
    const auto bytes = render_markdown_to_docx(d.markdown);
    ASSERT_TRUE(bytes.has_value()) << d.name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before LibreOffice reads it.
    std::ofstream(dir / (std::string(d.name) + ".docx"), std::ios::binary) << *bytes;
    inputs += " '" + (dir / (std::string(d.name) + ".docx")).string() + "'";
  }
  // A profile of its own keeps the run apart from the user's settings and from a LibreOffice that
  // is already open.
  const fs::path profile = dir / "profile";
  // One call converts all the inputs, since starting the program is the slow part. Its output goes
  // to a log that the failure messages below print.
  const std::string convert = "'" + soffice + "' --headless --norestore -env:UserInstallation=file://" +
                              profile.string() + " --convert-to pdf --outdir '" + dir.string() + "'" +
                              inputs + " >'" + (dir / "soffice.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(convert.c_str()), 0) << test::read_text(dir / "soffice.log");

  for (const auto& d : documents) {
    SCOPED_TRACE(d.name);
    const fs::path pdf = dir / (std::string(d.name) + ".pdf");
    // Checked per document, because the exit status covers the whole batch and does not say which
    // file is missing.
    ASSERT_TRUE(fs::exists(pdf)) << test::read_text(dir / "soffice.log");
    const fs::path text = dir / (std::string(d.name) + ".txt");
    // The -layout option keeps words that share a line on the page together, which multi-word
    // expectations such as "1. first step" rely on.
    const std::string extract = "'" + pdftotext + "' -layout '" + pdf.string() + "' '" + text.string() + "'";
    ASSERT_EQ(std::system(extract.c_str()), 0);
    const std::string content = test::read_text(text);
    // Searches for pieces instead of comparing the whole text, as spacing and page layout depend
    // on the fonts installed.
    for (const auto& expected : d.expected) EXPECT_NE(content.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
}  // namespace quendrel
