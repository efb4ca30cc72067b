/*
 * Decodes UTF-8 strictly, one character at a time, and builds trimming and XML filtering on that
 * decoder. A malformed byte comes back as invalid with length 1, so a forward scan moves on even
 * through broken input. Trimming stops at such a byte and keeps it, while the XML filter drops it.
 * No state is held between calls.
 */
#include "infrastructure/export/unicode_text.h"

#include <cstdint>

namespace quendrel::export_text {

DecodedChar decode_utf8_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  // Bounds for the second byte only; later bytes take the full 0x80 to 0xBF. The narrower bounds
  // refuse overlong forms (after E0, F0), surrogates (after ED) and values above U+10FFFF (after
  // F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= text.size()) return {0xFFFD, 1, false};
    const std::uint8_t b = byte(at + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: E2 80 A8 gives 0x2, then 0x80, then 0x2028.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedChar d = decode_utf8_at(text, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // A sequence has at most four bytes, so a long run of stray continuation bytes is not walked
    // to its start.
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    const DecodedChar d = decode_utf8_at(text, start);
    // The length check keeps a stray byte after white space: for 20 80 the decode at 20 is a valid
    // space but ends before `end`, so nothing is cut.
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

// Index of the first byte at or after `from` that starts something XML may
// not hold; text.size() when there is none.
std::size_t next_forbidden(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b >= 0x20 && b < 0x80) {
      ++i;
      continue;
    }
    if (b < 0x20) {
      if (b == 0x09 || b == 0x0A || b == 0x0D) {
        ++i;
        continue;
      }
      return i;
    }
    const DecodedChar d = decode_utf8_at(text, i);
    if (!d.valid || !xml_allows(d.code_point)) return i;
    i += d.length;
  }
  return i;
}

}  // namespace

std::string without_xml_forbidden(std::string_view text) {
  std::size_t bad = next_forbidden(text, 0);
  if (bad == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (bad < text.size()) {
    out.append(text.substr(from, bad - from));
    // Skips the whole refused character, three bytes for U+FFFE, or one malformed byte.
    from = bad + decode_utf8_at(text, bad).length;
    bad = next_forbidden(text, from);
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace quendrel::export_text
