/*
 * Runs a GTK application around one WebKit view that shows the application's own page, and carries
 * commands, events, files and dialogs between that page and C++. The builder gathers handlers and
 * options, build() initialises GTK and moves them into the host, and run() starts the loop whose
 * first activation creates the window. A page message becomes a reply that is settled once, from
 * whichever thread. Events and dialogs are queued to the UI thread, where the window and view are
 * created and their pointers cleared.
 */
#include "kestrova/webview/host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <unistd.h>

#include "bridge_scripts.hpp"
#include "stream_body.hpp"
#include "thread_handoff.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/webview/software_gl.hpp"

namespace kestrova::webview {
namespace log = platform::log;
namespace {

constexpr std::string_view kTarget = "kestrova::webview";

// ---- the UI thread -------------------------------------------------------------------------

gboolean run_task(gpointer data) {
  // Runs the task without freeing it: returning G_SOURCE_REMOVE makes GLib call drop_task next,
  // and that does the delete.
  detail::taking_over(data);
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_task(gpointer data) {
  // As the source's destroy callback this also frees a task whose source is removed before it ran.
  detail::taking_over(data);
  delete static_cast<std::function<void()>*>(data);
}

// Always queued, never run in place: g_main_context_invoke may run a task on the calling
// thread when the UI thread is between iterations.
void post_to_ui(std::function<void()> task) {
  auto* queued = new std::function<void()>(std::move(task));
  // Must come before the source is added: from then on the UI thread may run and delete the task
  // at any moment, so queued is not touched afterwards.
  detail::handing_over(queued);
  // Default priority puts these tasks ahead of ordinary idle work. Sources of equal priority are
  // dispatched in the order they were added, so tasks posted by one thread keep their order.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_task, queued, &drop_task);
}

// True while the calling thread owns the default main context, as it does in callbacks under
// run(). Until a thread has taken that context the answer is false even on the main thread, and
// run_on_ui_now_or_later then queues.
bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void run_on_ui_now_or_later(std::function<void()> task) {
  if (on_ui_thread()) task();
  else post_to_ui(std::move(task));
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Documents a frame of the page makes from its own content; they take the page's origin and
// get no bridge (the bridge is injected only into the page's own URLs).
bool is_local_document(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

// Callback data for one registered scheme, owned by WebKit's registration and deleted by the
// destroy callback given there. The host pointer is used when the handler is empty.
struct SchemeEntry {
  class HostImpl* host;
  SchemeHandler handler;  // empty: the page's own files
};

}  // namespace

// ---- replies -------------------------------------------------------------------------------

struct Reply::State {
  WebKitScriptMessageReply* reply = nullptr;  // refs held until settled, released on the UI thread
  JSCContext* js = nullptr;                   // the received message's context, for the answer
  // The flag may be contended by several threads, hence atomic. The two pointers need no lock:
  // they are filled in before the Reply exists, and after that the answering UI task is what uses
  // and clears them.
  std::atomic<bool> settled{false};
};

namespace {

void settle(const std::shared_ptr<Reply::State>& state, std::optional<std::string> value, std::string error) {
  // exchange returns the old flag, so if resolve() and reject() race, the first sees false and
  // goes on while the second sees true and returns. A null state has nothing to answer.
  if (!state || state->settled.exchange(true)) return;
  // The task holds its own shared_ptr, so the state survives a Reply that is destroyed straight
  // after resolve().
  run_on_ui_now_or_later([state, value = std::move(value), error = std::move(error)] {
    if (value) {
      // The page receives the JSON as a string value, not as a parsed object. An engaged value
      // means success even when its text is empty.
      JSCValue* v = jsc_value_new_string(state->js, value->c_str());
      webkit_script_message_reply_return_value(state->reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(state->reply, error.c_str());
    }
    // Drops the references taken in on_script_message. The settled flag lets this task be queued
    // once per message, so each reference is released once.
    webkit_script_message_reply_unref(state->reply);
    g_object_unref(state->js);
    state->reply = nullptr;
    state->js = nullptr;
  });
}

}  // namespace

Reply::~Reply() {
  // A handler that drops its Reply unanswered would leave the page's promise pending for good;
  // this turns that case into an error the page can see.
  if (state_ && !state_->settled.load()) settle(state_, std::nullopt, "the command ended without an answer");
}

void Reply::resolve(std::string json_text) { settle(state_, std::move(json_text), {}); }

void Reply::reject(std::string message) { settle(state_, std::nullopt, std::move(message)); }

// ---- the host ------------------------------------------------------------------------------

struct HostBuilder::Parts {
  // configure_context moves the handlers out when the window is created, so this list serves for
  // one pass.
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  // While false, open_dialog shows nothing and answers each request with no path.
  bool dialogs = false;
  SetupHook setup;
  MessageHandler invoke;
  Options options;
};

namespace {

class HostImpl final : public Host {
 public:
  HostImpl(HostBuilder::Parts parts, Context context) : parts_(std::move(parts)), context_(std::move(context)) {
    // The context parameter has been moved from by this point, so everything below reads the
    // member instead.
    assets_ = StaticAssetSet(context_.assets);
    serve_.content_security_policy = context_.content_security_policy;
    serve_.allow_origin = context_.origin.origin();
    serve_.style_nonce_placeholder = context_.style_nonce_placeholder;
  }

  ~HostImpl() override {
    if (app_ != nullptr) g_object_unref(app_);
  }

  bool create_application() {
    GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
    // A driven instance is a test's own; it must never hand over to a running window.
    if (parts_.options.automation) flags = G_APPLICATION_NON_UNIQUE;
    // Under the default flags a second start with the same id passes its activation to the running
    // instance, which then enters activate() with its window already made.
    app_ = gtk_application_new(context_.application_id.c_str(), flags);
    if (app_ == nullptr) return false;
    g_signal_connect(app_, "activate", G_CALLBACK(&HostImpl::on_activate), this);
    return true;
  }

  int run() override {
    // Our own flags are not the application's to parse: hand it the program name only.
    char prog[] = "kestrova";
    // With argc 1 and a null terminator GApplication finds no arguments to interpret. The call
    // blocks until the loop ends, so local storage lasts long enough.
    char* argv[] = {prog, nullptr};
    return g_application_run(G_APPLICATION(app_), 1, argv);
  }

  void emit(std::string_view event, std::string payload_json) override {
    // The event name is escaped, but payload_json goes in verbatim and must already be valid JSON.
    // With event saved and payload {"id":7} the call reads emit("saved",{"id":7}); an empty
    // payload becomes null. The leading test makes the script do nothing on a page that has not
    // defined the global.
    std::string js = fmt::format("window.{0}&&window.{0}.emit({1},{2});", kEventGlobal, json_string(event),
                                 payload_json.empty() ? "null" : payload_json);
    post_to_ui([this, js = std::move(js)] {
      // Tested when the task runs, not when emit() is called, because the window may close or the
      // page change in between. An event that fails the test is dropped, not kept for later.
      if (view_ == nullptr || !showing_own_page()) return;
      webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  void run_on_ui(std::function<void()> task) override { post_to_ui(std::move(task)); }

  // Gives null for any label but the configured one, and also before the first activation and
  // after the window is destroyed.
  GtkWindow* window(std::string_view label) const override {
    return label == context_.window.label ? window_ : nullptr;
  }

  const Context& context() const override { return context_; }

  bool set_default_icon(std::string_view label) override {
    GtkWindow* w = window(label);
    const int n = context_.icon_size;
    // The pixels must be exactly n rows of n RGBA values: for n = 32 that is 32 * 32 * 4 = 4096
    // bytes, with 128 bytes per row. The cast makes the product a size_t, so a large n does not
    // overflow int.
    if (w == nullptr || n <= 0 || context_.icon_rgba.size() != static_cast<std::size_t>(n) * n * 4) return false;
    // The pixbuf borrows the pixels without copying and has no destroy callback, so icon_rgba must
    // stay allocated and unchanged for as long as the pixbuf is in use.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4,
                                               nullptr, nullptr);
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
    return true;
  }

  bool maximize(std::string_view label) override {
    GtkWindow* w = window(label);
    if (w == nullptr) return false;
    gtk_window_maximize(w);
    return true;
  }

  // Both pickers return at once. The result reaches done later on the UI thread, as an empty
  // optional when the user cancels.
  void pick_folder(DialogRequest request, DialogDone done) override {
    open_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(request), std::move(done));
  }
  void pick_save_file(DialogRequest request, DialogDone done) override {
    open_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, std::move(request), std::move(done));
  }

 private:
  bool showing_own_page() const {
    // view_ must not be null here; callers test it first. The URI is null until something has been
    // loaded, which counts as not the own page.
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && context_.origin.owns(uri);
  }

  // -- window creation, once, when the loop is ready

  static void on_activate(GtkApplication*, gpointer self) { static_cast<HostImpl*>(self)->activate(); }

  void activate() {
    // Building a second window would overwrite view_ and window_ and register the schemes again,
    // so a repeated activation just raises the existing one.
    if (window_ != nullptr) {
      log::info(kTarget, "activation request from another start");
      gtk_window_present(window_);
      return;
    }
    create_main_window();
    if (parts_.setup) {
      // Runs after create_main_window so that the hook can already reach the window through the
      // host it is given.
      auto done = parts_.setup(*this);
      if (!done) {
        std::fputs(fmt::format("setup step failed: {}\n", done.error()).c_str(), stderr);
        // _exit skips destructors, exit handlers and stdio flushing, so the message has to be
        // flushed by hand first.
        std::fflush(stderr);
        _exit(101);
      }
    }
  }

  void configure_context() {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    auto add_scheme = [&](const std::string& scheme, SchemeHandler handler) {
      // WebKit keeps the entry for as long as the scheme is registered and then calls the lambda
      // below to delete it, so nothing here frees it.
      auto* entry = new SchemeEntry{this, std::move(handler)};
      webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), &HostImpl::on_scheme_request, entry,
                                             [](gpointer p) { delete static_cast<SchemeEntry*>(p); });
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    };
    // The empty handler marks the page's own scheme; on_scheme_request sends such requests to
    // serve_page.
    add_scheme(context_.origin.scheme, {});
    for (auto& [scheme, handler] : parts_.schemes) add_scheme(scheme, std::move(handler));
    if (parts_.options.automation) {
      // Automation has to be allowed on the context for WebKit to start a session and emit the
      // signal connected below.
      webkit_web_context_set_automation_allowed(ctx, TRUE);
      g_signal_connect(ctx, "automation-started", G_CALLBACK(&HostImpl::on_automation_started), this);
    }
    context_ready_ = ctx;
  }

  void configure_content_manager() {
    ucm_ = webkit_user_content_manager_new();
    // Limits both scripts to URLs of the application's origin. Together with the top-frame setting
    // this keeps them out of embedded frames and foreign documents.
    const std::string pattern = context_.origin.match_pattern();
    const char* allow[] = {pattern.c_str(), nullptr};
    // This script runs in a script world of its own, which shares the DOM with the page but not
    // its JavaScript globals. The shim below runs in the page's main world.
    WebKitUserScript* isolated = webkit_user_script_new_for_world(
        std::string(detail::kIsolatedBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, detail::kBridgeWorld, allow, nullptr);
    WebKitUserScript* shim =
        webkit_user_script_new(std::string(detail::kMainWorldShimScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm_, isolated);
    webkit_user_content_manager_add_script(ucm_, shim);
    webkit_user_script_unref(isolated);
    webkit_user_script_unref(shim);
    const std::string signal = fmt::format("script-message-with-reply-received::{}", kMessageHandlerName);
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver. The signal's detail must be the same name that is registered below.
    g_signal_connect(ucm_, signal.c_str(), G_CALLBACK(&HostImpl::on_script_message), this);
    // Registering in the bridge world exposes the handler there and not in the main world, so page
    // code has no direct access to it.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        ucm_, std::string(kMessageHandlerName).c_str(), detail::kBridgeWorld);
  }

  void create_main_window() {
    // Asked before WebKit opens the display itself.
    const bool software_gl = display_renders_in_software(gdk_display_get_default());
    configure_context();
    configure_content_manager();

    // The context, content manager and automation flag can be set only while the view is being
    // constructed, which is why g_object_new is used and why both configure calls come first.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_ready_, "user-content-manager",
                                         ucm_, "is-controlled-by-automation",
                                         parts_.options.automation ? TRUE : FALSE, nullptr));
    // From here ucm_ is a borrowed pointer, valid while the view lives.
    g_object_unref(ucm_);  // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, parts_.options.developer_extras ? TRUE : FALSE);
    // The page's console on standard output while developing.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, parts_.options.developer_extras ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A software rasteriser composites the page's layers slower than WebKit paints it into memory:
    // scrolling and canvas frames run at half the rate or less. A GPU keeps WebKit's default.
    if (software_gl) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      log::info(kTarget, "software OpenGL: the page is painted without accelerated compositing");
    }
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&HostImpl::on_decide_policy), this);
    g_signal_connect(view_, "close", G_CALLBACK(&HostImpl::on_view_close), this);

    const WindowConfig& w = context_.window;
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, w.title.c_str());
    gtk_window_set_default_size(window_, w.width, w.height);
    if (w.min_width > 0 || w.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = w.min_width;
      geometry.min_height = w.min_height;
      gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (w.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&HostImpl::on_window_destroy), this);

