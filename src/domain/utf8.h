// UTF-8 checks for text that comes from outside (file contents, file names,
// SQLite text). Texts inside records are always valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quendrel {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Length of the valid UTF-8 prefix of `text`.
std::size_t valid_utf8_prefix(std::string_view text);

// Each maximal invalid subsequence becomes U+FFFD, the rest is kept.
std::string utf8_lossy(std::string_view text);

// Byte length of the longest prefix of at most `max_bytes` bytes that ends
// between two characters: a valid sequence is never cut, and a byte that
// starts none (a file name need not be UTF-8) counts as one character.
std::size_t utf8_prefix_within(std::string_view text, std::size_t max_bytes);

// Number of Unicode scalar values in valid UTF-8.
std::size_t utf8_char_count(std::string_view text);

// Decodes the scalar value of valid UTF-8 at `pos` and moves `pos` past it.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);
// The pieces of valid UTF-8 between runs of Unicode white space, empty pieces dropped.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

}  // namespace quendrel
