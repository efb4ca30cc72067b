// The one failure value of the program.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "domain/enum_text.h"
#include "domain/evidence.h"
#include "domain/json_read.h"
#include "domain/json_value.h"
#include "domain/json_write.h"
#include "domain/optional_box.h"

namespace quendrel {

enum class ErrorCategory { InvalidInput, Permission, Unsupported, CorruptData, Io, Storage, Network, Cancelled, Internal };
enum class ErrorSeverity { Warning, Error, Fatal };

template <>
struct EnumTexts<ErrorCategory> {
  static constexpr std::array<std::string_view, 9> texts = {
      "invalid_input", "permission", "unsupported", "corrupt_data", "io", "storage", "network", "cancelled", "internal"};
};
template <>
struct EnumTexts<ErrorSeverity> {
  static constexpr std::array<std::string_view, 3> texts = {"warning", "error", "fatal"};
};

struct StructuredError {
  std::string code;
  std::string component;
  ErrorCategory category = ErrorCategory::Internal;
  ErrorSeverity severity = ErrorSeverity::Error;
  std::string message;
  bool retryable = false;
  JsonObject details;
  OptionalBox<EvidenceRef> evidence;

  // Adds or replaces a details member holding a text.
  StructuredError& with_detail(std::string key, std::string value) {
    details.set(std::move(key), JsonValue(std::move(value)));
    return *this;
  }

  bool operator==(const StructuredError&) const = default;
};

// Every fallible operation returns its value or a StructuredError.
template <class T>
using Result = tl::expected<T, StructuredError>;
using Status = tl::expected<void, StructuredError>;
inline tl::unexpected<StructuredError> fail(StructuredError error) { return tl::unexpected(std::move(error)); }

StructuredError new_structured_error(std::string_view code, std::string_view component, ErrorCategory category,
                                     std::string_view message, bool retryable);
StructuredError new_structured_error_owned_code(std::string code, std::string_view component,
                                                ErrorCategory category, std::string_view message,
                                                bool retryable);
StructuredError new_structured_error_owned_message(std::string_view code, std::string_view component,
                                                   ErrorCategory category, std::string message,
                                                   bool retryable);
StructuredError application_input_error(std::string_view code, std::string_view message);
StructuredError application_internal_error(std::string_view code, std::string_view message, bool retryable);

// A blocking worker that ended without a result.
StructuredError export_task_failed_error();
StructuredError search_task_failed_error();
StructuredError session_parse_task_failed_error();
StructuredError updater_install_task_failed_error();

// Text form: the eight members in declaration order.
void write_structured_error_json(const StructuredError& error, JsonWriter& out);
inline void write_json(JsonWriter& out, const StructuredError& error) { write_structured_error_json(error, out); }
// Value form (a command's rejection): members held by key, so written sorted.
tl::expected<JsonValue, std::string> structured_error_to_json_value(const StructuredError& error);
ReadResult<StructuredError> read_structured_error_json(const JsonValue& value);

// "code: message", the form a failure of start-up is reported in.
std::string structured_error_text(const StructuredError& error);
// For logs while developing: the record with its members in order.
std::string structured_error_debug_text(const StructuredError& error);

}  // namespace quendrel