    // Loading comes after the schemes, scripts, settings and navigation policy are in place, so
    // that they apply to the very first document.
    webkit_web_view_load_uri(view_, context_.origin.url(context_.start_path).c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
  }

  static void on_window_destroy(GtkWidget*, gpointer self) {
    auto* host = static_cast<HostImpl*>(self);
    // The view is a child of the window and goes with it. Clearing both pointers lets tasks and
    // messages that arrive later see null instead of a destroyed widget.
    host->window_ = nullptr;
    host->view_ = nullptr;
  }

  static void on_view_close(WebKitWebView*, gpointer self) {
    auto* host = static_cast<HostImpl*>(self);
    // Reached when the page closes itself, for example with window.close(). Destroying the window
    // leads to on_window_destroy, which clears the pointers.
    if (host->window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(host->window_));
  }

  // -- WebDriver

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* host = static_cast<HostImpl*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, host->parts_.options.automation_name.c_str());
    std::uint64_t parts[3] = {0, 0, 0};
    std::string_view v = host->context_.version;
    // Reads up to three dotted numbers and leaves the rest at zero. 2.5 gives 2, 5, 0, because the
    // text runs out after the 5; 1.4.2-beta gives 1, 4, 2; text that does not start with a digit
    // gives 0, 0, 0.
    for (auto& part : parts) {
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), part);
      if (ec != std::errc()) break;
      v.remove_prefix(static_cast<std::size_t>(p - v.data()));
      if (v.empty() || v.front() != '.') break;
      v.remove_prefix(1);
    }
    webkit_application_info_set_version(info, static_cast<guint64>(parts[0]), static_cast<guint64>(parts[1]),
                                        static_cast<guint64>(parts[2]));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&HostImpl::on_create_web_view), self);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
    // A session is given the existing view instead of a new one, so the driver works on the same
    // page and bridge as a user would.
    return static_cast<HostImpl*>(self)->view_;
  }

  // -- navigation: the page's own origin only

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    auto* host = static_cast<HostImpl*>(self);
    // A response decision is not a navigation decision, so the cast below would not fit it. FALSE
    // leaves it to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request for a new window fails the first test, so it is refused even when it points at the
    // page's own origin.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        (host->context_.origin.owns(uri) || is_local_document(uri))) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    log::warn(kTarget, "refused a navigation away from the application's page",
              {{"uri", uri != nullptr ? uri : ""}});
    // The decision is settled here, and TRUE tells WebKit not to apply its default as well.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // -- commands

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    auto* host = static_cast<HostImpl*>(self);
    if (host->view_ == nullptr || !host->showing_own_page()) {
      // Answered directly on the borrowed reply: no Reply object exists yet, so no reference has
      // to be taken or released.
      webkit_script_message_reply_return_error_message(reply, "commands are only accepted from the application's page");
      return TRUE;
    }
    std::string text;
    // A posted string is passed on as it is, so "open" arrives as the four letters without quotes.
    // Other values are serialised: the object {cmd: "open"} arrives as {"cmd":"open"}.
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s != nullptr ? s : "";
      g_free(s);
    } else {
      char* s = jsc_value_to_json(value, 0);
      text = s != nullptr ? s : "";
      g_free(s);
    }
    auto state = std::make_shared<Reply::State>();
    // The handler may answer long after this function returns, so both the reply and the
    // JavaScript context need references of their own. settle() releases them.
    state->reply = webkit_script_message_reply_ref(reply);
    state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    Reply r(std::move(state));
    // Called on the UI thread, so a handler that blocks also stalls the window. It may keep the
    // Reply and settle it later from another thread.
    if (host->parts_.invoke) host->parts_.invoke(std::move(text), std::move(r));
    else r.reject("no command handler is installed");
    return TRUE;
  }

  // -- custom schemes

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    // The handler returns its response synchronously, so the request is finished before this
    // callback ends. A body that should arrive gradually goes through response.stream.
    SchemeResponse response = entry->handler ? entry->handler(to_request(request)) : entry->host->serve_page(request);
    finish(request, response);
  }

  SchemeResponse serve_page(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The scheme is registered for all hosts, so a URI with another host can get here. Looking it
    // up in an empty asset set gives the ordinary 404 reply.
    if (uri == nullptr || !context_.origin.owns(uri)) return serve_static(StaticAssetSet{}, "/", serve_);
    return serve_static(assets_, path != nullptr ? path : "/", serve_);
  }

  static SchemeRequest to_request(WebKitURISchemeRequest* request) {
    SchemeRequest r;
    if (const char* m = webkit_uri_scheme_request_get_http_method(request)) r.method = m;
    if (const char* u = webkit_uri_scheme_request_get_uri(request)) r.uri = u;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      // A lambda without captures converts to the C callback libsoup expects, so the list travels
      // through the untyped pointer. A header that occurs several times is added once per value.
      soup_message_headers_foreach(
          h,
          [](const char* name, const char* value, gpointer out) {
            static_cast<Headers*>(out)->emplace_back(name, value);
          },
          &r.headers);
    }
    return r;
  }

  static void finish(WebKitURISchemeRequest* request, SchemeResponse& response) {
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (response.stream) {
      // The length is read before the stream is moved into the input stream on the next line.
      length = static_cast<gint64>(response.stream->length);
      stream = detail::new_stream_body_input(std::move(*response.stream));
    } else {
      // g_bytes_new copies the body, so WebKit can go on reading after the response object is
      // gone.
      GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
      length = static_cast<gint64>(response.body.size());
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), response.reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string content_type = response.content_type;
    // A Content-Type among the headers wins over the content_type field. The field is appended to
    // the headers only when none was given there, so the type is not sent twice.
    if (auto given = response.header("Content-Type")) content_type = std::string(*given);
    if (!content_type.empty()) {
      webkit_uri_scheme_response_set_content_type(r, content_type.c_str());
      if (!response.header("Content-Type")) soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    }
    for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    // The response took its own reference to the stream, so the one from creation is dropped here
    // on both paths.
    g_object_unref(stream);
  }

  // -- dialogs

  struct DialogCall {
    // The reference from creation. GTK does not own a native dialog through its parent window, so
    // on_dialog_response has to release it.
    GtkFileChooserNative* native;
    DialogDone done;
  };

  static void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
    auto* call = static_cast<DialogCall*>(data);
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      // GTK returns null when the choice has no local file name; chosen then stays empty, just as
      // after a cancel.
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(call->native))) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    // The callback is moved out and the dialog released before it is called, so done may open
    // another dialog at once and nothing is left to free after it.
    DialogDone done = std::move(call->done);
    g_object_unref(call->native);
    delete call;
    if (done) done(std::move(chosen));
  }

  void open_dialog(GtkFileChooserAction action, DialogRequest request, DialogDone done) {
    post_to_ui([this, action, request = std::move(request), done = std::move(done)]() mutable {
      // Even when dialogs are disabled the caller is answered, and from the queued task, so done
      // is not run inside the pick call itself.
      if (!parts_.dialogs) {
        if (done) done(std::nullopt);
        return;
      }
      const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
      GtkFileChooserNative* native = gtk_file_chooser_native_new(
          request.title.empty() ? nullptr : request.title.c_str(), window_, action, save ? "_Save" : "_Select",
          "_Cancel");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
      if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
      // A proposed name and the overwrite question make sense only when saving. With confirmation
      // on, GTK asks the user before an existing file is accepted.
      if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
      }
      for (const auto& [name, patterns] : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name.c_str());
        for (const auto& p : patterns) gtk_file_filter_add_pattern(filter, p.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating ref
      }
      // Created once per dialog and deleted by the response handler. It is connected before the
      // dialog is shown, so no response can be missed.
      auto* call = new DialogCall{native, std::move(done)};
      g_signal_connect(native, "response", G_CALLBACK(&HostImpl::on_dialog_response), call);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
  }

  // Declared ahead of the other members because the constructor initialises these two first and
  // then derives assets_ and serve_ from the context.
  HostBuilder::Parts parts_;
  Context context_;
  StaticAssetSet assets_;
  ServeOptions serve_;
  GtkApplication* app_ = nullptr;
  // WebKit's default context, borrowed and therefore not released in the destructor.
  WebKitWebContext* context_ready_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  // This pointer and window_ are null before the first activation and after the window is
  // destroyed, so code that may run at those times tests them first.
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
};

}  // namespace

