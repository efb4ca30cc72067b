// The script bridge between the page and the shell.
//
// Seen from the page (both in the window and through the loopback bridge):
//   window.__QUENDREL_DESKTOP__              true: the page runs inside the shell
//   window.__QUENDREL_TRANSPORT__            "window" (the script channel of the
//                                            window) or "loopback" (HTTP on 127.0.0.1)
//   window.__QUENDREL_DIALOGS__              true when the shell answers dialogs: in the
//                                            window, and over the loopback bridge only with
//                                            scripted answers
//   window.__QUENDREL__.invoke(cmd, args, options)
//       args: an object of named arguments, or an ArrayBuffer / typed array
//       sent as raw bytes; options.headers: request headers (the file writes'
//       `path` and `options`). Answers a promise of the result, rejected with
//       the rejection value (a StructuredError object or a plain text).
//   window.__QUENDREL__.registerCallback(fn, once) -> callback id
//   window.__QUENDREL__.unregisterCallback(id)
// Events: after invoke("plugin:event|listen", {event, handler: callback id})
// has answered a listener id, every event of that name calls the callback
// with {event, id: listener id, payload}; "plugin:event|unlisten" with
// {event, eventId} ends it. The shell hands each event to the page through
// __QUENDREL__.deliver(name, payload), which routes it to the listeners.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "domain/json_value.h"
#include "platform/shell/invoke.h"

namespace quendrel::shell {

// Where the page's own files come from: nothing is loaded from elsewhere, no
// inline script runs, no frame is shown and no form is sent.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'self'; worker-src 'none'; object-src 'none'; "
    "frame-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// The name of the window's script message channel.
inline constexpr std::string_view kWindowChannel = "quendrel";
// Where the loopback bridge serves its script.
inline constexpr std::string_view kLoopbackBridgePath = "/__quendrel/bridge.js";

// The document-start script of the window; `token` travels with every message.
std::string window_bridge_script(std::string_view token);
// The script of the loopback bridge; it reads its token from the fragment
// "#token=..." of the page's address (kept for reloads of that tab).
std::string loopback_bridge_script(bool dialogs_answered);
// The page's HTML with the loopback bridge's script tag first in its head.
std::string inject_loopback_bridge(std::string_view html);

// A message of the window's channel: a JSON text
// {token, cmd, args?: JSON text of the arguments, bytes?: base64, headers?}.
// Refused with a text when it is malformed or its token is not `token`. The
// message and its arguments are each held to arguments_memory_bound.
tl::expected<InvokeRequest, std::string> decode_window_message(std::string_view text, std::string_view token,
                                                               const std::atomic<bool>* stop = nullptr);
// The script that hands one event to the page.
std::string event_delivery_script(std::string_view event, const JsonValue& payload);

// Arguments sent as JSON text: empty means none (an empty object). Their
// value may take no more memory than arguments_memory_bound allows. Once
// `stop` is set, a parse under way gives up.
tl::expected<JsonValue, std::string> parse_arguments_text(std::string_view command, std::string_view text,
                                                          const std::atomic<bool>* stop = nullptr);

// What the value of a request's JSON text may take in memory: its own size
// and 16 MiB more. A text of numbers or empty lists would otherwise take
// twenty times its size (a 60 MB body, 1.4 GB); texts and ordinary
// arguments stay well within it.
std::size_t arguments_memory_bound(std::size_t text_bytes);
inline constexpr std::size_t kArgumentsMemoryAllowance = 16u << 20;

// Request texts up to this size are parsed where they arrive; longer ones
// are parsed on a thread of their own, so that the thread that takes
// requests (and the window's main thread) goes on meanwhile.
inline constexpr std::size_t kArgumentsParsedInPlaceBytes = 64 * 1024;

// Strict base64 (with padding); nothing for any other text.
tl::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace quendrel::shell
