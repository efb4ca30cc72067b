/*
 * Checks how evidence locators and evidence references are read from JSON text and written back.
 * The tables send each text through a reader and compare either the rewritten text or the exact
 * error, so error wording is part of what is fixed here. Reading accepts members in any order and
 * drops unknown ones, while writing gives one fixed order. A reference embeds a locator, so the
 * locator's rules and messages also apply inside it.
 */
#include "domain/evidence.h"

#include <gtest/gtest.h>

namespace quendrel {
namespace {

// Returns the reader's result untouched, so the same helper serves the accepted and the refused
// cases.
ReadResult<EvidenceLocator> locator(std::string_view text) {
  return read_from_json_text(text, read_evidence_locator_json);
}

std::string written(const EvidenceLocator& l) { return record_to_json_text(l); }

TEST(EvidenceLocator, ReadsAndWritesBack) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  // The rows cover reordered members, ignored extras and the limits of the line number.
  // `whole_artifact` takes no `line`, so a `line` of the wrong type is dropped like an unknown
  // member. A missing `nested` is written as null, and a locator inside `nested` is reordered too.
  const Case cases[] = {
      {R"({"type":"jsonl_line","line":3})", R"({"type":"jsonl_line","line":3})"},
      {R"({"line":3,"type":"jsonl_line"})", R"({"type":"jsonl_line","line":3})"},
      {R"({"type":"whole_artifact","x":{"y":1},"line":"z"})", R"({"type":"whole_artifact"})"},
      {R"({"type":"archive_member","member_path":"m"})", R"({"type":"archive_member","member_path":"m","nested":null})"},
      {R"({"type":"archive_member","member_path":"m","nested":null})",
       R"({"type":"archive_member","member_path":"m","nested":null})"},
      {R"({"nested":{"type":"archive_member","member_path":"n","nested":{"line":1,"type":"jsonl_line"}},"type":"archive_member","member_path":"m"})",
       R"({"type":"archive_member","member_path":"m","nested":{"type":"archive_member","member_path":"n","nested":{"type":"jsonl_line","line":1}}})"},
      {R"({"type":"sqlite_row","table":"t","row_id":"42"})", R"({"type":"sqlite_row","table":"t","row_id":"42"})"},
      {R"({"type":"byte_range","length":2,"offset":1})", R"({"type":"byte_range","offset":1,"length":2})"},
      {R"({"type":"jsonl_line","line":0})", R"({"type":"jsonl_line","line":0})"},
      {R"({"type":"jsonl_line","line":18446744073709551615})", R"({"type":"jsonl_line","line":18446744073709551615})"},
      {R"({"type":"opaque","locator_type":"k","value":"v","more":1})", R"({"type":"opaque","locator_type":"k","value":"v"})"},
      {R"({"type":"json_pointer","pointer":""})", R"({"type":"json_pointer","pointer":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto l = locator(c.text);
    ASSERT_TRUE(l.has_value()) << l.error();
    EXPECT_EQ(written(*l), c.written);
  }
}

TEST(EvidenceLocator, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Numbers are refused in different words: -1 is an integer out of range, while 1.5 is the wrong
  // type. 18446744073709551616 is one past the largest u64, so it is read as floating point and
  // the message shows the rounded 18446744073709552000.0. Repeated known members are errors here,
  // although a plain JSON parse keeps the last value. Variant names are matched with their case.
  const Case cases[] = {
      {R"({"type":"sqlite_row","table":"t","row_id":42})", "invalid type: integer `42`, expected a string"},
      {R"({"type":"jsonl_line","line":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"jsonl_line","line":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"jsonl_line","line":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"type":"jsonl_line","line":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"type":"jsonl_line"})", "missing field `line`"},
      {R"({"line":1})", "missing field `type`"},
      {R"({"type":"jsonl_line","type":"jsonl_line","line":1})", "duplicate field `type`"},
      {R"({"type":"jsonl_line","line":1,"line":2})", "duplicate field `line`"},
      {R"({"type":"JSONL_LINE","line":1})",
       "unknown variant `JSONL_LINE`, expected one of `whole_artifact`, `byte_range`, `json_pointer`, "
       "`jsonl_line`, `sqlite_row`, `archive_member`, `opaque`"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"(null)", "invalid type: null, expected internally tagged enum EvidenceLocator"},
      {R"({"type":"archive_member","member_path":"m","nested":[]})",
       "invalid type: sequence, expected internally tagged enum EvidenceLocator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto l = locator(c.text);
    // Stops the test on an unexpected success, since `error()` may not be read from a result that
    // holds a value.
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error(), c.error);
  }
}

// When several members are missing, the error names the first in the record's own order, whatever
// the order in the text. An empty object is therefore refused for `session_observation_id`.
TEST(EvidenceRef, RequiredMembersInOrder) {
  const auto read = [](std::string_view t) { return read_from_json_text(t, read_evidence_ref_json); };
  EXPECT_EQ(read(R"({})").error(), "missing field `session_observation_id`");
  EXPECT_EQ(read(R"({"session_observation_id":"o","source_artifact_id":"a","locator":{"type":"whole_artifact"}})").error(),
            "missing field `source_artifact_hash`");
  // A null is not treated as a missing member: it reaches the string reader and is refused for its
  // type.
  EXPECT_EQ(read(R"({"session_observation_id":"o","source_artifact_id":"a","source_artifact_hash":null,"locator":{"type":"whole_artifact"}})").error(),
            "invalid type: null, expected a string");
  EXPECT_EQ(read(R"({"session_observation_id":"o","source_artifact_id":"a","source_artifact_hash":"h","locator":null})").error(),
            "invalid type: null, expected internally tagged enum EvidenceLocator");
  // The members come in reverse with an unknown one in front, and the hash is an empty string:
  // present but empty is accepted.
  auto ok = read(R"({"x":1,"locator":{"type":"jsonl_line","line":2},"source_artifact_hash":"","source_artifact_id":"a","session_observation_id":"o"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(record_to_json_text(*ok),
            R"({"session_observation_id":"o","source_artifact_id":"a","source_artifact_hash":"","locator":{"type":"jsonl_line","line":2}})");
  // The same record has two written forms. The record text keeps the declared order with `type`
  // first in the locator, while the JSON value form has its keys in byte order, so `line` comes
  // before `type`. The two texts cannot be compared with each other.
  EXPECT_EQ(to_json_text(evidence_ref_to_json_value(*ok)),
            R"({"locator":{"line":2,"type":"jsonl_line"},"session_observation_id":"o","source_artifact_hash":"",)"
            R"("source_artifact_id":"a"})");
  EXPECT_EQ(to_json_text(evidence_locator_to_json_value(ok->locator)), R"({"line":2,"type":"jsonl_line"})");
}

}  // namespace
}  // namespace quendrel
