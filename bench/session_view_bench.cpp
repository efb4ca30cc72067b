// The session view of one long Claude Code transcript end to end, beside the
// limit it is held against on the same file:
//   get_session_view through `quendrel --serve`, from the request's first
//   byte to the answer's last                  vs  3 x the JSONL reader alone
//   peak resident size of that process         vs  4 x the transcript's size
// and, for finding where the time goes, the pieces in a child process of this
// program each: the re-read alone (reload_session_source) and the re-read
// with the command's answer written (run_command of get_session_view). The
// answer's writing alone (reply_from_result of a view re-read first) runs
// only by hand, as `--child write`.
//
// Each view runs in a fresh `quendrel --serve` over a home folder scanned
// once, so the peak is that of one start and one view.
//
// QUENDREL_BENCH_VIEW_MIB   size of the transcript in MiB (default 60; kept
//                           under the 64 MiB limit of one source file)
// QUENDREL_BENCH_ROUNDS     views measured, the best time kept (default 3)
// QUENDREL_BENCH_DIR        folder for the generated files (default $TMPDIR or /tmp)
// QUENDREL_BENCH_KEEP       when set, the generated files are kept
// QUENDREL_BENCH_ANSWER     when set, the last answer is saved to that file
//
// For profiling, the pieces run alone:
//   quendrel_session_view_bench --child reload|reply|write <home> <data folder> <session id>
//   quendrel_session_view_bench --child jsonl <transcript>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "application/application_core.h"
#include "application/session_view.h"
#include "commands/command_table.h"
#include "domain/json_value.h"
#include "child_figures.h"
#include "home_folder_corpus.h"
#include "infrastructure/parsing/jsonl_reader.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/repository.h"

extern char** environ;

namespace {

using namespace quendrel;
using namespace quendrel::bench;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::uint64_t kSeed = 20251215;

// ---------------------------------------------------------------- children

// The command as the shell runs it: arguments read, body run, answer written.
int child_reply(const stdfs::path& home, const stdfs::path& data, const std::string& session_id) {
  auto db = open_local_databases(data / "state.sqlite3", data / "index.sqlite3");
  if (!db) fail_child("open_local_databases: " + db.error().code);
  auto repository = std::make_shared<SqliteRepository>(*db);
  auto core = std::make_shared<const ApplicationCore>(
      build_application_core(repository, repository, repository, repository, repository, roots_of(home)));
  const commands::CommandTable table = commands::build_command_table();
  commands::SharedObjects shared;
  shared.application = [core] { return core; };
  JsonObject arguments;
  arguments.set("sessionId", JsonValue(session_id));
  const JsonValue payload(std::move(arguments));
  const auto start = Clock::now();
  commands::CommandReply reply =
      commands::run_command(*table.find("get_session_view"), commands::CommandPayload::json(payload), shared);
  const double seconds = seconds_since(start);
  if (!reply.resolved) fail_child("get_session_view was rejected");
  report("seconds", seconds);
  return 0;
}

// The answer's writing alone, of a view re-read first (not timed).
int child_write(const stdfs::path& home, const stdfs::path& data, const std::string& session_id) {
  auto db = open_local_databases(data / "state.sqlite3", data / "index.sqlite3");
  if (!db) fail_child("open_local_databases: " + db.error().code);
  SqliteRepository repository(*db);
  auto view = reload_session_source(repository, roots_of(home), session_id);
  if (!view || !view->has_value()) fail_child("reload_session_source found no view");
  report("answer_size_hint", std::to_string(json_text_size_hint(**view)));
  const auto start = Clock::now();
  const commands::CommandReply reply = commands::reply_from_result(std::move(view));
  report("seconds", seconds_since(start));
  report("answer_bytes", std::to_string(reply.json.size()));
  return 0;
}

int child_main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  int rc = -1;
  if (mode == "reload" && argc == 6) {
    rc = child_reload(argv[3], argv[4], argv[5]);
  } else if (mode == "reply" && argc == 6) {
    rc = child_reply(argv[3], argv[4], argv[5]);
  } else if (mode == "write" && argc == 6) {
    rc = child_write(argv[3], argv[4], argv[5]);
  } else if (mode == "jsonl" && argc == 4) {
    rc = child_jsonl(argv[3]);
  } else {
    fail_child("unknown child command");
  }
  report_peak();
  return rc;
}

// ------------------------------------------------------------ processes


// ------------------------------------------------------ the loopback client

