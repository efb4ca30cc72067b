/*
 * Checks the line-by-line reader of JSONL files against small files written into a temporary tree.
 * The tables settle which lines count as blank, which faults end a read and with what code, and
 * when a broken last line is left out instead. The helper read_text runs the form that collects
 * entries and folds the result into an Outcome; later tests pass a visitor that can stop or fail
 * the read, also while the file grows. One test reads sample transcripts from disk, and the last
 * checks the depth count on parsed values alone.
 */
#include "infrastructure/parsing/jsonl_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace quendrel {
namespace {

using quendrel::testing::TempTree;

// Puts the text inside depth arrays. With "1" inside, the nesting is one deeper than depth,
// because the number counts as a level of its own.
std::string nested_arrays(std::size_t depth, std::string_view inside) {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// The parts of a read that the tables compare. After a failure only the code is set and the rest
// keeps its defaults.
struct Outcome {
  std::vector<std::uint64_t> lines;  // line numbers handed on
  std::uint64_t blank_lines = 0;
  std::string code;  // empty on success
  bool unfinished = false;
};

Outcome read_text(std::string_view content, const SourceReadLimits& limits) {
  TempTree tree;
  tree.write("t.jsonl", content);
  std::vector<JsonlEntry> entries;
  auto summary = read_jsonl_records(tree.path("t.jsonl"), limits, entries);
  Outcome out;
  if (!summary) {
    out.code = summary.error().code;
    // Returns before any line numbers are copied, so failing rows expect an empty list even where
    // good records came first.
    return out;
  }
  for (const auto& entry : entries) out.lines.push_back(entry.line_number);
  // These two must hold for any successful read, so they are checked here and not in each table.
  // The byte length is that of the whole file, blank lines and an unfinished tail included.
  EXPECT_EQ(summary->record_count, entries.size());
  EXPECT_EQ(summary->stamp.byte_length, content.size());
  out.blank_lines = summary->blank_line_count;
  out.unfinished = summary->unfinished_last_line;
  return out;
}

// Line numbers start at 1 and count blank lines, so "{}\n\n{}\n" gives records at 1 and 3 and one
// blank line. A line of spaces, tabs or a carriage return is blank, and form feeds around a value
// are trimmed, but a vertical tab, a no-break space or a byte-order mark makes the line invalid.
TEST(ReadJsonlRecords, LinesBlanksAndInvalidRecords) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::uint64_t> lines;
    std::uint64_t blank_lines;
    std::string code;
  };
  // The depth limit counts values on the deepest path and not only brackets: 63 arrays and a
  // number make 64 and pass, 64 arrays and a number make 65 and fail, and 64 arrays with nothing
  // inside pass. Two objects, 61 arrays and a number again make 64, since keys add no level. With
  // 127 arrays the text still parses and the depth check rejects it; with 128 the parse fails
  // first, hence the different code.
  const Case kCases[] = {
      {"empty file", "", {}, 0, ""},
      {"blank middle line", "{}\n\n{}\n", {1, 3}, 1, ""},
      {"blanks and tabs", "{}\n \t \t\n[1]\n", {1, 3}, 1, ""},
      {"last line without a feed", "{}\n[1]", {1, 2}, 0, ""},
      {"carriage return and line feed", "{\"a\":1}\r\n[2]\r\n\r\n", {1, 2}, 1, ""},
      {"form feed is trimmed", "\f{}\f\n", {1}, 0, ""},
      {"top-level scalars", "1\n\"s\"\nnull\n", {1, 2, 3}, 0, ""},
      {"only blank lines", "\n\n  \n", {}, 3, ""},
      {"vertical tab is not trimmed", "\v{}\n", {}, 0, "json_invalid"},
      {"byte-order mark", "\xEF\xBB\xBF{}\n", {}, 0, "json_invalid"},
      {"no-break space is not trimmed", "\xC2\xA0{}\n", {}, 0, "json_invalid"},
      {"two values on one line", "{}\n{} {}\n", {}, 0, "json_invalid"},
      {"value and text", "{}x\n", {}, 0, "json_invalid"},
      {"invalid UTF-8 in a string", "{\"a\":\"\xFF\"}\n", {}, 0, "json_invalid"},
      {"bad line after good ones", "{}\n{}\n{\n{}\n", {}, 0, "json_invalid"},
      {"63 arrays around a number", nested_arrays(63, "1") + "\n", {1}, 0, ""},
      {"64 arrays around a number", nested_arrays(64, "1") + "\n", {}, 0, "json_depth_limit"},
      {"64 empty arrays", nested_arrays(64, "") + "\n", {1}, 0, ""},
      {"127 arrays: the depth check", nested_arrays(127, "") + "\n", {}, 0, "json_depth_limit"},
      {"128 arrays: the JSON reader", nested_arrays(128, "") + "\n", {}, 0, "json_invalid"},
      {"keys do not count", "{\"a\":{\"b\":" + nested_arrays(61, "1") + "}}\n", {1}, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = read_text(c.content, SourceReadLimits{});
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.lines, c.lines);
    EXPECT_EQ(outcome.blank_lines, c.blank_lines);
  }
}

