/*
 * Builds the script that connects the page to the application, and reads what the page sends back
 * through it. Each script is one function put together from a shared head, a transport and a
 * shared tail, so the order of the pieces matters. In the window, calls travel as JSON text that
 * decode_window_message checks and turns into an InvokeRequest, and event_delivery_script makes
 * the script that hands an event to the page. Over loopback, the page posts its calls with fetch
 * and reads events from a stream.
 */
#include "platform/shell/bridge.h"

#include <array>
#include <cctype>

#include "platform/shell/token.h"

namespace quendrel::shell {
namespace {

// The part both transports share: the callback registry, the listeners and
// the page-facing object. A transport defines `send(cmd, args, headers)`.
constexpr std::string_view kBridgeHead = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUENDREL__')) return;
  var callbacks = new Map();
  var nextCallback = 1;
  var listeners = new Map();
  function registerCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, function (value) {
      if (once) callbacks.delete(id);
      return fn(value);
    });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function isBytes(value) { return value instanceof ArrayBuffer || ArrayBuffer.isView(value); }
  function asBytes(value) {
    return value instanceof ArrayBuffer ? new Uint8Array(value)
        : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  }
  function headerObject(headers) {
    var out = {};
    if (!headers || typeof headers !== 'object') return out;
    var add = function (value, key) { out[String(key).toLowerCase()] = String(value); };
    if (headers instanceof Map || (typeof Headers === 'function' && headers instanceof Headers)) headers.forEach(add);
    else Object.keys(headers).forEach(function (key) { add(headers[key], key); });
    return out;
  }
  function deliver(event, payload) {
    listeners.forEach(function (listener, id) {
      if (listener.event !== event) return;
      var callback = callbacks.get(listener.handler);
      if (!callback) return;
      try { callback({event: event, id: id, payload: payload}); } catch (error) { console.error(error); }
    });
  }
)JS";

// Runs last because it reads TRANSPORT and DIALOGS as it defines the page's properties, and they
// must have their values by then. Those properties cannot be redefined, so the head returns early
// when the bridge is there already; a second run would otherwise throw. A listen call is sent
// first, and the id it resolves to becomes the key under which `deliver` finds the event name and
// the callback's number. Unlisten drops that entry without waiting for the answer.
constexpr std::string_view kBridgeTail = R"JS(
  function invoke(cmd, args, options) {
    cmd = String(cmd);
    if (args === undefined || args === null) args = {};
    var sent = send(cmd, args, headerObject(options && options.headers));
    if (cmd === 'plugin:event|listen' && typeof args === 'object') {
      return sent.then(function (id) {
        listeners.set(id, {event: args.event, handler: args.handler});
        return id;
      });
    }
    if (cmd === 'plugin:event|unlisten' && typeof args === 'object') listeners.delete(args.eventId);
    return sent;
  }
  var bridge = Object.freeze({
    invoke: invoke, registerCallback: registerCallback, unregisterCallback: unregisterCallback, deliver: deliver
  });
  Object.defineProperty(window, '__QUENDREL__', {value: bridge});
  Object.defineProperty(window, '__QUENDREL_DESKTOP__', {value: true});
  Object.defineProperty(window, '__QUENDREL_TRANSPORT__', {value: TRANSPORT});
  Object.defineProperty(window, '__QUENDREL_DIALOGS__', {value: DIALOGS});
})();
)JS";

// Bytes go to base64 in pieces of 0x8000, because `apply` passes each byte as an argument and
// engines limit how many a call may have. Other arguments are JSON text inside the JSON message,
// so the receiver parses twice. A reply whose first element is not true rejects the promise with
// the parsed value.
constexpr std::string_view kWindowTransport = R"JS(
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quendrel;
  function toBase64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }
  function send(cmd, args, headers) {
    return new Promise(function (resolve, reject) {
      if (!channel) { reject('The desktop bridge is not available'); return; }
      var message = {token: TOKEN, cmd: cmd, headers: headers};
      if (isBytes(args)) message.bytes = toBase64(asBytes(args));
      else message.args = JSON.stringify(args);
      // The reply is [resolved, JSON text of the value].
      channel.postMessage(JSON.stringify(message)).then(function (reply) {
        var value = JSON.parse(reply[1]);
        if (reply[0] === true) resolve(value); else reject(value);
      }, reject);
    });
  }
)JS";

