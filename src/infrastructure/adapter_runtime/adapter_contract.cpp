/*
 * Shared ground for the three product adapters: identities, derived ids, errors, the loop that
 * parses a product's files, and helpers for time stamps and titles. run_parse_frame asks its hooks
 * for the targets and for each file's outcome, and gathers sessions and a receipt. Other functions
 * are building blocks for parsing one file: read its records and check that it held still, derive
 * the ids into a frame, then assemble the session from that frame.
 */
#include "infrastructure/adapter_runtime/adapter_contract.h"

#include <algorithm>
#include <array>

#include "domain/identifiers.h"
#include "domain/utf8.h"

namespace quendrel {
namespace {

// Looked up by the number of the product, so the rows must stay in the order of the
// SupportedProduct enum. Each error prefix ends in a dot because codes are made by appending to
// it.
constexpr std::array<AdapterIdentity, 3> kAdapters = {{
    {SupportedProduct::antigravity, "antigravity", "antigravity_cli", "antigravity.", "source:antigravity-default",
     "AntiGravity CLI"},
    {SupportedProduct::claude_code, "claude_code", "claude_code_jsonl", "claude_code.",
     "source:claude-code-default", "Claude Code"},
    {SupportedProduct::codex, "codex", "codex_cli", "codex.", "source:codex-default", "Codex CLI"},
}};

}  // namespace

const AdapterIdentity& adapter_identity(SupportedProduct product) {
  return kAdapters[static_cast<std::size_t>(product)];
}

std::string_view default_source_location_id(SupportedProduct product) {
  return adapter_identity(product).default_source_location_id;
}

// The texts are taken by value to be sorted and stripped of duplicates, so b, a, b and a, b give
// one id. The code version, the rule and the schema version go in as well, so a new rule version
// yields a new observation of the same session.
std::string derive_observation_id(std::string_view session_id, std::vector<std::string> texts,
                                  std::string_view adapter_code_version, std::string_view rule_id,
                                  std::string_view rule_version, SchemaVersion version) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  const std::string version_text = std::to_string(version.major) + "." + std::to_string(version.minor);
  std::vector<std::string_view> parts = {session_id, adapter_code_version, rule_id, rule_version, version_text};
  for (const auto& t : texts) parts.push_back(t);
  return "observation:" + stable_digest(parts);
}

// The path and the content hash both enter, so an edited or moved file becomes a new artifact.
std::string derive_parsed_artifact_id(std::string_view source_location_id, std::string_view relative_path,
                                      std::string_view content_hash) {
  return "artifact:" + stable_digest({source_location_id, relative_path, content_hash});
}

std::string derive_message_id(const std::vector<std::string_view>& parts) {
  return "message:" + stable_digest(parts);
}

StructuredError adapter_error(SupportedProduct product, std::string_view code, ErrorCategory category,
                              std::string_view message) {
  return new_structured_error(code, adapter_identity(product).adapter_id, category, message, false);
}

StructuredError claude_code_adapter_error(std::string_view code, ErrorCategory category, std::string_view message) {
  return adapter_error(SupportedProduct::claude_code, code, category, message);
}
StructuredError codex_adapter_error(std::string_view code, ErrorCategory category, std::string_view message) {
  return adapter_error(SupportedProduct::codex, code, category, message);
}
StructuredError antigravity_adapter_error(std::string_view code, ErrorCategory category, std::string_view message) {
  return adapter_error(SupportedProduct::antigravity, code, category, message);
}

StructuredError invalid_detection_error(SupportedProduct product) {
  const auto& id = adapter_identity(product);
  return adapter_error(product, std::string(id.error_prefix) + "invalid_detection", ErrorCategory::InvalidInput,
                       "The selected detection candidate is not the " + std::string(id.detection_name) +
                           " adapter");
}

