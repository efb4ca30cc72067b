#include "platform/shell/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs/file_descriptor.h"
#include "platform/shell/bridge.h"
#include "platform/shell/http_request.h"
#include "platform/shell/percent_encoding.h"
#include "platform/shell/task_runtime.h"
#include "platform/shell/token.h"

namespace quendrel::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kInvokePrefix = "/invoke/";
constexpr std::string_view kEventsPath = "/events";
constexpr std::string_view kTokenHeader = "X-Quendrel-Token";

// After a refusal the rest of what the client sends is read and dropped for
// this long, so that the refusal reaches it before the connection closes.
constexpr auto kDrainTime = std::chrono::seconds(2);
// How long a stop waits for answers already given to reach their callers.
constexpr auto kStopFlushTime = std::chrono::seconds(1);
constexpr auto kKeepAlive = std::chrono::seconds(15);

// Open connections at most, and at most this share of the descriptors the
// process may open: the rest are for the scans and the databases. A new one
// past that takes the place of an idle one. Event streams at most.
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kDescriptorShare = 4;
constexpr std::size_t kMaxEventStreams = 16;
// Events a slow reader may leave unread before its stream is cut off.
constexpr std::size_t kMaxStreamBacklogBytes = 4u << 20;
// Request bodies being read on all connections together, in bodies of the
// largest size.
constexpr std::uint64_t kBodiesInFlight = 4;
constexpr std::size_t kReadBytes = 65536;
// What one connection is sent in one turn of the loop at most, so that a
// client reading fast cannot keep the others (and the commands' answers)
// waiting; the rest goes when its socket is writable again.
constexpr std::size_t kWriteBytesPerTurn = 1u << 20;
// Connections taken from the backlog in one turn at most.
constexpr int kAcceptsPerTurn = 64;
// How long a new connection may stay silent before it can be made to give
// way: a client sends its request a moment after connecting, and dropping
// it then only trades one newcomer for another.
constexpr auto kSilenceBeforeDrop = std::chrono::milliseconds(250);

// epoll keys: the listening socket, the wake-up, then one per connection.
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;

using fs::UniqueFd;

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "NAME:PORT" with NAME one of the loopback names.
bool is_loopback_authority(std::string_view authority, std::uint16_t port) {
  std::string suffix = ":" + std::to_string(port);
  if (!authority.ends_with(suffix)) return false;
  std::string_view name = authority.substr(0, authority.size() - suffix.size());
  return name == "127.0.0.1" || equals_ignoring_case(name, "localhost");
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Content";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// One answer with a known length.
struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // A file of the page, kept once for every answer that sends it.
  std::shared_ptr<const std::string> file;
  bool page = false;   // a file of the page: it carries the page's policy
  bool close = false;  // the connection ends after it
};

// The headers every answer carries: nothing is cached, sniffed, referred or
// framed, and no CORS header is ever sent.
void append_security_headers(std::string& out) {
  out +=
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
      "X-Frame-Options: DENY\r\n";
}

