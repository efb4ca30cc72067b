/*
 * Settles a command request through a sink that doubles as its state: a non-empty sink_ means the
 * answer is still owed. Every way of answering, the destructor's included, ends in answer(), which
 * empties sink_ before calling it.
 */
#include "platform/shell/invoke.h"

#include <utility>

namespace quendrel::shell {

const std::string* InvokeRequest::header(std::string_view lower_case_name) const {
  // The match is exact: "Origin" misses a header stored as "origin".
  auto found = headers.find(lower_case_name);
  return found != headers.end() ? &found->second : nullptr;
}

InvokeResponder::InvokeResponder(std::string command, InvokeReplySink sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

InvokeResponder::~InvokeResponder() {
  if (sink_) reject_text(command_unanswered_text(command_));
}

// A moved-from std::function has an unspecified state, so the source is nulled explicitly;
// otherwise its destructor could answer too.
InvokeResponder::InvokeResponder(InvokeResponder&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

InvokeResponder& InvokeResponder::operator=(InvokeResponder&& other) noexcept {
  if (this != &other) {
    // Must run before the members are replaced, while command_ and sink_ still belong to the old
    // request.
    if (sink_) reject_text(command_unanswered_text(command_));
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

JsonValue InvokeReply::value() const {
  JsonParseOptions options;
  options.order = JsonObjectOrder::document;
  auto value = parse_json_text(json, options);
  // Text that fails to parse yields a default JsonValue, not an error.
  return value ? std::move(*value) : JsonValue();
}

bool InvokeResponder::resolve(const JsonValue& value) {
  // Testing here spares serializing a value nobody will receive.
  return sink_ ? answer(InvokeReply(true, value)) : false;
}
bool InvokeResponder::reject(const JsonValue& value) {
  return sink_ ? answer(InvokeReply(false, value)) : false;
}
bool InvokeResponder::answer_json(bool resolved, std::string json) {
  return sink_ ? answer(InvokeReply::from_json(resolved, std::move(json))) : false;
}

bool InvokeResponder::answer(InvokeReply reply) {
  if (!sink_) return false;
  // Emptied first, so a nested attempt to answer from within the sink returns false.
  auto sink = std::exchange(sink_, nullptr);
  // A sink that throws must not take the process down with it; the reply is
  // lost either way, and there is nobody left to tell.
  try {
    sink(std::move(reply));
  } catch (...) {
  }
  return true;
}

std::string command_not_found_text(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not found";
  return text;
}

std::string command_unanswered_text(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " ended without an answer";
  return text;
}

}  // namespace quendrel::shell
