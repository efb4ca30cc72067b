/*
 * Fixes the values that derived ids and digests must keep, along with the clock conversion, the
 * sorted lists and the adapter receipt built on such lists. Digests are compared with literal
 * vectors, so a change in how parts are joined or hashed shows up as a failure. The clock tests
 * swap in a fake source through a fixture and take it out again afterwards. Additions and time
 * conversions that would overflow are expected to stop at the largest 64-bit value.
 */
#include "domain/identifiers.h"

#include <gtest/gtest.h>

#include "domain/adapter_receipt.h"

namespace quendrel {
namespace {

// Expected digests were computed independently with Python's hashlib:
// sha256(b"".join(struct.pack(">Q", len(p)) + p for p in parts)).hexdigest()
TEST(StableDigest, MatchesIndependentVectors) {
  EXPECT_EQ(stable_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This pair and the next join to the same bytes, "abc". The length put before each part keeps
  // their digests apart, so moving a boundary between parts changes the id.
  EXPECT_EQ(stable_digest({"ab", "c"}), "601d5476e2ccfe2c87a2bba7a322659734a05749d5b5aa781f513e4912db0d5f");
  EXPECT_EQ(stable_digest({"a", "bc"}), "3fafa1cf2f19a7c1129beb20cf0983f73a489a221fc0dd2f16d1be292d089205");
  // The length counts bytes, not characters: this single letter has length 2.
  EXPECT_EQ(stable_digest({"\xC3\xA9"}), "1d9b2f68e31ef2b6730c67d7729ca6a523e7f19d8987ca7c72eb93cb3bb9d979");
}

TEST(DeriveSessionId, DigestsKeyKindAndParts) {
  const std::string id =
      derive_session_id("claude_code_jsonl", kProductNativeId, {"4c2ddfdc-b619-4525-8d03-1950fb1b0257"});
  EXPECT_EQ(id, "session:80fde02dc626c79c4cf2c2e8b44fa32832038d039ae2c1cdd21f309354f6a8ce");
  // The prefix "session:" has 8 characters and the digest has 64 hex digits, giving 72.
  EXPECT_EQ(id.size(), 72u);
  EXPECT_EQ(derive_session_id("codex_cli", kLocationNativeId, {"source:codex-default", "2025/08/11/rollout.jsonl"}),
            "session:ef92e7b944c7b24b1b3ca0abf8b9ad15f0de83d3b5d7e0cbe0958fcb328e6a6a");
  // The key and the kind both enter the digest, so equal native parts from two sources, or of two
  // kinds, do not share an id.
  EXPECT_NE(derive_session_id("codex_cli", kProductNativeId, {"x"}),
            derive_session_id("claude_code_jsonl", kProductNativeId, {"x"}));
  EXPECT_NE(derive_session_id("codex_cli", kProductNativeId, {"x"}),
            derive_session_id("codex_cli", kLocationNativeId, {"x"}));
}

TEST(Sha256, StreamsLikeOneShot) {
  Sha256 h;
  h.update("hello ");
  h.update("world");
  EXPECT_EQ(h.finish_hex(), sha256_hex("hello world"));
  EXPECT_EQ(sha256_hex("hello world"), "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
}

// The fake clock is a plain function without arguments, so the reading it returns has to live in a
// global that each case sets first.
WallClockReading g_reading;
WallClockReading fixed_clock() { return g_reading; }

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { set_wall_clock_source(fixed_clock); }
  // Passing null takes the fake away; the later test of the system clock depends on it.
  void TearDown() override { set_wall_clock_source(nullptr); }
};

TEST_F(ClockTest, UnixTimeMsEdges) {
  struct Case {
    WallClockReading reading;
    std::uint64_t ms;
    std::uint64_t ns;
  };
  // A reading is a before-the-epoch flag, seconds and nanoseconds. Times before the epoch become
  // 0. In the second to last row 18446744073709551 s gives 18446744073709551000 ms, and 615 ms
  // more lands exactly on the largest value, while the nanosecond count is already held there.
  const Case cases[] = {
      {{true, 86400ULL * 365, 0}, 0, 0},                  // 1969
      {{true, 0, 1}, 0, 0},                               // a nanosecond before the epoch
      {{false, 0, 0}, 0, 0},                              // the epoch
      {{false, 1, 500000000}, 1500, 1500000000ULL},       // 1.5 s after it
      {{false, 1, 999999999}, 1999, 1999999999ULL},       // rounds down
      {{false, 18446744073709551ULL, 615000000}, 18446744073709551615ULL, 18446744073709551615ULL},
      {{false, UINT64_MAX, 999999999}, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    g_reading = c.reading;
    SCOPED_TRACE(c.reading.seconds);
    EXPECT_EQ(unix_time_ms(), c.ms);
    EXPECT_EQ(unix_time_ns(), c.ns);
  }
}

TEST(Clock, SystemClockIsAfter2020) {
  EXPECT_GT(unix_time_ms(), 1577836800000ULL);
}

TEST(InsertSortedUnique, KeepsByteOrderWithoutDuplicates) {
  struct Case {
    std::string insert;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"c", {"b", "c", "d"}}, {"d", {"b", "d"}}, {"a", {"a", "b", "d"}}, {"", {"", "b", "d"}},
      {"B", {"B", "b", "d"}}, {"\xC3\xA9", {"b", "d", "\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insert);
    // The list is edited in place, so each case starts from a fresh one. The rows insert in the
    // middle, at the front and at the end, and repeat a value already present.
    std::vector<std::string> list = {"b", "d"};
    insert_sorted_unique(list, c.insert);
    EXPECT_EQ(list, c.expected);
  }
  std::vector<std::string> list = {"a"};
  insert_sorted_unique(list, "ab");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "ab"}));
}

TEST(AdapterReceipt, CountsSaturateAndListsStaySorted) {
  AdapterRuleIdentity rule{"codex_cli", "1.0.0", "codex-rollout-jsonl-v1", "1.0.0", {}};
  AdapterReceipt r = new_adapter_receipt("codex", "source:codex-default", rule);
  EXPECT_EQ(r.adapter_id, "codex_cli");
  EXPECT_EQ(r.rule_id, "codex-rollout-jsonl-v1");
  EXPECT_EQ(r.artifact_count + r.succeeded + r.duplicates + r.failed + r.unknown + r.missing_attachments, 0u);
  EXPECT_TRUE(r.native_ids.empty() && r.content_hashes.empty() && r.changed_paths.empty());
  EXPECT_TRUE(r.tally.empty() && r.errors.empty());

  add_adapter_receipt_tally(r, "k", 5);
  EXPECT_EQ(r.tally["k"], 5u);
  add_adapter_receipt_tally(r, "k", 3);
  EXPECT_EQ(r.tally["k"], 8u);
  // One more than the largest value must stay there; a wrapped sum would turn a huge tally into 0.
  r.tally["max"] = UINT64_MAX;
  add_adapter_receipt_tally(r, "max", 1);
  EXPECT_EQ(r.tally["max"], UINT64_MAX);

  record_adapter_receipt_session(r, "id-1", "sha256:b");
  // The repeated id is kept once, but its second hash is new and is added, even though it is
  // empty; it sorts first.
  record_adapter_receipt_session(r, "id-1", "");
  EXPECT_EQ(r.native_ids, (std::vector<std::string>{"id-1"}));
  EXPECT_EQ(r.content_hashes, (std::vector<std::string>{"", "sha256:b"}));

  // Errors already held by the rule are carried into a new receipt.
  rule.errors.push_back(application_input_error("application.x", "x"));
  EXPECT_EQ(new_adapter_receipt("codex", "s", rule).errors.size(), 1u);
  // Plain unsigned addition would wrap to 3 here.
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
}

}  // namespace
}  // namespace quendrel
