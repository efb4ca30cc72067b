/*
 * Builds refusal texts for command calls by joining fixed wording with the caller's pieces, which
 * go in as given, without escaping.
 */
#include "domain/invoke_texts.h"

namespace quendrel {

// Takes the key before the command, unlike its two siblings; swapped arguments would still
// compile.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " missing required key ";
  text += key;
  return text;
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " expected a value for key ";
  text += key;
  text += " but the IPC call used a bytes payload";
  return text;
}

}  // namespace quendrel
