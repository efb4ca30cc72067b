/*
 * Parses, orders and prints semantic versions. Parsing cuts the text into core, pre-release and
 * build, then checks each part with the number and identifier helpers and gives no value at the
 * first thing that does not fit. Ordering goes by the three numbers, then the pre-release list
 * and, in the full comparison only, the build list. Identifiers are kept as text, so numeric ones
 * of any length can be stored, compared and printed without loss.
 */
#include "domain/semantic_version.h"

#include <charconv>

namespace quendrel {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not numeric, which lets parse_number look at the first character without a length
// check of its own for that case.
bool is_numeric(std::string_view identifier) {
  for (const char c : identifier) {
    if (!is_digit(c)) return false;
  }
  return !identifier.empty();
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!is_numeric(text)) return std::nullopt;
  // "0" passes, "01" is refused.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a number too large for 64 bits as an error, so 18446744073709551616 is
  // refused instead of wrapping around.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_without_zeros) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches an empty list, a doubled dot as in "a..b", and a dot at the end: for "a." start
    // becomes 2, the text's length, and substr gives an empty part.
    if (part.empty()) return std::nullopt;
    for (const char c : part) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    // Concerns purely numeric parts only: "01" is refused, while "0" and "01a" pass.
    if (numeric_without_zeros && is_numeric(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Two digit strings by value, however long.
std::strong_ordering compare_numeric_values(std::string_view a, std::string_view b) {
  // Text made only of zeros strips to nothing, so "0" and "00" come out equal.
  const auto strip = [](std::string_view s) {
    const std::size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  const std::string_view x = strip(a), y = strip(b);
  // With leading zeros gone, the longer number is the larger: "10" is above "9" although its first
  // byte is lower. At equal length, byte order is number order. Nothing is converted, so nothing
  // can overflow.
  if (x.size() != y.size()) return x.size() <=> y.size();
  return compare_bytes(x, y);
}

// Numeric identifiers by value and below alphanumeric ones, which compare by
// their bytes. In build metadata a numeric tie goes to the shorter text
// ("1" before "01").
std::strong_ordering compare_identifier(std::string_view a, std::string_view b, bool build) {
  const bool an = is_numeric(a), bn = is_numeric(b);
  if (an && bn) {
    const auto by_value = compare_numeric_values(a, b);
    if (by_value != 0 || !build) return by_value;
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_bytes(a, b);
}

// Identifier by identifier; a list that another begins with ranks below it.
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                   bool build) {
  // The first difference decides. If the shared part is equal, length does, so alpha ranks below
  // alpha.1.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const auto c = compare_identifier(a[i], b[i], build);
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

// Build metadata is left out on purpose of this function's result: 1.0.0+a and 1.0.0+b come out
// equal.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above each of its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    // Has to come before compare_lists, which ranks an empty list lowest and would put 1.0.0 below
    // 1.0.0-rc.
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_lists(a.pre_release, b.pre_release, false);
}

// Build metadata only breaks ties in precedence. A version without any ranks below the same one
// with some, so 1.0.0 comes before 1.0.0+a.
std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = compare_precedence(*this, other); c != 0) return c;
  return compare_lists(build, other.build, true);
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  // The plus must be cut off before looking for a dash, because build identifiers may contain
  // dashes: in 1.0.0+a-b the dash belongs to the build.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Only the first dash separates; later ones stay in the pre-release, so 1.0.0-a-b gives "a-b".
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  SemanticVersion out;
  std::uint64_t* numbers[] = {&out.major, &out.minor, &out.patch};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto number = parse_number(core.substr(start, i < 2 ? dot - start : std::string_view::npos));
    if (!number) return std::nullopt;
    *numbers[i] = *number;
    // After the third number dot is npos and the sum wraps to 0, which does no harm as the loop
    // ends there.
    start = dot + 1;
  }
  // The flag, not the text, decides: "1.0.0-" has a separator with nothing behind it, and
  // parse_identifiers refuses the empty text.
  if (has_pre) {
    auto identifiers = parse_identifiers(pre, true);
    if (!identifiers) return std::nullopt;
    out.pre_release = std::move(*identifiers);
  }
  if (has_build) {
    // Leading zeros are allowed in build metadata, so 1.0.0+001 parses and keeps its zeros.
    auto identifiers = parse_identifiers(build, false);
    if (!identifiers) return std::nullopt;
    out.build = std::move(*identifiers);
  }
  return out;
}

// The reverse of parsing: identifiers 1.2.3, {rc, 1} and {7} give 1.2.3-rc.1+7.
std::string semantic_version_text(const SemanticVersion& version) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                    std::to_string(version.patch);
  const auto append = [&out](char lead, const std::vector<std::string>& identifiers) {
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      // The lead character goes before the first identifier only, so an empty list adds nothing,
      // not even its dash or plus.
      out.push_back(i == 0 ? lead : '.');
      out += identifiers[i];
    }
  };
  append('-', version.pre_release);
  append('+', version.build);
  return out;
}

}  // namespace quendrel
