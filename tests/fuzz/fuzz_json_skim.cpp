// Skimming agrees with the whole parse: for every text and every shape the
// skim refuses exactly what parse_json_text and check_json_depth refuse,
// with the same failure, and keeps exactly what the shape takes from the
// parsed value. The first byte picks the shape and the depth limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "infrastructure/parsing/json_skim.h"
#include "support/json_skim_reference.h"

using namespace quendrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const testing::RecordShapes shapes;
  const JsonSkimShape* const kShapes[] = {&shapes.record,  &shapes.whole,   &shapes.nothing,
                                          &shapes.content, &shapes.message, &shapes.block};
  const std::uint8_t pick = data[0];
  const JsonSkimShape& shape = *kShapes[pick % 6];
  const std::uint64_t max_depth = (pick / 6) % 2 == 0 ? 64 : 3;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto skimmed = skim_json_text(text, shape, max_depth);
  const auto expected = testing::skim_reference(text, shape, max_depth);
  if (skimmed.has_value() != expected.has_value()) std::abort();
  if (skimmed ? !(*skimmed == *expected) : skimmed.error() != expected.error()) std::abort();
  return 0;
}
