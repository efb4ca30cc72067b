#include "domain/utf8.h"

#include <gtest/gtest.h>

namespace quendrel {
namespace {

TEST(Utf8, ValidityAndLossyConversion) {
  struct Case {
    std::string_view input;
    bool valid;
    std::string_view lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE4\xB8", false, "\xEF\xBF\xBD"},                           // cut short: one replacement
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(utf8_lossy(c.input), c.lossy);
  }
  EXPECT_EQ(utf8_char_count("a\xC3\xA9\xE4\xB8\xAD"), 3u);
}

TEST(Utf8, APrefixWithinABoundEndsBetweenCharacters) {
  struct Case {
    std::string_view text;
    std::size_t max_bytes;
    std::size_t prefix;
  };
  const Case cases[] = {
      {"abc", 5, 3},
      {"abc", 2, 2},
      {"a\xE4\xB8\xAD" "b", 3, 1},      // not inside the three-byte character
      {"a\xE4\xB8\xAD" "b", 4, 4},
      {"\xF0\x9F\x98\x80", 3, 0},
      {"\xFF\xFE" "a", 2, 2},             // bytes that start no character count one each
      {"a\xE4\xB8", 2, 2},                // a sequence cut short is bytes of its own
      {"", 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " within " + std::to_string(c.max_bytes));
    EXPECT_EQ(utf8_prefix_within(c.text, c.max_bytes), c.prefix);
  }
}

}  // namespace
}  // namespace quendrel

namespace quendrel {
namespace {

TEST(Utf8, SplitsAtUnicodeWhiteSpace) {
  // U+3000 ideographic space, U+00A0 no-break space, U+2028 line separator.
  const auto pieces = split_unicode_white_space("  a\t\nb\xE3\x80\x80" "c\xC2\xA0\xE2\x80\xA8 d\xE2\x80\x8B" "e ");
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], "a");
  EXPECT_EQ(pieces[1], "b");
  EXPECT_EQ(pieces[2], "c");
  EXPECT_EQ(pieces[3], "d\xE2\x80\x8B" "e");  // U+200B is not white space
  EXPECT_TRUE(split_unicode_white_space(" \xC2\x85 ").empty());
}

}  // namespace
}  // namespace quendrel
