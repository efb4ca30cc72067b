// Enumerations that cross as JSON are written as the text of their variant.
// Each such enumeration specialises EnumTexts with its texts in variant order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quendrel {

template <class E>
struct EnumTexts;  // static constexpr std::array<std::string_view, N> texts;

template <class E>
constexpr std::string_view enum_text(E value) {
  return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

template <class E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumTexts<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace quendrel
