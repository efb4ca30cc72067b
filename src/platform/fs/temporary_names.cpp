/*
 * Cuts a name so that `added` more bytes still fit; an addition of 255 or more leaves no room.
 */
#include "platform/fs/temporary_names.h"

#include "domain/utf8.h"

namespace quendrel::fs {

std::string_view name_leaving_room(std::string_view name, std::size_t added) {
  const std::size_t room = added < kMaxFileNameBytes ? kMaxFileNameBytes - added : 0;
  if (name.size() <= room) return name;
  return name.substr(0, utf8_prefix_within(name, room));
}

}  // namespace quendrel::fs
