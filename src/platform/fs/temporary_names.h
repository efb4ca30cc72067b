// Room for the temporary file that a writer puts beside its target: the
// target's name is written inside the temporary's name, which adds a few
// bytes to it, and Linux takes no file name longer than 255 bytes. Where
// the whole would not fit, the name inside is shortened, between two
// characters, by as much as the addition takes.
#pragma once

#include <cstddef>
#include <string_view>

namespace quendrel::fs {

// Linux's limit on the bytes of one file name.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `name`, less as many of its last characters as it takes for `added` more
// bytes to fit in one file name; the whole name when they fit.
std::string_view name_leaving_room(std::string_view name, std::size_t added);

}  // namespace quendrel::fs