// The status line and headers; the body follows them on the wire.
std::string answer_head(const HttpAnswer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  out += reason_phrase(answer.status);
  out += "\r\nContent-Type: " + answer.content_type +
         "\r\nContent-Length: " + std::to_string(answer.file ? answer.file->size() : answer.body.size());
  out += "\r\n";
  append_security_headers(out);
  if (answer.page) out += "Content-Security-Policy: " + std::string(kContentSecurityPolicy) + "\r\n";
  if (answer.close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Bodies this large are sent from their own buffer rather than copied behind
// the head: a session view's answer is tens of megabytes.
constexpr std::size_t kCopiedBodyBytes = 64 * 1024;

HttpAnswer refusal(int status, std::string_view text) {
  HttpAnswer answer;
  answer.status = status;
  write_json_string(text, answer.body);
  answer.close = true;
  return answer;
}

constexpr std::string_view kStoppingText = "The server is stopping";

HttpAnswer busy_reading() { return refusal(503, "The server is busy reading other requests"); }
HttpAnswer busy_sending() { return refusal(503, "The server is busy sending other answers"); }

// An event stream's bytes as one chunk (or as they are, without chunks).
std::string stream_piece(std::string_view text, bool chunked) {
  if (!chunked) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string size;
  for (std::size_t n = text.size(); n > 0; n >>= 4) size.insert(size.begin(), kHex[n & 0xF]);
  return size + "\r\n" + std::string(text) + "\r\n";
}

// The media type of a Content-Type value, in lower case, without parameters.
std::string media_type(const std::string* content_type) {
  if (content_type == nullptr) return "";
  std::string_view type = std::string_view(*content_type).substr(0, content_type->find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return lower_case(type);
}

void set_thread_name(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace

bool is_allowed_host(std::string_view host, std::uint16_t port) { return is_loopback_authority(host, port); }

bool is_allowed_origin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  return is_loopback_authority(origin.substr(kScheme.size()), port);
}

tl::expected<std::string, std::string> command_from_target(std::string_view target) {
  auto path = decode_request_path(target);
  if (!path) return tl::unexpected("the command name is not percent-encoded: " + path.error());
  if (!path->starts_with(kInvokePrefix)) return tl::unexpected(std::string("not an invoke address"));
  std::string name = path->substr(kInvokePrefix.size());
  if (name.empty()) return tl::unexpected(std::string("the command name is empty"));
  return name;
}

std::string server_sent_event(std::string_view event, const JsonValue& payload) {
  // Compact JSON never holds a raw line break, so one data line carries it.
  std::string text = "event: ";
  text += event;
  text += "\ndata: ";
  write_json(payload, text);
  text += "\n\n";
  return text;
}

// What other threads hand the bridge's thread: the answers of commands, the
// events to stream, and the stop. It outlives the server (an answer may come
// after the stop), and so does the wake-up it owns.
struct LoopbackInbox {
  struct Reply {
    std::uint64_t connection = 0;
    std::uint64_t serial = 0;
    int status = 200;
    std::string body;
    bool close = false;  // the connection ends after it
  };

  UniqueFd wake;
  std::mutex mutex;
  std::deque<Reply> replies;
  std::deque<std::string> events;
  bool stopping = false;
  // Answers already given are sent until then at the latest.
  std::optional<std::chrono::steady_clock::time_point> flush_deadline;
  bool closed = false;  // the server is gone: nothing more is taken
  // Memory of requests that have left the bridge's thread, counted against
  // the budget of the bodies being read: bodies being parsed, and each
  // request's arguments until it is answered.
  std::atomic<std::uint64_t> held_request_bytes{0};
  // Set by the stop: a long body's parse under way gives up.
  std::atomic<bool> stop_parsing{false};

  bool is_stopping() {
    const std::lock_guard<std::mutex> lock(mutex);
    return stopping || closed;
  }

  void ring() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
  }
  void post_reply(Reply reply) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    replies.push_back(std::move(reply));
    ring();
  }
};

namespace {

// Counts bytes in LoopbackInbox::held_request_bytes for as long as it lives.
class HeldRequestBytes {
 public:
  HeldRequestBytes(std::shared_ptr<LoopbackInbox> inbox, std::uint64_t bytes)
      : inbox_(std::move(inbox)), bytes_(bytes) {
    inbox_->held_request_bytes += bytes_;
  }
  ~HeldRequestBytes() {
    if (inbox_) inbox_->held_request_bytes -= bytes_;
  }
  HeldRequestBytes(HeldRequestBytes&& other) noexcept
      : inbox_(std::move(other.inbox_)), bytes_(std::exchange(other.bytes_, 0)) {}
  HeldRequestBytes(const HeldRequestBytes&) = delete;
  HeldRequestBytes& operator=(const HeldRequestBytes&) = delete;
  HeldRequestBytes& operator=(HeldRequestBytes&&) = delete;

 private:
  std::shared_ptr<LoopbackInbox> inbox_;
  std::uint64_t bytes_;
};

// What a request holds while it is with a command: its arguments' value, or
// its raw bytes.
std::uint64_t request_bytes(const InvokeRequest& request) {
  if (const std::string* bytes = request.bytes()) return bytes->capacity();
  return json_value_bytes(*request.arguments());
}

// Hands a request to the commands. Its memory stays counted until its one
// answer is given (the sink, which holds the count, goes with the answer),
// and the answer is posted for the connection's thread to send.
void hand_on(const std::shared_ptr<LoopbackInbox>& inbox, const LoopbackServer::Dispatch& dispatch,
             std::uint64_t connection, std::uint64_t serial, InvokeRequest request) {
  auto held = std::make_shared<HeldRequestBytes>(inbox, request_bytes(request));
  InvokeResponder responder(request.command, [inbox, connection, serial, held](InvokeReply reply) {
    LoopbackInbox::Reply out;
    out.connection = connection;
    out.serial = serial;
    out.status = reply.resolved ? 200 : 422;
    out.body = std::move(reply.json);
    inbox->post_reply(std::move(out));
  });
  dispatch(std::move(request), std::move(responder));
}

// Posts the refusal of a request that no command took, for the
// connection's thread to send; `close` ends the connection after it.
void post_refusal(LoopbackInbox& inbox, std::uint64_t connection, std::uint64_t serial, int status,
                  std::string_view text, bool close) {
  LoopbackInbox::Reply refused;
  refused.connection = connection;
  refused.serial = serial;
  refused.status = status;
  refused.close = close;
  write_json_string(text, refused.body);
  inbox.post_reply(std::move(refused));
}

// Where a request goes, decided from its head before its body is read.
struct Route {
  enum class Kind { invoke, events, script, file } kind = Kind::file;
  std::string command;   // invoke
  std::string file_key;  // file
};

// One client connection, owned by the bridge's thread.
struct Connection {
  enum class Phase {
    reading,    // a request is arriving (or none has begun yet)
    answering,  // the request is with a command, or its answer is being sent
    streaming,  // an event stream
    draining,   // refused: what still comes is dropped, then it closes
  };

  Connection(std::uint64_t key, UniqueFd socket, HttpRequestReader::Limits limits, Clock::time_point now,
             std::uint64_t turn)
      : id(key),
        fd(std::move(socket)),
        reader(limits),
        limits(limits),
        accepted_turn(turn),
        idle_since(now),
        progress_at(now) {}

  // Ready for the connection's next request.
  void next_request(Clock::time_point now) {
    answered = true;
    reader = HttpRequestReader(limits);
    phase = Phase::reading;
    idle_since = now;
    request_began = std::nullopt;
    counted_body = 0;
    head_only = false;
  }

  std::uint64_t id;
  UniqueFd fd;
  HttpRequestReader reader;
  HttpRequestReader::Limits limits;
  Phase phase = Phase::reading;
  std::string input;   // read, not yet taken by the reader
  std::string output;  // to send
  // A large answer's body, sent after `output` from the buffer the command
  // wrote it into (or the kept file); `sent` counts through both.
  std::shared_ptr<const std::string> body_out;
  std::size_t sent = 0;

  std::size_t queued() const { return output.size() + (body_out ? body_out->size() : 0); }
  bool output_pending() const { return sent < queued(); }
  bool close_after_output = false;
  bool keep_alive = true;
  bool head_only = false;
  bool answered = false;  // a request of it was answered
  bool peer_closed = false;
  bool chunked_stream = true;
  Route route;               // of the request being read
  std::uint64_t serial = 0;  // of the request whose answer is awaited
  bool awaiting_reply = false;
  std::uint64_t counted_body = 0;    // of the bodies in flight
  std::uint64_t counted_answer = 0;  // of the answers in flight
  std::uint64_t accepted_turn;     // of the loop
  Clock::time_point idle_since;
  std::optional<Clock::time_point> request_began;
  Clock::time_point progress_at;  // the last byte sent
  Clock::time_point drain_until;
  std::uint32_t interest = 0;
};

}  // namespace

struct LoopbackServer::State {
  Settings settings;
  Dispatch dispatch;
  UniqueFd listener;
  int port = 0;
  UniqueFd epoll;
  std::shared_ptr<LoopbackInbox> inbox = std::make_shared<LoopbackInbox>();
  std::thread thread;

  // The bridge's thread only.
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::uint64_t next_key = 2;
  std::uint64_t next_serial = 1;
  std::size_t streams = 0;
  std::uint64_t bodies_in_flight = 0;
  // Large answers kept apart for sending, on every connection together.
  std::uint64_t answers_in_flight = 0;
  std::size_t max_connections = kMaxConnections;
  std::uint64_t turn = 0;
  // The page's files as sent, each inflated on its first request.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> files;
  bool listening = false;
  Clock::time_point listen_again_at;
  std::vector<std::uint64_t> resume;  // connections with a next request in their input
  std::optional<Clock::time_point> stop_deadline;
  Clock::time_point next_keep_alive = Clock::now() + kKeepAlive;
  // Parses the bodies too long to be parsed on the bridge's thread, one at
  // a time; stopped after the bridge's thread.
  TaskRuntime parser{1};

  void run();
  void accept_connections(Clock::time_point now);
  std::optional<std::uint64_t> connection_to_drop(Clock::time_point now);
  void on_readable(Connection& connection, Clock::time_point now);
  void on_writable(Connection& connection, Clock::time_point now);
  void take_input(Connection& connection, Clock::time_point now);
  std::optional<HttpAnswer> check_head(Connection& connection, Route& route);
  void handle_request(Connection& connection, Route route, Clock::time_point now);
  void answer_invoke(Connection& connection, Route route);
  void open_event_stream(Connection& connection);
  HttpAnswer serve_file(const Route& route);
  // These two answer false when the connection has ended meanwhile (and is
  // gone with everything it held).
  bool send_answer(Connection& connection, HttpAnswer answer);
  bool write_out(Connection& connection, Clock::time_point now);
  void output_done(Connection& connection, Clock::time_point now);
  void take_inbox(Clock::time_point now);
  void check_deadlines(Clock::time_point now);
  // Answers already given are sent until `deadline`.
  // The stop, the bridge's thread ending by `deadline`. With
  // `answers_awaited`, the requests that commands still work on are
  // answered as their answers come until then; without, 503 at once.
  void begin_stop(Clock::time_point now, Clock::time_point deadline, bool answers_awaited);
  // The requests still waiting for their commands get 503.
  void refuse_the_waiting();
  void update_interest(Connection& connection);
  void close_connection(std::uint64_t id);
  int wait_milliseconds(Clock::time_point now) const;
  void release_body(Connection& connection);
  void count_body(Connection& connection);
  void release_answer(Connection& connection);
  bool bodies_over_budget(std::uint64_t more) const {
    return bodies_in_flight + inbox->held_request_bytes.load() + more >
           kBodiesInFlight * settings.max_body_bytes;
  }
  // One large answer always goes; more only while they fit in the budget.
  bool answers_over_budget(std::uint64_t more) const {
    return answers_in_flight > 0 && answers_in_flight + more > settings.max_answer_bytes;
  }
  void pause_accepting(Clock::time_point now, std::chrono::milliseconds pause);
};

void LoopbackServer::State::update_interest(Connection& connection) {
  std::uint32_t wanted = 0;
  switch (connection.phase) {
    case Connection::Phase::reading:
      // A next request already read is served first, on a later turn.
      if (connection.input.empty()) wanted = EPOLLIN | EPOLLRDHUP;
      break;
    case Connection::Phase::draining:
      wanted = EPOLLIN | EPOLLRDHUP;
      break;
    case Connection::Phase::answering:
      break;
    case Connection::Phase::streaming:
      wanted = EPOLLRDHUP;
      break;
  }
  if (connection.output_pending()) wanted |= EPOLLOUT;
  if (wanted == connection.interest) return;
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = connection.id;
  ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, connection.fd.get(), &event);
  connection.interest = wanted;
}

