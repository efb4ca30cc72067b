/*
 * Holds JSON values in memory, parses them from text and writes them back. An object is a list of
 * members plus a flag telling whether the list is sorted by key without repeats; lookups and
 * changes choose their method by that flag. The parser walks the text once by recursive descent,
 * moving one shared position and charging memory as it goes, and its first failure ends the parse
 * with a placed message. The writers append to a caller's string and recurse the same way, and
 * they keep floats distinct from integers so that a value read back has the same kind.
 */
#include "domain/json_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "domain/utf8.h"

namespace quendrel {

// ---------------------------------------------------------------- JsonObject

const JsonValue* JsonObject::find(std::string_view key) const {
  // Binary search is valid only on a sorted list, and for up to eight members a plain scan is used
  // instead.
  if (canonical_ && members_.size() > 8) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const JsonMember& m, std::string_view k) { return m.first < k; });
    if (it != members_.end() && it->first == key) return &it->second;
    return nullptr;
  }
  // Scanning from the back finds the last of a repeated key, the same one canonicalize would keep,
  // so the answer does not depend on whether the object was sorted yet.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

void JsonObject::set(std::string key, JsonValue value) {
  // The binary search below needs sorted members. A set on an object in document order therefore
  // also reorders it and drops its repeated keys.
  if (!canonical_) canonicalize();
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const JsonMember& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.emplace(it, std::move(key), std::move(value));
  }
}

void JsonObject::append(std::string key, JsonValue value) {
  // The flag survives only while keys arrive strictly ascending. After "a" and "b", another "b" or
  // an "a" clears it, and the member is still added at the end.
  if (canonical_ && !members_.empty() && !(members_.back().first < key)) canonical_ = false;
  members_.emplace_back(std::move(key), std::move(value));
}

void JsonObject::reserve(std::size_t count) { members_.reserve(count); }

void JsonObject::canonicalize() {
  if (canonical_) return;
  // The sort must be stable: members with equal keys then stay in the order they were added, so
  // the last of a run is the last one given.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
  // Keep the last of each run of equal keys.
  std::vector<JsonMember> unique;
  unique.reserve(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // Only the current and the next member are compared, and neither has been moved from yet at
    // this point.
    if (i + 1 < members_.size() && members_[i + 1].first == members_[i].first) continue;
    unique.push_back(std::move(members_[i]));
  }
  members_ = std::move(unique);
  canonical_ = true;
}

// Members are compared in the order held, so {"a":1,"b":2} and {"b":2,"a":1} differ in document
// order and match once both are canonical.
bool JsonObject::operator==(const JsonObject& other) const { return members_ == other.members_; }

// ----------------------------------------------------------------- JsonValue

