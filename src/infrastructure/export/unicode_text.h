// Small UTF-8 helpers the export needs: white space as Unicode defines it,
// trimming, and the characters an XML 1.0 document may hold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quendrel::export_text {

struct DecodedChar {
  char32_t code_point = 0;
  std::size_t length = 1;  // bytes taken from the text
  bool valid = true;       // false: a byte that starts no valid sequence (taken alone)
};

// The character starting at text[at]; `at` must be inside the text.
DecodedChar decode_utf8_at(std::string_view text, std::size_t at);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// Characters an XML 1.0 document may contain: tab, line feed, carriage
// return, and everything from U+0020 up except U+FFFE and U+FFFF (surrogates
// cannot occur in valid UTF-8).
constexpr bool xml_allows(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c != 0xFFFE && c != 0xFFFF;
}

// The text with every character XML 1.0 forbids left out, and every invalid
// UTF-8 byte left out too. Returns the text unchanged when nothing is taken.
std::string without_xml_forbidden(std::string_view text);

}  // namespace quendrel::export_text