// What the body's buffer holds is counted, not what has come of it so far.
void LoopbackServer::State::count_body(Connection& connection) {
  const std::uint64_t held = connection.reader.body().capacity();
  bodies_in_flight = bodies_in_flight - connection.counted_body + held;
  connection.counted_body = held;
}

// The body's bytes go with its count: a refused body is not kept while its
// connection drains.
void LoopbackServer::State::release_body(Connection& connection) {
  bodies_in_flight -= connection.counted_body;
  connection.counted_body = 0;
  std::string().swap(connection.reader.body());
}

void LoopbackServer::State::release_answer(Connection& connection) {
  answers_in_flight -= connection.counted_answer;
  connection.counted_answer = 0;
  connection.body_out.reset();
}

void LoopbackServer::State::close_connection(std::uint64_t id) {
  auto found = connections.find(id);
  if (found == connections.end()) return;
  Connection& connection = *found->second;
  release_body(connection);
  release_answer(connection);
  if (connection.phase == Connection::Phase::streaming) --streams;
  ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, connection.fd.get(), nullptr);
  connections.erase(found);
}

// The connection a newcomer at the limit takes the place of: one refused
// and draining; else the one idle the longest after an answer; else the new
// one silent the longest, once it has been silent for a while; else the one
// whose request has been arriving the longest, so that slow or silent
// clients can never keep a normal request out. Never one that is being
// answered or streams, one whose request is read but not yet served, one
// with bytes still unread in its socket, nor one that came in this very
// turn, before it could say anything.
std::optional<std::uint64_t> LoopbackServer::State::connection_to_drop(Clock::time_point now) {
  struct Candidate {
    int rank;
    Clock::time_point since;
    std::uint64_t id;
    bool operator<(const Candidate& other) const {
      return rank != other.rank     ? rank < other.rank
             : since != other.since ? since < other.since
                                    : id < other.id;
    }
  };
  std::vector<Candidate> candidates;
  for (auto& [id, connection] : connections) {
    if (connection->accepted_turn == turn) continue;
    if (connection->phase == Connection::Phase::draining) {
      candidates.push_back({0, connection->drain_until, id});
    } else if (connection->phase == Connection::Phase::reading && connection->input.empty()) {
      if (connection->reader.started()) {
        candidates.push_back({3, connection->request_began.value_or(connection->idle_since), id});
      } else if (connection->answered) {
        candidates.push_back({1, connection->idle_since, id});
      } else if (now - connection->idle_since >= kSilenceBeforeDrop) {
        candidates.push_back({2, connection->idle_since, id});
      }
    }
  }
  std::sort(candidates.begin(), candidates.end());
  for (const Candidate& candidate : candidates) {
    Connection& connection = *connections.at(candidate.id);
    int unread = 0;
    if (connection.phase != Connection::Phase::draining &&
        (::ioctl(connection.fd.get(), FIONREAD, &unread) != 0 || unread > 0)) {
      continue;
    }
    return candidate.id;
  }
  return std::nullopt;
}