// run_parse_frame builds the same code on its own to recognise this error, so the suffix must
// change in both places.
StructuredError source_changed_during_scan_error(SupportedProduct product) {
  const auto& id = adapter_identity(product);
  std::string_view message;
  switch (product) {
    case SupportedProduct::claude_code:
      message = "The Claude Code transcript changed while it was being parsed";
      break;
    case SupportedProduct::codex:
      message = "The Codex rollout changed between hashing and parsing";
      break;
    case SupportedProduct::antigravity:
      message = "The AntiGravity transcript changed between hashing and parsing";
      break;
  }
  return adapter_error(product, std::string(id.error_prefix) + "source_changed_during_scan", ErrorCategory::Io,
                       message);
}

StructuredError duplicate_message_id_error(SupportedProduct product) {
  // By product number: antigravity, claude_code, codex.
  constexpr std::array<std::string_view, 3> kSources = {"The AntiGravity transcript", "The Claude Code transcript",
                                                        "The Codex rollout"};
  const auto& id = adapter_identity(product);
  return adapter_error(product, std::string(id.error_prefix) + "duplicate_message_id", ErrorCategory::CorruptData,
                       std::string(kSources[static_cast<std::size_t>(product)]) +
                           " holds two records of one message");
}

// A rule of another adapter or a failed target listing ends the call with an error; a file that
// fails only adds to the receipt, and the loop goes on. An empty listing is a success with no
// sessions. The rule pointer in the arguments must not be null, as it is read first.
Result<ParseFaceResult> run_parse_frame(SupportedProduct product, const ParseFaceArgs& args,
                                        const ParseFrameHooks& hooks) {
  const auto& id = adapter_identity(product);
  if (args.rule->adapter_id != id.adapter_id) return fail(invalid_detection_error(product));

  ParseFaceResult result;
  result.receipt = new_adapter_receipt(id.product_key, args.source_location_id, *args.rule);
  auto targets = hooks.list_targets();
  if (!targets) return fail(std::move(targets.error()));
  result.receipt.artifact_count = targets->size();

  const std::string changed_code = std::string(id.error_prefix) + "source_changed_during_scan";
  for (const auto& target : *targets) {
    auto outcome = hooks.parse_file(target);
    AdapterReceipt& receipt = result.receipt;
    if (!outcome) {
      StructuredError error = std::move(outcome.error());
      error.with_detail("relative_path", target.relative_path);
      // Only corrupt data counts as failed; other errors show up in the error list alone. With
      // three targets, one parsed, one corrupt and one failing with category Io, the receipt gets
      // 3 artifacts, 1 succeeded, 1 failed and 2 errors.
      if (error.category == ErrorCategory::CorruptData) receipt.failed = saturating_add(receipt.failed, 1);
      // One code carries no product prefix, the other is the one built above. Code and category
      // have to be read before the error is moved into the receipt.
      if (hooks.record_changed_paths &&
          (error.code == "source_changed_during_read" || error.code == changed_code)) {
        insert_sorted_unique(receipt.changed_paths, target.relative_path);
      }
      receipt.errors.push_back(std::move(error));
      continue;
    }
    receipt.succeeded = saturating_add(receipt.succeeded, 1);
    receipt.unknown = saturating_add(receipt.unknown, outcome->unknown_count);
    for (auto& [key, count] : outcome->tally) add_adapter_receipt_tally(receipt, key, count);
    ParsedSession& parsed = outcome->parsed;
    // Must come before the session is moved into the result below. An absent native id or hash is
    // passed on as empty text.
    record_adapter_receipt_session(receipt, parsed.session.source_native_id.value_or(""),
                                   parsed.artifact.content_hash.value_or(""));
    result.sessions.push_back(std::move(parsed));
  }
  return result;
}

// Two passes over one file: the first yields the hash and a stamp, the second the records and a
// stamp of its own. Equal stamps tie the records to the hash; otherwise the call fails with the
// code that run_parse_frame can note as a changed path.
Result<SnapshotAndRecords> snapshot_and_read_records(SupportedProduct product, const std::filesystem::path& path,
                                                     const SourceReadLimits& limits) {
  SnapshotAndRecords out;
  auto snapshot = snapshot_source_file(path, limits.max_source_bytes);
  if (!snapshot) return fail(std::move(snapshot.error()));
  out.snapshot = std::move(*snapshot);
  auto summary = read_jsonl_records(path, limits, out.entries);
  if (!summary) return fail(std::move(summary.error()));
  out.summary = *summary;
  if (!(out.summary.stamp == out.snapshot.stamp)) return fail(source_changed_during_scan_error(product));
  return out;
}

