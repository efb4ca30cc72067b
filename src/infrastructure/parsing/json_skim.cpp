#include "infrastructure/parsing/json_skim.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <string>

#include "domain/utf8.h"

namespace quendrel {
namespace {

// parse_json_text refuses containers nested this deep (its default limit).
constexpr std::size_t kParserNestingLimit = 128;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when some byte of `word` is zero (or, after a zero, may be
// reported falsely: callers look at the bytes themselves then).
constexpr std::uint64_t has_zero_byte(std::uint64_t word) {
  return (word - kOnes) & ~word & kHighs;
}

// Nonzero when some byte of `word` is '"', '\\' or below 0x20, with the same
// caveat.
constexpr std::uint64_t has_string_stop(std::uint64_t word) {
  return has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) |
         ((word - kOnes * 0x20) & ~word & kHighs);
}

bool is_string_stop(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The grammar, the string and number rules and the nesting limit are the
// whole parser's, step for step; only the building differs.
class Skimmer {
 public:
  explicit Skimmer(std::string_view text) : text_(text) {}

  bool run(const JsonSkimShape& shape, JsonValue& out) {
    skip_ws();
    if (!value(&shape, &out, 0)) return false;
    skip_ws();
    return pos_ == text_.size();
  }

  std::uint64_t deepest() const { return deepest_; }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }

  // One value at `nesting` containers below the top; `out` is null when
  // nothing of it is kept.
  bool value(const JsonSkimShape* shape, JsonValue* out, std::size_t nesting) {
    if (nesting + 1 > deepest_) deepest_ = nesting + 1;
    if (at_end()) return false;
    if (out && shape->whole) {
      const std::size_t start = pos_;
      if (!value(nullptr, nullptr, nesting)) return false;
      // The span was checked above, so the parse cannot fail; its nesting
      // starts again at the span, which only lowers it.
      auto parsed = parse_json_text(text_.substr(start, pos_ - start));
      if (!parsed) return false;
      *out = std::move(*parsed);
      return true;
    }
    switch (peek()) {
      case '{':
        return object(out && shape->objects ? shape : nullptr, out, nesting + 1);
      case '[':
        return array(out && shape->elements ? shape->elements : nullptr, out, nesting + 1);
      case '"': {
        if (out && shape->strings) {
          std::string text;
          if (!string(&text)) return false;
          *out = JsonValue(std::move(text));
          return true;
        }
        return string(nullptr);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return false;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // `shape` null: checked only.
  bool object(const JsonSkimShape* shape, JsonValue* out, std::size_t nesting) {
    if (nesting >= kParserNestingLimit) return false;
    ++pos_;  // '{'
    JsonObject kept;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      if (shape) *out = JsonValue(std::move(kept));
      return true;
    }
    std::string scratch;
    while (true) {
      skip_ws();
      if (at_end() || peek() != '"') return false;
      const JsonSkimShape* member = nullptr;
      if (shape) {
        std::string_view key;
        if (!key_token(scratch, key)) return false;
        for (const auto& [name, member_shape] : shape->members) {
          if (name == key) {
            member = member_shape;
            break;
          }
        }
        if (member) scratch.assign(key);
      } else if (!string(nullptr)) {
        return false;
      }
      skip_ws();
      if (at_end() || peek() != ':') return false;
      ++pos_;
      skip_ws();
      if (member) {
        JsonValue item;
        if (!value(member, &item, nesting)) return false;
        kept.append(std::move(scratch), std::move(item));
        scratch = std::string();
      } else if (!value(nullptr, nullptr, nesting)) {
        return false;
      }
      skip_ws();
      if (at_end()) return false;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        if (shape) {
          kept.canonicalize();
          *out = JsonValue(std::move(kept));
        }
        return true;
      }
      return false;
    }
  }

  // `element` null: checked only.
  bool array(const JsonSkimShape* element, JsonValue* out, std::size_t nesting) {
    if (nesting >= kParserNestingLimit) return false;
    ++pos_;  // '['
    JsonArray kept;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      if (element) *out = JsonValue(std::move(kept));
      return true;
    }
    while (true) {
      skip_ws();
      if (element) {
        JsonValue item;
        if (!value(element, &item, nesting)) return false;
        kept.push_back(std::move(item));
      } else if (!value(nullptr, nullptr, nesting)) {
        return false;
      }
      skip_ws();
      if (at_end()) return false;
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == ']') return false;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        if (element) *out = JsonValue(std::move(kept));
        return true;
      }
      return false;
    }
  }

