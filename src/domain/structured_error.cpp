/*
 * Builds the program's error values, converts them to and from JSON, and renders them as plain
 * text. The specialised constructors all end in new_structured_error, which sets the shared
 * defaults. JSON leaves in two forms, streamed through a JsonWriter or built as a JsonValue, and
 * one reader turns a value back into an error. The field positions in that reader and the name
 * tables of the debug text depend on order, so they change together with the struct and its enums.
 */
#include "domain/structured_error.h"

namespace quendrel {

// Severity is Error whatever the category; a caller wanting Warning or Fatal sets it on the
// result. Details and evidence start empty and are added afterwards too, for example with
// with_detail.
StructuredError new_structured_error(std::string_view code, std::string_view component, ErrorCategory category,
                                     std::string_view message, bool retryable) {
  StructuredError e;
  e.code = std::string(code);
  e.component = std::string(component);
  e.category = category;
  e.severity = ErrorSeverity::Error;
  e.message = std::string(message);
  e.retryable = retryable;
  return e;
}

// Builds the error with an empty code and then moves the given string in, which saves a copy when
// the code was put together at run time.
StructuredError new_structured_error_owned_code(std::string code, std::string_view component,
                                                ErrorCategory category, std::string_view message,
                                                bool retryable) {
  StructuredError e = new_structured_error({}, component, category, message, retryable);
  e.code = std::move(code);
  return e;
}

// The same approach for a message built at run time: it is empty at first, then moved in.
StructuredError new_structured_error_owned_message(std::string_view code, std::string_view component,
                                                   ErrorCategory category, std::string message,
                                                   bool retryable) {
  StructuredError e = new_structured_error(code, component, category, {}, retryable);
  e.message = std::move(message);
  return e;
}

// Marked as not retryable, unlike the task failures below.
StructuredError application_input_error(std::string_view code, std::string_view message) {
  return new_structured_error(code, "application", ErrorCategory::InvalidInput, message, false);
}

StructuredError application_internal_error(std::string_view code, std::string_view message, bool retryable) {
  return new_structured_error(code, "application", ErrorCategory::Internal, message, retryable);
}

// This and the next three differ only in code and message. They are internal errors marked
// retryable, so a caller can offer the operation again.
StructuredError export_task_failed_error() {
  return application_internal_error("application.export_task_failed", "The Session export stopped unexpectedly",
                                    true);
}
StructuredError search_task_failed_error() {
  return application_internal_error("application.search_task_failed",
                                    "The local search task stopped unexpectedly", true);
}
StructuredError session_parse_task_failed_error() {
  return application_internal_error("application.session_parse_task_failed",
                                    "The Session parser stopped unexpectedly", true);
}
StructuredError updater_install_task_failed_error() {
  return application_internal_error("application.updater_install_task_failed",
                                    "The update installer task stopped unexpectedly", true);
}

void write_structured_error_json(const StructuredError& error, JsonWriter& out) {
  out.begin_object();
  out.key("code");
  out.string(error.code);
  out.key("component");
  out.string(error.component);
  out.key("category");
  out.enumeration(error.category);
  out.key("severity");
  out.enumeration(error.severity);
  out.key("message");
  out.string(error.message);
  out.key("retryable");
  out.boolean(error.retryable);
  out.key("details");
  out.value(JsonValue(error.details));
  out.key("evidence");
  // The key is already written, so absent evidence has to become null: a key without a value would
  // not be valid JSON.
  if (error.evidence) {
    write_evidence_ref_json(*error.evidence, out);
  } else {
    out.null();
  }
  out.end_object();
}

// No path in this body returns the error side of the result, though callers still have to unwrap
// it.
tl::expected<JsonValue, std::string> structured_error_to_json_value(const StructuredError& error) {
  JsonObject o;
  o.set("code", JsonValue(error.code));
  o.set("component", JsonValue(error.component));
  o.set("category", JsonValue(enum_text(error.category)));
  o.set("severity", JsonValue(enum_text(error.severity)));
  o.set("message", JsonValue(error.message));
  o.set("retryable", JsonValue(error.retryable));
  // Works on a copy because canonicalize changes the object in place and the error is const. The
  // streamed form above leaves this step out.
  JsonObject details = error.details;
  details.canonicalize();
  o.set("details", JsonValue(std::move(details)));
  o.set("evidence", error.evidence ? evidence_ref_to_json_value(*error.evidence) : JsonValue());
  return JsonValue(std::move(o));
}

// The switch goes by position in fields, so the case numbers, the nested choice for texts and the
// list given to require_all all depend on that order.
ReadResult<StructuredError> read_structured_error_json(const JsonValue& value) {
  static constexpr std::array<std::string_view, 8> fields = {"code",    "component", "category", "severity",
                                                             "message", "retryable", "details",  "evidence"};
  StructReader reader("StructuredError", fields);
  StructuredError out;
  auto status = reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    switch (i) {
      case 0:
      case 1:
      // The three text members share one branch, and the index picks the target: 0 is code, 1 is
      // component and 4 is message.
      case 4: {
        auto t = read_text(v);
        if (!t) return tl::unexpected(t.error());
        (i == 0 ? out.code : i == 1 ? out.component : out.message) = std::move(*t);
        return {};
      }
      case 2: {
        auto c = read_enum<ErrorCategory>(v);
        if (!c) return tl::unexpected(c.error());
        out.category = *c;
        return {};
      }
      case 3: {
        auto s = read_enum<ErrorSeverity>(v);
        if (!s) return tl::unexpected(s.error());
        out.severity = *s;
        return {};
      }
      case 5: {
        auto b = read_bool(v);
        if (!b) return tl::unexpected(b.error());
        out.retryable = *b;
        return {};
      }
      case 6: {
        auto d = read_json_object(v);
        if (!d) return tl::unexpected(d.error());
        out.details = std::move(*d);
        return {};
      }
      // Index 7, evidence, the one position without a case of its own. The reader used here takes
      // an optional value, so the member may be present and still leave evidence empty.
      default: {
        auto e = read_optional_evidence_ref_json(v);
        if (!e) return tl::unexpected(e.error());
        out.evidence = std::move(*e);
        return {};
      }
    }
  });
  if (!status) return tl::unexpected(std::move(status.error()));
  // Evidence, position 7, is left out, so a document without that member is accepted and the error
  // has no evidence. The other seven must be there, so that no default, such as the category
  // Internal, passes for a value that was read.
  if (auto req = reader.require_all({0, 1, 2, 3, 4, 5, 6}); !req) return tl::unexpected(std::move(req.error()));
  return out;
}

