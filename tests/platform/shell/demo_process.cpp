/*
 * Starts a program as a child process and speaks HTTP to a server over plain sockets. The
 * DemoProcess constructor prepares a home folder, pipes and environment and spawns the child;
 * wait_until_serving then reads the port and token from its first line of output. Those two values
 * go into invoke_request, whose text is sent with send_http or over a RawConnection. The child is
 * reaped once, by wait_for_exit or else by the destructor, and status_ records that this has
 * happened. A few functions look at sockets and processes from outside through /proc.
 */
#include "demo_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; the constructor copies the child's environment
// from it.
extern char** environ;

namespace quendrel::shell::testing {

std::optional<HttpResponse> send_http(std::uint16_t port, const std::string& request,
                                      const std::string& address) {
  // Close-on-exec, like the other descriptors made here, so that a child spawned meanwhile does
  // not inherit the socket and hold the connection open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole test program.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // Goes on to read instead of giving up: a server may refuse a long request and answer before
    // it has taken all of it.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 30 seconds start anew with each piece. A server that keeps the connection open costs
    // that wait, after which what has arrived is still used.
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The first blank line parts head from body. Without one the result is nothing, even if some
  // bytes came.
  auto split = text.find("\r\n\r\n");
  if (split == std::string::npos) return std::nullopt;
  HttpResponse response;
  response.head = text.substr(0, split);
  response.body = text.substr(split + 4);
  response.status = status_of(response.head);
  // Bodies of this server come with a length; a chunked one (the event
  // stream) is left as it came.
  return response;
}

int status_of(std::string_view answer) {
  int status = 0;
  // The copy ends in NUL, which a string_view need not. %*d skips the minor version, so "HTTP/1.1
  // 200 OK" gives 200; text that does not match leaves the 0.
  std::sscanf(std::string(answer.substr(0, 16)).c_str(), "HTTP/1.%*d %d", &status);
  return status;
}

RawConnection::RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  // Nothing is thrown on failure, so a test has to ask connected() before it relies on the
  // connection.
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The kernel may take only part of the text at a time. On false, an unknown part of it may already
// have reached the server.
bool RawConnection::send(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::readable() {
  pollfd p{fd_, POLLIN, 0};
  // A connection closed by the server also counts as readable, since its end can be read without
  // waiting.
  return ::poll(&p, 1, 0) > 0;
}

// An empty `wanted` is found in every text and would stop the read at once, so it is taken to mean
// no condition.
std::string RawConnection::read(std::chrono::milliseconds patience, std::string_view wanted) {
  return read_until(patience, [wanted](std::string_view text) {
    return !wanted.empty() && text.find(wanted) != std::string_view::npos;
  });
}

// `done` sees all the text of this call, first of all an empty one. Each call starts afresh, so
// words split over two calls are not recognised, and bytes that came along behind the wanted ones
// are returned too.
std::string RawConnection::read_until(std::chrono::milliseconds patience,
                                      const std::function<bool(std::string_view)>& done) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + patience;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < until) {
    if (done(text)) break;
    pollfd p{fd_, POLLIN, 0};
    // Waits in slices of 20 ms so that `patience` is looked at again even when nothing comes.
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero is an orderly end and a negative result a broken connection; both count as closed,
    // while running out of patience does not.
    if (n <= 0) {
      closed_ = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool read_by_the_server(const RawConnection& client) {
  int queued = 0;
  // Counts bytes the other side has not acknowledged. An acknowledgement only says that the
  // server's kernel has them, which is why its receive queue is looked up below.
  if (::ioctl(client.descriptor(), SIOCOUTQ, &queued) != 0 || queued != 0) return false;
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(client.descriptor(), reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
  sockaddr_in server{};
  length = sizeof server;
  if (::getpeername(client.descriptor(), reinterpret_cast<sockaddr*>(&server), &length) != 0) return false;
  // "sl local_address rem_address st tx_queue:rx_queue ...", addresses as
  // hexadecimal ADDRESS:PORT; the server's end is the one whose remote end
  // is the client.
  const auto port_of = [](const std::string& address) {
    const std::size_t colon = address.find(':');
    return colon == std::string::npos ? 0ul : std::strtoul(address.c_str() + colon + 1, nullptr, 16);
  };
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    // The client's own socket may be listed too, with the two ports the other way round. Ports
    // from the socket calls are in network order and need ntohs before they compare with the
    // table.
    if (port_of(local) != ntohs(server.sin_port) || port_of(remote) != ntohs(own.sin_port)) continue;
    const std::size_t colon = queues.find(':');
    // In "00000000:00000005" five bytes still wait to be read, so the answer is false.
    return colon != std::string::npos && std::strtoul(queues.c_str() + colon + 1, nullptr, 16) == 0;
  }
  return false;
}

// `encoded_command` and the extra headers go in as they are: the caller does the percent-encoding
// and leaves off the line ends. An empty token leaves its header out. "Connection: close" lets
// send_http see the end of the answer.
std::string invoke_request(std::uint16_t port, const std::string& encoded_command, const std::string& token,
                           const std::string& body, const std::vector<std::string>& extra_headers) {
  // Appended to one buffer sized up front: a stream copied a body of tens of
  // megabytes several times, which took seconds on a busy machine.
  std::string head = "POST /invoke/" + encoded_command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!token.empty()) head += "X-Quendrel-Token: " + token + "\r\n";
  for (const auto& header : extra_headers) head += header + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  std::string text;
  text.reserve(head.size() + body.size());
  text += head;
  text += body;
  return text;
}

DemoProcess::DemoProcess(std::vector<std::string> arguments, std::vector<std::string> environment,
                         std::string program, DemoStreams streams) {
  if (program.empty()) program = QUENDREL_SHELL_DEMO;
  // An array, because mkdtemp writes the final name over the X's.
  char home_template[] = "/tmp/quendrel-shell-test-XXXXXX";
  home_ = ::mkdtemp(home_template);
  stderr_path_ = home_ + "/stderr.txt";

  int out[2];
  // Close-on-exec keeps the pipe ends from the child; the copies made by dup2 below do not carry
  // the flag and stay open in it.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  // A pipe without a reader: its read end closed before the start; or one
  // filled up before it, whose read end stays here unread.
  int unread_error[2] = {-1, -1};
  const bool error_pipe = streams.stderr_unread || streams.stderr_full;
  if (error_pipe && ::pipe2(unread_error, O_CLOEXEC) != 0) return;
  // With no reader left, the child's first write to stdout fails or raises SIGPIPE, and read_line
  // here has nothing to read.
  if (streams.stdout_unread) {
    ::close(out[0]);
    out[0] = -1;
  }
  if (streams.stderr_full) {
    // Without O_NONBLOCK the write that finds the pipe full would wait for ever. The flag belongs
    // to the open pipe, which the child shares, so it is taken back afterwards; otherwise the
    // child's writes would fail instead of waiting.
    const int flags = ::fcntl(unread_error[1], F_GETFL);
    ::fcntl(unread_error[1], F_SETFL, flags | O_NONBLOCK);
    // A pipe holds whole pages: writes of a page fill it to the brim.
    const std::string page(4096, 'x');
    while (::write(unread_error[1], page.data(), page.size()) > 0) {
    }
    ::fcntl(unread_error[1], F_SETFL, flags);
    // Held open until the destructor, since closing it would turn the child's waiting write into a
    // broken pipe.
    full_stderr_reader_ = unread_error[0];
  } else if (unread_error[0] >= 0) {
    ::close(unread_error[0]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (error_pipe) {
    posix_spawn_file_actions_adddup2(&actions, unread_error[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Keeps the tester's own settings and data folder out of the child's run.
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("QUENDREL_")) {
      continue;
    }
    // An addition takes the place of the variable of its name (PATH).
    bool replaced = false;
    for (const auto& extra : environment) {
      const std::size_t equals = extra.find('=');
      // Compared up to and including the equals sign: "PATH=/x" replaces PATH but not a variable
      // called PATHS.
      replaced = replaced || (equals != std::string::npos && entry.starts_with(extra.substr(0, equals + 1)));
    }
    if (!replaced) env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + home_);
  for (auto& extra : environment) env_text.push_back(extra);
  // These pointers lead into env_text, which must not grow or change from here until the spawn.
  // The same holds for argv and argv_text.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text;
  argv_text.emplace_back(program);
  for (auto& a : arguments) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Started as from a shell: every signal at its default and none blocked,
  // whatever this test process does with them (the HTTPS servers of the
  // updater's tests ignore SIGPIPE here).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and the defaults set above are ignored unless these flags name them.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // No search through PATH takes place, so `program` has to be a path. With -1 the destructor
  // knows there is no child to end.
  if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent gives up its write ends, this one and that of stdout above. If it kept the latter,
  // read_line would never see the end of the output.
  if (unread_error[1] >= 0) ::close(unread_error[1]);
  stdout_fd_ = out[0];
}

void DemoProcess::close_stdout() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  // Keeps the destructor from closing the number again, when it might belong to another file.
  // Lines already buffered can still be read.
  stdout_fd_ = -1;
}

DemoProcess::~DemoProcess() {
  // Once the child has been reaped its number may go to another process, so it is signalled only
  // while no status is known. Ending it first also keeps it from writing into the folder removed
  // below.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (full_stderr_reader_ >= 0) ::close(full_stderr_reader_);
  std::error_code error;
  std::filesystem::remove_all(home_, error);
}

std::optional<std::string> DemoProcess::read_line(std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // One read may bring several lines. With "a\nb\n" buffered, this call answers "a" and the next
    // one "b" without touching the pipe.
    auto end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    // Worked out anew in each round, so that `patience` covers the whole line and not every piece
    // of it.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdout_fd_ < 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    // An unfinished last line is not returned; it stays in the buffer.
    if (n <= 0) return std::nullopt;
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool DemoProcess::wait_until_serving() {
  // Takes one line whatever it says, so this has to come before other reads of stdout.
  auto line = read_line();
  if (!line) return false;
  static const std::regex kServing(
      R"(^Serving Quendrel at http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})$)");
  std::smatch match;
  if (!std::regex_match(*line, match, kServing)) return false;
  port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
  token_ = match[2].str();
  return true;
}

int DemoProcess::wait_for_exit(std::chrono::milliseconds patience) {
  // A child can be waited for only once, so later calls answer from the stored status.
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    // WNOHANG returns at once while the child runs, which lets the loop keep its own deadline.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ending_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return *status_;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      // ending_signal_ stays 0 here, so -2 is the only sign that the child was killed for taking
      // too long.
      status_ = -2;
      return *status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void DemoProcess::signal(int number) {
  ::kill(pid_, number);
}

// While the child runs this is what it has written so far. It is empty when stderr went to a pipe,
// as no file is made then.
std::string DemoProcess::stderr_text() {
  std::ifstream in(stderr_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string DemoProcess::environment_shown() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/environ", std::ios::binary);
  // The entries are separated by NUL bytes, which this way of copying keeps.
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> DemoProcess::descriptor_targets() const {
  std::vector<std::string> targets;
  std::error_code error;
  // With `error` given, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
    std::error_code unreadable;
    // A link that cannot be read adds an empty string, so the descriptor still counts.
    targets.push_back(std::filesystem::read_symlink(entry.path(), unreadable).string());
  }
  return targets;
}

}  // namespace quendrel::shell::testing