// A transcript whose writer was still at its last record, or stopped in it
// (killed, a full disk, a power loss leaving NUL bytes): the finished records
// stand and the unfinished tail is reported, not read.
TEST(ReadJsonlRecords, AnUnfinishedLastLineIsLeftOut) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::uint64_t> lines;
    bool unfinished;
    std::string code;
  };
  // A tail is unfinished only if no line feed closes it and it does not parse. The same cut record
  // followed by a feed fails the read; a tail that parses, such as [1], is an ordinary record; and
  // a tail of blanks is not reported. A tail that parses but nests too deep fails with the depth
  // code, since it is complete JSON and not a cut record.
  const Case kCases[] = {
      {"record cut short", "{}\n[1]\n{\"type\":\"assi", {1, 2}, true, ""},
      {"NUL bytes after the last feed", std::string("{}\n") + std::string(4096, '\0'), {1}, true, ""},
      {"cut record, then NUL bytes", std::string("{}\n{\"a\":") + std::string(7, '\0'), {1}, true, ""},
      {"after a carriage return and line feed", "{}\r\n{\"a", {1}, true, ""},
      {"nothing but an unfinished line", "{\"a\":[1,", {}, true, ""},
      {"a whole last record needs no feed", "{}\n[1]", {1, 2}, false, ""},
      {"blanks after the last feed", "{}\n \t", {1}, false, ""},
      {"an invalid line before a feed fails", "{}\n{\"a\":\n{}", {}, false, "json_invalid"},
      {"an invalid line that ends with a feed fails", "{}\n{\"a\":\n", {}, false, "json_invalid"},
      {"too deep is not unfinished", "{}\n" + nested_arrays(64, "1"), {}, false, "json_depth_limit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = read_text(c.content, SourceReadLimits{});
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.lines, c.lines);
    EXPECT_EQ(outcome.unfinished, c.unfinished);
  }
}

TEST(ReadJsonlRecords, LineAndRecordLimits) {
  SourceReadLimits limits;
  limits.max_jsonl_line_bytes = 16;
  limits.max_jsonl_records = 3;
  const std::string fifteen = "\"" + std::string(13, 'x') + "\"";  // a JSON string of 15 bytes
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::uint64_t> lines;
    std::string code;
  };
  // A line's size includes its ending: 15 bytes and a feed make 16 and pass, while 16 bytes pass
  // only as a last line without a feed. A carriage return takes a byte too, so 15 bytes with both
  // endings make 17 and fail. The record limit counts records and not lines, so three records
  // spread over six lines pass. A fourth record fails before it is parsed, so even text that is
  // not JSON gives the count error.
  const Case kCases[] = {
      {"limit including the feed", fifteen + "\n", {1}, ""},
      {"one byte over with the feed", "\"x" + fifteen.substr(1) + "\n", {}, "jsonl_line_size_limit"},
      {"limit without a feed", "\"x" + fifteen.substr(1), {1}, ""},
      {"one over without a feed", "\"xx" + fifteen.substr(1), {}, "jsonl_line_size_limit"},
      {"carriage return counts", fifteen + "\r\n", {}, "jsonl_line_size_limit"},
      {"a long blank line fails too", std::string(20, ' ') + "\n", {}, "jsonl_line_size_limit"},
      {"records at the limit", "1\n2\n3\n", {1, 2, 3}, ""},
      {"record over the limit", "1\n2\n3\n4\n", {}, "jsonl_record_count_limit"},
      {"limit tested before the parse", "1\n2\n3\nnot json\n", {}, "jsonl_record_count_limit"},
      {"blank lines past the limit", "1\n\n2\n3\n\n \n", {1, 3, 4}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = read_text(c.content, limits);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.lines, c.lines);
  }
}

TEST(ReadJsonlRecords, SourceChecksComeFirst) {
  TempTree tree;
  tree.write("f.jsonl", "{}\n{}\n");
  tree.mkdir("folder");
  // The link points to a regular file well within the size limit, so its refusal comes from its
  // being a link.
  tree.symlink(tree.path("f.jsonl"), "link.jsonl");
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    std::string_view code;
  };
  // The file holds exactly 6 bytes, so a limit of 6 passes and a limit of 5 fails: a file may be
  // as large as the limit itself.
  constexpr Case kCases[] = {
      {"f.jsonl", 6, ""},
      {"f.jsonl", 5, "source_size_limit"},
      {"folder", 100, "source_not_regular_file"},
      {"link.jsonl", 100, "source_not_regular_file"},
      {"missing.jsonl", 100, "source_open"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.max_bytes));
    SourceReadLimits limits;
    limits.max_source_bytes = c.max_bytes;
    std::vector<JsonlEntry> entries;
    auto summary = read_jsonl_records(tree.path(c.name), limits, entries);
    // An empty string stands for success on both sides, which lets one comparison cover passing
    // and failing rows.
    EXPECT_EQ(summary ? std::string() : summary.error().code, c.code);
  }
}