EvidenceRef ParsedSessionFrame::evidence_at_line(std::uint64_t line) const {
  return EvidenceRef{observation_id, artifact_id, content_hash, EvidenceLocator::jsonl_line(line)};
}

ParsedSessionFrame new_parsed_session_frame(SupportedProduct product, const LoadedAdapterRule& rule,
                                            std::string_view native_session_id,
                                            std::string_view source_location_id, std::string_view relative_path,
                                            const SourceFileSnapshot& snapshot) {
  ParsedSessionFrame f;
  // Depends on the adapter and the native id but not on the content, so a transcript that has
  // grown keeps its session id while the artifact and observation ids below change with the hash.
  f.session_id = derive_session_id(adapter_identity(product).adapter_id, kProductNativeId, {native_session_id});
  f.content_hash = snapshot.content_hash;
  f.artifact_id = derive_parsed_artifact_id(source_location_id, relative_path, snapshot.content_hash);
  // Needs the session id set above. The schema version must match the one assemble_parsed_session
  // writes into the observation.
  f.observation_id = derive_observation_id(f.session_id, {snapshot.content_hash}, rule.adapter_code_version,
                                           rule.rule_id, rule.rule_version, SchemaVersion{1, 0});
  return f;
}

// The frame, the snapshot, the relative path and the source location must belong to the same read:
// the ids were derived from them and are not computed again here. The session id, product and
// observation ids replace whatever the caller put in the session fields.
ParsedSession assemble_parsed_session(SupportedProduct product, const LoadedAdapterRule& rule,
                                      const ParsedSessionFrame& frame, const ParseFaceArgs& args,
                                      std::string_view relative_path, const SourceFileSnapshot& snapshot,
                                      Session session_fields, std::vector<Message> messages, bool partial) {
  ParsedSession p;
  p.session = std::move(session_fields);
  p.session.session_id = frame.session_id;
  p.session.source_product = source_product(product);
  p.session.observation_ids = {frame.observation_id};

  p.artifact.source_artifact_id = frame.artifact_id;
  p.artifact.source_location_id = args.source_location_id;
  p.artifact.relative_path = std::string(relative_path);
  p.artifact.content_hash = snapshot.content_hash;
  p.artifact.byte_length = snapshot.stamp.byte_length;
  p.artifact.observed_at = args.now;

  SessionObservation& o = p.observation;
  o.session_observation_id = frame.observation_id;
  o.session_id = frame.session_id;
  o.observed_at = args.now;
  o.source_artifact_ids = {frame.artifact_id};
  o.adapter_id = rule.adapter_id;
  o.adapter_version = rule.adapter_code_version;
  o.rule_id = rule.rule_id;
  o.rule_version = rule.rule_version;
  o.schema_version = SchemaVersion{1, 0};
  o.parse_status = partial ? ParseStatus::Partial : ParseStatus::Complete;
  // Numbers follow the vector from 0 without gaps, so the caller's order is final and an earlier
  // sequence value is lost.
  for (std::size_t i = 0; i < messages.size(); ++i) messages[i].sequence = i;
  o.messages = std::move(messages);
  return p;
}

// ------------------------------------------------------------------ helpers

namespace {

// Reads exactly the given number of ASCII digits. On failure the position and the output stay as
// they were; the date parser uses a number only after success.
bool take_digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += count;
  return true;
}

