/*
 * Checks how version texts are parsed, written back and compared. Accepted texts must come back
 * unchanged, which lets the later tests treat text and parsed value as interchangeable. Two
 * comparisons are kept apart: the operators give a total order in which build metadata breaks
 * ties, while compare_precedence ignores build metadata.
 */
#include "domain/semantic_version.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quendrel {
namespace {

TEST(SemanticVersion, AcceptsOnlySemVerSyntax) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Core numbers are limited to u64, so 18446744073709551615 parses and the next integer does not.
  // Leading zeros are refused in the core and in numeric pre-release identifiers, yet allowed in
  // build identifiers such as 007.
  constexpr Case kCases[] = {
      {"0.0.0", true},
      {"1.0.0", true},
      {"1.2.3-rc.1", true},
      {"1.0.0-alpha-beta.0.x-y", true},
      {"1.0.0-0", true},
      {"1.0.0-01a", true},  // alphanumeric: leading zero allowed
      {"1.0.0+build.007", true},
      {"1.0.0-rc.1+001.sha-5", true},
      {"18446744073709551615.0.0", true},
      {"1.0", false},
      {"1", false},
      {"1.0.0.0", false},
      {"v1.0.0", false},
      {"=1.0.0", false},
      {"01.0.0", false},
      {"1.00.0", false},
      {"1.0.00", false},
      {"1.0.0-01", false},
      {" 1.0.0", false},
      {"1.0.0 ", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a..b", false},
      {"1.0.0+a..b", false},
      {"1.0.0-a_b", false},
      {"1.0.0+a+b", false},
      {"1.0.0-\xC3\xA9", false},
      {"18446744073709551616.0.0", false},
      {"-1.0.0", false},
      {"1.-1.0", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto version = parse_semantic_version(c.text);
    EXPECT_EQ(version.has_value(), c.valid);
    // Refused texts have no value to write back, so the round trip applies only to those that
    // parsed.
    if (version) {
      EXPECT_EQ(semantic_version_text(*version), c.text);
    }
  }
}

// Every version in this list ranks strictly below every later one.
TEST(SemanticVersion, PrecedenceWithBuildAsTheLastTieBreak) {
  // Among build identifiers, numbers rank by value and, when equal, by fewer leading zeros: 1, 01,
  // 001, 2, 10. Numbers come before letters, "A" before "a", and a shorter list before a longer
  // one it begins, so a precedes a.0.
  const std::vector<std::string_view> ascending = {
      "0.9.99",      "1.0.0-0",       "1.0.0-2",         "1.0.0-10",
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.1+a", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",   "1.0.0-rc.1",
      "1.0.0",       "1.0.0+1",       "1.0.0+01",        "1.0.0+001",
      "1.0.0+2",     "1.0.0+10",      "1.0.0+A",         "1.0.0+a",
      "1.0.0+a.0",   "1.0.0+b",       "1.0.1",           "1.9.9",
      "2.0.0-beta",  "2.0.0",         "10.0.0",          "18446744073709551615.0.0",
  };
  std::vector<SemanticVersion> versions;
  for (const auto text : ascending) {
    auto v = parse_semantic_version(text);
    ASSERT_TRUE(v.has_value()) << text;
    versions.push_back(*v);
  }
  // Compares all 28 × 28 = 784 ordered pairs, including each version with itself. Because the list
  // is strictly ascending, comparing the indexes gives the expected answer, and a wrong result
  // between distant entries is caught as well.
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + std::string(ascending[j]));
      EXPECT_EQ(versions[i] <=> versions[j], i <=> j);
      EXPECT_EQ(versions[i] == versions[j], i == j);
    }
  }
}

TEST(SemanticVersion, PrecedenceAloneLeavesBuildMetadataOut) {
  struct Case {
    std::string_view a;
    std::string_view b;
    std::strong_ordering order;
  };
  const Case kCases[] = {
      {"0.8.0+build1", "0.8.0", std::strong_ordering::equal},
      {"1.0.0+b", "1.0.0+a", std::strong_ordering::equal},
      {"1.0.0-rc.1+b", "1.0.0-rc.1", std::strong_ordering::equal},
      {"1.0.0-rc.1+z", "1.0.0", std::strong_ordering::less},
      {"1.0.0-alpha", "1.0.0-alpha.1", std::strong_ordering::less},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", std::strong_ordering::greater},
      {"1.0.0-beta.11", "1.0.0-beta.2", std::strong_ordering::greater},
      {"1.0.0-rc.1", "1.0.0", std::strong_ordering::less},
      {"1.0.1+0", "1.0.0+9", std::strong_ordering::greater},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    const auto a = parse_semantic_version(c.a);
    const auto b = parse_semantic_version(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_precedence(*a, *b), c.order);
    // Swapping the arguments must reverse the result; 0 <=> c.order turns less into greater and
    // leaves equal alone.
    EXPECT_EQ(compare_precedence(*b, *a), 0 <=> c.order);
  }
}

// Equality is stricter than precedence: 01 and 1 have the same numeric value but are different
// versions, and a build of 0 differs from no build at all.
TEST(SemanticVersion, EqualOnlyWhenWrittenIdentically) {
  EXPECT_EQ(*parse_semantic_version("1.0.0+b.1"), *parse_semantic_version("1.0.0+b.1"));
  EXPECT_NE(*parse_semantic_version("1.0.0+01"), *parse_semantic_version("1.0.0+1"));
  EXPECT_NE(*parse_semantic_version("1.0.0+0"), *parse_semantic_version("1.0.0+00"));
  EXPECT_NE(*parse_semantic_version("1.0.0"), *parse_semantic_version("1.0.0+0"));
  // Numeric build identifiers of any length compare by value.
  EXPECT_LT(*parse_semantic_version("1.0.0+99999999999999999999"),
            *parse_semantic_version("1.0.0+100000000000000000000"));
}

}  // namespace
}  // namespace quendrel
