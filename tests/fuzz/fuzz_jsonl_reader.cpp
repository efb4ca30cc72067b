// The JSONL reader on a real file, checked line for line against a plain
// model of its rules: the line limit with its line feed, the trim set, blank
// lines, the record limit before the parse, the JSON parse, the depth check,
// the unfinished last line and the visitor's stop and failure answers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "domain/json_value.h"
#include "infrastructure/parsing/jsonl_reader.h"

using namespace quendrel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& scratch_path() {
  static const std::string path = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(base) + "/quendrel-fuzz-jsonl-" + std::to_string(getpid()) + ".jsonl";
  }();
  // Runs before the path string is destroyed, because it is registered after that string was
  // built.
  static const bool cleanup_registered = std::atexit([] { ::unlink(scratch_path().c_str()); }) == 0;
  (void)cleanup_registered;
  return path;
}

// What the reader should do with one input. On a failure the records gathered so far stay in
// place, so that the visitor's calls can be compared with them.
struct Expected {
  std::string code;  // empty on success
  // Line numbers start at 1 and count blank lines too, so they may have gaps.
  std::vector<std::pair<std::uint64_t, JsonValue>> records;
  std::uint64_t blank_lines = 0;
  bool unfinished = false;
};

// Returns at the first rule that is broken. The order of the tests matters: when one line breaks
// several rules, it decides which error code is expected.
Expected model(std::string_view content, const SourceReadLimits& limits, std::uint64_t stop_at,
               std::uint64_t fail_at) {
  Expected out;
  if (content.size() > limits.max_source_bytes) {
    out.code = "source_size_limit";
    return out;
  }
  std::uint64_t line_number = 0;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t feed = content.find('\n', pos);
    const std::size_t end = feed == std::string_view::npos ? content.size() : feed + 1;
    const std::string_view line = content.substr(pos, end - pos);
    pos = end;
    ++line_number;
    // The line still includes its line feed here: with a limit of 2, "{}\n" is 3 bytes and fails,
    // while an unfinished "{}" passes.
    if (line.size() > limits.max_jsonl_line_bytes) {
      out.code = "jsonl_line_size_limit";
      return out;
    }
    const std::string_view trimmed = trim_jsonl_line(line);
    if (trimmed.empty()) {
      ++out.blank_lines;
      continue;
    }
    // Only a further non-blank line trips this limit, so blank lines after the last allowed record
    // are fine. With a limit of 0 the first non-blank line fails, even if it is not valid JSON.
    if (out.records.size() == limits.max_jsonl_records) {
      out.code = "jsonl_record_count_limit";
      return out;
    }
    auto value = parse_json_text(trimmed);
    if (!value) {
      // Past the last line feed: an unfinished record, left out.
      if (feed == std::string_view::npos) {
        out.unfinished = true;
        return out;
      }
      out.code = "json_invalid";
      return out;
    }
    // Reached by a last line without a line feed too, if it parses: being unfinished excuses only
    // a failed parse, not excess depth.
    if (!check_json_depth(*value, limits.max_json_depth)) {
      out.code = "json_depth_limit";
      return out;
    }
    // Tested before the record is stored and before the stop, so the failing line leaves no
    // record, and failure wins when both settings name the same line.
    if (line_number == fail_at) {
      out.code = "fuzz.visitor_failed";
      return out;
    }
    out.records.emplace_back(line_number, std::move(*value));
    // A stop is a success that includes this record. Later lines are not looked at, so an
    // unfinished tail behind it is not reported.
    if (line_number == stop_at) return out;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Four bytes of settings, then the file.
  if (size < 4) return 0;
  static constexpr std::uint64_t kLineLimits[] = {1, 2, 8, 16, 64, 256, 4096, 4194304};
  SourceReadLimits limits;
  limits.max_jsonl_line_bytes = kLineLimits[data[0] & 7];
  // Bits 3 to 6 give a limit of 0 to 15 unless the top bit is set. For 0x1A the low three bits are
  // 2, a line limit of 8, and the next four are 3, so three records.
  limits.max_jsonl_records = (data[0] & 0x80) ? 1000000 : ((data[0] >> 3) & 0xF);
  limits.max_json_depth = (data[1] & 0x80) ? 64 : (data[1] & 0x7F);
  // The fallback is the input size, four more than the content's, so it never trips; the size
  // error needs bit 6 set and content above 1 MiB.
  limits.max_source_bytes = (data[1] & 0x40) ? 1 << 20 : size;
  // Both are line numbers from 0 to 255. Lines start at 1, so 0 turns the stop or the failure off.
  const std::uint64_t stop_at = data[2];
  const std::uint64_t fail_at = data[3];
  const std::string_view content(reinterpret_cast<const char*>(data + 4), size - 4);

  FILE* file = std::fopen(scratch_path().c_str(), "wb");
  check(file != nullptr);
  check(std::fwrite(content.data(), 1, content.size(), file) == content.size());
  std::fclose(file);

  std::vector<std::pair<std::uint64_t, JsonValue>> seen;
  // Mirrors the model's last steps in the same order: fail without storing, store, then stop.
  // Changing one side alone makes the two disagree.
  auto visitor = [&](std::uint64_t line, JsonValue&& value) -> Result<JsonlVisit> {
    if (line == fail_at) {
      return fail(
          new_structured_error("fuzz.visitor_failed", "fuzz", ErrorCategory::Internal, "failed", false));
    }
    seen.emplace_back(line, std::move(value));
    return line == stop_at ? JsonlVisit::stop : JsonlVisit::next;
  };
  const auto summary = read_jsonl_records(scratch_path(), limits, visitor);
  const Expected expected = model(content, limits, stop_at, fail_at);

  if (expected.code.empty()) {
    check(summary.has_value());
    check(summary->record_count == expected.records.size());
    check(summary->blank_line_count == expected.blank_lines);
    check(summary->unfinished_last_line == expected.unfinished);
    // Holds after an early stop as well: the stamp covers the whole file, not just the part
    // visited.
    check(summary->stamp.byte_length == content.size());
    check(seen == expected.records);
  } else {
    check(!summary.has_value());
    check(summary.error().code == expected.code);
    // Whatever reached the visitor before the failure came in order.
    for (std::size_t i = 0; i < seen.size(); ++i)
      check(i < expected.records.size() && seen[i] == expected.records[i]);
  }
  return 0;
}
