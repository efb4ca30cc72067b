// One command request from the page and the single reply it gets.
//
// The page calls a command by name with a payload: a JSON value of named
// arguments (normally an object) or raw bytes (the file writes carry the file
// as the body), plus request headers. The host answers every request exactly
// once through its responder: resolved with a JSON value, or rejected with a
// rejection value (a StructuredError in its value form, or a JSON string of
// plain text).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "domain/invoke_texts.h"
#include "domain/json_value.h"

namespace quendrel::shell {

// Raw bytes sent instead of JSON arguments.
struct InvokeBytes {
  std::string data;
  bool operator==(const InvokeBytes&) const = default;
};

using InvokePayload = std::variant<JsonValue, InvokeBytes>;
// Header names are held in lower case.
using InvokeHeaders = std::map<std::string, std::string, std::less<>>;

struct InvokeRequest {
  std::string command;
  InvokePayload payload = JsonValue(JsonObject{});
  InvokeHeaders headers;

  // The JSON arguments, or null when the request carries bytes.
  const JsonValue* arguments() const { return std::get_if<JsonValue>(&payload); }
  // The raw bytes, or null when the request carries JSON.
  const std::string* bytes() const {
    const auto* raw = std::get_if<InvokeBytes>(&payload);
    return raw != nullptr ? &raw->data : nullptr;
  }
  // The header of that name (given in lower case), or null.
  const std::string* header(std::string_view lower_case_name) const;
};

// A reply holds its value as compact JSON text, so that an answer written by
// the command layer travels to the page without being built or written again.
struct InvokeReply {
  InvokeReply() = default;
  InvokeReply(bool resolved, const JsonValue& value) : resolved(resolved), json(to_json_text(value)) {}
  // `json` is valid compact JSON, as the writers write it.
  static InvokeReply from_json(bool resolved, std::string json) {
    InvokeReply reply;
    reply.resolved = resolved;
    reply.json = std::move(json);
    return reply;
  }
  // The value read back, members in the order written.
  JsonValue value() const;

  bool resolved = false;
  std::string json = "null";
};

// Where a reply goes; called once, from any thread.
using InvokeReplySink = std::function<void(InvokeReply)>;

// Answers one request exactly once. Move-only: whoever holds it owns the
// answer. A responder dropped without an answer rejects with a plain text, so
// the page never waits for a promise that cannot settle.
class InvokeResponder {
 public:
  InvokeResponder(std::string command, InvokeReplySink sink);
  ~InvokeResponder();
  InvokeResponder(InvokeResponder&& other) noexcept;
  InvokeResponder& operator=(InvokeResponder&& other) noexcept;
  InvokeResponder(const InvokeResponder&) = delete;
  InvokeResponder& operator=(const InvokeResponder&) = delete;

  // Each answers when nothing was answered yet and tells whether it did.
  bool resolve(const JsonValue& value);
  bool reject(const JsonValue& value);
  // The value as compact JSON text, sent as it is.
  bool answer_json(bool resolved, std::string json);
  // A plain-text rejection.
  bool reject_text(std::string text) { return reject(JsonValue(std::move(text))); }

  // True once answered (or moved from).
  bool answered() const { return !sink_; }
  const std::string& command() const { return command_; }

 private:
  bool answer(InvokeReply reply);

  std::string command_;
  InvokeReplySink sink_;
};

// "Command {} not found": a name that no table knows.
std::string command_not_found_text(std::string_view command);
// The reply of a responder that was dropped unanswered.
std::string command_unanswered_text(std::string_view command);

}  // namespace quendrel::shell
