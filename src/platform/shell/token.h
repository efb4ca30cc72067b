// Secrets of one run of the shell: the bridge token and its comparison.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quendrel::shell {

// 32 random bytes from the kernel, as 64 lower-case hex digits.
tl::expected<std::string, std::string> random_token_hex();

// Compares in time that does not depend on where the texts differ.
bool tokens_equal(std::string_view given, std::string_view expected);

}  // namespace quendrel::shell
