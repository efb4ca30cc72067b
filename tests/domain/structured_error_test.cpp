/*
 * Checks the error record from its constructors through its written form and back. Helper
 * functions build the errors, the writer turns them into JSON text or into a JSON value, and the
 * reader either restores an equal record or returns an exact refusal message. The text form keeps
 * a fixed member order while the value form sorts its members, so the expected strings of the two
 * differ.
 */
#include "domain/structured_error.h"

#include <gtest/gtest.h>

#include "domain/json_read.h"

namespace quendrel {
namespace {

std::string text_of(const StructuredError& e) { return record_to_json_text(e); }

// Reads directly from text instead of through a parsed JsonValue, so a member written twice can
// still be noticed; a parsed object would already have dropped the first one.
ReadResult<StructuredError> read_text(std::string_view text) {
  return read_from_json_text(text, read_structured_error_json);
}

// The exact text of an error that has had nothing added: empty details are written as {} and
// absent evidence as null. Members appear in the record's own order, starting with the code, not
// alphabetically.
constexpr std::string_view kFresh =
    R"({"code":"application.export_task_failed","component":"application","category":"internal",)"
    R"("severity":"error","message":"The Session export stopped unexpectedly","retryable":true,"details":{},)"
    R"("evidence":null})";

TEST(StructuredError, ConstructorsAndTextForm) {
  EXPECT_EQ(text_of(export_task_failed_error()), kFresh);

  // The application helpers fill in the component and category themselves. An input error is not
  // retryable without the caller saying so, whereas the internal one takes that choice as its last
  // argument.
  const auto input = application_input_error("application.x", "Bad");
  EXPECT_EQ(input.category, ErrorCategory::InvalidInput);
  EXPECT_EQ(input.component, "application");
  EXPECT_FALSE(input.retryable);
  const auto internal = application_internal_error("application.y", "Bad", false);
  EXPECT_EQ(internal.category, ErrorCategory::Internal);
  EXPECT_FALSE(internal.retryable);

  struct Case {
    StructuredError error;
    std::string_view code;
    std::string_view message;
  };
  // The task failures share one shape, checked in the loop: severity error, retryable, no details
  // and no evidence. Only the code and message set them apart, and both are compared literally, so
  // rewording a message means changing it here too.
  const Case workers[] = {
      {export_task_failed_error(), "application.export_task_failed", "The Session export stopped unexpectedly"},
      {search_task_failed_error(), "application.search_task_failed", "The local search task stopped unexpectedly"},
      {session_parse_task_failed_error(), "application.session_parse_task_failed",
       "The Session parser stopped unexpectedly"},
      {updater_install_task_failed_error(), "application.updater_install_task_failed",
       "The update installer task stopped unexpectedly"},
  };
  for (const auto& c : workers) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_EQ(c.error.severity, ErrorSeverity::Error);
    EXPECT_TRUE(c.error.retryable);
    EXPECT_TRUE(c.error.details.empty());
    EXPECT_FALSE(c.error.evidence.has_value());
  }
}

TEST(StructuredError, ValueFormHasSortedMembers) {
  // The conversion returns a result that may be empty, so it is asserted before being
  // dereferenced. "category" now leads and "severity" closes, in contrast to the text form above.
  auto value = structured_error_to_json_value(search_task_failed_error());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_json_text(*value),
            R"({"category":"internal","code":"application.search_task_failed","component":"application",)"
            R"("details":{},"evidence":null,"message":"The local search task stopped unexpectedly",)"
            R"("retryable":true,"severity":"error"})");
}

TEST(StructuredError, ReadingRefusesAsTheReadersSay) {
  struct Case {
    std::string_view label;
    std::string text;
    std::string_view error;  // empty: reads
  };
  // Holds the members without braces and without details, so a case can append its own ending.
  // Cases that vary severity or retryable write the whole object instead, since appending a second
  // copy would be refused as a duplicate.
  const std::string base = R"("code":"c","component":"x","category":"io","severity":"error","message":"m",)"
                           R"("retryable":false)";
  // Details must be present and must be a map, so null and [] are both refused, while evidence may
  // be missing or null. A repeated record member such as code is an error, and unknown members are
  // skipped even when they hold nested values.
  const Case cases[] = {
      {"no details", "{" + base + "}", "missing field `details`"},
      {"no evidence", "{" + base + R"(,"details":{}})", ""},
      {"null evidence", "{" + base + R"(,"details":{},"evidence":null})", ""},
      {"extra member", "{" + base + R"(,"details":{},"extra":{"x":[1]}})", ""},
      {"fatal", R"({"code":"c","component":"x","category":"io","severity":"fatal","message":"m","retryable":false,"details":{}})", ""},
      {"Fatal", R"({"code":"c","component":"x","category":"io","severity":"Fatal","message":"m","retryable":false,"details":{}})",
       "unknown variant `Fatal`, expected one of `warning`, `error`, `fatal`"},
      {"retryable text", R"({"code":"c","component":"x","category":"io","severity":"error","message":"m","retryable":"true","details":{}})",
       "invalid type: string \"true\", expected a boolean"},
      {"details array", "{" + base + R"(,"details":[]})", "invalid type: sequence, expected a map"},
      {"details null", "{" + base + R"(,"details":null})", "invalid type: null, expected a map"},
      {"code twice", "{" + base + R"(,"code":"d","details":{}})", "duplicate field `code`"},
      {"not an object", R"("x")", "invalid type: string \"x\", expected struct StructuredError"},
      {"evidence number", "{" + base + R"(,"details":{},"evidence":5})",
       "invalid type: integer `5`, expected struct EvidenceRef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_text(c.text);
    if (c.error.empty()) {
      // The streamed part of a gtest assertion is evaluated only when the check fails, so error()
      // is not called on a successful read.
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(StructuredError, RoundTripsWithDetailsAndEvidence) {
  StructuredError e = new_structured_error("storage.search_query_failed", "storage", ErrorCategory::Storage,
                                           "The local database operation failed", false);
  // with_detail returns the error, which allows chaining, and stores text. The number goes in
  // through set, so the round trip covers a detail that isn't a string; 2.5 is exact in binary and
  // compares equal after reading.
  e.with_detail("relative_path", "a/b.jsonl").with_detail("cause", "no such table");
  e.details.set("n", JsonValue(2.5));
  EvidenceRef ref{"observation:1", "artifact:2", "sha256:3", EvidenceLocator::jsonl_line(7)};
  e.evidence.emplace(ref);
  const std::string text = text_of(e);
  auto back = read_text(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Checks both directions: the record read back equals the original, and writing it again gives
  // the same text. The details were added as relative_path, cause, n but are written in key order.
  EXPECT_EQ(*back, e);
  EXPECT_EQ(text_of(*back), text);
  EXPECT_NE(text.find(R"("details":{"cause":"no such table","n":2.5,"relative_path":"a/b.jsonl"})"),
            std::string::npos);
  // Details read from text keep the last of a repeated key.
  auto dup = read_text(R"({"code":"c","component":"x","category":"io","severity":"error","message":"m",)"
                       R"("retryable":false,"details":{"b":1,"a":1,"a":2}})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(to_json_text(JsonValue(dup->details)), R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace quendrel