bool take_char(std::string_view s, std::size_t& pos, std::string_view allowed) {
  if (pos >= s.size() || allowed.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // the counted year.
  y -= m <= 2;
  // Rounds down for negative years: January of year 0 becomes y = -1, which gives era -1 and year
  // 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01, era 4 and day 135080 add up to 719468, so
  // the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Walks the text once from left to right; date, time and zone are required, the fraction is
// optional, and leftover text is refused. 1970-01-01T01:00:00.5+01:00 gives 500.
std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view s) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!take_digits(s, pos, 4, year) || !take_char(s, pos, "-") || !take_digits(s, pos, 2, month) ||
      !take_char(s, pos, "-") || !take_digits(s, pos, 2, day) || !take_char(s, pos, "Tt ") ||
      !take_digits(s, pos, 2, hour) || !take_char(s, pos, ":") || !take_digits(s, pos, 2, minute) ||
      !take_char(s, pos, ":") || !take_digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const int month_days = kDays[month - 1] + ((month == 2 && leap_year(year)) ? 1 : 0);
  if (day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are dropped without rounding but still counted. A fraction of .25
      // gives 25, then seven padding steps make 250000000.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (take_char(s, pos, "Zz")) {
    offset_seconds = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    int oh, om;
    if (!take_digits(s, pos, 2, oh) || !take_char(s, pos, ":") || !take_digits(s, pos, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset_seconds = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // A leap second (:60) counts as the following second.
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Year 9999 reaches about 2.5e11 seconds; in nanoseconds that no longer fits 64 bits, hence the
  // wider type below.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // Milliseconds truncated toward zero: an instant less than 1 ms before the
  // epoch gives 0, anything earlier gives none.
  const __int128 total_nanos = static_cast<__int128>(seconds) * 1000000000 + nanos;
  const __int128 ms = total_nanos / 1000000;  // truncates toward zero
  // 23:59:59.9995 UTC on the last day of 1969 is -500000 ns and passes as 0; 23:59:59.999 is
  // -1000000 ns, or -1 ms, and gives none.
  if (total_nanos < 0 && ms != 0) return std::nullopt;
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

std::optional<std::string> json_string_field(const JsonValue& value, std::string_view name) {
  const std::string* s = value.find_string(name);
  if (!s) return std::nullopt;
  return *s;
}

JsonValue copy_json_value(const JsonValue& value) { return value; }

namespace {

// Text made of white space alone gives an empty string, and otherwise neither end carries a blank.
// The input must be valid UTF-8.
std::string join_white_space_pieces(std::string_view text) {
  std::string joined;
  for (const auto piece : split_unicode_white_space(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  return joined;
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

}  // namespace

// Counts characters, not bytes, so the cut falls between two characters. A joined text of exactly
// 60 comes back whole; one of 61 is cut to 60 plus the ellipsis.
std::string claude_code_title_text(std::string_view text) {
  const std::string joined = join_white_space_pieces(text);
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < joined.size() && count < 60) {
    decode_utf8_at(joined, pos);
    ++count;
  }
  if (pos >= joined.size()) return joined;
  return joined.substr(0, pos) + std::string(kEllipsis);
}

std::string prompt_title_text(std::string_view text) {
  const std::string joined = join_white_space_pieces(text);
  // Skip leading white space and markdown markers, then trim both ends.
  std::size_t pos = 0;
  // The position follows only past a skipped character, so the first one to keep is not consumed.
  // "## Fix - the bug" becomes "Fix - the bug"; the inner dash stays.
  while (pos < joined.size()) {
    std::size_t next = pos;
    const char32_t c = decode_utf8_at(joined, next);
    if (!(is_unicode_white_space(c) || c == '#' || c == '*' || c == '-')) break;
    pos = next;
  }
  std::string_view rest = std::string_view(joined).substr(pos);
  // Trailing white space: after the join at most one blank can remain at the end.
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);

  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at < rest.size()) {
    // Tested before copying, so the ellipsis appears only when a 61st character exists.
    if (copied == 60) {
      out.append(kEllipsis);
      break;
    }
    const std::size_t start = at;
    const char32_t c = decode_utf8_at(rest, at);
    out.append(rest.substr(start, at - start));
    ++copied;
    // A sentence end closes the title only from the 12th character on: "Stop! Fix the build! Then
    // rest" ends after the second mark, at 20 characters, without an ellipsis. The three numeric
    // codes are the ideographic full stop and the fullwidth exclamation and question marks.
    if (copied >= 12 && (c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F)) break;
  }
  return out;
}

}  // namespace quendrel
