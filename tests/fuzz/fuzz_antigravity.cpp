// The Antigravity transcript parse and the discovery's transcript summary
// on a conversation folder made of the input: the face accounts for its one
// file, and a parsed session is numbered and points at lines of the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "infrastructure/adapter_runtime/antigravity/antigravity_adapter.h"

using namespace quendrel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The folder is made once, on the first call, and reused for each later input. The process id in
// its name keeps fuzzers running side by side from overwriting each other's transcript.
const std::filesystem::path& scratch_root() {
  static const std::filesystem::path root = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::filesystem::path path = std::string(base) + "/quendrel-fuzz-antigravity-" + std::to_string(getpid());
    std::filesystem::create_directories(path / "brain" / "conv" / ".system_generated" / "logs");
    return path;
  }();
  // Registered after the path is built, so at exit this handler runs before the path's own
  // destructor and can still use it. The error code overload keeps a failed removal from throwing
  // during exit.
  static const bool cleanup_registered = std::atexit([] {
                                           std::error_code ec;
                                           std::filesystem::remove_all(scratch_root(), ec);
                                         }) == 0;
  (void)cleanup_registered;
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const LoadedAdapterRule rule = *load_builtin_adapter_rule(SupportedProduct::antigravity);
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto file = *antigravity_transcript_path(scratch_root(), "conv");
  // Mode "wb" truncates, so nothing of a longer earlier input is left behind. The close below
  // flushes the buffered bytes before the parse opens the file.
  FILE* out = std::fopen(file.c_str(), "wb");
  check(out != nullptr);
  check(std::fwrite(content.data(), 1, content.size(), out) == content.size());
  std::fclose(out);

  SourceReadLimits limits;
  limits.max_jsonl_line_bytes = 4096;
  std::uint64_t lines = 0;
  // Counts lines as the evidence numbers them: "a\nb" has one line feed and an unfinished tail, so
  // 2; "a\n" gives 1 and an empty input 0.
  for (char c : content) lines += c == '\n';
  if (!content.empty() && content.back() != '\n') ++lines;

  auto parsed = parse_antigravity_source(file, "source:antigravity-default", 1, rule, limits);
  check(parsed.has_value());
  check(parsed->receipt.artifact_count == 1);
  // A rejected transcript is still a successful call: the one file shows up either as a session or
  // as an error in the receipt, never as both or neither.
  check(parsed->sessions.size() + parsed->receipt.errors.size() == 1);
  AntigravityTranscriptSummary summary;
  (void)read_antigravity_transcript_summary(file, limits, summary);
  if (parsed->sessions.empty()) return 0;
  const ParsedSession& s = parsed->sessions[0];
  check(s.session.source_native_id == "conv");
  check(s.artifact.relative_path == "transcript.jsonl");
  for (std::size_t i = 0; i < s.observation.messages.size(); ++i) {
    const Message& m = s.observation.messages[i];
    check(m.sequence == i && m.evidence.size() == 1);
    // std::get throws if the evidence points at anything but a JSONL line, and the uncaught
    // exception ends the run just as a failed check does.
    const auto& line = std::get<JsonlLine>(m.evidence[0].locator.value);
    check(line.line >= 1 && line.line <= lines);
  }
  // The parse's title and the summary's first prompt come from the same text.
  check(s.session.title == summary.first_prompt);
  return 0;
}
