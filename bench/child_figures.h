// What the benchmarks that measure in child processes share: the clock, the
// environment's knobs, the source roots of a generated home, the lines a
// child reports its figures in, starting this program again as such a child,
// and the pieces the children measure (the JSONL reader's own pass over a
// file, the session view's re-read).
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "application/application_core.h"
#include "application/session_view.h"
#include "domain/json_value.h"
#include "infrastructure/parsing/jsonl_reader.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/repository.h"
#include "codex_antigravity_corpus.h"

extern char** environ;

namespace quendrel::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The benchmark's name, set by its main, that starts each failure message.
inline const char* bench_name = "bench";

[[noreturn]] inline void fail_child(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", bench_name, what.c_str());
  std::exit(2);
}

inline std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

inline SourceRoots roots_of(const std::filesystem::path& home) {
  return SourceRoots{home / ".codex" / "sessions", home / ".gemini" / "antigravity-cli",
                     home / ".claude" / "projects"};
}

// A child's figures, one "key value" line each, read back by the parent.
inline void report(const char* key, const std::string& value) { std::printf("%s %s\n", key, value.c_str()); }
inline void report(const char* key, double value) { std::printf("%s %.9f\n", key, value); }

// The JSONL reader alone over a file: the floor a full parse stands on.
inline int child_jsonl(const std::filesystem::path& file) {
  const SourceReadLimits limits;
  std::uint64_t records = 0;
  const auto start = std::chrono::steady_clock::now();
  auto visitor = [&](std::uint64_t, JsonValue&&) -> Result<JsonlVisit> {
    ++records;
    return JsonlVisit::next;
  };
  if (!read_jsonl_records(file, limits, visitor)) fail_child("read_jsonl_records failed");
  report("seconds", seconds_since(start));
  report("records", std::to_string(records));
  return 0;
}

// Cuts a generated transcript to its last whole line within `cap` bytes: the
// readers refuse a file over the size limit, and the writers run past their
// target.
inline void fit_under(const std::filesystem::path& file, std::uint64_t cap) {
  if (std::filesystem::file_size(file) <= cap) return;
  std::string text(cap, '\0');
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in || std::fread(text.data(), 1, cap, in) != cap) fail_child("cannot read " + file.string());
  std::fclose(in);
  text.resize(text.rfind('\n') + 1);
  write_file(file, text);
}

// The session view's re-read alone, as the command's body runs it.
inline int child_reload(const std::filesystem::path& home, const std::filesystem::path& data,
                        const std::string& session_id) {
  auto db = open_local_databases(data / "state.sqlite3", data / "index.sqlite3");
  if (!db) fail_child("open_local_databases: " + db.error().code);
  SqliteRepository repository(*db);
  const auto start = std::chrono::steady_clock::now();
  auto view = reload_session_source(repository, roots_of(home), session_id);
  const double seconds = seconds_since(start);
  if (!view) fail_child("reload_session_source: " + view.error().code);
  if (!view->has_value()) fail_child("no session " + session_id);
  report("seconds", seconds);
  report("messages", std::to_string((*view)->observation.messages.size()));
  return 0;
}

// VmHWM and VmRSS of a process ("self" for this one), in KiB. A child reads
// its own peak rather than the parent taking it from wait4: a child started
// by posix_spawn inherits the parent's high-water mark across the exec,
// VmHWM belongs to the new image alone.
struct Resident {
  std::uint64_t peak_kib = 0;
  std::uint64_t now_kib = 0;
};

inline Resident resident_of(const std::string& pid) {
  Resident out;
  std::FILE* status = std::fopen(("/proc/" + pid + "/status").c_str(), "r");
  if (status == nullptr) return out;
  char line[256];
  while (std::fgets(line, sizeof line, status)) {
    unsigned long long value = 0;
    if (std::sscanf(line, "VmHWM: %llu kB", &value) == 1) out.peak_kib = value;
    if (std::sscanf(line, "VmRSS: %llu kB", &value) == 1) out.now_kib = value;
  }
  std::fclose(status);
  return out;
}

// A child's last line: its peak resident size.
inline void report_peak() { report("peak_kib", std::to_string(resident_of("self").peak_kib)); }

struct Measured {
  double seconds = 0;
  double peak_mib = 0;
  std::map<std::string, std::string> info;
};

// A process of its own with its standard output on a pipe, in this
// environment without CLAUDE_CONFIG_DIR (whoever runs the benchmark keeps
// their own transcripts out of it) and with `extra_env` laid over it.
struct Spawned {
  pid_t pid = 0;
  int out = -1;  // its standard output, read end
};

inline Spawned spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "CLAUDE_CONFIG_DIR") continue;
    if (std::any_of(extra_env.begin(), extra_env.end(),
                    [&](const std::string& x) { return x.substr(0, x.find('=')) == name; }))
      continue;
    env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) fail_child("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  Spawned out;
  if (posix_spawn(&out.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    fail_child("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  out.out = fds[0];
  return out;
}

// This program started again as `--child <args>`; its report is a few
// "key value" lines, its own "seconds" and "peak_kib" among them.
inline Measured run_child(std::vector<std::string> args) {
  static const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  args.insert(args.begin(), {self, "--child"});
  const Spawned child = spawn(args, {});
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(child.out, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(child.out);
  int status = 0;
  if (waitpid(child.pid, &status, 0) < 0) fail_child("waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail_child("child " + args[2] + " failed");
  Measured m;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const auto space = line.find(' ');
    if (space != std::string::npos) m.info[line.substr(0, space)] = line.substr(space + 1);
    at = end + 1;
  }
  if (!m.info.count("seconds") || !m.info.count("peak_kib")) fail_child("child " + args[2] + " reported no figures");
  m.seconds = std::stod(m.info["seconds"]);
  m.peak_mib = std::stod(m.info["peak_kib"]) / 1024.0;
  return m;
}

}  // namespace quendrel::bench
