// UTF-8 checks for text that comes from outside (file contents, file names,
// SQLite text). Texts inside records are always valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quendrel {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Length of the valid UTF-8 prefix of `text`.
std::size_t valid_utf8_prefix(std::string_view text);

// Each maximal invalid subsequence becomes U+FFFD, the rest is kept.
std::string utf8_lossy(std::string_view text);

// Number of Unicode scalar values in valid UTF-8.
std::size_t utf8_char_count(std::string_view text);

}  // namespace quendrel
