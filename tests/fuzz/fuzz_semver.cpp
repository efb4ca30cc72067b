// Semantic versions from arbitrary bytes: three texts split at line feeds.
// A parsed version writes back to its text, and the order is a total order
// in which two versions are equal exactly when their texts are.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "domain/semantic_version.h"

using namespace quendrel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view take_line(std::string_view& rest) {
  const std::size_t feed = rest.find('\n');
  const std::string_view line = rest.substr(0, feed);
  rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view texts[3] = {take_line(rest), take_line(rest), take_line(rest)};
  std::optional<SemanticVersion> versions[3];
  for (int i = 0; i < 3; ++i) {
    versions[i] = parse_semantic_version(texts[i]);
    if (versions[i]) check(semantic_version_text(*versions[i]) == texts[i]);
  }
  for (int i = 0; i < 3; ++i) {
    if (!versions[i]) continue;
    for (int j = 0; j < 3; ++j) {
      if (!versions[j]) continue;
      const auto ij = *versions[i] <=> *versions[j];
      const auto ji = *versions[j] <=> *versions[i];
      check((ij == 0) == (texts[i] == texts[j]));
      check((ij < 0) == (ji > 0));
      for (int k = 0; k < 3; ++k) {
        if (!versions[k]) continue;
        if (ij < 0 && (*versions[j] <=> *versions[k]) < 0) check((*versions[i] <=> *versions[k]) < 0);
      }
    }
  }
  return 0;
}
