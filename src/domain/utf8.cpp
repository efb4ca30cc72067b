/*
 * Checks, repairs, cuts, counts, decodes and encodes UTF-8 text. One strict matcher decides
 * whether a sequence starts at a given byte; the prefix functions and the lossy conversion walk
 * the text with it, so they agree on what a character is. The decoder does not use the matcher: it
 * relies on input already known to be valid, and so does the white space split built on it.
 */
#include "domain/utf8.h"

#include <cstdint>

namespace quendrel {
namespace {

// Length of the valid sequence starting at text[i], or 0 when none starts
// there. `bad_len` receives the length of the maximal invalid subpart (at least 1).
std::size_t sequence_at(std::string_view text, std::size_t i, std::size_t& bad_len) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the first continuation byte has a narrowed range. After 0xE0 it starts at 0xA0 and after
  // 0xF0 at 0x90, which shuts out overlong forms; after 0xED it ends at 0x9F, which shuts out
  // surrogates, and after 0xF4 at 0x8F, which stops at U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return 0;
    const std::uint8_t b = byte(i + k);
    const std::uint8_t l = (k == 1) ? lo : 0x80;
    const std::uint8_t h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Grows with each accepted byte: for E2 82 41 it ends at 2, so the lossy conversion writes one
    // U+FFFD and goes on at 41. For E0 80 it stays 1, and the 80 becomes a second U+FFFD.
    bad_len = k + 1;
  }
  return need + 1;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t chunk;
      __builtin_memcpy(&chunk, text.data() + i, 8);
      // A set top bit in one of the eight bytes means non-ASCII. The mask treats the bytes alike,
      // so byte order does not matter.
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= text.size()) break;
    std::size_t bad;
    const std::size_t n = sequence_at(text, i, bad);
    if (n == 0) return i;
    i += n;
  }
  return text.size();
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

std::size_t utf8_prefix_within(std::string_view text, std::size_t max_bytes) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad;
    const std::size_t n = sequence_at(text, i, bad);
    // A byte that starts no sequence advances by 1, so the loop ends on broken input too. With a
    // limit of 4, three ASCII letters and a two-byte character give 3.
    const std::size_t step = n == 0 ? 1 : n;
    if (i + step > max_bytes) break;
    i += step;
  }
  return i;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad;
    const std::size_t n = sequence_at(text, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal invalid subpart: the lead byte and the continuation
      // bytes that were still acceptable.
      i += bad;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The position must be below the text's size, since the lead byte is read first. It moves by at
// least 1, which lets callers loop on it. E2 82 AC gives 2, then 0x82, then 0x20AC.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[pos + k]); };
  const std::uint8_t b0 = b(0);
  char32_t c;
  std::size_t n;
  if (b0 < 0x80) {
    c = b0;
    n = 1;
  } else if (b0 < 0xE0) {
    c = b0 & 0x1F;
    n = 2;
  } else if (b0 < 0xF0) {
    c = b0 & 0x0F;
    n = 3;
  } else {
    c = b0 & 0x07;
    n = 4;
  }
  if (pos + n > text.size()) {  // not valid UTF-8: take the byte alone
    pos += 1;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (b(k) & 0x3F);
  pos += n;
  return c;
}

// The number of bytes follows from the size of the value alone, so the argument must be a scalar
// value.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The pieces are views into the text, which must outlive them. While start is npos no piece is
// open, so a run of white space adds nothing.
std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = decode_utf8_at(text, pos);
    if (is_unicode_white_space(c)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace quendrel
