/*
 * Fixes what the JSON parser accepts and the exact text the writers give back. Most checks parse a
 * text, then compare its kind, its rewritten form or its refusal. Objects come out in byte order
 * with the last of repeated keys, unless document order is asked for. Nesting depth is checked
 * twice, in the parser and in a separate scan of the text that must agree with it.
 */
#include "domain/json_value.h"

#include <string>

#include <gtest/gtest.h>

namespace quendrel {
namespace {

// A parse error is returned as text, so a failed comparison shows the parser's message and not
// just a missing value.
std::string round_trip(std::string_view text) {
  auto v = parse_json_text(text);
  if (!v) return "ERROR: " + v.error();
  return to_json_text(*v);
}

TEST(JsonText, NumberKinds) {
  struct Case {
    std::string_view text;
    JsonKind kind;
    std::string_view written;
  };
  // The kind depends on the spelling and the range. Integers that fit stay integers, and one step
  // past either 64-bit limit becomes floating point. A floating value keeps a fraction or an
  // exponent when written, so 2.0 does not read back as an integer. Plain digits are used for 1e15
  // and an exponent for 1e16. 1e-400 becomes zero, while the next test refuses 1e400.
  const Case cases[] = {
      {"0", JsonKind::unsigned_integer, "0"},
      {"-0", JsonKind::unsigned_integer, "0"},
      {"18446744073709551615", JsonKind::unsigned_integer, "18446744073709551615"},
      {"18446744073709551616", JsonKind::floating, "1.8446744073709552e19"},
      {"-1", JsonKind::negative_integer, "-1"},
      {"-9223372036854775808", JsonKind::negative_integer, "-9223372036854775808"},
      {"-9223372036854775809", JsonKind::floating, "-9.223372036854776e18"},
      {"2.0", JsonKind::floating, "2.0"},
      {"1.50", JsonKind::floating, "1.5"},
      {"1e3", JsonKind::floating, "1000.0"},
      {"1e16", JsonKind::floating, "1e16"},
      {"1e15", JsonKind::floating, "1000000000000000.0"},
      {"0.0001", JsonKind::floating, "0.0001"},
      {"1.5e-7", JsonKind::floating, "1.5e-7"},
      {"-0.0", JsonKind::floating, "-0.0"},
      {"1e-400", JsonKind::floating, "0.0"},
      {"123.456e2", JsonKind::floating, "12345.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_json_text(c.text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_EQ(to_json_text(*v), c.written);
  }
}

TEST(JsonText, RefusesWhatIsNotJson) {
  // Besides broken syntax, the rows hold a leading byte order mark, a raw newline in a string, a
  // cut-off UTF-8 sequence, an encoded surrogate, unpaired surrogate escapes, an overlong form and
  // a code point past U+10FFFF.
  const std::string_view cases[] = {
      "",          " ",        "\xEF\xBB\xBF{}",  "{} x",    "[1,]",       "{\"a\":1,}", "01",
      "1.",        ".5",       "1e",              "+1",      "nul",        "\"\\x\"",    "\"a\nb\"",
      "\"\xC3\"",  "\"\xED\xA0\x80\"",  "\"\\udc00\"", "\"\\ud800x\"", "1e400", "{1:2}", "[1 2]",
      "NaN",       "'a'",      "\"\xF4\x90\x80\x80\"", "\"\xC0\xAF\"",
  };
  for (const auto c : cases) {
    SCOPED_TRACE(std::string(c));
    EXPECT_FALSE(parse_json_text(c).has_value());
  }
}

TEST(JsonText, NestingLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The default limit allows 127 open containers and refuses the 128th.
  EXPECT_TRUE(parse_json_text(nested(127)).has_value());
  auto refused = parse_json_text(nested(128));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("recursion limit exceeded"), std::string::npos);
  // A deep input far past the limit stops early instead of recursing.
  EXPECT_FALSE(parse_json_text(std::string(1000000, '[')).has_value());
  std::string objects;
  // Objects count towards depth as lists do, and the number inside them adds no level.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse_json_text(objects).has_value());
}

TEST(JsonText, ObjectsAreCanonicalUnlessDocumentOrderIsAsked) {
  EXPECT_EQ(round_trip(R"({"b":1,"a":2})"), R"({"a":2,"b":1})");
  EXPECT_EQ(round_trip(R"({"a":1,"a":2})"), R"({"a":2})");
  EXPECT_EQ(round_trip(R"({"z":[1,2.5,-3],"a":null})"), R"({"a":null,"z":[1,2.5,-3]})");
  // Byte order: capitals before lower case, a prefix first, UTF-8 by bytes.
  EXPECT_EQ(round_trip(R"({"é":1,"b":2,"B":3,"ab":4,"a":5})"), R"({"B":3,"a":5,"ab":4,"b":2,"é":1})");

  JsonParseOptions options;
  options.order = JsonObjectOrder::document;
  auto doc = parse_json_text(R"({"b":1,"a":2,"b":3})", options);
  ASSERT_TRUE(doc.has_value());
  // Document order keeps repeated keys as separate members, so the size is 3 and not 2. Sorting
  // and dropping the earlier value happen in `canonicalized`.
  ASSERT_EQ(doc->as_object().size(), 3u);
  EXPECT_EQ(doc->as_object().members()[0].first, "b");
  EXPECT_EQ(doc->find("b")->as_unsigned(), 3u);  // lookups see the last value
  EXPECT_EQ(to_json_text(canonicalized(*doc)), R"({"a":2,"b":3})");
}

TEST(JsonText, StringEscapesAndUnicode) {
  // The two surrogate escapes join into one character of four UTF-8 bytes, and the escaped slash
  // is written back plain.
  EXPECT_EQ(round_trip(R"("\u00e9\ud83d\ude00\/")"), "\"\xC3\xA9\xF0\x9F\x98\x80/\"");
  std::string out;
  write_json_string(std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f/\xC3\xA9\xE2\x80\x94", 18), out);
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xC3\xA9\xE2\x80\x94\"");
  std::string nul;
  // The explicit length keeps the zero byte in the text; without it the view would end after "a".
  write_json_string(std::string_view("a\0b", 3), nul);
  EXPECT_EQ(nul, "\"a\\u0000b\"");
  // Broken UTF-8 given to the writer still gives valid JSON.
  std::string broken;
  // The stray byte is replaced by U+FFFD. The literal is split because "b" would otherwise be read
  // as another hex digit of the escape.
  write_json_string("a\xFF" "b", broken);
  EXPECT_EQ(broken, "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonText, EscapesAreFoundAtEveryOffsetOfLongRuns) {
  // The writer skips plain bytes eight at a time: each character that needs
  // an escape, at every offset of a run, reads back as the text written.
  const std::string kSpecial[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xC3\xA9", " "};
  for (const auto& special : kSpecial) {
    for (std::size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(special[0]))
                                      << " at " << at);
      // With 19 plain bytes around it, the special character meets each position of an eight-byte
      // step, and also the shorter tail after the last full step.
      const std::string text = std::string(at, 'a') + special + std::string(19 - at, 'b');
      std::string out;
      write_json_string(text, out);
      auto back = parse_json_text(out);
      ASSERT_TRUE(back.has_value()) << out;
      EXPECT_EQ(back->as_string(), text);
      // Reading back is not enough: the written text itself must hold no raw control byte.
      EXPECT_EQ(out.find_first_of(std::string_view("\n\0\x1f", 3)), std::string::npos);
    }
  }
}

TEST(JsonText, CompactDepthErrorIsTheParsersOwn) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string objects;
  for (int i = 0; i < 9; ++i) objects += R"({"k\"[{":)";
  objects += R"("]]]\\")" + std::string(9, '}');
  struct Case {
    std::string text;
    std::size_t limit;
  };
  // A depth equal to the limit is refused: 8 lists fail at 8 and 7 pass, 9 objects fail at 9 and
  // pass at 10. Brackets inside strings must not count, even after escaped quotes or backslashes,
  // so the scan has to follow where a string really ends.
  const Case kCases[] = {
      {nested(7), 8},
      {nested(8), 8},
      {nested(9), 8},
      {R"([["[[[[[[[[[[[[",{"a":"\"[[[[[[[[[["}]])", 4},
      {R"({"a":[1,{"b":[2,[3]]}],"c":"}}}}]]]]"})", 4},
      {objects, 9},
      {objects, 10},
      {R"("plain \\\" text")", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    JsonParseOptions options;
    options.max_depth = c.limit;
    auto parsed = parse_json_text(c.text, options);
    auto error = compact_json_depth_error(c.text, c.limit);
    EXPECT_EQ(error.has_value(), !parsed.has_value());
    if (!parsed.has_value() && error.has_value()) {
      // The message must match too, so a caller may use either check and report the same error.
      EXPECT_EQ(*error, parsed.error());
    }
  }
}

TEST(JsonText, PrettyForm) {
  auto v = parse_json_text(R"({"a":[1,2],"b":{}})");
  ASSERT_TRUE(v.has_value());
  // Each level indents by two spaces, empty containers stay on one line, and no newline follows
  // the end.
  EXPECT_EQ(render_json_pretty(*v), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(render_json_pretty(JsonValue(JsonArray{})), "[]");
  EXPECT_EQ(render_json_pretty(JsonValue("x")), "\"x\"");
  auto nested = parse_json_text(R"([{"k":[{}]}])");
  EXPECT_EQ(render_json_pretty(*nested), "[\n  {\n    \"k\": [\n      {}\n    ]\n  }\n]");
}

TEST(JsonObject, SetKeepsOrderAndReplaces) {
  JsonObject o;
  o.set("relative_path", JsonValue("x"));
  o.set("a", JsonValue(1));
  // Setting a key again replaces its value without adding a member. The text has `a` first
  // although it was set later, so output order does not follow the order of the calls.
  o.set("relative_path", JsonValue("y"));
  EXPECT_EQ(to_json_text(JsonValue(o)), R"({"a":1,"relative_path":"y"})");
}

}  // namespace
}  // namespace quendrel