// The token comes from the address's fragment: `#token=abc&x=1` is kept in session storage and the
// address becomes `#x=1`, so a reload still finds it. Events are read line by line; an unfinished
// line waits in `buffer` for the next chunk, and a blank line delivers what was gathered. The
// streaming decoder keeps a character that is split between chunks. A 401 ends the following;
// other endings try again after a second, unless the page is being left.
constexpr std::string_view kLoopbackTransport = R"JS(
  var TOKEN = (function () {
    var key = 'quendrel.token';
    var params = new URLSearchParams(location.hash.replace(/^#/, ''));
    var token = params.get('token');
    if (token) {
      try { sessionStorage.setItem(key, token); } catch (error) {}
      params.delete('token');
      var rest = params.toString();
      history.replaceState(history.state, '', location.pathname + location.search + (rest ? '#' + rest : ''));
      return token;
    }
    try { return sessionStorage.getItem(key) || ''; } catch (error) { return ''; }
  })();
  // Opened at the bare address (a bookmark, a second tab): no call can be
  // answered, and the page says where to go instead of asking the server.
  var MISSING_TOKEN = 'The page was opened without its token';
  function send(cmd, args, headers) {
    if (!TOKEN) return Promise.reject(MISSING_TOKEN);
    var init = {method: 'POST', headers: Object.assign({}, headers), cache: 'no-store', credentials: 'omit'};
    init.headers['X-Quendrel-Token'] = TOKEN;
    if (isBytes(args)) {
      init.headers['Content-Type'] = 'application/octet-stream';
      init.body = asBytes(args);
    } else {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(args);
    }
    return fetch('/invoke/' + encodeURIComponent(cmd), init).then(function (response) {
      return response.text().then(function (text) {
        var value;
        try { value = JSON.parse(text); } catch (error) { value = text || ('HTTP ' + response.status); }
        if (response.status === 200) return value;
        throw value;
      });
    });
  }
  // The stream ends when the application goes, even while the page is idle:
  // the page is told at once (it then asks whether the application still
  // answers), unless the page itself is being left, which ends it too.
  var leaving = false;
  var following = false;
  window.addEventListener('pagehide', function () { leaving = true; });
  window.addEventListener('pageshow', function () {
    leaving = false;
    if (TOKEN && !following) followEvents();
  });
  function streamEnded(again) {
    following = false;
    if (leaving) return;
    window.dispatchEvent(new Event('quendrel:events-ended'));
    if (again) setTimeout(function () { if (!following && !leaving) followEvents(); }, 1000);
  }
  function followEvents() {
    following = true;
    fetch('/events', {headers: {'X-Quendrel-Token': TOKEN}, cache: 'no-store'}).then(function (response) {
      // Another start's server: it never takes this page's token.
      if (response.status === 401) { streamEnded(false); return; }
      if (!response.ok || !response.body) throw new Error('no event stream');
      var reader = response.body.getReader();
      var decoder = new TextDecoder();
      var buffer = '', name = 'message', data = [];
      function line(text) {
        if (text.endsWith('\r')) text = text.slice(0, -1);
        if (text === '') {
          if (data.length) {
            try { deliver(name, JSON.parse(data.join('\n'))); } catch (error) { console.error(error); }
          }
          name = 'message';
          data = [];
        } else if (text.startsWith('event:')) {
          name = text.slice(6).trim();
        } else if (text.startsWith('data:')) {
          data.push(text.slice(5).replace(/^ /, ''));
        }
      }
      function pump() {
        return reader.read().then(function (chunk) {
          if (chunk.done) throw new Error('the event stream ended');
          buffer += decoder.decode(chunk.value, {stream: true});
          var lines = buffer.split('\n');
          buffer = lines.pop();
          lines.forEach(line);
          return pump();
        });
      }
      return pump();
    }).catch(function () { streamEnded(true); });
  }
  if (TOKEN) followEvents();
)JS";

// Only the page's text is lowered, so `tag` must be given in lower case; `<HEAD>` then matches
// `<head`.
bool starts_with_tag(std::string_view html, std::size_t at, std::string_view tag) {
  if (at + tag.size() > html.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(html[at + i])) != tag[i]) return false;
  }
  // "<head>" or "<head ...>", not "<header>".
  std::size_t next = at + tag.size();
  // A tag name that ends the text is no match, since nothing closes it.
  return next < html.size() && (html[next] == '>' || std::isspace(static_cast<unsigned char>(html[next])));
}