TEST(ReadJsonlRecords, ValuesAreCanonicalAndTheStampMatchesASnapshot) {
  TempTree tree;
  tree.write("f.jsonl", "{\"b\":1,\"a\":2,\"b\":3}\n[1.0,-2,3]\n");
  ASSERT_TRUE(tree.set_mtime("f.jsonl", 1700000000, 42));
  std::vector<JsonlEntry> entries;
  auto summary = read_jsonl_records(tree.path("f.jsonl"), SourceReadLimits{}, entries);
  ASSERT_TRUE(summary.has_value());
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(to_json_text(entries[0].value), "{\"a\":2,\"b\":3}");
  EXPECT_EQ(to_json_text(entries[1].value), "[1.0,-2,3]");
  EXPECT_TRUE(entries[1].value.as_array()[0].is_float());
  // Reading the records and taking a snapshot are separate calls, yet they must stamp the file
  // alike; otherwise an unchanged file would look changed when the two stamps are compared.
  auto snapshot = snapshot_source_file(tree.path("f.jsonl"), 1000);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(summary->stamp, snapshot->stamp);
}

// Builds an equal error at each call, so a test can compare the whole error that comes back with
// the one its visitor returned, and not only the code.
StructuredError visitor_error() {
  return new_structured_error("codex.test_visitor", "codex_cli", ErrorCategory::InvalidInput, "stop here",
                              false);
}

