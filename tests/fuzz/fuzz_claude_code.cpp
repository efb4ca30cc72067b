// The Claude Code faces on a one-transcript projects root holding the input:
// the parse gives one session or one error in its receipt, never more; the
// discovery lists the same file; what both read agrees; nothing crashes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include "infrastructure/adapter_runtime/builtin_rules.h"
#include "infrastructure/adapter_runtime/claude_code/claude_code_adapter.h"

using namespace quendrel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& scratch_root() {
  static const std::filesystem::path root = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::filesystem::path path = std::string(base) + "/quendrel-fuzz-claude-" + std::to_string(getpid());
    std::filesystem::create_directories(path / "proj");
    return path;
  }();
  // Exit handlers run in reverse order of registration, so the folder is removed while the path,
  // built earlier, is still alive.
  static const bool cleanup_registered = std::atexit([] {
                                           std::error_code ec;
                                           std::filesystem::remove_all(scratch_root(), ec);
                                         }) == 0;
  (void)cleanup_registered;
  return root;
}

// Replaces the file's whole content. One write may take fewer bytes than asked, so the loop goes
// on from where the last one ended; with size 0 it never runs and the file is left empty.
void write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    check(n > 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Loaded on the first call and shared by all inputs. A built-in rule that fails to load aborts at
// once, since no input could be judged without it.
const LoadedAdapterRule& rule() {
  static const LoadedAdapterRule loaded = [] {
    auto r = load_builtin_adapter_rule(SupportedProduct::claude_code);
    check(r.has_value());
    return *r;
  }();
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& root = scratch_root();
  write_file(root / "proj" / "t.jsonl", data, size);
  // Line feeds plus one for an unfinished tail: "a\nb" gives 1 + 1 = 2. The size test comes first
  // because data[size - 1] does not exist for an empty input.
  const std::uint64_t lines =
      static_cast<std::uint64_t>(std::count(data, data + size, '\n')) + (size > 0 && data[size - 1] != '\n');

  // Small limits let modest inputs reach the limit paths. Going over one does not excuse either
  // call below: the parse must still return a receipt and the discovery must still list the file.
  SourceReadLimits limits;
  limits.max_source_bytes = 1 << 20;
  limits.max_jsonl_line_bytes = 1 << 16;
  limits.max_jsonl_records = 4096;

  auto parsed = parse_claude_code_transcript(root, "source:claude-code-default", 1, rule(), limits);
  check(parsed.has_value());
  const AdapterReceipt& receipt = parsed->receipt;
  check(receipt.artifact_count == 1);
  check(parsed->sessions.size() + receipt.errors.size() == 1);
  // With one file this is 1 for a session and 0 for an error, so the receipt's count cannot drift
  // from the sessions returned.
  check(receipt.succeeded == parsed->sessions.size());

  auto discovered = discover_claude_code_sessions(root, limits);
  check(discovered.has_value() && discovered->size() == 1);
  const ClaudeCodeSessionSummary& summary = (*discovered)[0];
  // The length is that of the whole file, even when a limit keeps its content from being read to
  // the end.
  check(summary.relative_path == "proj/t.jsonl" && summary.byte_length == size);

  if (!parsed->sessions.empty()) {
    const ParsedSession& p = parsed->sessions[0];
    check(p.session.session_id.size() == 72 && p.observation.session_observation_id.size() == 76 &&
          p.artifact.source_artifact_id.size() == 73);
    // Once the parse accepts a transcript, the discovery must have found the native id inside it
    // as well; an id obtained in some other way fails here even if the text is equal.
    check(summary.native_id_from_transcript && p.session.source_native_id == summary.native_id);
    check(p.session.created_at == summary.started_at &&
          p.session.working_directory == summary.working_directory);
    const auto& messages = p.observation.messages;
    check(!messages.empty());
    // Starting at 0 makes the first comparison demand a line of at least 1. After that the lines
    // must strictly rise: 2 then 5 passes, while 2 then 2 aborts, so no two messages may share a
    // line.
    std::uint64_t previous_line = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      check(messages[i].sequence == i && messages[i].message_id.size() == 72 && !messages[i].content.empty());
      check(messages[i].evidence.size() == 1);
      // get_if gives null for another kind of locator; the check aborts on that before the line is
      // read below.
      const auto* at = std::get_if<JsonlLine>(&messages[i].evidence[0].locator.value);
      check(at && at->line > previous_line && at->line <= lines);
      previous_line = at->line;
    }
  } else {
    // Index 0 exists here: there is no session, and sessions and errors together were checked to
    // be exactly one.
    check(receipt.errors[0].details.find("relative_path") != nullptr);
  }
  return 0;
}
