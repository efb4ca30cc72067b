// A text as a JSON string literal, quotes and escapes included, for the
// request bodies the tests write by hand.
#pragma once

#include <string>
#include <string_view>

#include "domain/json_value.h"

namespace quendrel::testing {

inline std::string json_string(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

}  // namespace quendrel::testing
