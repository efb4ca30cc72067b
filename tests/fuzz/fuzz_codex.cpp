// The Codex parse face and the rollout summary on a one-file tree made of
// the input. Whatever the bytes, the face accounts for its one file, a
// parsed session is numbered and points at lines of the file, and the scan's
// summary names the same session as the parse.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "domain/identifiers.h"
#include "infrastructure/adapter_runtime/codex/codex_adapter.h"

using namespace quendrel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::filesystem::path path = std::string(base) + "/quendrel-fuzz-codex-" + std::to_string(getpid());
    std::filesystem::create_directories(path);
    return path;
  }();
  static const bool cleanup_registered = std::atexit([] {
                                           std::error_code ec;
                                           std::filesystem::remove_all(scratch_folder(), ec);
                                         }) == 0;
  (void)cleanup_registered;
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const LoadedAdapterRule rule = *load_builtin_adapter_rule(SupportedProduct::codex);
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto file = scratch_folder() / "rollout.jsonl";
  FILE* out = std::fopen(file.c_str(), "wb");
  check(out != nullptr);
  check(std::fwrite(content.data(), 1, content.size(), out) == content.size());
  std::fclose(out);

  SourceReadLimits limits;
  limits.max_jsonl_line_bytes = 4096;
  std::uint64_t lines = 0;
  for (char c : content) lines += c == '\n';
  if (!content.empty() && content.back() != '\n') ++lines;

  for (const auto& path : {scratch_folder(), file}) {
    auto parsed = parse_codex_source(path, "source:codex-default", 1, rule, limits);
    check(parsed.has_value());
    const AdapterReceipt& receipt = parsed->receipt;
    check(receipt.artifact_count == 1);
    check(parsed->sessions.size() + receipt.errors.size() == 1);
    check(receipt.failed <= 1);
    for (const auto& error : receipt.errors) check(error.details.find("relative_path") != nullptr);

    auto summary = summarize_codex_rollout(file, limits);
    if (parsed->sessions.empty()) continue;
    const ParsedSession& s = parsed->sessions[0];
    check(s.artifact.relative_path == "rollout.jsonl");
    check(s.session.session_id.size() == 72 && s.observation.session_observation_id.size() == 76 &&
          s.artifact.source_artifact_id.size() == 73);
    check(!s.observation.messages.empty());
    for (std::size_t i = 0; i < s.observation.messages.size(); ++i) {
      const Message& m = s.observation.messages[i];
      check(m.sequence == i);
      check(m.message_id.size() == 72);
      check(m.evidence.size() == 1);
      const auto& line = std::get<JsonlLine>(m.evidence[0].locator.value);
      check(line.line >= 1 && line.line <= lines);
    }
    // A rollout the parse accepts has one session id in every metadata
    // record, so the summary, which reads a prefix of it, finds the same.
    check(summary.has_value());
    check(summary->source_native_id == s.session.source_native_id);
    check(derive_session_id("codex_cli", kProductNativeId, {*summary->source_native_id}) ==
          s.session.session_id);
  }
  return 0;
}
