/*
 * Pins the errors that the parsing code reports and the default limits it works under. The errors
 * come in two groups: fixed ones, whose builders take no argument, and ones built from an
 * fs::FsError, where the system code decides only the category. One of the second group is also
 * written as JSON and compared as text. The defaults are compared with literal numbers, so
 * changing one in the code means changing it here too.
 */
#include "infrastructure/parsing/source_read_limits.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "domain/json_read.h"
#include "domain/json_write.h"

namespace quendrel {
namespace {

TEST(ParsingErrors, FixedErrorsCarryTheirCodeCategoryAndRetryFlag) {
  struct Case {
    StructuredError error;
    std::string_view code;
    ErrorCategory category;
    bool retryable;
    std::string_view message;
  };
  // Broken content is CorruptData, while a limit passed or a wrong kind of file is InvalidInput.
  // Of these six only source_changed_during_read may be retried, since a new read can find the
  // file at rest.
  const Case kCases[] = {
      {source_not_regular_file_error(), "source_not_regular_file", ErrorCategory::InvalidInput, false,
       "The source must be a regular file and not a symbolic link"},
      {source_size_limit_error(), "source_size_limit", ErrorCategory::InvalidInput, false,
       "The source exceeds the configured byte limit"},
      {source_changed_during_read_error(), "source_changed_during_read", ErrorCategory::Io, true,
       "The source changed while it was being read; retry from a fresh snapshot"},
      {json_invalid_error(), "json_invalid", ErrorCategory::CorruptData, false,
       "The source contains invalid JSON"},
      {json_depth_limit_error(), "json_depth_limit", ErrorCategory::InvalidInput, false,
       "The JSON nesting depth exceeds the configured limit"},
      {sqlite_invalid_error(), "sqlite_invalid", ErrorCategory::CorruptData, false,
       "The source is not a valid or readable SQLite database"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.component, "parsing");
    EXPECT_EQ(c.error.category, c.category);
    EXPECT_EQ(c.error.severity, ErrorSeverity::Error);
    EXPECT_EQ(c.error.retryable, c.retryable);
    EXPECT_EQ(c.error.message, c.message);
  }
}

TEST(ParsingErrors, SystemErrorsTakeTheirCategoryFromTheKindAndAreRetryable) {
  using Build = StructuredError (*)(const fs::FsError&);
  struct Case {
    Build build;
    std::string_view code;
  };
  const Case kBuilders[] = {{source_open_error, "source_open"},
                            {source_metadata_error, "source_metadata"},
                            {source_read_error, "source_read"},
                            {source_read_dir_error, "source_read_dir"}};
  struct Kind {
    int system_code;
    ErrorCategory category;
  };
  // EACCES and EPERM lead to Permission; the other codes here, among them 0, which names no system
  // error, fall to Io. The loops try the four builders with all six codes, 24 pairs.
  constexpr Kind kKinds[] = {{EACCES, ErrorCategory::Permission}, {EPERM, ErrorCategory::Permission},
                             {ENOENT, ErrorCategory::Io},         {EIO, ErrorCategory::Io},
                             {EBUSY, ErrorCategory::Io},          {0, ErrorCategory::Io}};
  for (const auto& builder : kBuilders) {
    for (const auto& kind : kKinds) {
      SCOPED_TRACE(std::string(builder.code) + " errno " + std::to_string(kind.system_code));
      const StructuredError error = builder.build(fs::fs_error_from_errno(kind.system_code));
      EXPECT_EQ(error.code, builder.code);
      EXPECT_EQ(error.component, "parsing");
      EXPECT_EQ(error.category, kind.category);
      EXPECT_TRUE(error.retryable);
      // The text is the same for the four builders, so only the code tells which step failed.
      EXPECT_EQ(error.message, "The source could not be read");
      // Nothing of the system error is kept.
      EXPECT_TRUE(error.details.empty());
    }
  }
}

TEST(ParsingErrors, JsonFormHasEmptyDetailsAndNullEvidence) {
  std::string text;
  JsonWriter writer(text);
  // The output is compared as one string, so the order of the keys and the lack of spaces count
  // too. Empty details and absent evidence must be written as {} and null, not left out.
  write_json(writer, source_open_error(fs::fs_error_from_errno(EACCES)));
  EXPECT_EQ(text,
            R"({"code":"source_open","component":"parsing","category":"permission","severity":"error",)"
            R"("message":"The source could not be read","retryable":true,"details":{},"evidence":null})");
}

TEST(SourceReadLimits, DefaultsAreTheFixedLimits) {
  const SourceReadLimits scan{};
  const SourceReadLimits view;
  EXPECT_EQ(scan, view);
  EXPECT_EQ(scan.max_files, 100000U);
  EXPECT_EQ(scan.max_directory_entries, 200000U);
  EXPECT_EQ(scan.max_source_bytes, 64U * 1024 * 1024);
  EXPECT_EQ(scan.max_json_depth, 64U);
  EXPECT_EQ(scan.max_jsonl_line_bytes, 4U * 1024 * 1024);
  EXPECT_EQ(scan.max_jsonl_records, 1000000U);
  EXPECT_EQ(scan.sqlite_max_rows, 10000U);
  // 67108864 is 64 * 1024 * 1024, the same number as max_source_bytes, and the 1048576 below is
  // 1024 * 1024.
  EXPECT_EQ(scan.sqlite_max_length, 67108864);
  EXPECT_EQ(scan.sqlite_max_sql_length, 1048576);
  EXPECT_EQ(scan.sqlite_max_columns, 2000);
  EXPECT_EQ(scan.sqlite_max_expr_depth, 100);
}

}  // namespace
}  // namespace quendrel
