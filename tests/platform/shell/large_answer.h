// An answer the size of a long session's view, holding every kind of text a
// transcript brings: escapes, control characters, quotes and backslashes in
// runs, CJK and emoji, "</script>", line and paragraph separators; numbers
// are integers and fractions the page writes back the same.
#pragma once

#include <string>

#include "domain/json_value.h"

namespace quendrel::shell::testing {

inline JsonValue large_answer(std::size_t messages = 400) {
  static const char* kPieces[] = {"plain words ", "\"quoted\" ", "back\\slash\\\\ ", "tab\tnew\nline\r\n",
                                  "\x01\x1f ctl ", "会话索引 ", "\xF0\x9F\x98\x80 ", "</script> ",
                                  "\xE2\x80\xA8\xE2\x80\xA9 ", "{[\"]}\\\" "};
  JsonArray items;
  for (std::size_t i = 0; i < messages; ++i) {
    std::string text;
    for (std::size_t k = 0; text.size() < 4000 + i; ++k) text += kPieces[(i + k * 7) % std::size(kPieces)];
    JsonObject message;
    message.set("sequence", JsonValue(static_cast<std::uint64_t>(i)));
    message.set("offset", JsonValue(-static_cast<std::int64_t>(i) - 1));
    message.set("ratio", JsonValue(0.5 + static_cast<double>(i)));
    message.set("text", JsonValue(std::move(text)));
    message.set("nested", JsonValue(JsonArray{JsonValue(JsonObject{}), JsonValue(JsonArray{}), JsonValue()}));
    items.emplace_back(std::move(message));
  }
  JsonObject answer;
  answer.set("messages", JsonValue(std::move(items)));
  return JsonValue(std::move(answer));
}

}  // namespace quendrel::shell::testing