// Where the opening tag `tag` ("<head") ends, or npos.
std::size_t after_opening_tag(std::string_view html, std::string_view tag) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (!starts_with_tag(html, at, tag)) continue;
    std::size_t close = html.find('>', at);
    // An opening tag that is never closed gives npos, which the caller treats like a missing tag.
    return close == std::string_view::npos ? close : close + 1;
  }
  return std::string_view::npos;
}

// Gives -1 for anything outside the alphabet, `=` included, which is how decode_base64 refuses
// padding in the wrong place.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string window_bridge_script(std::string_view token) {
  std::string script(kBridgeHead);
  script += "  var TOKEN = ";
  // Written as a JSON string, so quotes or backslashes in the token cannot end the literal early.
  write_json_string(token, script);
  script += ";\n  var TRANSPORT = 'window';\n  var DIALOGS = true;\n";
  script += kWindowTransport;
  script += kBridgeTail;
  return script;
}

// Takes no token: the script is the same for whoever loads it, and the page finds the token in its
// own address.
std::string loopback_bridge_script(bool dialogs_answered) {
  std::string script(kBridgeHead);
  script += "  var TRANSPORT = 'loopback';\n";
  script += dialogs_answered ? "  var DIALOGS = true;\n" : "  var DIALOGS = false;\n";
  script += kLoopbackTransport;
  script += kBridgeTail;
  return script;
}

// Puts the script directly after the opening head tag, so it runs before any script that follows
// there. In `<html><head><title>` it goes in at byte 12.
std::string inject_loopback_bridge(std::string_view html) {
  std::string tag = "<script src=\"" + std::string(kLoopbackBridgePath) + "\"></script>";
  std::size_t at = after_opening_tag(html, "<head");
  // Without a head the script follows the opening html tag, and without either it goes in front of
  // the whole text.
  if (at == std::string_view::npos) at = after_opening_tag(html, "<html");
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(html.size() + tag.size());
  out.append(html.substr(0, at));
  out += tag;
  out.append(html.substr(at));
  return out;
}

tl::expected<JsonValue, std::string> parse_arguments_text(std::string_view command, std::string_view text) {
  // No text at all means a call without arguments and gives an empty object, where the parser
  // would be handed nothing to parse.
  if (text.empty()) return JsonValue(JsonObject{});
  auto parsed = parse_json_text(text);
  if (!parsed) {
    return tl::unexpected("invalid JSON arguments for command `" + std::string(command) + "`: " + parsed.error());
  }
  return std::move(*parsed);
}