JsonValue::JsonValue(std::int64_t i) {
  // A number from zero up is stored as unsigned, so 5 has one representation whichever integer
  // constructor it came through.
  if (i >= 0) {
    data_ = static_cast<std::uint64_t>(i);
  } else {
    data_ = i;
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  return as_object().find(key);
}

const std::string* JsonValue::find_string(std::string_view key) const {
  const JsonValue* v = find(key);
  return (v && v->is_string()) ? &v->as_string() : nullptr;
}

void canonicalize(JsonValue& value) {
  if (value.is_array()) {
    for (auto& element : value.as_array()) canonicalize(element);
  } else if (value.is_object()) {
    JsonObject& object = value.as_object();
    object.canonicalize();
    // Members are re-sorted only at this level; values below are done in place.
    for (const auto& member : object.members()) {
      // members() gives only const access. Changing a value through it leaves the keys alone, so
      // the order just made still holds.
      canonicalize(const_cast<JsonValue&>(member.second));
    }
  }
}

JsonValue canonicalized(JsonValue value) {
  canonicalize(value);
  return value;
}

// -------------------------------------------------------------------- parser

namespace {

// What a string holds outside itself: nothing while its text fits in place.
std::size_t string_heap_bytes(const std::string& s) {
  // The capacity of an empty string is what the library stores inside the object; a larger
  // capacity means a separate buffer, whose terminating zero is the extra byte counted below.
  static const std::size_t in_place = std::string().capacity();
  return s.capacity() > in_place ? s.capacity() + 1 : 0;
}

std::size_t heap_bytes(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::string:
      return string_heap_bytes(value.as_string());
    case JsonKind::array: {
      const JsonArray& items = value.as_array();
      // Room is counted by capacity rather than size, as that is what is allocated. The elements'
      // own objects lie inside this buffer, so the recursion adds only what each holds beyond it.
      std::size_t bytes = items.capacity() * sizeof(JsonValue);
      for (const JsonValue& item : items) bytes += heap_bytes(item);
      return bytes;
    }
    case JsonKind::object: {
      const std::vector<JsonMember>& members = value.as_object().members();
      std::size_t bytes = members.capacity() * sizeof(JsonMember);
      for (const auto& [key, item] : members) bytes += string_heap_bytes(key) + heap_bytes(item);
      return bytes;
    }
    default:
      return 0;
  }
}

// A parser serves one run: position, memory count and error are not reset. Its parse functions
// return false only after fail has set the error, so callers can pass the false straight up.
class Parser {
 public:
  Parser(std::string_view text, JsonParseOptions options) : text_(text), options_(options) {}

  tl::expected<JsonValue, std::string> run() {
    skip_ws();
    JsonValue value;
    // The outermost value lies in no container's buffer, so its own size is charged here; nested
    // values are paid for by make_room.
    if (!charge(sizeof(JsonValue)) || !parse_value(value, 0)) return tl::unexpected(std::move(error_));
    skip_ws();
    if (pos_ != text_.size()) {
      fail("trailing characters");
      return tl::unexpected(std::move(error_));
    }
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  bool fail(std::string_view what) {
    // Line and column of the failing byte, counted from 1, like most readers report.
    std::size_t line = 1, column = 0;
    const std::size_t upto = std::min(pos_ + 1, text_.size());
    for (std::size_t i = 0; i < upto; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error_ = std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  // Counts memory the value takes; false once the value would take more
  // than it may.
  bool charge(std::size_t bytes) {
    // The total only grows during parsing, apart from the correction after an object is sorted.
    // Reaching the limit exactly is still allowed.
    used_ += bytes;
    if (options_.max_value_bytes && used_ > *options_.max_value_bytes) {
      return fail("the value would take more memory than allowed");
    }
    return true;
  }

  // A string's buffer, once it is whole: a short one lives in place.
  bool charge_string(const std::string& s) { return charge(string_heap_bytes(s)); }

  // Containers grow by doubling, each step charged before it is taken, so a
  // long list of small values is refused before its room is allocated.
  template <class Container, class Element>
  bool make_room(Container& container) {
    const std::size_t capacity = container_capacity(container);
    if (container_size(container) < capacity) return true;
    const std::size_t wanted = capacity == 0 ? 1 : capacity * 2;
    // Only the added room is charged, because the earlier room was charged when it was taken.
    // Growing from 4 to 8 adds four elements, and 1 + 1 + 2 + 4 makes the running total 8.
    if (!charge((wanted - capacity) * sizeof(Element))) return false;
    container.reserve(wanted);
    return true;
  }
  static std::size_t container_capacity(const JsonArray& items) { return items.capacity(); }
  static std::size_t container_size(const JsonArray& items) { return items.size(); }
  static std::size_t container_capacity(const JsonObject& object) { return object.members().capacity(); }
  static std::size_t container_size(const JsonObject& object) { return object.size(); }

  bool parse_value(JsonValue& out, std::size_t depth) {
    if (at_end()) return fail("EOF while parsing a value");
    // The flag is looked at once every 4096 values to keep its cost low. A relaxed load is enough,
    // since the parser reads no other data on the strength of it.
    if (options_.stop != nullptr && (++values_ & 0xFFF) == 0 &&
        options_.stop->load(std::memory_order_relaxed)) {
      return fail("the parse was stopped");
    }
    switch (peek()) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string s;
        if (!parse_string(s) || !charge_string(s)) return false;
        out = JsonValue(std::move(s));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = JsonValue(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = JsonValue(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = JsonValue(nullptr);
        return true;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out);
        return fail("expected value");
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      // Report at the first byte that differs.
      std::size_t k = 0;
      while (pos_ + k < text_.size() && k < word.size() && text_[pos_ + k] == word[k]) ++k;
      // For "trux" three letters match, so the position moves to the "x" and column 4 is reported;
      // for "tru" it reaches the end and the EOF text is used.
      pos_ += k;
      return fail(pos_ >= text_.size() ? "EOF while parsing a value" : "expected ident");
    }
    pos_ += word.size();
    return true;
  }

  bool enter(std::size_t depth) {
    // The outermost container has depth 1, so a max_depth of 4 admits three nested containers and
    // refuses the fourth. compact_json_depth_error applies the same count and must change with it.
    if (depth >= options_.max_depth) return fail("recursion limit exceeded");
    return true;
  }

  bool parse_array(JsonValue& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++pos_;  // '['
    JsonArray items;
    skip_ws();
    // The empty list is taken here because the loop below demands a value at once.
    if (!at_end() && peek() == ']') {
      ++pos_;
      out = JsonValue(std::move(items));
      return true;
    }
    while (true) {
      skip_ws();
      JsonValue item;
      if (!parse_value(item, depth)) return false;
      // Room is charged and reserved before the push, so push_back never grows the list by an
      // uncharged amount.
      if (!make_room<JsonArray, JsonValue>(items)) return false;
      items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        // Checked here so that "[1,]" gets this text; otherwise parse_value would meet the bracket
        // and say "expected value".
        if (!at_end() && peek() == ']') return fail("trailing comma");
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        out = JsonValue(std::move(items));
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool parse_object(JsonValue& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++pos_;  // '{'
    JsonObject object;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      out = JsonValue(std::move(object));
      return true;
    }
    while (true) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      // A closing brace can only follow a comma here, as an empty object was handled before the
      // loop.
      if (peek() != '"') return fail(peek() == '}' ? "trailing comma" : "key must be a string");
      std::string key;
      if (!parse_string(key) || !charge_string(key)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      JsonValue value;
      if (!parse_value(value, depth)) return false;
      if (!make_room<JsonObject, JsonMember>(object)) return false;
      // Repeats are kept for now; append clears the canonical flag when a key is out of order or
      // repeated, which decides whether the sort below is needed.
      object.append(std::move(key), std::move(value));
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        if (options_.order == JsonObjectOrder::canonical && !object.canonical()) {
          // Sorting leaves the members in a list of their own count; what the
          // earlier values of a repeated key held stays counted.
          const std::size_t before = object.members().capacity();
          object.canonicalize();
          // The charge must follow the smaller list. If five members had grown the room to 8, the
          // sorted list has room for 5 and the bytes of three members are given back.
          used_ -= (before - object.members().capacity()) * sizeof(JsonMember);
        }
        out = JsonValue(std::move(object));
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(unsigned& out) {
    // Four digits must remain before any is read; otherwise the position goes to the end so that
    // the error points there.
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      return fail("EOF while parsing a string");
    }
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(text_[pos_]);
      // The position still stands on the bad digit, so the error names its column.
      if (d < 0) return fail("invalid escape");
      v = v * 16 + static_cast<unsigned>(d);
      ++pos_;
    }
    out = v;
    return true;
  }

  // A string whose text goes on past the piece being added gets room for
  // the whole rest of its text at once: what is left can only shrink as
  // escapes are read, so it never grows again (a growing buffer doubles,
  // which would take twice the text for one long string).
  void make_string_room(std::string& out, std::size_t more, std::size_t from) {
    if (out.size() + more <= out.capacity()) return;
    // The scan for the closing quote steps two bytes over a backslash, so an escaped quote does
    // not end it. A backslash as the very last byte carries `end` past the text, which is why it
    // is clamped below.
    std::size_t end = from;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    out.reserve(out.size() + (std::min(end, text_.size()) - from));
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy the longest run of plain bytes at once; check UTF-8 of that run.
      const std::size_t start = pos_;
      while (pos_ < text_.size()) {
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        // Bytes from 0x80 up stay in the run. The bytes that stop it are all ASCII, so a
        // well-formed multi-byte character is never split between two runs and each run can be
        // checked alone.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (pos_ > start) {
        const std::string_view run = text_.substr(start, pos_ - start);
        const std::size_t ok = valid_utf8_prefix(run);
        if (ok != run.size()) {
          // Moves to the first byte that is not valid UTF-8 so that the error is placed there.
          pos_ = start + ok;
          return fail("invalid unicode code point");
        }
        // One piece that is the whole string is taken at its size.
        if (!(out.empty() && !at_end() && peek() == '"')) make_string_room(out, run.size(), start);
        out.append(run);
      }
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // What is left besides a quote and a backslash is a raw byte below 0x20, which JSON allows
      // only as an escape.
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      make_string_room(out, 4, pos_);  // an escape writes at most four bytes
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string");
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!read_hex4(cp)) return false;
          // The second half of a surrogate pair cannot come first, and UTF-8 has no encoding for a
          // lone half.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The length is tested first so that the two bytes after it may be read.
            if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fail("unexpected end of hex escape");
            }
            pos_ += 2;
            unsigned low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          // The letter was already consumed; stepping back makes the error point at it.
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  bool parse_number(JsonValue& out) {
    // The literal is first checked against JSON's grammar and only then converted, because
    // from_chars alone would also take "01" and "1.".
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      // A zero may only stand alone before the fraction or exponent, so "0.5" goes on and "05" is
      // refused.
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return fail("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end() || !(peek() >= '0' && peek() <= '9')) {
        return fail(at_end() ? "EOF while parsing a value" : "invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !(peek() >= '0' && peek() <= '9')) {
        return fail(at_end() ? "EOF while parsing a value" : "invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      if (!negative) {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(first, last, u);
        // 18446744073709551615 still fits and stays an integer; one more is out of range here and
        // goes on to the double conversion. Negative literals below -9223372036854775808 do the
        // same.
        if (ec == std::errc() && p == last) {
          out = JsonValue(u);
          return true;
        }
      } else {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(first, last, i);
        if (ec == std::errc() && p == last) {
          out = JsonValue(i);  // -0 becomes unsigned 0
          return true;
        }
      }
      // Too large for 64 bits: read as a double, as the number kinds say.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    // from_chars reports overflow and underflow with the same code, so the literal itself must
    // tell them apart: 1e-400 becomes zero, while 1e400 is refused.
    if (ec == std::errc::result_out_of_range && magnitude_is_tiny(std::string_view(first, last - first))) {
      d = negative ? -0.0 : 0.0;  // underflow reads as zero
    } else if (ec != std::errc() || p != last || !std::isfinite(d)) {
      // The whole number was consumed, so the position returns to its first byte for the error.
      pos_ = start;
      return fail("number out of range");
    }
    out = JsonValue(d);
    return true;
  }

  // Whether a well-formed number literal lies below 1 in magnitude (so a range
  // error of the conversion is an underflow, not an overflow).
  static bool magnitude_is_tiny(std::string_view lit) {
    std::size_t i = (!lit.empty() && lit[0] == '-') ? 1 : 0;
    // A decimal magnitude: a nonzero value lies below 10 to this power and not below a tenth of
    // that. "12e-400" gives 2 - 400 = -398 and "0.001e-400" gives -2 - 400 = -402, both tiny;
    // "123e400" gives 403.
    long long mag = 0;
    std::size_t int_digits = 0;
    while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') {
      if (int_digits > 0 || lit[i] != '0') ++int_digits;
      ++i;
    }
    if (int_digits > 0) {
      mag = static_cast<long long>(int_digits);
    } else if (i < lit.size() && lit[i] == '.') {
      ++i;
      long long zeros = 0;
      while (i < lit.size() && lit[i] == '0') {
        ++zeros;
        ++i;
      }
      mag = -zeros;
    }
    const auto epos = lit.find_first_of("eE");
    if (epos != std::string_view::npos) {
      std::string_view e = lit.substr(epos + 1);
      bool neg = false;
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
        neg = e[0] == '-';
        e.remove_prefix(1);
      }
      long long ev = 0;
      for (char c : e) {
        // Capping the exponent at each digit keeps a very long one from overflowing, and the cap
        // is far beyond the range of a double.
        ev = std::min<long long>(ev * 10 + (c - '0'), 1000000000LL);
      }
      mag += neg ? -ev : ev;
    }
    return mag <= 0;
  }

  std::string_view text_;
  JsonParseOptions options_;
  std::size_t pos_ = 0;
  std::size_t used_ = 0;  // as json_value_bytes counts the value
  // Counts values begun, but only while a stop flag was given.
  std::size_t values_ = 0;
  // Set by fail and moved out by run.
  std::string error_;
};

}  // namespace

tl::expected<JsonValue, std::string> parse_json_text(std::string_view text, JsonParseOptions options) {
  return Parser(text, options).run();
}

// Counts the value itself as well as what it holds, matching the first charge the parser makes.
std::size_t json_value_bytes(const JsonValue& value) { return sizeof(JsonValue) + heap_bytes(value); }

std::size_t json_nesting(const JsonValue& value) {
  std::size_t inner = 0;
  if (value.is_array()) {
    for (const auto& item : value.as_array()) {
      // Plain values add no level: 7 has nesting 0, [] has 1 and [[1],2] has 2.
      if (item.is_array() || item.is_object()) inner = std::max(inner, json_nesting(item));
    }
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.as_object().members()) {
      if (item.is_array() || item.is_object()) inner = std::max(inner, json_nesting(item));
    }
  } else {
    return 0;
  }
  return inner + 1;
}

// Finds the parser's depth error without building a value, by following only strings and brackets.
// It expects well-formed JSON without line breaks: the grammar is not checked, and brackets are
// counted as if they pair up.
std::optional<std::string> compact_json_depth_error(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end; ++p) {
    switch (*p) {
      case '"': {
        // To the closing quote: one not preceded by an odd run of backslashes.
        for (;;) {
          // Starts one past the current quote, which is first the opening one and later an escaped
          // one that did not close the string.
          const void* found = std::memchr(p + 1, '"', static_cast<std::size_t>(end - p - 1));
          if (found == nullptr) return std::nullopt;
          p = static_cast<const char*>(found);
          std::size_t backslashes = 0;
          // The walk back needs no bound, as it stops at the latest on the string's opening quote.
          // In \" one backslash escapes the quote; in \\" the two form a pair and the quote
          // closes.
          for (const char* b = p - 1; *b == '\\'; --b) ++backslashes;
          if (backslashes % 2 == 0) break;
        }
        break;
      }
      case '{':
      case '[':
        if (++depth >= max_depth) {
          // The parser reports line and column of this byte; a compact text is one line.
          return "recursion limit exceeded at line 1 column " + std::to_string(p - begin + 1);
        }
        break;
      case '}':
      case ']':
        --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// -------------------------------------------------------------------- writer

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether any of eight bytes is a control character, '"' or '\\' (exactly;
// which byte it is does not matter here).
bool word_needs_escape(std::uint64_t word) {
  // Each XOR turns a matching byte into zero, and subtracting 1 from a zero byte sets its top bit.
  // For control characters, subtracting 0x20 does the same, while & ~word drops bytes that had the
  // top bit already. A borrow can reach a neighbouring byte only from one that matched, so the yes
  // or no stays exact.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word;
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | is_quote | is_backslash) & kHighs) != 0;
}

void write_escaped_valid(std::string_view text, std::string& out) {
  // Start of the text not yet copied. Plain bytes are only passed over and are appended together
  // when an escape or the end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight plain bytes at a time; tool output is long runs of them.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      // Copied because the text may not be aligned for a 64-bit read.
      std::memcpy(&word, text.data() + i, 8);
      // Leaves i at the start of the word, so the byte checks below find the exact place.
      if (word_needs_escape(word)) break;
      i += 8;
    }
    // The fast loop can land exactly on the end, where there is no byte left to look at.
    if (i >= text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // The pending text must go out before the escape to keep the order; the next run starts after
    // the escaped byte.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  if (is_valid_utf8(text)) {
    write_escaped_valid(text, out);
  } else {
    // Never write invalid JSON: a text that somehow holds broken UTF-8 is
    // written with U+FFFD in place of each broken sequence.
    write_escaped_valid(utf8_lossy(text), out);
  }
  out.push_back('"');
}

void write_json_float(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no such number; never produced by the reader.
    return;
  }
  if (value == 0) {
    // The sign is kept, and the fraction makes the parser read it back as a double.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits and exponent from the scientific form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  // The plus sign of a positive exponent is skipped because from_chars refuses it.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // The value is 0.d1d2...dn * 10^kk.
  const int kk = exp10 + 1;
  // How many zeros follow the digits before the point. For 1200 the digits are "12", kk is 4 and k
  // is 2, which gives "1200.0"; for 12.5 k is -1 and the point falls inside the digits.
  const int k = kk - length;
  if (negative) out.push_back('-');
  // Plain form ends at 16 digits before the point: 1e15 is written "1000000000000000.0" and 1e16
  // as "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    // Without a fraction the parser would read the number back as an integer.
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Up to four zeros may follow the point: 0.00001 has kk = -4 and is written plainly, while
    // 0.000001 has kk = -5 and becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit stands before the point, so the exponent is kk - 1. A single digit gets no point,
    // and the "e" alone marks it as a float for the parser.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

// Appends without clearing, so callers can build a larger text around it. Members are written in
// the order held, including repeated keys in an object that is not canonical.
void write_json(const JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case JsonKind::null: out += "null"; break;
    case JsonKind::boolean: out += value.as_bool() ? "true" : "false"; break;
    case JsonKind::unsigned_integer: {
      // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot
      // run out of room.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.as_unsigned());
      out.append(buf, r.ptr);
      break;
    }
    case JsonKind::negative_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.as_negative());
      out.append(buf, r.ptr);
      break;
    }
    case JsonKind::floating: write_json_float(value.as_float(), out); break;
    case JsonKind::string: write_json_string(value.as_string(), out); break;
    case JsonKind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(item, out);
      }
      out.push_back(']');
      break;
    }
    case JsonKind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.as_object().members()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(key, out);
        out.push_back(':');
        write_json(item, out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_json_text(const JsonValue& value) {
  std::string out;
  write_json(value, out);
  return out;
}

namespace {

// The caller has already indented the line on which the value starts; `level` is used for the
// lines inside it and for its closing bracket.
void write_pretty(const JsonValue& value, std::size_t level, std::string& out) {
  const auto indent = [&](std::size_t n) { out.append(n * 2, ' '); };
  // Empty arrays and objects go to the compact writer, so they appear as [] and {} on one line.
  if (value.is_array() && !value.as_array().empty()) {
    out += "[\n";
    const auto& items = value.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      indent(level + 1);
      write_pretty(items[i], level + 1, out);
      // The comma follows every element but the last and must come before the line break.
      if (i + 1 < items.size()) out.push_back(',');
      out.push_back('\n');
    }
    indent(level);
    out.push_back(']');
  } else if (value.is_object() && !value.as_object().empty()) {
    out += "{\n";
    const auto& members = value.as_object().members();
    for (std::size_t i = 0; i < members.size(); ++i) {
      indent(level + 1);
      write_json_string(members[i].first, out);
      out += ": ";
      write_pretty(members[i].second, level + 1, out);
      if (i + 1 < members.size()) out.push_back(',');
      out.push_back('\n');
    }
    indent(level);
    out.push_back('}');
  } else {
    write_json(value, out);
  }
}

}  // namespace

std::string render_json_pretty(const JsonValue& value) {
  std::string out;
  // The outermost value starts at level 0, and no line break follows its end.
  write_pretty(value, 0, out);
  return out;
}

}  // namespace quendrel
