// Percent escapes as the page writes them with encodeURIComponent: command
// names in the loopback bridge's URLs and the path header of the file writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quendrel::shell {

// Decodes every "%XX"; a "%" not followed by two hex digits, or a decoded
// text that is not UTF-8, is refused. "+" stays "+".
tl::expected<std::string, std::string> percent_decode(std::string_view text);

// The value of a hex digit, -1 for any other character.
int hex_digit_value(char c);

// The byte the escape "%XX" starting at `at` stands for; none when the two
// hex digits are not there.
std::optional<char> percent_escape_at(std::string_view text, std::size_t at);

// Escapes every byte outside A-Z a-z 0-9 and - _ . ! ~ * ' ( ).
std::string percent_encode(std::string_view text);

}  // namespace quendrel::shell