// Every connection is busy with a command or a stream, or no descriptor is
// left: newcomers wait in the backlog for a moment, instead of the loop
// spinning on a listener it cannot serve.
void LoopbackServer::State::pause_accepting(Clock::time_point now, std::chrono::milliseconds pause) {
  if (!listening) return;
  ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, listener.get(), nullptr);
  listening = false;
  listen_again_at = now + pause;
}

void LoopbackServer::State::accept_connections(Clock::time_point now) {
  // A bounded number a turn: under a flood the connections already open are
  // served between the batches.
  for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
    // At the limit a newcomer is taken only when one can make way for it;
    // otherwise it waits in the backlog until answers are done.
    std::optional<std::uint64_t> to_drop;
    if (connections.size() >= max_connections) {
      to_drop = connection_to_drop(now);
      if (!to_drop) return pause_accepting(now, std::chrono::milliseconds(10));
    }
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        if (auto other = to_drop ? to_drop : connection_to_drop(now)) {
          close_connection(*other);
          continue;
        }
        return pause_accepting(now, std::chrono::milliseconds(100));
      }
      return;  // nobody waits: nobody makes way
    }
    if (to_drop) close_connection(*to_drop);
    HttpRequestReader::Limits limits;
    limits.max_body_bytes = settings.max_body_bytes;
    auto connection = std::make_unique<Connection>(next_key++, UniqueFd(fd), limits, Clock::now(), turn);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = connection->id;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) continue;
    connection->interest = event.events;
    const std::uint64_t id = connection->id;
    connections.emplace(id, std::move(connection));
  }
}

void LoopbackServer::State::on_readable(Connection& connection, Clock::time_point now) {
  const std::uint64_t id = connection.id;
  char buffer[kReadBytes];
  // A few reads at a time, so that one fast sender does not starve the rest.
  for (int round = 0; round < 4; ++round) {
    const ssize_t n = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      if (connection.phase == Connection::Phase::draining) continue;
      connection.input.append(buffer, static_cast<std::size_t>(n));
      if (connection.phase == Connection::Phase::reading) take_input(connection, now);
      if (!connections.contains(id) || connection.phase != Connection::Phase::reading) return;
      // A request was served and the next one waits: it is served on a
      // later turn, after the other connections had theirs.
      if (!connection.input.empty()) return;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // The client has gone, or stopped sending: a request it began will not end.
    connection.peer_closed = true;
    if (connection.phase == Connection::Phase::reading || connection.phase == Connection::Phase::draining) {
      close_connection(connection.id);
    }
    return;
  }
}

void LoopbackServer::State::take_input(Connection& connection, Clock::time_point now) {
  while (connection.phase == Connection::Phase::reading) {
    HttpRequestReader& reader = connection.reader;
    const std::size_t used = reader.feed(connection.input);
    connection.input.erase(0, used);
    if (reader.started() && !connection.request_began) connection.request_began = now;
    count_body(connection);
    if (bodies_over_budget(0)) {
      send_answer(connection, busy_reading());
      return;
    }
    switch (reader.state()) {
      case HttpRequestReader::State::head:
      case HttpRequestReader::State::body:
        return;  // wait for more
      case HttpRequestReader::State::failed:
        send_answer(connection, refusal(reader.refusal().status, reader.refusal().text));
        return;
      case HttpRequestReader::State::head_ready: {
        if (auto refused = check_head(connection, connection.route)) {
          send_answer(connection, *refused);
          return;
        }
        connection.keep_alive = reader.head().keeps_alive();
        // A body that would not fit beside those being read is refused
        // before its buffer is taken.
        if (bodies_over_budget(reader.declared_length().value_or(0))) {
          send_answer(connection, busy_reading());
          return;
        }
        reader.accept_body();
        count_body(connection);
        if (reader.state() == HttpRequestReader::State::failed) break;  // answered next round
        const std::string* expect = reader.head().header("Expect");
        if (expect != nullptr && reader.state() == HttpRequestReader::State::body) {
          if (!equals_ignoring_case(*expect, "100-continue")) {
            send_answer(connection, refusal(417, "Only 100-continue is expected here"));
            return;
          }
          connection.output += "HTTP/1.1 100 Continue\r\n\r\n";
          if (!write_out(connection, now)) return;
        }
        break;
      }
      case HttpRequestReader::State::done:
        handle_request(connection, std::move(connection.route), now);
        return;
    }
  }
}

