/*
 * Shows one stored session by reading its transcript again instead of trusting the indexed copy.
 * The stored row only serves to find the file: its product picks the root and its locator the path
 * below it. The locator is checked first, then the path is resolved and tested, and only then is
 * the file parsed with the product's built-in rule. Nothing is written back to the catalogue, and
 * a parse that yields no session becomes an error of its own.
 */
#include "application/session_view.h"

#include "application/search_index_build.h"
#include "application/session_source.h"
#include "domain/identifiers.h"
#include "infrastructure/adapter_runtime/antigravity/antigravity_adapter.h"
#include "platform/fs/file_system.h"

namespace quendrel {

StructuredError session_source_error(std::string_view code, std::string_view message) {
  return new_structured_error(code, "application", ErrorCategory::Io, message, true);
}

namespace {

StructuredError parse_empty(std::vector<StructuredError> recorded, std::string_view message) {
  // Only the first recorded error is handed on and the later ones are dropped; the general message
  // is used when the adapter recorded none.
  if (!recorded.empty()) return std::move(recorded.front());
  return session_source_error("application.session_parse_empty", message);
}

StructuredError path_invalid_error() {
  return session_source_error("application.session_source_path_invalid", "The indexed Session source path is invalid");
}

}  // namespace

StructuredError claude_code_parse_empty_error(std::vector<StructuredError> recorded) {
  return parse_empty(std::move(recorded), "The selected Claude Code source did not contain a readable Session");
}
StructuredError codex_parse_empty_error(std::vector<StructuredError> recorded) {
  return parse_empty(std::move(recorded), "The selected Codex source did not contain a readable Session");
}
StructuredError antigravity_parse_empty_error(std::vector<StructuredError> recorded) {
  return parse_empty(std::move(recorded), "The selected AntiGravity source did not contain a readable Session");
}

Result<std::optional<SessionView>> reload_session_source(SourceCatalogStore& catalog, const SourceRoots& roots,
                                                         std::string_view session_id) {
  auto stored = catalog.get_indexed_session(session_id);
  if (!stored) return fail(std::move(stored.error()));
  // An unknown id is a success without a value, so a caller can tell it from a session whose
  // source could not be read.
  if (!stored->has_value()) return std::optional<SessionView>();
  const Session& session = **stored;
  if (!session.source_native_id) {
    return fail(session_source_error("application.session_source_missing",
                                     "The indexed Session no longer identifies its source file"));
  }
  const std::string& locator = *session.source_native_id;
  // This check covers all products, so an AntiGravity locator, which is a conversation id, must
  // also be a plain name before it is used to find a transcript.
  if (!plain_path_components(locator)) return fail(path_invalid_error());

  const auto product = supported_product_of(session.source_product.product_id);
  if (!product) {
    return fail(session_source_error("application.session_source_unsupported",
                                     "The selected Session belongs to an unsupported source"));
  }
  std::filesystem::path path;
  if (*product == SupportedProduct::antigravity) {
    auto transcript = antigravity_transcript_path(roots.antigravity_root, locator);
    if (!transcript) return fail(std::move(transcript.error()));
    auto meta = fs::metadata(*transcript);
    // Failing metadata and a path that is no regular file get the same answer here, while for the
    // other products a missing file is left to the parse.
    if (!meta || meta->kind != fs::FileKind::regular) {
      return fail(session_source_error("application.antigravity_transcript_unavailable",
                                       "This AntiGravity conversation has no readable transcript yet"));
    }
    path = std::move(*transcript);
  } else {
    // An empty locator names the root only when the root is one file; a
    // locator that names a folder would parse a whole tree and show whatever
    // came first, so both are refused as invalid paths. A missing file still
    // goes to the parse, which reports it.
    auto joined = relative_source_path(roots.root_of(*product), locator);
    if (!joined) return fail(path_invalid_error());
    auto meta = fs::metadata(*joined);
    if (meta && meta->kind == fs::FileKind::directory) return fail(path_invalid_error());
    path = std::move(*joined);
  }

  auto rule = load_builtin_adapter_rule(*product);
  if (!rule) return fail(std::move(rule.error()));
  const SourceReadLimits limits;
  auto parsed = parse_product_source(*product, path, unix_time_ms(), *rule, limits);
  if (!parsed) return fail(std::move(parsed.error()));
  if (!parsed->sessions.empty()) {
    // One view holds one session, so whatever the parse found after the first is dropped.
    ParsedSession& first = parsed->sessions.front();
    return std::optional<SessionView>(SessionView{std::move(first.session), std::move(first.observation)});
  }
  switch (*product) {
    case SupportedProduct::claude_code: return fail(claude_code_parse_empty_error(std::move(parsed->receipt.errors)));
    case SupportedProduct::codex: return fail(codex_parse_empty_error(std::move(parsed->receipt.errors)));
    // AntiGravity leaves the switch for the return below it, so the function ends in a return
    // whatever value the switch meets.
    case SupportedProduct::antigravity: break;
  }
  return fail(antigravity_parse_empty_error(std::move(parsed->receipt.errors)));
}

}  // namespace quendrel
