#pragma once
// The desktop host: one GTK 3 window holding a WebKitGTK web view that shows the page from the
// embedded files under the page's own scheme. The page reaches native code only through the
// script-message handler "kestrova"; native code reaches the page through events.
//
// Page side: window.webkit.messageHandlers.kestrova.postMessage({id, cmd, args}) returns a
// Promise resolved with the native reply (a JSON text). Events: window.__kestrova.emit(name,
// payload). Only the top frame of the page's own origin gets the handler: it lives in an
// isolated script world whose script is injected into that frame alone.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/webview/origin.hpp"
#include "kestrova/webview/scheme.hpp"
#include "kestrova/webview/static_assets.hpp"

typedef struct _GtkWindow GtkWindow;

namespace kestrova::webview {

inline constexpr std::string_view kMessageHandlerName = "kestrova";
inline constexpr std::string_view kEventGlobal = "__kestrova";

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 1280;
  int height = 800;
  int min_width = 0;
  int min_height = 0;
  bool centered = true;
};

// What the host is built from (the application's generated configuration).
struct Context {
  std::string application_id;
  std::string product_name;
  std::string version;
  WindowConfig window;
  AppOrigin origin;
  std::string start_path = "/index.html";
  std::string content_security_policy;
  std::string style_nonce_placeholder;
  std::span<const StaticAsset> assets;
  // RGBA pixels of the default window icon, row after row; empty when there is none.
  std::vector<std::uint8_t> icon_rgba;
  int icon_size = 0;
};

struct Options {
  // Lets WebKitWebDriver drive the window; the session's browser name is `automation_name`.
  bool automation = false;
  std::string automation_name;
  // The right-click "Inspect Element" of the web view.
  bool developer_extras = false;
};

// Settles one pending postMessage. Movable, callable from any thread, settled at most once; a
// reply dropped unsettled rejects the page's promise.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(std::string json_text);  // the promise's value: this text
  void reject(std::string message);     // the promise rejects with this message

 private:
  std::shared_ptr<State> state_;
};

class Host;
using MessageHandler = std::function<void(std::string message_json, Reply reply)>;
using SetupHook = std::function<std::expected<void, std::string>(Host&)>;

struct DialogRequest {
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  std::string proposed_name;  // save dialogs only
  // Name and glob patterns ("*.zip").
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};
// Called exactly once: the chosen path, or nothing when the user cancelled.
using DialogDone = std::function<void(std::optional<std::filesystem::path>)>;

class Host {
 public:
  virtual ~Host() = default;

  // Runs the event loop on the calling thread, which becomes the UI thread; answers the exit
  // status. A second start under the same application identifier activates the first and
  // answers 0 without creating a window.
  virtual int run() = 0;

  // Sends an event to the page: window.__kestrova.emit(name, payload). Any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Runs `task` on the UI thread. Any thread.
  virtual void run_on_ui(std::function<void()> task) = 0;

  // The window of that label once it exists, else null. UI thread.
  virtual GtkWindow* window(std::string_view label) const = 0;
  virtual const Context& context() const = 0;

  // The context's default icon on that window / a maximise request. False when the window or
  // the icon is missing. UI thread.
  virtual bool set_default_icon(std::string_view label) = 0;
  virtual bool maximize(std::string_view label) = 0;

  // Native file dialogs over the main window. Any thread; `done` runs on the UI thread.
  virtual void pick_folder(DialogRequest request, DialogDone done) = 0;
  virtual void pick_save_file(DialogRequest request, DialogDone done) = 0;
};

// Assembles a host in the order the application wants its hooks installed.
class HostBuilder {
 public:
  HostBuilder();
  ~HostBuilder();
  HostBuilder(HostBuilder&&) noexcept;
  HostBuilder& operator=(HostBuilder&&) noexcept;

  HostBuilder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  HostBuilder& add_dialog_component();
  HostBuilder& setup(SetupHook hook);
  HostBuilder& invoke_handler(MessageHandler handler);
  HostBuilder& options(Options options);

  // Initialises the window system and creates the application. Fails without a usable display.
  std::expected<std::unique_ptr<Host>, std::string> build(Context context) &&;

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace kestrova::webview
