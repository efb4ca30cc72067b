// Runs the shell demo as a child process in serve mode and talks to it over
// plain sockets, so that every byte of a request is the test's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrel::shell::testing {

struct HttpResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// The status of an answer's status line ("HTTP/1.1 200 OK"); 0 when it has none.
int status_of(std::string_view answer);

// Sends one request text to 127.0.0.1:port and reads the whole answer (the
// request should say "Connection: close"). Nothing when no answer came.
std::optional<HttpResponse> send_http(std::uint16_t port, const std::string& request,
                                      const std::string& address = "127.0.0.1");

// One connection to 127.0.0.1:port, written and read byte for byte.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Sends all of it; false when the server no longer takes it.
  bool send(std::string_view text);
  // Whether something came to read (without waiting).
  bool readable();
  // What arrives until the server closes, `patience` passes, or (when given)
  // `wanted` has come.
  std::string read(std::chrono::milliseconds patience, std::string_view wanted = {});
  // What arrives until the server closes, `patience` passes, or `done` says
  // that what came is enough.
  std::string read_until(std::chrono::milliseconds patience,
                         const std::function<bool(std::string_view)>& done);
  bool closed() const { return closed_; }
  // The client's end of the connection.
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// Whether the server has read all that `client` sent: none of it is left in
// the client's queue, and none waits unread at the server's end of the
// connection, as the system's table of TCP sockets shows it (the server's
// descriptors, in its own thread or process, are not touched).
bool read_by_the_server(const RawConnection& client);

// A POST /invoke request text with the usual headers and a body.
std::string invoke_request(std::uint16_t port, const std::string& encoded_command, const std::string& token,
                           const std::string& body, const std::vector<std::string>& extra_headers = {});

// Where a started process's standard output and error go.
struct DemoStreams {
  // Its stdout: a pipe this object reads, or one whose reader is gone from
  // the start.
  bool stdout_unread = false;
  // Its stderr: a file this object reads, or a pipe whose reader is gone.
  bool stderr_unread = false;
  // Its stderr: a pipe that is full from the start, kept open and never
  // read, so that a write to it waits for good.
  bool stderr_full = false;
};

class DemoProcess {
 public:
  // Starts the demo (or `program`) with `arguments` and the environment
  // additions ("NAME=value", in place of a variable of that name); HOME is a
  // fresh temporary folder.
  DemoProcess(std::vector<std::string> arguments, std::vector<std::string> environment = {},
              std::string program = {}, DemoStreams streams = {});
  ~DemoProcess();

  // The next line of its stdout, waiting up to `patience`.
  std::optional<std::string> read_line(std::chrono::milliseconds patience = std::chrono::seconds(30));
  // Reads the "Serving Quendrel at ..." line and takes the port and token.
  bool wait_until_serving();

  // Its stdout is read no more: the reader is gone, as when a script that
  // read the first line closes the pipe.
  void close_stdout();

  // Waits for the exit and answers the exit status (-1 when killed by a
  // signal, -2 when it had to be killed after `patience`).
  int wait_for_exit(std::chrono::milliseconds patience = std::chrono::seconds(30));
  // After wait_for_exit: the signal that ended it, 0 when it exited.
  int ending_signal() const { return ending_signal_; }
  void signal(int number);
  std::string stderr_text();

  pid_t pid() const { return pid_; }
  // What the kernel shows of the process as it runs now: its environment
  // as /proc/PID/environ holds it, and where each of its descriptors leads.
  std::string environment_shown() const;
  std::vector<std::string> descriptor_targets() const;
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& home() const { return home_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int full_stderr_reader_ = -1;  // the read end of a full stderr, never read
  std::string stderr_path_;
  std::string home_;
  std::string buffered_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::optional<int> status_;
  int ending_signal_ = 0;
};

}  // namespace quendrel::shell::testing