// The checks of a head, before its body is read or a route runs: the Host,
// the Origin, the body's declared size, the path, then the token for every
// route that is not a file of the page. The path is decoded once, and the
// token is asked for on exactly the path that is routed.
std::optional<HttpAnswer> LoopbackServer::State::check_head(Connection& connection, Route& route) {
  const HttpRequestHead& head = connection.reader.head();
  connection.head_only = head.method == "HEAD";
  const auto port16 = static_cast<std::uint16_t>(port);
  const std::string* host = head.header("Host");
  if (head.header_count("Host") != 1 || !is_allowed_host(*host, port16)) {
    return refusal(403, "The Host of the request is not this server");
  }
  if (const std::string* origin = head.header("Origin");
      origin != nullptr && (head.header_count("Origin") != 1 || !is_allowed_origin(*origin, port16))) {
    return refusal(403, "The request comes from another origin");
  }
  if (connection.reader.declared_length().value_or(0) > settings.max_body_bytes) {
    return refusal(413, "The request body is too large");
  }
  auto path = decode_request_path(head.target);
  if (!path) {
    if (std::string_view(head.target).starts_with(kInvokePrefix)) {
      return refusal(400, "the command name is not percent-encoded: " + path.error());
    }
    return refusal(400, "The request target is refused: " + path.error());
  }

  bool guarded = true;
  if (path->starts_with(kInvokePrefix)) {
    route.kind = Route::Kind::invoke;
    route.command = path->substr(kInvokePrefix.size());
  } else if (*path == kEventsPath) {
    route.kind = Route::Kind::events;
  } else if (*path == kLoopbackBridgePath) {
    route.kind = Route::Kind::script;
    guarded = false;
  } else {
    route.kind = Route::Kind::file;
    route.file_key = *path == "/" ? "/" + settings.entry : *path;
    guarded = settings.files->find(route.file_key) == nullptr;
  }
  if (guarded) {
    const std::string* token = head.header(kTokenHeader);
    if (head.header_count(kTokenHeader) != 1 || !tokens_equal(*token, settings.token)) {
      return refusal(401, "The request does not carry this server's token");
    }
  }

  const bool reads = head.method == "GET" || head.method == "HEAD";
  switch (route.kind) {
    case Route::Kind::invoke:
      if (head.method != "POST") return refusal(405, "Commands are invoked with POST");
      if (route.command.empty()) return refusal(400, "the command name is empty");
      break;
    case Route::Kind::events:
      if (head.method != "GET") return refusal(405, "The event stream is read with GET");
      break;
    case Route::Kind::script:
    case Route::Kind::file:
      if (!reads) return refusal(405, "Files are read with GET");
      if (route.kind == Route::Kind::file && guarded) return refusal(404, "No such file");
      break;
  }
  // Only commands take a body; anywhere else one is refused before a byte
  // of it is read.
  if (route.kind != Route::Kind::invoke && connection.reader.has_body()) {
    return refusal(413, "This address takes no request body");
  }
  return std::nullopt;
}

void LoopbackServer::State::handle_request(Connection& connection, Route route, Clock::time_point) {
  connection.phase = Connection::Phase::answering;
  switch (route.kind) {
    case Route::Kind::invoke:
      answer_invoke(connection, std::move(route));
      return;
    case Route::Kind::events:
      open_event_stream(connection);
      return;
    case Route::Kind::script:
    case Route::Kind::file:
      release_body(connection);
      send_answer(connection, serve_file(route));
      return;
  }
}

void LoopbackServer::State::answer_invoke(Connection& connection, Route route) {
  const HttpRequestHead& head = connection.reader.head();
  InvokeRequest request;
  request.command = std::move(route.command);
  for (const auto& header : head.headers) {
    std::string name = lower_case(header.name);
    if (equals_ignoring_case(name, kTokenHeader)) continue;
    request.headers.try_emplace(std::move(name), header.value);
  }
  // The body is the command's arguments as JSON whatever the Content-Type
  // says (curl -d sends a form type); only raw bytes say so themselves.
  const bool raw = media_type(head.header("Content-Type")) == "application/octet-stream";
  std::string body = std::move(connection.reader.body());
  release_body(connection);
  connection.serial = next_serial++;
  connection.awaiting_reply = true;
  update_interest(connection);
  const std::uint64_t id = connection.id;
  const std::uint64_t serial = connection.serial;
  if (raw) {
    request.payload = InvokeBytes{std::move(body)};
    hand_on(inbox, dispatch, id, serial, std::move(request));
    return;
  }
  if (body.size() <= kArgumentsParsedInPlaceBytes) {
    auto arguments = parse_arguments_text(request.command, body);
    if (!arguments) {
      HttpAnswer answer;
      answer.status = 422;
      write_json_string(arguments.error(), answer.body);
      send_answer(connection, std::move(answer));
      return;
    }
    request.payload = std::move(*arguments);
    hand_on(inbox, dispatch, id, serial, std::move(request));
    return;
  }
  // A long body is parsed away from this thread, which goes on serving the
  // other connections; the body stays counted until its parse has ended.
  HeldRequestBytes held(inbox, body.capacity());
  parser.submit_then(
      [inbox = inbox, dispatch = dispatch, id, serial, request = std::move(request), body = std::move(body),
       held = std::move(held)]() mutable {
        auto arguments = parse_arguments_text(request.command, body, &inbox->stop_parsing);
        std::string().swap(body);
        { HeldRequestBytes released = std::move(held); }
        if (!arguments) return post_refusal(*inbox, id, serial, 422, arguments.error(), false);
        // Nothing of it has run: refused as the stop refuses what still
        // waits, and at once, since the stop would otherwise wait until its
        // deadline for an answer that never comes.
        if (inbox->is_stopping()) return post_refusal(*inbox, id, serial, 503, kStoppingText, true);
        request.payload = std::move(*arguments);
        hand_on(inbox, dispatch, id, serial, std::move(request));
      },
      [](JobResult<void>) {});
}

