// The loopback bridge: the same commands over HTTP on 127.0.0.1, for a
// browser and for scripts, when no window is shown.
//
//   POST /invoke/<percent-encoded command name>
//        header X-Quendrel-Token: TOKEN
//        body: a JSON value of the arguments (empty: none), or raw bytes with
//        Content-Type application/octet-stream (the file writes)
//        -> 200 the resolved JSON value, 422 the rejection value
//   GET  /events  (same header): a server-sent event stream, one event per
//        emit: "event: <name>" and "data: <payload JSON>"
//   GET  /<file>: the embedded files; HTML pages get the bridge script.
// Every request must name 127.0.0.1:PORT or localhost:PORT as its Host and,
// when it has an Origin, come from that origin (403 otherwise). The target's
// path is decoded once, and a target whose path would say something else
// than its text (an encoded "/", "\" or ".", a NUL, a dot segment) is
// refused (400); every route but the page's own files needs the token (401),
// checked on the very path that is routed. Bodies past the cap get 413,
// however they are framed, as soon as the cap is passed. No CORS headers are
// ever sent, so no other site's page can read an answer.
//
// One thread serves every connection, without blocking on any: a client
// that is slow to send, or sends nothing, holds only its socket until its
// time runs out (408), event streams (16 at most) are written from the same
// thread, long bodies are parsed on a thread of their own, and the commands
// run elsewhere. At most 256 connections are open,
// and no more than a quarter of the descriptors the process may have; a new
// one past that takes the place of an idle one (or, failing that, of the one
// whose request has been arriving the longest), and waits in the backlog
// while every connection is being answered. Each turn of the loop serves one
// request and a bounded share of its answer to each connection.
//
// Memory is budgeted: what a parsed body may take is bounded by its size
// (arguments_memory_bound), the bodies being read or parsed and the
// arguments of the requests not yet answered share one budget (503 for a
// body past it), and large answers waiting for their callers share another
// (503 in place of an answer past it; one is always let through).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "domain/json_value.h"
#include "platform/shell/embedded_files.h"
#include "platform/shell/invoke.h"

namespace quendrel::shell {

// Host header check: exactly "127.0.0.1:PORT" or "localhost:PORT".
bool is_allowed_host(std::string_view host, std::uint16_t port);
// Origin header check: "http://127.0.0.1:PORT" or "http://localhost:PORT".
bool is_allowed_origin(std::string_view origin, std::uint16_t port);
// The command name of a request target "/invoke/<name>[?query]".
tl::expected<std::string, std::string> command_from_target(std::string_view target);
// One server-sent event.
std::string server_sent_event(std::string_view event, const JsonValue& payload);

class LoopbackServer {
 public:
  // Called on the bridge's threads (the one that serves every connection,
  // or the one that parses long bodies): it must hand the request on and
  // return; the responder answers from any thread.
  using Dispatch = std::function<void(InvokeRequest, InvokeResponder)>;

  // How long a client may take: to send the first byte of a request, its
  // head once begun, the whole request, and to take an answer.
  struct Timeouts {
    std::chrono::milliseconds idle{5000};
    std::chrono::milliseconds head{10000};
    std::chrono::milliseconds request{30000};
    std::chrono::milliseconds write{30000};
  };

  struct Settings {
    std::optional<std::uint16_t> port;  // none or 0: the system chooses
    std::string token;
    const EmbeddedFiles* files = nullptr;
    std::string entry = "index.html";
    std::size_t max_body_bytes = 64u << 20;
    // Large answers kept for their callers on all connections together,
    // until sent or dropped; a large answer past it gets 503 instead.
    std::size_t max_answer_bytes = 128u << 20;
    // Whether dialogs are answered (scripted answers, for tests): the page then
    // takes the same roads as in the window.
    bool dialogs_answered = false;
    Timeouts timeouts;
  };

  // Binds 127.0.0.1; requests wait in the backlog until `start`.
  static tl::expected<std::unique_ptr<LoopbackServer>, std::string> bind(Settings settings, Dispatch dispatch);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // Serves on a thread of its own.
  void start();
  // Sends an event to every open event stream.
  void publish(std::string_view event, const JsonValue& payload);
  // Ends the event streams, answers waiting requests with 503, stops;
  // answers already given reach their callers for a short while (a second,
  // and never past the flush deadline of begin_stop).
  void stop();
  // Stops without waiting, and without cutting short what commands still
  // work on: their answers reach their callers as they come until
  // `flush_deadline`, when the requests still waiting get 503 and the
  // bridge's thread ends; stop then only waits for it.
  void begin_stop(std::chrono::steady_clock::time_point flush_deadline);

  struct State;

 private:
  explicit LoopbackServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quendrel::shell