// Turns one message of the window transport into a request. The token is compared before the
// command, headers or payload are looked at, so a message without the right one learns nothing
// about the rest.
tl::expected<InvokeRequest, std::string> decode_window_message(std::string_view text, std::string_view token) {
  auto parsed = parse_json_text(text);
  if (!parsed || !parsed->is_object()) return tl::unexpected(std::string("The bridge message is malformed"));
  const JsonValue& message = *parsed;
  const std::string* sent_token = message.find_string("token");
  // A missing token and a wrong one get the same answer.
  if (sent_token == nullptr || !tokens_equal(*sent_token, token)) {
    return tl::unexpected(std::string("The bridge message did not come from the application page"));
  }
  const std::string* command = message.find_string("cmd");
  if (command == nullptr) return tl::unexpected(std::string("The bridge message names no command"));
  InvokeRequest request;
  request.command = *command;
  // Headers may be absent or null; any other value must be an object whose values are all strings,
  // or the whole message is refused.
  if (const JsonValue* headers = message.find("headers"); headers != nullptr && !headers->is_null()) {
    if (!headers->is_object()) return tl::unexpected(std::string("The bridge message's headers are malformed"));
    for (const auto& [name, value] : headers->as_object().members()) {
      if (!value.is_string()) return tl::unexpected(std::string("The bridge message's headers are malformed"));
      std::string lower;
      // The cast matters: tolower is undefined for a negative char, which a byte above 0x7F can
      // be.
      for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Names that differ only in case share one entry, and the later value replaces the earlier.
      request.headers[lower] = value.as_string();
    }
  }
  const JsonValue* bytes = message.find("bytes");
  const JsonValue* arguments = message.find("args");
  // Bytes take precedence when both fields are present; the window transport sends just one of
  // them. With neither, the payload stays as InvokeRequest initialises it.
  if (bytes != nullptr && !bytes->is_null()) {
    if (!bytes->is_string()) return tl::unexpected(std::string("The bridge message's bytes are malformed"));
    auto decoded = decode_base64(bytes->as_string());
    if (!decoded) return tl::unexpected(std::string("The bridge message's bytes are malformed"));
    request.payload = InvokeBytes{std::move(*decoded)};
  } else if (arguments != nullptr && !arguments->is_null()) {
    if (!arguments->is_string()) return tl::unexpected(std::string("The bridge message's arguments are malformed"));
    // The arguments arrive as text, so this is the second parse; its error names the command.
    auto value = parse_arguments_text(request.command, arguments->as_string());
    if (!value) return tl::unexpected(value.error());
    request.payload = std::move(*value);
  }
  return request;
}

std::string event_delivery_script(std::string_view event, const JsonValue& payload) {
  // The guard makes the script do nothing in a page where the bridge has not been set up. An event
  // `tick` with payload 1 ends the script with `deliver("tick",1);`.
  std::string script = "window.__QUENDREL__&&window.__QUENDREL__.deliver(";
  write_json_string(event, script);
  script += ',';
  write_json(payload, script);
  script += ");";
  return script;
}

// Strict decoding: whitespace, missing padding and characters outside the alphabet are refused.
// `TWE=` has the values 19, 22, 4 and 0, which join to 0x4D6100; one padding character drops the
// last byte and leaves `Ma`.
tl::expected<std::string, std::string> decode_base64(std::string_view text) {
  auto refuse = [] { return tl::unexpected(std::string("not base64")); };
  // Empty text passes this test and decodes to an empty string.
  if (text.size() % 4 != 0) return refuse();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the third and fourth places of the last group; elsewhere `=` falls
      // through to the alphabet test and fails.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      // Once padding has begun nothing else may follow, so `TW=E` is refused.
      if (padding > 0) return refuse();
      v[k] = base64_value(c);
      if (v[k] < 0) return refuse();
    }
    // Four values of six bits make 24 bits, read back as three bytes from the top.
    unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((triple >> 16) & 0xFF);
    // Each padding character takes away one output byte: `TQ==` yields one byte, `TWE=` two.
    if (padding < 2) out += static_cast<char>((triple >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(triple & 0xFF);
  }
  return out;
}

}  // namespace quendrel::shell