// One `quendrel --serve` over the bench's home folder.
class Server {
 public:
  Server(const stdfs::path& home, const stdfs::path& data_home) {
    child_ = spawn({QUENDREL_APP, "--serve", "--port", "0"},
                   {"HOME=" + home.string(), "XDG_DATA_HOME=" + data_home.string()});
    // "Serving Quendrel at http://127.0.0.1:PORT/#token=TOKEN"
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      pollfd p{child_.out, POLLIN, 0};
      if (Clock::now() > deadline || poll(&p, 1, 1000) < 0) fail_child("quendrel did not start serving");
      char c = 0;
      if (p.revents != 0 && read(child_.out, &c, 1) != 1) fail_child("quendrel ended before serving");
      if (p.revents != 0) line.push_back(c);
    }
    const auto colon = line.find("127.0.0.1:");
    const auto token = line.find("#token=");
    if (colon == std::string::npos || token == std::string::npos) fail_child("unexpected start line: " + line);
    port_ = static_cast<std::uint16_t>(std::stoul(line.substr(colon + 10)));
    token_ = line.substr(token + 7);
    while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
  }
  ~Server() {
    kill(child_.pid, SIGTERM);
    int status = 0;
    waitpid(child_.pid, &status, 0);
    close(child_.out);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string pid() const { return std::to_string(child_.pid); }

  struct Answer {
    int status = 0;
    std::string body;            // kept only when asked for
    std::uint64_t body_bytes = 0;
    double seconds = 0;          // from the request's first byte to the answer's last
  };

  // POST /invoke/<command> with a JSON body; the answer's body is kept when
  // `keep_body`, else only counted (and written to `save`, when given).
  Answer invoke(const std::string& command, const std::string& arguments, bool keep_body = true,
                std::FILE* save = nullptr) const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail_child("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail_child("connect");
    const std::string request = "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port_) + "\r\nX-Quendrel-Token: " + token_ +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(arguments.size()) + "\r\nConnection: close\r\n\r\n" + arguments;
    Answer answer;
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) fail_child("send");
      sent += static_cast<std::size_t>(n);
    }
    std::string head;
    std::vector<char> buffer(1 << 20);
    std::optional<std::uint64_t> length;
    for (;;) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0) fail_child("recv");
      if (n == 0) break;
      std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
      if (!length) {
        head.append(piece);
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        answer.status = std::stoi(head.substr(9, 3));
        const auto at = head.find("Content-Length: ");
        if (at == std::string::npos || at > end) fail_child("an answer without a length");
        length = std::stoull(head.substr(at + 16));
        piece = std::string_view(head).substr(end + 4);
        if (keep_body) answer.body.reserve(*length);
      }
      answer.body_bytes += piece.size();
      if (keep_body) answer.body.append(piece);
      if (save != nullptr) std::fwrite(piece.data(), 1, piece.size(), save);
      if (!head.empty()) head.clear();
      if (answer.body_bytes >= *length) break;
    }
    answer.seconds = seconds_since(start);
    close(fd);
    if (!length || answer.body_bytes != *length) fail_child(command + ": the answer was cut short");
    return answer;
  }

 private:
  Spawned child_;
  std::uint16_t port_ = 0;
  std::string token_;
};

JsonValue json_of(const Server::Answer& answer, const std::string& command) {
  auto value = parse_json_text(answer.body);
  if (answer.status != 200 || !value) fail_child(command + " answered " + std::to_string(answer.status) + ": " + answer.body);
  return std::move(*value);
}