  // The end of the run of plain string bytes that starts at `from`.
  std::size_t plain_run_end(std::size_t from) const {
    const char* data = text_.data();
    const std::size_t size = text_.size();
    std::size_t i = from;
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (has_string_stop(word)) break;
      i += 8;
    }
    while (i < size && !is_string_stop(static_cast<unsigned char>(data[i]))) {
      ++i;
      // Back to whole words once past the bytes that stopped them.
      if ((i & 7) == 0) {
        while (i + 8 <= size) {
          std::uint64_t word;
          std::memcpy(&word, data + i, 8);
          if (has_string_stop(word)) break;
          i += 8;
        }
      }
    }
    return i;
  }

  bool read_hex4(unsigned& out) {
    if (pos_ + 4 > text_.size()) return false;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(text_[pos_]);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
      ++pos_;
    }
    out = v;
    return true;
  }

  // One escape after its backslash; the decoded text is appended to `out`
  // when there is one.
  bool escape(std::string* out) {
    if (at_end()) return false;
    const char e = peek();
    ++pos_;
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        unsigned cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
          pos_ += 2;
          unsigned low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, static_cast<char32_t>(cp));
        return true;
      }
      default:
        return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  // The length of the valid UTF-8 sequence at `i`, whose first byte is 0x80
  // or more; 0 when none starts there. Strict UTF-8 as the whole parse
  // checks it: no overlong forms, no surrogates, nothing above U+10FFFF.
  std::size_t sequence_length(std::size_t i) const {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text_[i + k]); };
    const unsigned char lead = byte(0);
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    if (i + need >= text_.size()) return 0;
    const unsigned char second = byte(1);
    if (second < low || second > high) return 0;
    for (std::size_t k = 2; k <= need; ++k) {
      if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    }
    return need + 1;
  }

  // A string from its opening quote, checked only. A run of plain bytes is
  // valid UTF-8 exactly when each sequence in it is, so sequences are
  // checked one by one as they come; plain ASCII goes eight bytes at a time
  // up to the first byte that needs a look, and escapes follow the same
  // rules as when decoding.
  bool skip_string() {
    static_assert(std::endian::native == std::endian::little, "the first flagged byte is the lowest");
    const char* data = text_.data();
    const std::size_t size = text_.size();
    std::size_t i = pos_ + 1;  // after the opening quote
    while (true) {
      while (true) {
        if (i + 8 > size) {
          while (i < size && !is_string_stop(static_cast<unsigned char>(data[i])) &&
                 static_cast<unsigned char>(data[i]) < 0x80) {
            ++i;
          }
          break;
        }
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        // Below the lowest flagged byte nothing is flagged falsely, so it
        // is the first byte that needs a look.
        const std::uint64_t flagged = has_string_stop(word) | (word & kHighs);
        if (flagged != 0) {
          i += static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
          break;
        }
        i += 8;
      }
      if (i >= size) return false;
      const auto c = static_cast<unsigned char>(data[i]);
      if (c == '"') {
        pos_ = i + 1;
        return true;
      }
      if (c == '\\') {
        if (i + 1 >= size) return false;
        switch (data[i + 1]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            i += 2;
            continue;
          default:
            pos_ = i + 1;
            if (!escape(nullptr)) return false;
            i = pos_;
            continue;
        }
      }
      if (c < 0x20) return false;
      const std::size_t n = sequence_length(i);
      if (n == 0) return false;
      i += n;
    }
  }

  // A string from its opening quote; decoded into `out` when there is one.
  bool string(std::string* out) {
    if (!out) return skip_string();
    ++pos_;  // opening quote
    while (true) {
      const std::size_t start = pos_;
      pos_ = plain_run_end(start);
      if (pos_ > start) {
        const std::string_view run = text_.substr(start, pos_ - start);
        if (valid_utf8_prefix(run) != run.size()) return false;
        if (out) out->append(run);
      }
      if (at_end()) return false;
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return false;
      ++pos_;
      if (!escape(out)) return false;
    }
  }

  // A member name as text: a view of the input when it holds no escape,
  // else decoded into `scratch`.
  bool key_token(std::string& scratch, std::string_view& key) {
    const std::size_t start = pos_ + 1;
    const std::size_t end = plain_run_end(start);
    if (end < text_.size() && text_[end] == '"') {
      const std::string_view run = text_.substr(start, end - start);
      if (valid_utf8_prefix(run) != run.size()) return false;
      pos_ = end + 1;
      key = run;
      return true;
    }
    scratch.clear();
    if (!string(&scratch)) return false;
    key = scratch;
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) return false;
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') return false;
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return false;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    const std::string_view literal_text = text_.substr(start, pos_ - start);
    if (!is_float) {
      // Whatever fits 64 bits is taken as it is; only larger integers go
      // through the floating-point range check below.
      const char* first = literal_text.data();
      const char* last = first + literal_text.size();
      if (literal_text[0] == '-') {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(first, last, i);
        if (ec == std::errc() && p == last) return true;
      } else {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(first, last, u);
        if (ec == std::errc() && p == last) return true;
      }
    }
    // The range rules (overflow refused, underflow read as zero) are the
    // whole parser's own: ask it about this one number.
    return parse_json_text(literal_text).has_value();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t deepest_ = 0;
};

}  // namespace

tl::expected<JsonValue, JsonSkimFailure> skim_json_text(std::string_view text, const JsonSkimShape& shape,
                                                        std::uint64_t max_depth) {
  Skimmer skimmer(text);
  JsonValue out;
  if (!skimmer.run(shape, out)) return tl::unexpected(JsonSkimFailure::invalid);
  if (skimmer.deepest() > max_depth) return tl::unexpected(JsonSkimFailure::too_deep);
  return out;
}

}  // namespace quendrel
