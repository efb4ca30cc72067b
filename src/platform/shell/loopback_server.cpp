#include "platform/shell/loopback_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "platform/shell/bridge.h"
#include "platform/shell/percent_encoding.h"
#include "platform/shell/token.h"

namespace quendrel::shell {
namespace {

constexpr std::string_view kInvokePrefix = "/invoke/";
constexpr std::string_view kEventsPath = "/events";
constexpr std::string_view kTokenHeader = "X-Quendrel-Token";
// How many events may wait for a slow reader before its stream is dropped.
constexpr std::size_t kMaxQueuedEvents = 1024;
constexpr auto kKeepAlive = std::chrono::seconds(15);

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "NAME:PORT" with NAME one of the loopback names.
bool is_loopback_authority(std::string_view authority, std::uint16_t port) {
  std::string suffix = ":" + std::to_string(port);
  if (!authority.ends_with(suffix)) return false;
  std::string_view name = authority.substr(0, authority.size() - suffix.size());
  return name == "127.0.0.1" || equals_ignoring_case(name, "localhost");
}

struct Subscriber {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> events;
  bool closed = false;
};

struct ReplySlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<InvokeReply> reply;
  bool abandoned = false;
};

// Answers are sent as they are: with the charset named, the HTTP library does
// not compress them. On 127.0.0.1 compression only costs: a conversation of
// 18 MB took 42 s to brotli-compress for a browser that offered it.
constexpr const char* kJsonContentType = "application/json; charset=utf-8";

void set_security_headers(httplib::Response& response) {
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("X-Frame-Options", "DENY");
}

void refuse(httplib::Response& response, int status, std::string_view text) {
  std::string body;
  write_json_string(text, body);
  response.status = status;
  set_security_headers(response);
  response.set_header("Connection", "close");
  response.set_content(body, kJsonContentType);
}

}  // namespace

struct LoopbackServer::State {
  Settings settings;
  Dispatch dispatch;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> served{false};

  std::mutex mutex;
  std::list<std::shared_ptr<Subscriber>> subscribers;
  std::list<std::weak_ptr<ReplySlot>> waiting;

  void install_routes();
  void answer_invoke(const httplib::Request& request, httplib::Response& response);
  void open_event_stream(httplib::Response& response);
  void serve_file(const httplib::Request& request, httplib::Response& response);
  void close_all();
};

bool is_allowed_host(std::string_view host, std::uint16_t port) { return is_loopback_authority(host, port); }

bool is_allowed_origin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  return is_loopback_authority(origin.substr(kScheme.size()), port);
}

tl::expected<std::string, std::string> command_from_target(std::string_view target) {
  if (!target.starts_with(kInvokePrefix)) return tl::unexpected(std::string("not an invoke address"));
  std::string_view encoded = target.substr(kInvokePrefix.size());
  encoded = encoded.substr(0, encoded.find('?'));
  auto name = percent_decode(encoded);
  if (!name) return tl::unexpected("the command name is not percent-encoded: " + name.error());
  if (name->empty()) return tl::unexpected(std::string("the command name is empty"));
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

void LoopbackServer::State::install_routes() {
  server.set_payload_max_length(settings.max_body_bytes);
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // An idle connection holds a worker and delays the stop by this much.
  server.set_keep_alive_timeout(2);
  // Every check happens before the body is read and before any route runs.
  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    using Outcome = httplib::Server::HandlerResponse;
    auto port16 = static_cast<std::uint16_t>(port);
    if (request.get_header_value_count("Host") != 1 || !is_allowed_host(request.get_header_value("Host"), port16)) {
      refuse(response, 403, "The Host of the request is not this server");
      return Outcome::Handled;
    }
    if (request.has_header("Origin") && (request.get_header_value_count("Origin") != 1 ||
                                         !is_allowed_origin(request.get_header_value("Origin"), port16))) {
      refuse(response, 403, "The request comes from another origin");
      return Outcome::Handled;
    }
    if (request.has_header("Content-Length") &&
        request.get_header_value<std::uint64_t>("Content-Length") > settings.max_body_bytes) {
      refuse(response, 413, "The request body is too large");
      return Outcome::Handled;
    }
    std::string_view target = request.target;
    bool guarded = target.starts_with(kInvokePrefix) || target.substr(0, target.find('?')) == kEventsPath;
    if (guarded) {
      std::string token(kTokenHeader);
      if (request.get_header_value_count(token.c_str()) != 1 ||
          !tokens_equal(request.get_header_value(token.c_str()), settings.token)) {
        refuse(response, 401, "The request does not carry this server's token");
        return Outcome::Handled;
      }
    }
    return Outcome::Unhandled;
  });
  server.Post(R"(/invoke/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    answer_invoke(request, response);
  });
  server.Get(std::string(kEventsPath), [this](const httplib::Request&, httplib::Response& response) {
    open_event_stream(response);
  });
  server.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    serve_file(request, response);
  });
}

