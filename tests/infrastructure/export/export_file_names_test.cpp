/*
 * Checks how a conversation title becomes a file name, how that name is varied when it is taken,
 * and which path an export may finally use. A title is cleaned, trimmed and cut, then gets the
 * scope suffix and the extension; split_export_file_name takes the result apart again so that
 * keep_both_candidate can put a number before the extension. Temporary names wrap a finished name
 * with a process id and can be read back. The length limit ties these steps together: the stem is
 * cut early enough that the numbered and the temporary form still fit. Conflict policies are tried
 * with a fake existence check first, then on a real folder with links.
 */
#include "infrastructure/export/export_file_names.h"

#include <gtest/gtest.h>

#include <set>

#include "domain/utf8.h"
#include "infrastructure/export/temp_folder.h"

namespace quendrel {
namespace {

using S = ExportScope;
using F = BatchExportFormat;

// The count is of whole pieces, so with a multi-byte piece such as "é" it counts characters, not
// bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ExportFileName, FromTitleScopeAndFormat) {
  struct Case {
    std::optional<std::string> title;
    ExportScope scope;
    BatchExportFormat format;
    std::string name;
  };
  // Reserved characters become dashes one for one, while controls vanish: in "a\tb" the tab leaves
  // no blank, giving "ab". Runs of blanks, the no-break and ideographic ones included, shrink to
  // one plain blank. Dots and blanks are stripped from the end, so "x. . ." gives "x", but a
  // leading dot stays. If nothing is left, the stem is "conversation". The limit of 80 characters
  // applies before the suffix, which is therefore never cut.
  const Case cases[] = {
      {"  a:b/c?  ", S::FullConversation, F::Markdown, "a-b-c-.md"},
      {"...", S::FullConversation, F::Markdown, "conversation.md"},
      {"\x01\x02\x7F\u0085\u009F", S::FullConversation, F::Markdown, "conversation.md"},
      {std::nullopt, S::FullConversation, F::Word, "conversation.docx"},
      {"Release notes", S::QuestionAnswerPairs, F::Markdown, "Release notes-qa.md"},
      {"Mine", S::PersonalOnly, F::Word, "Mine-personal.docx"},
      {"\\/:*?\"<>|", S::FullConversation, F::Markdown, "---------.md"},
      {"a\tb  c\u00A0\u3000d\ne", S::FullConversation, F::Markdown, "ab c de.md"},
      {"x. . .", S::FullConversation, F::Markdown, "x.md"},
      {".hidden", S::FullConversation, F::Markdown, ".hidden.md"},
      {"Résumé 数据", S::FullConversation, F::Markdown, "Résumé 数据.md"},
      {repeat("x", 100), S::QuestionAnswerPairs, F::Markdown, repeat("x", 80) + "-qa.md"},
      // The cut comes after the trimming, so a cut name may end in a blank.
      {repeat("a", 79) + " tail", S::FullConversation, F::Markdown, repeat("a", 79) + " .md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.value_or("(none)"));
    EXPECT_EQ(export_file_name(c.title, c.scope, c.format), c.name);
  }
}

TEST(ExportFileName, EveryNameDerivedFromItFitsLinuxLimitAtCharacterBoundaries) {
  struct Case {
    std::string title;
    ExportScope scope;
    BatchExportFormat format;
    std::size_t stem_bytes;
  };
  // The longest derived name adds a leading dot, " (10000)" and ".part-4294967295", 25 bytes, to
  // the name itself. With ".md" that leaves 255 - 28 = 227 bytes: 75 characters of 3 bytes make
  // 225, and 56 of 4 bytes make 224. With "-personal.docx" it leaves 216, exactly 72 characters.
  // The last case meets the 80 character limit first: one "a" and 79 times "é".
  const Case cases[] = {
      // 80 characters of 3 bytes exceed what the longest derived name leaves.
      {repeat("数", 80), S::FullConversation, F::Markdown, 225},
      {repeat("数", 80), S::PersonalOnly, F::Word, 216},
      {repeat("\U0001F600", 80), S::FullConversation, F::Markdown, 224},
      {"a" + repeat("é", 120), S::QuestionAnswerPairs, F::Word, 1 + 2 * 79},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem_bytes);
    const std::string name = export_file_name(c.title, c.scope, c.format);
    const std::string tail =
        std::string(export_scope_suffix(c.scope)) + "." + std::string(export_format_extension(c.format));
    // Sizes are unsigned, so a name shorter than its tail would wrap around in the subtraction
    // below.
    ASSERT_GE(name.size(), tail.size());
    EXPECT_EQ(name.size() - tail.size(), c.stem_bytes);
    // A cut inside a multi-byte character would leave a broken sequence here.
    EXPECT_TRUE(is_valid_utf8(name));
    // The stem returned here still holds the scope suffix, so the number goes after it, as in
    // "notes-qa (2).md".
    const auto parts = split_export_file_name(name);
    const std::string last = keep_both_candidate(parts.stem, kLastKeepBothNumber, parts.extension);
    // The largest 32-bit process id and the last number together give the longest name that can
    // arise from this title.
    EXPECT_LE(temporary_export_file_name(last, 4294967295U).size(), kMaxFileNameBytes);
    EXPECT_LE(temporary_export_file_name(name, 4294967295U).size(), kMaxFileNameBytes);
  }
}

TEST(ExportFileName, SanitizingKeepsEverythingButControlsAndReservedCharacters) {
  // Unlike export_file_name, this step neither trims nor merges blanks. Only the escape character
  // goes, so the "[0m" after it stays as plain text.
  EXPECT_EQ(sanitize_export_file_name("  a\x1b[0m:b\u00A0 \u2028 "), "  a[0m-b\u00A0 \u2028 ");
  EXPECT_EQ(sanitize_export_file_name(""), "");
}

TEST(ExportFileName, StemsCandidatesAndTemporaryNames) {
  struct Case {
    const char* name;
    const char* stem;
    const char* extension;
    const char* second;
  };
  // The last dot splits the name, unless it is also the first character: ".md" is all stem. An
  // empty name gets the stem "export", and without an extension no dot is added.
  constexpr Case cases[] = {
      {"notes-qa.md", "notes-qa", "md", "notes-qa (2).md"},
      {"a.b.docx", "a.b", "docx", "a.b (2).docx"},
      {"noext", "noext", "", "noext (2)"},
      {".md", ".md", "", ".md (2)"},
      {"", "export", "", "export (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = split_export_file_name(c.name);
    EXPECT_EQ(parts.stem, c.stem);
    EXPECT_EQ(parts.extension, c.extension);
    EXPECT_EQ(keep_both_candidate(parts.stem, 2, parts.extension), c.second);
  }
  EXPECT_EQ(temporary_export_file_name("notes-qa.md", 4242), ".notes-qa.md.part-4242");
  EXPECT_EQ(temporary_export_file_name("", 7), ".export.part-7");
}

TEST(ExportFileName, TemporaryNamesReadBack) {
  struct Case {
    std::string_view file_name;
    std::optional<std::string_view> name;
    std::uint64_t process_id;
  };
  // The last ".part-" is the one that counts, so ".a.part-1.md.part-2" yields "a.part-1.md" and 2.
  // The number must be plain digits as the writer would print them: a leading zero, a sign,
  // trailing text or a value beyond 64 bits is refused.
  const Case kCases[] = {
      {".notes-qa.md.part-4242", "notes-qa.md", 4242},
      {".export.part-7", "export", 7},
      {".a.part-1.md.part-2", "a.part-1.md", 2},
      {"notes.md.part-1", std::nullopt, 0},  // no leading dot
      {"..part-1", std::nullopt, 0},         // no name
      {".notes.md.part-", std::nullopt, 0},
      {".notes.md.part-01", std::nullopt, 0},
      {".notes.md.part-+1", std::nullopt, 0},
      {".notes.md.part-1x", std::nullopt, 0},
      {".notes.md.part-99999999999999999999", std::nullopt, 0},
      {".notes.md", std::nullopt, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file_name);
    auto parsed = parse_temporary_export_file_name(c.file_name);
    ASSERT_EQ(parsed.has_value(), c.name.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->name, *c.name);
    EXPECT_EQ(parsed->process_id, c.process_id);
    // What was accepted must build the same file name again, so two spellings cannot stand for one
    // name and process.
    EXPECT_EQ(temporary_export_file_name(parsed->name, parsed->process_id), c.file_name);
  }
}

TEST(ExportTarget, ConflictPolicies) {
  const std::filesystem::path folder = "/out";
  const std::set<std::string> taken = {"/out/a.md", "/out/a (2).md"};
  // The check is passed in, so "/out" need not exist on disk.
  const auto exists = [&](const std::filesystem::path& p) { return taken.count(p.string()) > 0; };
  struct Case {
    std::string name;
    ConflictPolicy policy;
    std::optional<std::string> target;  // nothing: skipped
  };
  // KeepBoth tries the plain name first and numbers only when it is taken. Numbering starts at 2,
  // and since "a (2).md" is taken as well, "a.md" ends up as "a (3).md".
  const Case cases[] = {
      {"free.md", ConflictPolicy::Skip, "/out/free.md"},
      {"a.md", ConflictPolicy::Skip, std::nullopt},
      {"a.md", ConflictPolicy::Overwrite, "/out/a.md"},
      {"a.md", ConflictPolicy::KeepBoth, "/out/a (3).md"},
      {"free.md", ConflictPolicy::KeepBoth, "/out/free.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::string(enum_text(c.policy)));
    // The result has two layers: the outer one holds an error or an answer, and an empty inner one
    // means the file is to be skipped, which is not an error.
    const auto target = resolve_export_target(folder, c.name, c.policy, exists);
    ASSERT_TRUE(target.has_value());
    if (c.target) {
      ASSERT_TRUE(target->has_value());
      EXPECT_EQ((*target)->string(), *c.target);
    } else {
      EXPECT_FALSE(target->has_value());
    }
  }
}

TEST(ExportTarget, KeepBothGivesUpAfterTheLastNumber) {
  std::size_t asked = 0;
  std::string last;
  const auto everything_taken = [&](const std::filesystem::path& p) {
    ++asked;
    last = p.filename().string();
    return true;
  };
  const auto target = resolve_export_target("/out", "x.md", ConflictPolicy::KeepBoth, everything_taken);
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error().code, "application.batch_export_name_exhausted");
  EXPECT_EQ(target.error().message, "A unique export file name could not be created");
  EXPECT_EQ(target.error().category, ErrorCategory::InvalidInput);
  EXPECT_FALSE(target.error().retryable);
  // One question for the plain name, then one for each number from 2 to 10000.
  EXPECT_EQ(asked, 1U + 9999U);
  EXPECT_EQ(last, "x (10000).md");
}

TEST(ExportTarget, AnyEntryCountsALinkThatLeadsNowhereIncluded) {
  test::TempFolder folder;
  std::filesystem::create_directory(folder / "dir.md");
  test::write_text(folder / "file.md", "x");
  std::filesystem::create_symlink(folder / "file.md", folder / "link.md");
  // A check that follows links would report this one as absent, and the export would then take the
  // name of an existing entry.
  std::filesystem::create_symlink(folder / "missing", folder / "dangling.md");
  EXPECT_TRUE(export_target_exists(folder / "dir.md"));
  EXPECT_TRUE(export_target_exists(folder / "file.md"));
  EXPECT_TRUE(export_target_exists(folder / "link.md"));
  EXPECT_TRUE(export_target_exists(folder / "dangling.md"));
  EXPECT_FALSE(export_target_exists(folder / "none.md"));

  for (const char* taken : {"dir.md", "dangling.md"}) {
    SCOPED_TRACE(taken);
    // Without a check of its own the call looks at the real folder, so directories and dangling
    // links must count here too.
    const auto skipped = resolve_export_target(folder.path(), taken, ConflictPolicy::Skip);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_FALSE(skipped->has_value());
    const auto kept = resolve_export_target(folder.path(), taken, ConflictPolicy::KeepBoth);
    ASSERT_TRUE(kept.has_value() && kept->has_value());
    EXPECT_EQ((*kept)->filename(), std::filesystem::path(taken).stem().string() + " (2).md");
  }
}

}  // namespace
}  // namespace quendrel
