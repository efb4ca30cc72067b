/*
 * Checks that skimming JSON text under a shape gives the same answer as parsing it whole and then
 * cutting it down. One table runs each text through skim_json_text and skim_reference, compares
 * value or failure, and then checks the outcome against one written by hand. A short test fixes
 * the exact output for one record. The last test reads small files with both the whole and the
 * skimmed reader and compares their summaries, error codes and the lines handed to the visitor.
 */
#include "infrastructure/parsing/json_skim.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/parsing/jsonl_reader.h"
#include "support/json_skim_reference.h"
#include "support/temp_tree.h"

namespace quendrel {
namespace {

using quendrel::testing::RecordShapes;
using quendrel::testing::skim_reference;
using quendrel::testing::TempTree;

// The outcome of a skim: a value came back, the text is not valid JSON, or it nests past the
// limit. Text that is both too deep and malformed counts as invalid.
enum class Expect { kept, invalid, too_deep };

// Wraps the text in depth arrays: nested(2, "1") gives [[1]]. An empty inside leaves the innermost
// array empty, so the deepest value is then an array and not a number.
std::string nested(std::size_t depth, std::string_view inside) {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// Key and value go in as they stand, with no escaping, so a row can put malformed text in the
// value's place.
std::string in_member(std::string_view key, std::string_view value) {
  return "{\"" + std::string(key) + "\":" + std::string(value) + "}";
}

// Each text is skimmed with several shapes and must give what the whole
// parse, the depth check and the shape give; `expect` is what the record
// shape gives, so no row passes by both sides failing alike.
TEST(SkimJsonText, AgreesWithTheWholeParse) {
  // Text under a key that the shape leaves out must be checked as strictly as text that is kept.
  // That is why the same broken UTF-8 appears once under o, which is skipped, and once under type,
  // which is kept.
  struct Case {
    std::string name;
    std::string text;
    Expect expect;
  };
  // The depth rows count each value on the way down, the outer object and the innermost number
  // included: one object, 62 arrays and a number make 64, the limit, while 63 arrays make it 65.
  // An object around 127 arrays is refused by the parse itself, so the answer turns from too deep
  // to invalid. Among the numbers, 300 nines still fit a double and are kept, but a 1 with 400
  // zeros is beyond its range and fails.
  const std::vector<Case> kCases = {
      {"record",
       R"({"type":"user","sessionId":"s","message":{"content":"hi"},"toolUseResult":{"stdout":"x"}})",
       Expect::kept},
      {"blocks", R"({"message":{"content":[1,"a",null,{"type":"text","text":"t","extra":[1,{"q":2}]}]}})",
       Expect::kept},
      {"content an object", R"({"message":{"content":{"type":"text"}}})", Expect::kept},
      {"message a string", R"({"message":"content"})", Expect::kept},
      {"repeated key, last wins", R"({"type":"a","x":[1],"type":"b"})", Expect::kept},
      {"repeated key, last not a string", R"({"type":"a","type":7})", Expect::kept},
      {"repeated object, last is scalar", R"({"message":{"content":"x"},"message":5})", Expect::kept},
      {"repeated object, shape on last", R"({"message":5,"message":{"content":"y","content":["z"]}})",
       Expect::kept},
      {"escaped key matches", R"({"ty\u0070e":"x","message":{"con\tent":"no","c\u006fntent":"yes"}})",
       Expect::kept},
      {"key with quote", R"({"t\"":"x","type":"\"quoted\""})", Expect::kept},
      {"unicode kept and skipped",
       "{\"type\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\",\"o\":\"\xE4\xB8\xAD\"}", Expect::kept},
      {"escapes kept and skipped",
       R"({"type":"\u00e9\ud83d\ude00\n\"\\\/\b\f\r\t","o":"\ud83d\ude00\u0000"})", Expect::kept},
      {"long plain run", in_member("o", "\"" + std::string(1000, 'a') + "\\n" + std::string(37, 'b') + "\""),
       Expect::kept},
      {"top-level string", R"("type")", Expect::kept},
      {"top-level array", R"([{"type":"x"}])", Expect::kept},
      {"top-level number", "5", Expect::kept},
      {"white space around", " \t\r\n{ \"type\" : \"x\" , \"o\" : [ 1 , 2 ] }\n ", Expect::kept},
      {"empty containers", R"({"type":{},"o":[],"message":{"content":[]}})", Expect::kept},
      {"literals", R"({"isMeta":true,"o":[false,null,true]})", Expect::kept},
      {"numbers", R"({"o":[0,-0,12,-12,1.5,-1.5e3,1E+2,1e-400,18446744073709551616,-9223372036854775809]})",
       Expect::kept},
      {"huge integer as double", in_member("o", std::string(300, '9')), Expect::kept},
      {"overflowing integer", in_member("o", "1" + std::string(400, '0')), Expect::invalid},
      {"overflowing float", R"({"o":1e400})", Expect::invalid},
      {"overflowing negative float", R"({"type":-1e400})", Expect::invalid},
      {"leading zero", R"({"o":01})", Expect::invalid},
      {"bare minus", R"({"o":-})", Expect::invalid},
      {"dot without digits", R"({"o":1.})", Expect::invalid},
      {"exponent without digits", R"({"o":1e+})", Expect::invalid},
      {"leading dot", R"({"o":.5})", Expect::invalid},
      {"invalid UTF-8 skipped", "{\"o\":\"\xC3(\"}", Expect::invalid},
      {"encoded surrogate skipped", "{\"o\":\"\xED\xA0\x80\"}", Expect::invalid},
      {"above U+10FFFF skipped", "{\"o\":\"\xF4\x90\x80\x80\"}", Expect::invalid},
      {"overlong skipped", "{\"o\":\"\xC0\xAF\"}", Expect::invalid},
      {"stray continuation byte", "{\"o\":\"a\x80\"}", Expect::invalid},
      {"truncated sequence before quote", "{\"o\":\"\xE4\xB8\"}", Expect::invalid},
      {"truncated sequence before escape", "{\"o\":\"\xE4\\n\"}", Expect::invalid},
      {"invalid UTF-8 in a key", "{\"\xFF\":1}", Expect::invalid},
      {"invalid UTF-8 kept", "{\"type\":\"\xC3(\"}", Expect::invalid},
      {"lone low surrogate", R"({"o":"\ude00"})", Expect::invalid},
      {"lone high surrogate", R"({"o":"\ud83d"})", Expect::invalid},
      {"high surrogate then text", R"({"o":"\ud83dx"})", Expect::invalid},
      {"high surrogate then high", R"({"o":"\ud83d\ud83d"})", Expect::invalid},
      {"short hex escape", R"({"o":"\u00e"})", Expect::invalid},
      {"bad hex digit", R"({"o":"\u00eg"})", Expect::invalid},
      {"unknown escape", R"({"o":"\x41"})", Expect::invalid},
      {"raw control character", "{\"o\":\"a\tb\"}", Expect::invalid},
      {"unterminated string", R"({"o":"abc)", Expect::invalid},
      {"unterminated object", R"({"o":1)", Expect::invalid},
      {"trailing comma in array", R"({"o":[1,]})", Expect::invalid},
      {"trailing comma in object", R"({"o":1,})", Expect::invalid},
      {"missing colon", R"({"o" 1})", Expect::invalid},
      {"key not a string", R"({o:1})", Expect::invalid},
      {"trailing characters", R"({"type":"x"} x)", Expect::invalid},
      {"two values", R"({} {})", Expect::invalid},
      {"empty", "", Expect::invalid},
      {"blank", "   ", Expect::invalid},
      {"short literal", R"({"o":tru})", Expect::invalid},
      {"byte-order mark", "\xEF\xBB\xBF{}", Expect::invalid},
      {"depth at the limit", in_member("o", nested(62, "1")), Expect::kept},
      {"empty container at the limit", in_member("o", nested(63, "")), Expect::kept},
      {"one too deep, skipped", in_member("o", nested(63, "1")), Expect::too_deep},
      {"one too deep, kept", in_member("type", nested(63, "1")), Expect::too_deep},
      {"too deep then invalid", in_member("o", nested(70, "1")) + "x", Expect::invalid},
      {"nesting the parser refuses", in_member("o", nested(127, "")), Expect::invalid},
      {"nesting far past the parser", nested(500, ""), Expect::invalid},
  };
  const RecordShapes shapes;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A member kept under one shape may be passed over under another, so each text is tried with
    // all four.
    for (const JsonSkimShape* shape : {&shapes.record, &shapes.whole, &shapes.nothing, &shapes.content}) {
      const auto skimmed = skim_json_text(c.text, *shape, 64);
      const auto expected = skim_reference(c.text, *shape, 64);
      // Fatal, because the branches below use the state of one result to read both.
      ASSERT_EQ(skimmed.has_value(), expected.has_value());
      if (skimmed) {
        EXPECT_EQ(*skimmed, *expected) << to_json_text(*skimmed) << " vs " << to_json_text(*expected);
      } else {
        EXPECT_EQ(skimmed.error(), expected.error());
      }
    }
    const auto skimmed = skim_json_text(c.text, shapes.record, 64);
    // Any failure other than invalid is taken as too deep, so a further kind of failure would need
    // its own branch here.
    const Expect got =
        skimmed ? Expect::kept
                : (skimmed.error() == JsonSkimFailure::invalid ? Expect::invalid : Expect::too_deep);
    EXPECT_EQ(got, c.expect);
  }
}