void LoopbackServer::State::answer_invoke(const httplib::Request& http, httplib::Response& response) {
  auto command = command_from_target(http.target);
  if (!command) return refuse(response, 400, command.error());
  InvokeRequest request;
  request.command = *command;
  for (const auto& [name, value] : http.headers) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (equals_ignoring_case(lower, kTokenHeader)) continue;
    request.headers.try_emplace(lower, value);
  }
  std::string type = http.get_header_value("Content-Type");
  if (type.starts_with("application/octet-stream")) {
    request.payload = InvokeBytes{http.body};
  } else {
    auto arguments = parse_arguments_text(request.command, http.body);
    if (!arguments) {
      std::string body;
      write_json_string(arguments.error(), body);
      response.status = 422;
      set_security_headers(response);
      response.set_content(body, kJsonContentType);
      return;
    }
    request.payload = std::move(*arguments);
  }

  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(mutex);
    if (stopping) return refuse(response, 503, "The server is stopping");
    waiting.push_back(slot);
  }
  InvokeResponder responder(request.command, [slot](InvokeReply reply) {
    {
      std::lock_guard lock(slot->mutex);
      slot->reply = std::move(reply);
    }
    slot->changed.notify_all();
  });
  dispatch(std::move(request), std::move(responder));

  std::unique_lock lock(slot->mutex);
  slot->changed.wait(lock, [&] { return slot->reply.has_value() || slot->abandoned; });
  if (!slot->reply) {
    lock.unlock();
    return refuse(response, 503, "The server is stopping");
  }
  std::string body;
  write_json(slot->reply->value, body);
  response.status = slot->reply->resolved ? 200 : 422;
  set_security_headers(response);
  response.set_content(body, kJsonContentType);
}

void LoopbackServer::State::open_event_stream(httplib::Response& response) {
  auto subscriber = std::make_shared<Subscriber>();
  {
    std::lock_guard lock(mutex);
    if (stopping) return refuse(response, 503, "The server is stopping");
    subscribers.push_back(subscriber);
  }
  // The first comment tells a reader that the stream is open and listening.
  subscriber->events.push_back(": ready\n\n");
  set_security_headers(response);
  response.set_chunked_content_provider(
      "text/event-stream",
      [subscriber](std::size_t, httplib::DataSink& sink) {
        std::unique_lock lock(subscriber->mutex);
        subscriber->changed.wait_for(lock, kKeepAlive,
                                     [&] { return subscriber->closed || !subscriber->events.empty(); });
        if (subscriber->events.empty() && subscriber->closed) {
          lock.unlock();
          sink.done();
          return true;
        }
        std::string text;
        if (subscriber->events.empty()) {
          text = ": keep-alive\n\n";
        }
        while (!subscriber->events.empty()) {
          text += subscriber->events.front();
          subscriber->events.pop_front();
        }
        lock.unlock();
        return sink.write(text.data(), text.size());
      },
      [this, subscriber](bool) {
        std::lock_guard lock(mutex);
        subscribers.remove(subscriber);
      });
}

void LoopbackServer::State::serve_file(const httplib::Request& request, httplib::Response& response) {
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  set_security_headers(response);
  response.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
  if (path == kLoopbackBridgePath) {
    response.set_content(loopback_bridge_script(), "text/javascript; charset=utf-8");
    return;
  }
  auto key = embedded_key_for_request_path(path, settings.entry);
  const EmbeddedFile* file = key ? settings.files->find(*key) : nullptr;
  if (file == nullptr) return refuse(response, 404, "No such file");
  auto bytes = inflate_embedded_file(*file);
  if (!bytes) return refuse(response, 500, bytes.error());
  std::string type(file->content_type);
  if (type.starts_with("text/html")) {
    response.set_content(inject_loopback_bridge(*bytes), type);
  } else {
    response.set_content(std::move(*bytes), type);
  }
}

void LoopbackServer::State::close_all() {
  std::lock_guard lock(mutex);
  stopping = true;
  for (auto& subscriber : subscribers) {
    {
      std::lock_guard inner(subscriber->mutex);
      subscriber->closed = true;
    }
    subscriber->changed.notify_all();
  }
  for (auto& weak : waiting) {
    if (auto slot = weak.lock()) {
      {
        std::lock_guard inner(slot->mutex);
        slot->abandoned = true;
      }
      slot->changed.notify_all();
    }
  }
  waiting.clear();
}

tl::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::bind(Settings settings,
                                                                                Dispatch dispatch) {
  if (settings.files == nullptr) return tl::unexpected(std::string("no front-end files are given"));
  auto state = std::make_unique<State>();
  state->settings = std::move(settings);
  state->dispatch = std::move(dispatch);
  state->install_routes();
  std::uint16_t wanted = state->settings.port.value_or(0);
  if (wanted == 0) {
    state->port = state->server.bind_to_any_port("127.0.0.1");
    if (state->port <= 0) return tl::unexpected(std::string("cannot listen on 127.0.0.1"));
  } else {
    if (!state->server.bind_to_port("127.0.0.1", wanted)) {
      return tl::unexpected("cannot listen on 127.0.0.1:" + std::to_string(wanted));
    }
    state->port = wanted;
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(state)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopbackServer::~LoopbackServer() { stop(); }

std::uint16_t LoopbackServer::port() const { return static_cast<std::uint16_t>(state_->port); }

void LoopbackServer::start() {
  if (state_->thread.joinable() || state_->stopping) return;
  state_->thread = std::thread([state = state_.get()] {
    state->server.listen_after_bind();
    state->served = true;
  });
  // A stop asked before the serving thread has begun would not reach it and
  // leave it serving forever; so start returns once it is serving.
  while (!state_->server.is_running() && !state_->served) std::this_thread::yield();
}

void LoopbackServer::publish(std::string_view event, const JsonValue& payload) {
  std::string text = server_sent_event(event, payload);
  std::lock_guard lock(state_->mutex);
  for (auto& subscriber : state_->subscribers) {
    {
      std::lock_guard inner(subscriber->mutex);
      if (subscriber->events.size() >= kMaxQueuedEvents) {
        // A reader this far behind is cut off; it opens a new stream.
        subscriber->closed = true;
      } else {
        subscriber->events.push_back(text);
      }
    }
    subscriber->changed.notify_all();
  }
}

void LoopbackServer::stop() {
  state_->close_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace quendrel::shell