HostBuilder::HostBuilder() : parts_(std::make_unique<Parts>()) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Parts type to
// destroy it.
HostBuilder::~HostBuilder() = default;
HostBuilder::HostBuilder(HostBuilder&&) noexcept = default;
HostBuilder& HostBuilder::operator=(HostBuilder&&) noexcept = default;

HostBuilder& HostBuilder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  // Repeated calls add up and are registered in call order, after the page's own scheme. The other
  // setters replace what was set before.
  parts_->schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
HostBuilder& HostBuilder::add_dialog_component() {
  parts_->dialogs = true;
  return *this;
}
HostBuilder& HostBuilder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
HostBuilder& HostBuilder::invoke_handler(MessageHandler handler) {
  parts_->invoke = std::move(handler);
  return *this;
}
HostBuilder& HostBuilder::options(Options options) {
  parts_->options = std::move(options);
  return *this;
}

std::expected<std::unique_ptr<Host>, std::string> HostBuilder::build(Context context) && {
  // GTK must not change the process locale: numbers are formatted without one.
  gtk_disable_setlocale();
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
  // gets an error it can show.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("failed to initialize GTK: cannot open display {}",
                                       display != nullptr && *display != '\0' ? display : "(none)"));
  }
  // Checked before the application is created, since GTK rejects a malformed id with no more than
  // a logged warning and a null result.
  if (!g_application_id_is_valid(context.application_id.c_str()))
    return std::unexpected(fmt::format("invalid application identifier \"{}\"", context.application_id));
  g_set_application_name(context.product_name.c_str());
  // Both arguments are moved, which is why build() is callable only on an rvalue builder and why
  // the checks that read context come earlier.
  auto host = std::make_unique<HostImpl>(std::move(*parts_), std::move(context));
  if (!host->create_application()) return std::unexpected(std::string("cannot create the GTK application"));
  return std::unique_ptr<Host>(std::move(host));
}

}  // namespace kestrova::webview
