// What a parsed value costs in memory, and the bound a parser keeps on it: a
// short text of small values (numbers, empty lists) parses into a value many
// times its size, so a size cap on the text alone does not bound the memory.
#include <string>

#include <gtest/gtest.h>

#include "domain/json_value.h"

namespace quendrel {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A list of `count` copies of `item`.
std::string list_of(std::string_view item, std::size_t count) {
  std::string items = repeated(std::string(item) + ",", count);
  items.pop_back();
  return "[" + items + "]";
}

const std::string kLongText(200, 'x');

struct Case {
  std::string name;
  std::string text;
};

std::vector<Case> value_cases() {
  return {
      {"number", "7"},
      {"short string", R"("abc")"},
      {"long string", "\"" + kLongText + "\""},
      {"escaped long string", "\"" + repeated("\\u00e9", 40) + "\""},
      {"numbers", list_of("1", 1000)},
      {"empty lists", list_of("[]", 500)},
      {"short strings", list_of(R"("p00001")", 300)},
      {"long strings", list_of("\"" + kLongText + "\"", 20)},
      {"object", R"({"query":{"offset":0,"limit":30,"source_product_ids":["codex","claude_code"]}})"},
      {"unsorted object", R"({"b":1,"a":[true,null],"c":{"z":"y","x":"w"}})"},
      {"long keys", "{\"" + kLongText + "\":1,\"" + kLongText + "k\":2}"},
      {"nested", repeated("[", 100) + repeated("]", 100)},
  };
}

// The parser counts the memory of the value it builds exactly as the value
// holds it: exactly that much is allowed, a byte less is refused. Sorting an
// object's members only gives memory back, so the sorted value keeps within
// the bound of the value as written.
TEST(JsonValueBytes, TheParserCountsWhatTheValueHolds) {
  for (const Case& c : value_cases()) {
    SCOPED_TRACE(c.name);
    JsonParseOptions as_written;
    as_written.order = JsonObjectOrder::document;
    auto value = parse_json_text(c.text, as_written);
    ASSERT_TRUE(value.has_value()) << value.error();
    const std::size_t bytes = json_value_bytes(*value);
    EXPECT_GE(bytes, sizeof(JsonValue));

    JsonParseOptions bound = as_written;
    bound.max_value_bytes = bytes;
    auto within = parse_json_text(c.text, bound);
    ASSERT_TRUE(within.has_value()) << within.error();
    EXPECT_EQ(*within, *value);
    bound.max_value_bytes = bytes - 1;
    auto over = parse_json_text(c.text, bound);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().starts_with("the value would take more memory than allowed at line 1 column "))
        << over.error();

    JsonParseOptions sorted;
    sorted.max_value_bytes = bytes;
    auto canonical = parse_json_text(c.text, sorted);
    ASSERT_TRUE(canonical.has_value()) << canonical.error();
    EXPECT_EQ(*canonical, canonicalized(*value));
    EXPECT_LE(json_value_bytes(*canonical), bytes);
  }
}

TEST(JsonValueBytes, StringsInPlaceCostOnlyTheValueAndLongOnesTheirBuffer) {
  const std::size_t in_place = json_value_bytes(*parse_json_text(R"("abc")"));
  EXPECT_EQ(in_place, sizeof(JsonValue));
  const std::size_t long_one = json_value_bytes(*parse_json_text("\"" + kLongText + "\""));
  EXPECT_GT(long_one, sizeof(JsonValue) + kLongText.size());
  EXPECT_LT(long_one, sizeof(JsonValue) + 2 * kLongText.size() + 64);

  // A long string broken by escapes takes no more than its text: its buffer
  // does not double as it grows.
  for (const std::string_view escape : {"\\n", "\\u00e9", "\\ud83d\\ude00"}) {
    SCOPED_TRACE(escape);
    const std::string text = "\"" + std::string(1u << 20, 'a') + std::string(escape) +
                             std::string(3u << 20, 'b') + std::string(escape) + "\"";
    auto value = parse_json_text(text);
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_LE(json_value_bytes(*value), sizeof(JsonValue) + text.size() + 8);
  }
}

// A value many times its text is refused as soon as its room passes the
// bound, long before the text is read through: 30 MB of "1," would take
// about 1.2 GB as values.
TEST(JsonValueBytes, AListOfSmallValuesIsRefusedBeforeItsRoomIsTaken) {
  const std::string text = list_of("1", 3'000'000);
  JsonParseOptions options;
  options.max_value_bytes = text.size() + (1u << 20);
  auto parsed = parse_json_text(text, options);
  ASSERT_FALSE(parsed.has_value());
  // The list doubles its room: the refusal comes when the doubling would
  // pass the bound, within the first 7 MB of text (2 bytes an element).
  const std::string_view prefix = "the value would take more memory than allowed at line 1 column ";
  ASSERT_TRUE(parsed.error().starts_with(prefix)) << parsed.error();
  const std::size_t column = std::stoul(parsed.error().substr(prefix.size()));
  EXPECT_LT(column, 2 * (*options.max_value_bytes / sizeof(JsonValue)) + 2);

  // Without a bound the same text parses, and its value is many times the text.
  auto unbounded = parse_json_text(text);
  ASSERT_TRUE(unbounded.has_value());
  EXPECT_GT(json_value_bytes(*unbounded), 10 * text.size());
}

TEST(JsonValueBytes, RepeatedKeysStayWithinTheBoundTheyWereCountedAgainst) {
  // The earlier values of a repeated key are counted while they are read.
  const std::string text = "{" + repeated("\"k\":\"" + kLongText + "\",", 50) + "\"k\":1}";
  auto value = parse_json_text(text);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_json_text(*value), R"({"k":1})");
  JsonParseOptions options;
  options.max_value_bytes = json_value_bytes(*value);
  EXPECT_FALSE(parse_json_text(text, options).has_value());
  options.max_value_bytes = 128 * kLongText.size();
  EXPECT_TRUE(parse_json_text(text, options).has_value());
}

}  // namespace
}  // namespace quendrel