// Shows what becomes of each piece under the record shape: cwd, role and cache are dropped, and
// the members that stay are written in key order. The string "s" in the content array turns into
// null and does not vanish, so the blocks keep their positions.
TEST(SkimJsonText, KeepsOnlyWhatTheShapeNames) {
  const RecordShapes shapes;
  const auto skimmed = skim_json_text(
      R"({"type":"user","cwd":"/w","message":{"role":"user","content":[{"type":"text","text":"hi","cache":1},"s"]}})",
      shapes.record, 64);
  ASSERT_TRUE(skimmed.has_value());
  EXPECT_EQ(to_json_text(*skimmed),
            R"({"message":{"content":[{"text":"hi","type":"text"},null]},"type":"user"})");
}

// The skimmed read checks every line as the whole read does and reports
// the same summary and the same first failure.
TEST(ReadJsonlSkimmedRecords, ReadsAndFailsLikeTheWholeRead) {
  struct Case {
    std::string name;
    std::string content;
  };
  // The failing files have good lines before the bad one, so the readers must agree both on the
  // error and on which lines were handed on ahead of it.
  const std::vector<Case> kCases = {
      {"valid with blank lines", "{\"type\":\"a\"}\n\n  \r\n[1]\n\"x\"\n"},
      {"invalid third line", "{\"type\":\"a\"}\n{}\n{\"o\":\"\xC3(\"}\n{}\n"},
      {"too deep second line", "{}\n" + in_member("o", nested(70, "")) + "\n"},
      {"no line feed at the end", "{\"type\":\"a\"}"},
  };
  const RecordShapes shapes;
  const SourceReadLimits limits;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case; both readers then open the same file in it.
    TempTree tree;
    tree.write("t.jsonl", c.content);
    std::vector<std::uint64_t> whole_lines, skimmed_lines;
    // The value is ignored, because the two readers may hand on different values for one line; the
    // line numbers are what can be compared.
    auto whole = read_jsonl_records(tree.path("t.jsonl"), limits, [&](std::uint64_t line, JsonValue&&) {
      whole_lines.push_back(line);
      return Result<JsonlVisit>(JsonlVisit::next);
    });
    auto skimmed = read_jsonl_skimmed_records(tree.path("t.jsonl"), limits, shapes.record,
                                              [&](std::uint64_t line, JsonValue&&) {
                                                skimmed_lines.push_back(line);
                                                return Result<JsonlVisit>(JsonlVisit::next);
                                              });
    ASSERT_EQ(whole.has_value(), skimmed.has_value());
    if (whole) {
      EXPECT_EQ(*whole, *skimmed);
    } else {
      EXPECT_EQ(whole.error().code, skimmed.error().code);
    }
    // Compared after failures too, since records ahead of a bad line have already reached the
    // visitor by then.
    EXPECT_EQ(whole_lines, skimmed_lines);
  }
}

}  // namespace
}  // namespace quendrel