// Scans the home folder through the bridge and answers the one session's id.
std::string scan_and_find_session(const Server& server) {
  const JsonValue run = json_of(server.invoke("scan_all_sources", "{}"), "scan_all_sources");
  const std::string id = *run.find_string("processing_run_id");
  for (;;) {
    const JsonValue now =
        json_of(server.invoke("get_core_task", R"({"processingRunId":")" + id + "\"}"), "get_core_task");
    const std::string status = *now.find_string("status");
    if (status == "succeeded") break;
    if (status != "queued" && status != "running" && status != "cancelling") fail_child("the scan ended " + status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const JsonValue page = json_of(
      server.invoke("list_sessions",
                    R"({"query":{"offset":0,"limit":10,"source_product_ids":null,"working_directories":null,)"
                    R"("updated_until":null,"favorite_only":false}})"),
      "list_sessions");
  const JsonArray& items = page.find("items")->as_array();
  if (items.size() != 1) fail_child("the scan found " + std::to_string(items.size()) + " sessions, not 1");
  return *items.front().find_string("session_id");
}

// Bytes of tool output in the transcript: each result's text, counted once
// (the transcript carries it twice, in the block and in its own copy).
std::uint64_t tool_output_bytes(const stdfs::path& file) {
  std::uint64_t bytes = 0;
  auto visitor = [&](std::uint64_t, JsonValue&& record) -> Result<JsonlVisit> {
    if (const JsonValue* result = record.find("toolUseResult"); result != nullptr) {
      if (const std::string* out = result->find_string("stdout"); out != nullptr) bytes += out->size();
    }
    return JsonlVisit::next;
  };
  if (!read_jsonl_records(file, SourceReadLimits{}, visitor)) fail_child("cannot read the transcript");
  return bytes;
}

int parent_main() {
  const std::uint64_t mib = env_u64("QUENDREL_BENCH_VIEW_MIB", 60);
  const std::uint64_t rounds = std::max<std::uint64_t>(1, env_u64("QUENDREL_BENCH_ROUNDS", 3));
  const char* dir = std::getenv("QUENDREL_BENCH_DIR");
  if (dir == nullptr) dir = std::getenv("TMPDIR");
  const stdfs::path folder = stdfs::path(dir != nullptr ? dir : "/tmp") / "quendrel-session-view-bench";
  stdfs::remove_all(folder);

  HomeFolderCorpus home = empty_home_folder(folder / "home");
  const stdfs::path data_home = folder / "data";
  std::mt19937_64 rng(kSeed);
  std::printf("writing a %llu MiB Claude Code transcript in %s...\n", static_cast<unsigned long long>(mib),
              folder.c_str());
  write_claude_code_conversation(home, home.claude_code_root / "-home-dev-view", "view-4c2d-4525-8d03-000000000001",
                                 "/home/dev/view", mib << 20, 0, rng);
  const stdfs::path transcript = home.transcripts.back();
  fit_under(transcript, SourceReadLimits{}.max_source_bytes);
  const double file_mib = static_cast<double>(stdfs::file_size(transcript)) / kMiB;
  const double tool_mib = static_cast<double>(tool_output_bytes(transcript)) / kMiB;

  std::string session_id;
  {
    Server server(home.home, data_home);
    session_id = scan_and_find_session(server);
  }
  stdfs::path data;  // the application's data folder, the one that holds the index
  for (const auto& entry : stdfs::directory_iterator(data_home)) {
    if (stdfs::exists(entry.path() / "index.sqlite3")) data = entry.path();
  }
  if (data.empty()) fail_child("the scan left no index database");
  const char* keep_answer = std::getenv("QUENDREL_BENCH_ANSWER");

  double view_seconds = 0, view_peak = 0, view_growth = 0;
  std::uint64_t answer_bytes = 0;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    Server server(home.home, data_home);
    const Resident before = resident_of(server.pid());
    std::FILE* save = keep_answer != nullptr && round + 1 == rounds ? std::fopen(keep_answer, "wb") : nullptr;
    const Server::Answer answer =
        server.invoke("get_session_view", R"({"sessionId":")" + session_id + "\"}", false, save);
    if (save != nullptr) std::fclose(save);
    if (answer.status != 200) fail_child("get_session_view answered " + std::to_string(answer.status));
    const Resident after = resident_of(server.pid());
    const double peak = static_cast<double>(after.peak_kib) / 1024.0;
    view_seconds = round == 0 ? answer.seconds : std::min(view_seconds, answer.seconds);
    view_peak = std::max(view_peak, peak);
    view_growth = std::max(view_growth, static_cast<double>(after.peak_kib - before.now_kib) / 1024.0);
    answer_bytes = answer.body_bytes;
    std::printf("  view %llu: %.3f s, peak %.1f MiB\n", static_cast<unsigned long long>(round + 1), answer.seconds,
                peak);
  }

  double jsonl_seconds = 0, jsonl_peak = 0, reload_seconds = 0, reload_peak = 0, reply_seconds = 0,
         reply_peak = 0;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    const Measured j = run_child({"jsonl", transcript.string()});
    const Measured l = run_child({"reload", home.home.string(), data.string(), session_id});
    const Measured r = run_child({"reply", home.home.string(), data.string(), session_id});
    jsonl_seconds = round == 0 ? j.seconds : std::min(jsonl_seconds, j.seconds);
    reload_seconds = round == 0 ? l.seconds : std::min(reload_seconds, l.seconds);
    reply_seconds = round == 0 ? r.seconds : std::min(reply_seconds, r.seconds);
    jsonl_peak = std::max(jsonl_peak, j.peak_mib);
    reload_peak = std::max(reload_peak, l.peak_mib);
    reply_peak = std::max(reply_peak, r.peak_mib);
  }

  std::printf("\ntranscript %.1f MiB (%.1f MiB of tool output), answer %.1f MiB; best of %llu\n", file_mib,
              tool_mib, static_cast<double>(answer_bytes) / kMiB, static_cast<unsigned long long>(rounds));
  std::printf("%-44s %8.3f s   limit 3 x JSONL reader %8.3f s   ours/reader %.2fx  %s\n",
              "get_session_view through --serve", view_seconds, 3 * jsonl_seconds, view_seconds / jsonl_seconds,
              view_seconds <= 3 * jsonl_seconds ? "within" : "OVER");
  std::printf("%-44s %8.1f MiB limit 4 x transcript   %8.1f MiB ours/file   %.2fx  %s\n",
              "  peak resident of that process", view_peak, 4 * file_mib, view_peak / file_mib,
              view_peak <= 4 * file_mib ? "within" : "OVER");
  std::printf("%-44s %8.1f MiB\n", "  of which grown during the view", view_growth);
  std::printf("%-44s %8.3f s   peak %8.1f MiB\n", "JSONL reader alone (the limit)", jsonl_seconds, jsonl_peak);
  std::printf("%-44s %8.3f s   peak %8.1f MiB\n", "re-read alone (reload_session_source)", reload_seconds,
              reload_peak);
  std::printf("%-44s %8.3f s   peak %8.1f MiB\n", "re-read and answer written (run_command)", reply_seconds,
              reply_peak);

  if (std::getenv("QUENDREL_BENCH_KEEP") == nullptr) stdfs::remove_all(folder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench_name = "session view bench";
  if (argc > 1 && std::string(argv[1]) == "--child") return child_main(argc, argv);
  return parent_main();
}