TEST(ReadJsonlRecords, VisitorAnswers) {
  // Line 5 and 7 are a failure for any reader that gets that far.
  const std::string content = "1\n2\n\n4\n5\n" + std::string(64, 'x') + "\n" + "not json\n";
  SourceReadLimits limits;
  // The sixth line has 64 bytes against this limit of 32, so a read that goes past line five fails
  // there and does not reach the text on line seven.
  limits.max_jsonl_line_bytes = 32;
  struct Case {
    const char* name;
    std::uint64_t answer_at;  // line at which the visitor stops or fails
    bool fails;
    std::vector<std::uint64_t> seen;
    std::string code;
    std::uint64_t record_count;
  };
  const Case kCases[] = {
      {"stop on the second record", 2, false, {1, 2}, "", 2},
      {"stop on the fourth line", 4, false, {1, 2, 4}, "", 3},
      {"fail on line five", 5, true, {1, 2, 4, 5}, "codex.test_visitor", 0},
      {"never stop", 0, false, {1, 2, 4, 5}, "jsonl_line_size_limit", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.write("t.jsonl", content);
    std::vector<std::uint64_t> seen;
    auto visitor = [&](std::uint64_t line, JsonValue&&) -> Result<JsonlVisit> {
      seen.push_back(line);
      if (line == c.answer_at) {
        if (c.fails) return fail(visitor_error());
        return JsonlVisit::stop;
      }
      return JsonlVisit::next;
    };
    auto summary = read_jsonl_records(tree.path("t.jsonl"), limits, visitor);
    // Compared before the outcome, since the visitor has seen the earlier records even when the
    // read fails after them.
    EXPECT_EQ(seen, c.seen);
    if (c.code.empty()) {
      ASSERT_TRUE(summary.has_value()) << summary.error().code;
      EXPECT_EQ(summary->record_count, c.record_count);
      EXPECT_EQ(summary->blank_line_count, c.answer_at >= 4 ? 1U : 0U);
    } else {
      ASSERT_FALSE(summary.has_value());
      EXPECT_EQ(summary.error().code, c.code);
      if (c.fails) {
        // The visitor's error must come out of the read unchanged in all its fields, not wrapped
        // or replaced.
        EXPECT_EQ(summary.error(), visitor_error());
      }
    }
  }
}

// The file grows while it is read: every record reaches the visitor, and the
// read still fails at its end, however the visitor answered; only a visitor's
// own failure ends the read before that check.
TEST(ReadJsonlRecords, AppendDuringReadFailsTheFinalCheck) {
  struct Case {
    const char* name;
    std::uint64_t answer_at;
    bool fails;
    std::string code;
  };
  const Case kCases[] = {
      {"reads to the end", 0, false, "source_changed_during_read"},
      {"stops early", 2, false, "source_changed_during_read"},
      {"visitor fails", 2, true, "codex.test_visitor"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    std::string content;
    // One record a line with no blank lines between, so the visitor's line number equals its
    // number of visits, which the last check relies on.
    for (int i = 0; i < 2000; ++i) content += "{\"n\":" + std::to_string(i) + "}\n";
    tree.write("t.jsonl", content);
    int blocks = 0;
    // The hooks object is made after the file is written and stays in scope across the read. Its
    // first call appends one whole record and later calls do nothing, so the file grows by exactly
    // one line however many blocks are read.
    ScopedSourceReadHooks hooks(SourceReadHooks{[&](std::uint64_t) {
                                                  if (++blocks == 1)
                                                    tree.append("t.jsonl", "{\"late\":true}\n");
                                                },
                                                nullptr});
    std::uint64_t visited = 0;
    auto visitor = [&](std::uint64_t line, const JsonValue&) -> Result<JsonlVisit> {
      ++visited;
      if (line == c.answer_at) {
        if (c.fails) return fail(visitor_error());
        return JsonlVisit::stop;
      }
      return JsonlVisit::next;
    };
    auto summary = read_jsonl_records(tree.path("t.jsonl"), SourceReadLimits{}, visitor);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().code, c.code);
    // Without an answer to stop, the visitor sees the 2000 records written at first and the one
    // appended, 2001 in all. Otherwise its count ends at the line where it stopped or failed.
    EXPECT_EQ(visited, c.answer_at == 0 ? 2001U : c.answer_at);
  }
}

// Every public transcript of every assistant reads whole under the fixed
// limits, with the stamp its snapshot took.
TEST(ReadJsonlRecords, RealTranscriptsReadWhole) {
  const std::filesystem::path samples = QUENDREL_SAMPLES_DIR;
  // Skips where the samples folder is absent, so the other tests can still be run without it.
  if (!std::filesystem::is_directory(samples)) GTEST_SKIP() << "no samples at " << samples;
  const SourceReadLimits limits;
  auto files = discover_source_files(samples, limits);
  ASSERT_TRUE(files.has_value()) << files.error().code;
  std::size_t transcripts = 0;
  for (const auto& file : *files) {
    if (file.extension() != ".jsonl") continue;
    SCOPED_TRACE(file.string());
    ++transcripts;
    // Taken before the read, so the two stamps agree only if the file stays the same in between.
    auto snapshot = snapshot_source_file(file, limits.max_source_bytes);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().code;
    std::vector<JsonlEntry> entries;
    auto summary = read_jsonl_records(file, limits, entries);
    ASSERT_TRUE(summary.has_value()) << summary.error().code;
    EXPECT_GT(summary->record_count, 0U);
    EXPECT_EQ(summary->stamp, snapshot->stamp);
    // The reader accepts any JSON value, a bare number included, so it is left to this check that
    // transcript records are objects.
    for (const auto& entry : entries) EXPECT_TRUE(entry.value.is_object());
  }
  // A floor on the number of files, so a nearly empty folder cannot pass with the loop checking
  // little or nothing.
  EXPECT_GE(transcripts, 10U);
}

// Depth is the number of values on the longest path down from the top value. A lone number counts
// 1, so a limit of 0 rejects even that. In [[],[[]],1] the path through the second element has
// three arrays and passes at 3; with a number in the innermost array, [[],[[1]],1] has a fourth
// level and fails.
TEST(CheckJsonDepth, EveryValueIsCounted) {
  struct Case {
    std::string text;
    std::uint64_t limit;
    bool passes;
  };
  const Case kCases[] = {
      {"1", 1, true},
      {"1", 0, false},
      {"[]", 1, true},
      {"[1]", 1, false},
      {"{\"a\":1}", 2, true},
      {"{\"a\":{}}", 1, false},
      {"[[],[[]],1]", 3, true},
      {"[[],[[1]],1]", 3, false},
      {nested_arrays(63, "1"), 64, true},
      {nested_arrays(64, "1"), 64, false},
      {nested_arrays(64, ""), 64, true},
  };
  for (const auto& c : kCases) {
    // The nested rows run to over a hundred bytes, so the trace shows only the first 40.
    SCOPED_TRACE(c.text.substr(0, 40) + " limit " + std::to_string(c.limit));
    auto value = parse_json_text(c.text);
    ASSERT_TRUE(value.has_value());
    auto status = check_json_depth(*value, c.limit);
    EXPECT_EQ(status.has_value(), c.passes);
    if (!status) {
      // The expected error is built without the value or the limit, so every refusal must return
      // this same error in full.
      EXPECT_EQ(status.error(), json_depth_limit_error());
    }
  }
}

}  // namespace
}  // namespace quendrel