void LoopbackServer::State::open_event_stream(Connection& connection) {
  release_body(connection);
  if (streams >= kMaxEventStreams) {
    send_answer(connection, refusal(503, "Too many event streams are open"));
    return;
  }
  ++streams;
  connection.phase = Connection::Phase::streaming;
  connection.chunked_stream = connection.reader.head().minor_version >= 1;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  append_security_headers(head);
  head += connection.chunked_stream ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
  connection.output += head;
  // The first comment tells a reader that the stream is open and listening.
  connection.output += stream_piece(": ready\n\n", connection.chunked_stream);
  write_out(connection, Clock::now());
}

HttpAnswer LoopbackServer::State::serve_file(const Route& route) {
  HttpAnswer answer;
  answer.page = true;
  if (route.kind == Route::Kind::script) {
    answer.content_type = "text/javascript; charset=utf-8";
    answer.body = loopback_bridge_script(settings.dialogs_answered);
    return answer;
  }
  const EmbeddedFile* file = settings.files->find(route.file_key);
  if (file == nullptr) return refusal(404, "No such file");
  answer.content_type = std::string(file->content_type);
  auto kept = files.find(route.file_key);
  if (kept == files.end()) {
    auto bytes = inflate_embedded_file(*file);
    if (!bytes) return refusal(500, bytes.error());
    std::string body =
        answer.content_type.starts_with("text/html") ? inject_loopback_bridge(*bytes) : std::move(*bytes);
    kept = files.emplace(route.file_key, std::make_shared<const std::string>(std::move(body))).first;
  }
  answer.file = kept->second;
  return answer;
}

bool LoopbackServer::State::send_answer(Connection& connection, HttpAnswer answer) {
  release_body(connection);
  connection.awaiting_reply = false;
  if (connection.phase != Connection::Phase::streaming) connection.phase = Connection::Phase::answering;
  connection.close_after_output = connection.close_after_output || answer.close || !connection.keep_alive;
  connection.output += answer_head(answer);
  if (!connection.head_only) {
    const std::string& body = answer.file ? *answer.file : answer.body;
    // An event stream's later pieces go behind `output`, so only a plain
    // answer keeps its body apart.
    if (body.size() < kCopiedBodyBytes || connection.body_out ||
        connection.phase == Connection::Phase::streaming) {
      connection.output += body;
    } else if (answer.file) {
      connection.body_out = std::move(answer.file);
    } else {
      connection.counted_answer = answer.body.size();
      answers_in_flight += connection.counted_answer;
      connection.body_out = std::make_shared<const std::string>(std::move(answer.body));
    }
  }
  return write_out(connection, Clock::now());
}

