// One user or assistant message flattened for search and export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/session.h"

namespace quendrel {

struct MessageSegment {
  std::optional<std::uint64_t> created_at;
  std::string message_id;
  std::string body;
  // On an assistant segment, the text of the preceding user message.
  std::optional<std::string> question;
  std::uint64_t sequence = 0;
  MessageRole role = MessageRole::User;
  bool operator==(const MessageSegment&) const = default;
};

// One message row of the search index, read back for export: the stored
// segment with the question found again from the session's user rows.
struct IndexedSegment {
  std::string message_id;
  std::uint64_t sequence = 0;
  MessageRole role = MessageRole::User;
  std::string body;
  std::optional<std::string> question;
  std::optional<std::uint64_t> created_at_ms;
  bool operator==(const IndexedSegment&) const = default;
};

}  // namespace quendrel