// A failed search reads "application.search_task_failed: The local search task stopped
// unexpectedly".
std::string structured_error_text(const StructuredError& error) { return error.code + ": " + error.message; }

// Prints enumerator names instead of the JSON texts, so Io appears as "Io" and not "io". Both
// tables are indexed by the enum's value and must follow its order: ErrorSeverity::Fatal is 2 and
// picks the third name. Code, component and message go in without escaping, so the result is for
// reading and not for parsing.
std::string structured_error_debug_text(const StructuredError& error) {
  static constexpr std::array<std::string_view, 9> kCategoryNames = {
      "InvalidInput", "Permission", "Unsupported", "CorruptData", "Io", "Storage", "Network", "Cancelled", "Internal"};
  static constexpr std::array<std::string_view, 3> kSeverityNames = {"Warning", "Error", "Fatal"};
  return "StructuredError { code: \"" + error.code + "\", component: \"" + error.component +
         "\", category: " + std::string(kCategoryNames[static_cast<std::size_t>(error.category)]) +
         ", severity: " + std::string(kSeverityNames[static_cast<std::size_t>(error.severity)]) +
         ", message: \"" + error.message + "\", retryable: " + (error.retryable ? "true" : "false") +
         ", details: " + to_json_text(JsonValue(error.details)) +
         ", evidence: " + (error.evidence ? evidence_debug_text(*error.evidence) : std::string("None")) + " }";
}

}  // namespace quendrel