bool LoopbackServer::State::write_out(Connection& connection, Clock::time_point now) {
  const std::uint64_t id = connection.id;
  std::size_t budget = kWriteBytesPerTurn;
  while (connection.output_pending() && budget > 0) {
    iovec pieces[2];
    int count = 0;
    const std::size_t head = connection.output.size();
    if (connection.sent < head) {
      pieces[count++] = iovec{connection.output.data() + connection.sent, head - connection.sent};
    }
    if (connection.body_out) {
      const std::size_t from = connection.sent > head ? connection.sent - head : 0;
      pieces[count++] =
          iovec{const_cast<char*>(connection.body_out->data()) + from, connection.body_out->size() - from};
    }
    // The budget of this turn: the pieces are cut to it.
    std::size_t room = budget;
    for (int i = 0; i < count; ++i) {
      pieces[i].iov_len = std::min(pieces[i].iov_len, room);
      room -= pieces[i].iov_len;
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(connection.fd.get(), &message, MSG_NOSIGNAL);
    if (n > 0) {
      connection.sent += static_cast<std::size_t>(n);
      budget -= static_cast<std::size_t>(n);
      connection.progress_at = now;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    close_connection(id);
    return false;
  }
  if (!connection.output_pending()) {
    connection.output.clear();
    release_answer(connection);
    connection.sent = 0;
    output_done(connection, now);
    return connections.contains(id);
  }
  update_interest(connection);
  return true;
}

// Everything queued is sent: what the connection does next.
void LoopbackServer::State::output_done(Connection& connection, Clock::time_point now) {
  if (connection.phase == Connection::Phase::streaming || connection.awaiting_reply) {
    if (connection.close_after_output) {
      close_connection(connection.id);
      return;
    }
    update_interest(connection);
    return;
  }
  if (connection.phase != Connection::Phase::answering) {
    update_interest(connection);
    return;
  }
  if (connection.close_after_output && stop_deadline) {
    close_connection(connection.id);
    return;
  }
  if (connection.close_after_output) {
    // What the client still sends is read and dropped for a while, so that
    // a refusal of a body it is still sending reaches it, and not a reset.
    ::shutdown(connection.fd.get(), SHUT_WR);
    connection.phase = Connection::Phase::draining;
    connection.drain_until = now + kDrainTime;
    std::string().swap(connection.input);
    update_interest(connection);
    return;
  }
  if (connection.peer_closed) {
    close_connection(connection.id);
    return;
  }
  connection.next_request(now);
  update_interest(connection);
  // Bytes of a next request that came with this one are read from the loop,
  // not from here: a long run of them must not nest calls.
  if (!connection.input.empty()) resume.push_back(connection.id);
}

void LoopbackServer::State::on_writable(Connection& connection, Clock::time_point now) {
  write_out(connection, now);
}

void LoopbackServer::State::take_inbox(Clock::time_point now) {
  std::deque<LoopbackInbox::Reply> replies;
  std::deque<std::string> events;
  bool stopping = false;
  std::optional<Clock::time_point> flush_deadline;
  {
    const std::lock_guard<std::mutex> lock(inbox->mutex);
    std::uint64_t rings = 0;
    [[maybe_unused]] auto read = ::read(inbox->wake.get(), &rings, sizeof rings);
    replies.swap(inbox->replies);
    events.swap(inbox->events);
    stopping = inbox->stopping;
    flush_deadline = inbox->flush_deadline;
  }
  for (auto& reply : replies) {
    auto found = connections.find(reply.connection);
    if (found == connections.end()) continue;
    Connection& connection = *found->second;
    if (!connection.awaiting_reply || connection.serial != reply.serial) continue;
    // Answers that their callers do not take stay in memory until the time
    // to send them is up: past the budget a large one is refused instead.
    if (reply.body.size() >= kCopiedBodyBytes && answers_over_budget(reply.body.size())) {
      std::string().swap(reply.body);
      send_answer(connection, busy_sending());
      continue;
    }
    HttpAnswer answer;
    answer.status = reply.status;
    answer.body = std::move(reply.body);
    answer.close = reply.close;
    send_answer(connection, std::move(answer));
  }
  if (!events.empty()) {
    std::vector<std::uint64_t> streaming;
    for (auto& [id, connection] : connections) {
      if (connection->phase == Connection::Phase::streaming && !connection->close_after_output) {
        streaming.push_back(id);
      }
    }
    for (std::uint64_t id : streaming) {
      auto found = connections.find(id);
      if (found == connections.end()) continue;
      Connection& connection = *found->second;
      for (const auto& event : events) connection.output += stream_piece(event, connection.chunked_stream);
      // A reader this far behind is cut off; it opens a new stream.
      if (connection.output.size() - connection.sent > kMaxStreamBacklogBytes) {
        close_connection(id);
        continue;
      }
      write_out(connection, now);
    }
  }
  if (stopping && !stop_deadline) {
    // A stop begun with its deadline leaves the commands under way until
    // then to answer: what a caller is told is what was done.
    if (flush_deadline) {
      begin_stop(now, *flush_deadline, true);
    } else {
      begin_stop(now, now + kStopFlushTime, false);
    }
  }
}

void LoopbackServer::State::refuse_the_waiting() {
  std::vector<std::uint64_t> ids;
  for (auto& [id, connection] : connections) {
    if (connection->awaiting_reply) ids.push_back(id);
  }
  for (std::uint64_t id : ids) {
    auto found = connections.find(id);
    if (found != connections.end()) send_answer(*found->second, refusal(503, kStoppingText));
  }
}

void LoopbackServer::State::begin_stop(Clock::time_point now, Clock::time_point deadline, bool answers_awaited) {
  stop_deadline = deadline;
  if (listening) {
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, listener.get(), nullptr);
    listening = false;
  }
  listener.reset();
  std::vector<std::uint64_t> ids;
  for (auto& [id, connection] : connections) ids.push_back(id);
  for (std::uint64_t id : ids) {
    auto found = connections.find(id);
    if (found == connections.end()) continue;
    Connection& connection = *found->second;
    switch (connection.phase) {
      case Connection::Phase::reading:
      case Connection::Phase::draining:
        close_connection(id);
        break;
      case Connection::Phase::answering:
        if (connection.awaiting_reply && answers_awaited) {
          // Its answer is sent as it comes, and the connection closes.
          connection.close_after_output = true;
        } else if (connection.awaiting_reply) {
          send_answer(connection, refusal(503, kStoppingText));
        } else {
          connection.close_after_output = true;
          if (!connection.output_pending()) close_connection(id);
        }
        break;
      case Connection::Phase::streaming:
        // The stream ends; answers already given still reach their callers.
        connection.close_after_output = true;
        connection.output += connection.chunked_stream ? "0\r\n\r\n" : "";
        write_out(connection, now);
        break;
    }
  }
}

void LoopbackServer::State::check_deadlines(Clock::time_point now) {
  std::vector<std::uint64_t> expired;
  std::vector<std::uint64_t> late;
  for (auto& [id, connection] : connections) {
    const bool output_pending = connection->output_pending();
    switch (connection->phase) {
      case Connection::Phase::reading: {
        const HttpRequestReader& reader = connection->reader;
        // A slow or silent client is cut off when its time is up, and holds
        // nothing but its socket until then.
        const LoopbackServer::Timeouts& limits = settings.timeouts;
        if (!reader.started()) {
          if (now - connection->idle_since >= limits.idle) expired.push_back(id);
        } else if (connection->request_began && ((reader.state() == HttpRequestReader::State::head &&
                                                  now - *connection->request_began >= limits.head) ||
                                                 now - *connection->request_began >= limits.request)) {
          late.push_back(id);
        }
        break;
      }
      case Connection::Phase::draining:
        if (now >= connection->drain_until) expired.push_back(id);
        break;
      case Connection::Phase::answering:
      case Connection::Phase::streaming:
        if (output_pending && now - connection->progress_at >= settings.timeouts.write) expired.push_back(id);
        break;
    }
  }
  for (std::uint64_t id : expired) close_connection(id);
  for (std::uint64_t id : late) {
    auto found = connections.find(id);
    if (found != connections.end())
      send_answer(*found->second, refusal(408, "The request took too long to arrive"));
  }
  if (!listening && !stop_deadline && listener && now >= listen_again_at) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListenerKey;
    listening = ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener.get(), &event) == 0;
  }
  if (now >= next_keep_alive) {
    next_keep_alive = now + kKeepAlive;
    std::vector<std::uint64_t> streaming;
    for (auto& [id, connection] : connections) {
      if (connection->phase == Connection::Phase::streaming && !connection->close_after_output)
        streaming.push_back(id);
    }
    for (std::uint64_t id : streaming) {
      auto found = connections.find(id);
      if (found == connections.end()) continue;
      found->second->output += stream_piece(": keep-alive\n\n", found->second->chunked_stream);
      write_out(*found->second, now);
    }
  }
}

