/*
 * Shows the application's page in a GTK window with a WebKit view, serves its files from the
 * embedded table and carries its script messages to the command callback. A message is checked and
 * decoded, at once if short and on the reader thread if long, then handed to `callbacks.invoke`
 * with a responder that posts the answer back to the main thread. WebKit and GTK objects are
 * touched on the main thread only. The handlers share one Parts by raw pointer, so the destructor
 * cuts the window's and the content manager's handlers before Parts is freed.
 */
#include "platform/shell/window_shell.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/bridge.h"
#include "platform/shell/desktop_appearance.h"
#include "platform/shell/main_loop.h"
#include "platform/shell/process.h"
#include "platform/shell/task_runtime.h"

namespace quendrel::shell {

// The signal handlers and the scheme handler get the raw address of this object, so it stays in
// one place on the heap from create until ~MainWindow.
struct MainWindow::Parts {
  // Borrowed from the caller of create; the table must outlive the window.
  const EmbeddedFiles* files = nullptr;
  WindowSettings settings;
  std::string token;
  WindowCallbacks callbacks;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set when GTK destroys the widget, which can happen well before this object goes. `window` and
  // `view` must not be used after that.
  bool destroyed = false;
  // Gone with the window: work posted to the main thread looks at it first.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // Set as the window goes: a long message's parse under way gives up.
  std::atomic<bool> closing{false};
  // Reads the long messages away from the main thread, one at a time; last,
  // so that it stops (its message read through) before the rest goes.
  TaskRuntime reader{1};
};

namespace {

// The entry comes without a leading slash, since one is put in here: "index.html" becomes the
// origin followed by "/index.html".
std::string app_address(std::string_view entry) { return std::string(kAppOrigin) + "/" + std::string(entry); }

// A reply of the script channel, answered on the main thread.
struct PendingReply {
  // Both pointers are references of our own, so the answer can be given long after the signal
  // handler has returned. Nothing here points into Parts, so it can also be given after the window
  // object has gone.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Ends the life of `pending`: both references are released and the struct is deleted. It must
// therefore run exactly once for each message; a second run would use freed memory, and none would
// leak it and leave the page waiting.
void send_reply(PendingReply* pending, InvokeReply answer) {
  JSCValue* value = window_reply_value(pending->context, std::move(answer));
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

// The one answer of a message, handed to the page on the main thread. The
// answer's text was written where the command ran; the main thread only
// hands it on.
InvokeResponder responder_for(PendingReply* pending, std::string command) {
  return InvokeResponder(std::move(command), [pending](InvokeReply answer) {
    // Shared, so that copies of the posted closure refer to one reply text instead of each
    // duplicating it.
    auto shared = std::make_shared<InvokeReply>(std::move(answer));
    MainLoop::post([pending, shared] { send_reply(pending, std::move(*shared)); });
  });
}

// The script engine's strings come from GLib's allocator and must go back through g_free, not
// delete.
struct GFree {
  void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFree>;

// A long message is read on the window's reader thread; its request then
// goes to the page's callback on the main thread, while the window lives.
void read_on_reader(MainWindow::Parts* parts, GText text, PendingReply* pending) {
  // The token is copied into the job, while `closing` is only pointed to. That pointer holds
  // because the reader is the last member of Parts, so it is destroyed, and its thread joined,
  // before the flag is.
  parts->reader.submit_then(
      [text = std::move(text), token = parts->token, closing = &parts->closing]() {
        return decode_window_message(text.get(), token, closing);
      },
      [parts, alive = std::weak_ptr<bool>(parts->alive),
       pending](JobResult<tl::expected<InvokeRequest, std::string>> read) mutable {
        // Two failures meet here. `!read` means the job threw or never ran, as when the window
        // closes with it still queued; `!*read` is the decoder's own refusal, whose text goes to
        // the page. No command name is known in either case, so the responder gets an empty one.
        if (!read || !*read) {
          responder_for(pending, "")
              .reject_text(read ? read->error() : "The bridge message was not read: the window is closing");
          return;
        }
        std::string command = (*read)->command;
        auto held = std::make_shared<std::pair<InvokeRequest, InvokeResponder>>(
            std::move(**read), responder_for(pending, std::move(command)));
        // This callback is still on the reader thread, so it only carries `parts` along. The
        // pointer is followed on the main thread, after the check of `alive`; the destructor
        // resets `alive` on that same thread, so the window cannot go between the check and the
        // call.
        MainLoop::post([parts, alive, held] {
          if (alive.expired()) return;
          parts->callbacks.invoke(std::move(held->first), std::move(held->second));
        });
      });
}

// Returns TRUE on each path, refusals included, which tells WebKit that the reply is being dealt
// with here, now or later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* parts = static_cast<MainWindow::Parts*>(data);
  // Answers inside the handler, so it needs no references of its own to the reply or the context.
  // The page gets a pair whose first item is false, the same form a failed command's answer has.
  auto refuse = [&](const std::string& text) {
    JSCValue* answer = window_reply_value(jsc_value_get_context(value), InvokeReply(false, JsonValue(text)));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  };
  // Only the app's own page may talk to the shell.
  const char* page = webkit_web_view_get_uri(parts->view);
  // Looks at the address the view has now, before the message is even turned into text. A view
  // with no address yet is refused as well.
  if (page == nullptr || !is_app_address(page)) return refuse("The bridge is only open to the application page");
  if (!jsc_value_is_string(value)) return refuse("The bridge message is malformed");
  GText text(jsc_value_to_string(value));
  // Counts the bytes of the UTF-8 text, not its characters. A message of exactly the limit is
  // still decoded in place; one byte more sends it to the reader.
  const bool long_text = std::strlen(text.get()) > kArgumentsParsedInPlaceBytes;
  tl::expected<InvokeRequest, std::string> request;
  if (!long_text) {
    request = decode_window_message(text.get(), parts->token);
    if (!request) return refuse(request.error());
  }

  // Made only after the short message has been decoded, so the refusals above have nothing to
  // release. From here on the responder has to bring it to send_reply.
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  if (long_text) {
    // Parsing it here would hold the window, and every other call, for as
    // long as it takes.
    read_on_reader(parts, std::move(text), pending);
    return TRUE;
  }
  // Copied out first: the order in which the call's arguments are evaluated is not fixed, and the
  // request may already be moved from when the responder is made.
  std::string command = request->command;
  parts->callbacks.invoke(std::move(*request), responder_for(pending, std::move(command)));
  return TRUE;
}

// Runs for each request under the app's scheme. A request ends in one of two ways: finished with
// an error by `fail`, or finished with a response at the end.
void serve_app_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* parts = static_cast<MainWindow::Parts*>(data);
  auto fail = [&](const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    // WebKit takes its own copy of the error, so ours is freed right after.
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_address(uri)) return fail("not a file of the application");
  auto key = embedded_key_for_request_path(webkit_uri_scheme_request_get_path(request), parts->settings.entry);
  if (!key) return fail("not a file of the application");
  const EmbeddedFile* file = parts->files->find(*key);
  if (file == nullptr) return fail("no such file");
  auto bytes = inflate_embedded_file(*file);
  if (!bytes) return fail("the file cannot be read");

  // The inflated bytes move to a heap string that the GBytes owns. The stream holds a reference to
  // the GBytes, so the unrefs below leave the data alive until WebKit has read it, and the lambda
  // deletes the string with the last reference.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  std::string content_type(file->content_type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  // The declared content type is binding: the engine may not guess another from the bytes.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Decides navigations and requests for new windows itself. FALSE leaves the other decisions, such
// as those on responses, to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* parts = static_cast<MainWindow::Parts*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  // The cast holds only for the two types let through above; a response decision is of another
  // class.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string address = uri != nullptr ? uri : "";
  // Both conditions count: a link to an app page that asks for a new window is not a navigation of
  // this view, so it falls through and is ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_address(address)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the window; links to the web and to mail
  // go to the user's own programs.
  webkit_policy_decision_ignore(decision);
  if (is_external_address(address) && parts->callbacks.open_external) parts->callbacks.open_external(address);
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// No view is made for a script that opens a window, so its call gets null.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Only reports the end; nothing is reloaded here, and the window stays open.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "Quendrel: the page's web process ended (%d)\n", static_cast<int>(reason));
}

// Runs when the window is destroyed from outside this object, such as by the user closing it. The
// destructor disconnects it first, so `closed` is not called for a destruction of our own.
void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* parts = static_cast<MainWindow::Parts*>(data);
  parts->destroyed = true;
  if (parts->callbacks.closed) parts->callbacks.closed();
}

}  // namespace

// Builds the pair the page receives: whether the command succeeded, then its JSON as text. A
// success with the JSON {"a":1} arrives as [true, '{"a":1}']. The caller owns the returned value.
JSCValue* window_reply_value(JSCContext* context, InvokeReply reply) {
  // The script engine copies the text into a string of its own (the one copy
  // this road needs); ours goes as soon as it has.
  JSCValue* json = jsc_value_new_string(context, reply.json.c_str());
  std::string().swap(reply.json);
  JSCValue* resolved = jsc_value_new_boolean(context, reply.resolved);
  // Made without a free function, so the array does not own its items; each is released by hand
  // below, once the script array holds them.
  GPtrArray* items = g_ptr_array_new();
  g_ptr_array_add(items, resolved);
  g_ptr_array_add(items, json);
  JSCValue* value = jsc_value_new_array_from_garray(context, items);
  g_ptr_array_unref(items);
  g_object_unref(resolved);
  g_object_unref(json);
  return value;
}

bool is_app_address(std::string_view url) {
  std::string prefix = std::string(kAppOrigin) + "/";
  return url.starts_with(prefix);
}

tl::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(const EmbeddedFiles& files,
                                                                          WindowSettings settings, std::string token,
                                                                          WindowCallbacks callbacks) {
  auto parts = std::make_unique<Parts>();
  parts->files = &files;
  parts->settings = std::move(settings);
  parts->token = std::move(token);
  parts->callbacks = std::move(callbacks);
  // Stays valid when `parts` is moved into the MainWindow, since only the owning pointer moves,
  // not the object.
  Parts* raw = parts.get();

  // An ephemeral context: the page keeps nothing on disk; everything it
  // keeps goes through the commands.
  parts->context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(parts->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(parts->context, scheme.c_str(), serve_app_file, raw, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(parts->context),
                                                        scheme.c_str());

  parts->content = webkit_user_content_manager_new();
  std::string script = window_bridge_script(parts->token);
  std::string allowed = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  // The script is built with the token, so it goes only to the top frame and only to pages under
  // the app's origin. It runs at document start, before the page's own scripts can want the
  // bridge.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(parts->content, user_script);
  webkit_user_script_unref(user_script);
  std::string channel(kWindowChannel);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(parts->content, channel.c_str(),
                                                                              nullptr)) {
    return tl::unexpected(std::string("the script bridge cannot be registered"));
  }
  // The channel name is the signal's detail, so the handler hears the messages of this channel
  // alone.
  std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(parts->content, signal.c_str(), G_CALLBACK(on_script_message), raw);

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_allow_modal_dialogs(web_settings, FALSE);
  // The page copies a message with the copy command inside the click that
  // asks for it; permission requests (the asynchronous clipboard's) are denied.
  webkit_settings_set_javascript_can_access_clipboard(web_settings, TRUE);

  // "System" in the page's theme choice follows the desktop's light or dark look.
  follow_desktop_color_scheme();

  // The context and the content manager can only be given while the view is constructed, so they
  // are passed here rather than set later.
  parts->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", parts->context,
                                             "user-content-manager", parts->content, "settings", web_settings,
                                             nullptr));
  g_object_unref(web_settings);
  g_signal_connect(parts->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(parts->view, "permission-request", G_CALLBACK(on_permission_request), raw);
  g_signal_connect(parts->view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(parts->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);

  parts->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(parts->window), parts->settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(parts->window), parts->settings.width, parts->settings.height);
  GdkGeometry geometry{};
  geometry.min_width = parts->settings.min_width;
  geometry.min_height = parts->settings.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(parts->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // The window takes over the view's floating reference, so destroying the window releases the
  // view too. That is why the destructor never unrefs it.
  gtk_container_add(GTK_CONTAINER(parts->window), GTK_WIDGET(parts->view));
  g_signal_connect(parts->window, "destroy", G_CALLBACK(on_window_destroyed), raw);

  // Comes after the handlers and the script are in place, so the first load already passes through
  // on_decide_policy and finds the bridge.
  webkit_web_view_load_uri(parts->view, app_address(parts->settings.entry).c_str());
  gtk_widget_show_all(parts->window);
  return std::unique_ptr<MainWindow>(new MainWindow(std::move(parts)));
}

MainWindow::MainWindow(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

MainWindow::~MainWindow() {
  // Goes first, so requests already posted to the main loop but not yet run find it expired and
  // leave Parts alone.
  parts_->alive.reset();
  // Parts is freed after this body and waits there for its reader; the flag is set beforehand so
  // that a decode under way can cut that wait short.
  parts_->closing = true;
  if (parts_->window != nullptr && !parts_->destroyed) {
    // Must come before the destroy, which would otherwise call on_window_destroyed and report the
    // closing to the owner in the middle of this destructor.
    g_signal_handlers_disconnect_by_data(parts_->window, parts_.get());
    gtk_widget_destroy(parts_->window);
  }
  // The handler holds the Parts pointer, and the content manager may live on through a reference
  // held elsewhere, so the handler is cut before ours is dropped.
  g_signal_handlers_disconnect_by_data(parts_->content, parts_.get());
  g_object_unref(parts_->content);
  g_object_unref(parts_->context);
}

void MainWindow::hide() {
  if (!parts_->destroyed) gtk_widget_hide(parts_->window);
}

// Starts the script and does not wait. No callback is given, so its result and any error in it are
// dropped; after the window is destroyed the call does nothing.
void MainWindow::evaluate(const std::string& script) {
  if (parts_->destroyed) return;
  webkit_web_view_evaluate_javascript(parts_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quendrel::shell
