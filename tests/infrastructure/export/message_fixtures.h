// Small builders for messages and segments in the export tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/json_value.h"
#include "domain/message_segment.h"
#include "domain/session.h"

namespace quendrel::test {

inline ContentPart text_part(std::string text) {
  return ContentPart{TextPart{std::move(text)}};
}

// The parse result is dereferenced without a test, so callers pass text that is valid JSON, such
// as "{}" or "null".
inline JsonValue json(std::string_view text) {
  return *parse_json_text(text);
}

// Leaves the sequence and the evidence at their defaults; a test that needs them sets them
// afterwards, through numbered() or by hand.
inline Message message(std::string id, MessageRole role, std::vector<ContentPart> content,
                       std::optional<std::uint64_t> created_at = std::nullopt) {
  Message m;
  m.message_id = std::move(id);
  m.role = role;
  m.content = std::move(content);
  m.created_at = created_at;
  return m;
}

inline Message text_message(std::string id, MessageRole role, std::string text) {
  return message(std::move(id), role, {text_part(std::move(text))});
}

// Numbers the messages' sequences 1, 2, ... in order.
inline std::vector<Message> numbered(std::vector<Message> messages) {
  // The vector comes in by value, so the caller's own messages keep their sequences.
  std::uint64_t n = 0;
  for (auto& m : messages) m.sequence = ++n;
  return messages;
}

// The sequence is not a parameter, so a test that compares whole segments sets it on the result
// first.
inline MessageSegment segment(std::string id, MessageRole role, std::string body,
                              std::optional<std::string> question = std::nullopt,
                              std::optional<std::uint64_t> created_at = std::nullopt) {
  MessageSegment s;
  s.message_id = std::move(id);
  s.role = role;
  s.body = std::move(body);
  s.question = std::move(question);
  s.created_at = created_at;
  return s;
}

}  // namespace quendrel::test
