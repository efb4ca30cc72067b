#include "domain/json_value.h"

#include <gtest/gtest.h>

namespace quendrel {
TEST(JsonValue, Smoke) { EXPECT_TRUE(parse_json_text("{}").has_value()); }
}  // namespace quendrel
