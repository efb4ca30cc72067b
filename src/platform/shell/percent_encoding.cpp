/*
 * Turns text into percent escapes and back, one byte at a time. Decoding copies plain bytes, reads
 * each escape through the shared hex helpers, and checks the result as UTF-8 only at the end,
 * since one character may span several escapes.
 */
#include "platform/shell/percent_encoding.h"

#include "domain/utf8.h"

namespace quendrel::shell {
namespace {

bool is_unreserved(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')':
      return true;
    default:
      return false;
  }
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<char> percent_escape_at(std::string_view text, std::size_t at) {
  // The bound keeps both digit reads inside the text: "%4" at 0 gives 2 >= 2, so none.
  if (at + 2 >= text.size() || text[at] != '%') return std::nullopt;
  const int high = hex_digit_value(text[at + 1]);
  const int low = hex_digit_value(text[at + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<char>(high * 16 + low);
}

tl::expected<std::string, std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const std::optional<char> byte = percent_escape_at(text, i);
    if (!byte) return tl::unexpected(std::string("a percent escape is malformed"));
    out += *byte;
    // Skips the two digits while the loop's step passes the "%"; decoded output is not scanned
    // again, so "%2541" gives "%41".
    i += 2;
  }
  if (!is_valid_utf8(out)) return tl::unexpected(std::string("the decoded text is not UTF-8"));
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Unsigned, so that the shift below stays within 0 to 15 for bytes from 0x80 up: 0xC3 gives
    // "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace quendrel::shell