int LoopbackServer::State::wait_milliseconds(Clock::time_point now) const {
  // Deadlines are looked at often enough for the shortest of them; a stop
  // is flushing.
  const LoopbackServer::Timeouts& limits = settings.timeouts;
  auto wait = std::min({std::chrono::milliseconds(500), limits.idle / 4, limits.head / 4, limits.request / 4,
                        limits.write / 4});
  wait = std::max(wait, std::chrono::milliseconds(10));
  if (stop_deadline) wait = std::chrono::milliseconds(20);
  if (!listening && listener && !stop_deadline) {
    wait = std::min(wait,
                    std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(listen_again_at - now)));
  }
  if (!resume.empty()) wait = std::chrono::milliseconds(0);
  const auto until_keep_alive = std::chrono::duration_cast<std::chrono::milliseconds>(next_keep_alive - now);
  wait = std::max(std::chrono::milliseconds(0), std::min(wait, until_keep_alive));
  return static_cast<int>(wait.count());
}

void LoopbackServer::State::run() {
  set_thread_name("loopback-bridge");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerKey;
  listening = ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener.get(), &event) == 0;
  event.data.u64 = kWakeKey;
  ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, inbox->wake.get(), &event);

  epoll_event ready[256];
  for (;;) {
    const int n = ::epoll_wait(epoll.get(), ready, 256, wait_milliseconds(Clock::now()));
    const Clock::time_point now = Clock::now();
    ++turn;
    bool newcomers = false;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = ready[i].data.u64;
      if (key == kListenerKey) {
        newcomers = true;
        continue;
      }
      if (key == kWakeKey) {
        take_inbox(now);
        continue;
      }
      auto found = connections.find(key);
      if (found == connections.end()) continue;
      Connection& connection = *found->second;
      const std::uint32_t what = ready[i].events;
      // Gone both ways, or a stream's reader gone: nobody is left to answer.
      if ((what & (EPOLLHUP | EPOLLERR)) ||
          ((what & EPOLLRDHUP) && connection.phase == Connection::Phase::streaming)) {
        close_connection(key);
        continue;
      }
      if (what & (EPOLLIN | EPOLLRDHUP)) on_readable(connection, now);
      if ((what & EPOLLOUT) && connections.contains(key)) on_writable(*connections.at(key), now);
    }
    // One pipelined request a connection a turn; what it leaves waits for
    // the next turn, which then does not wait.
    std::vector<std::uint64_t> ids;
    ids.swap(resume);
    for (std::uint64_t id : ids) {
      auto found = connections.find(id);
      if (found == connections.end() || found->second->phase != Connection::Phase::reading) continue;
      take_input(*found->second, now);
      found = connections.find(id);
      if (found != connections.end()) update_interest(*found->second);
    }
    // Newcomers last, when what the open connections sent has been read:
    // only then is it known which of them may make way.
    if (newcomers && listening && !stop_deadline) accept_connections(now);
    check_deadlines(now);
    if (stop_deadline && now >= *stop_deadline) {
      // An answer given by now is sent, however late this thread comes to
      // it; what commands have not answered is not waited for.
      take_inbox(Clock::now());
      refuse_the_waiting();
      break;
    }
    if (stop_deadline && connections.empty()) break;
  }
  connections.clear();
  const std::lock_guard<std::mutex> lock(inbox->mutex);
  inbox->closed = true;
  inbox->replies.clear();
}

tl::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::bind(Settings settings,
                                                                                Dispatch dispatch) {
  if (settings.files == nullptr) return tl::unexpected(std::string("no front-end files are given"));
  auto state = std::make_unique<State>();
  state->settings = std::move(settings);
  state->dispatch = std::move(dispatch);
  state->inbox->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!state->inbox->wake || !state->epoll) return tl::unexpected(std::string("cannot wait for connections"));

  const std::uint16_t wanted = state->settings.port.value_or(0);
  const std::string where = wanted == 0 ? "127.0.0.1" : "127.0.0.1:" + std::to_string(wanted);
  state->listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!state->listener) return tl::unexpected("cannot listen on " + where);
  const int yes = 1;
  ::setsockopt(state->listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(wanted);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->listener.get(), SOMAXCONN) != 0) {
    return tl::unexpected("cannot listen on " + where);
  }
  socklen_t length = sizeof address;
  if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return tl::unexpected("cannot listen on " + where);
  }
  state->port = ntohs(address.sin_port);
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    state->max_connections = std::clamp<std::size_t>(
        static_cast<std::size_t>(descriptors.rlim_cur) / kDescriptorShare, 1, kMaxConnections);
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(state)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopbackServer::~LoopbackServer() { stop(); }

std::uint16_t LoopbackServer::port() const { return static_cast<std::uint16_t>(state_->port); }

void LoopbackServer::start() {
  {
    const std::lock_guard<std::mutex> lock(state_->inbox->mutex);
    if (state_->thread.joinable() || state_->inbox->stopping) return;
  }
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

void LoopbackServer::publish(std::string_view event, const JsonValue& payload) {
  std::string text = server_sent_event(event, payload);
  const std::lock_guard<std::mutex> lock(state_->inbox->mutex);
  if (state_->inbox->stopping || state_->inbox->closed) return;
  state_->inbox->events.push_back(std::move(text));
  state_->inbox->ring();
}

void LoopbackServer::begin_stop(Clock::time_point flush_deadline) {
  const std::lock_guard<std::mutex> lock(state_->inbox->mutex);
  if (!state_->inbox->flush_deadline || flush_deadline < *state_->inbox->flush_deadline) {
    state_->inbox->flush_deadline = flush_deadline;
  }
  state_->inbox->stopping = true;
  state_->inbox->ring();
}

void LoopbackServer::stop() {
  {
    const std::lock_guard<std::mutex> lock(state_->inbox->mutex);
    state_->inbox->stopping = true;
    state_->inbox->ring();
  }
  if (state_->thread.joinable()) {
    state_->thread.join();
  } else {
    const std::lock_guard<std::mutex> lock(state_->inbox->mutex);
    state_->inbox->closed = true;
  }
  // A parse under way gives up; those not begun are dropped.
  state_->inbox->stop_parsing = true;
  state_->parser.shut_down();
  state_->listener.reset();
}

}  // namespace quendrel::shell
