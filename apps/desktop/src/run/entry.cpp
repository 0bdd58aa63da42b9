#include "run/entry.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>

#include "commands/dispatcher.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/user_dirs.hpp"
#include "run/asset_scheme_hook.hpp"
#include "run/config_thread.hpp"
#include "run/glib_log.hpp"
#include "run/page_calls.hpp"
#include "run/setup.hpp"
#include "run/shutdown.hpp"
#include "run/web_assets.hpp"

namespace kestrova::desktop {
namespace run {
namespace {

void fatal_line(std::string_view text) {
  std::string line = fmt::format("{}\n", text);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The window's side of AppHandle.
class WindowApp final : public AppHandle {
 public:
  WindowApp(std::string version, platform::user_dirs::UserDirs dirs)
      : version_(std::move(version)), dirs_(std::move(dirs)) {}
  void attach(webview::Host* host) { host_.store(host); }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    webview::Host* host = host_.load();
    if (host == nullptr) return;
    host->emit(event, payload.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
  }
  std::optional<std::filesystem::path> log_dir() const override { return dirs_.log_dir; }
  std::optional<std::filesystem::path> data_dir() const override { return dirs_.data_dir; }
  std::string version() const override { return version_; }
  void pick_folder(PickerRequest request, PickerDone done) override {
    show(&webview::Host::pick_folder, std::move(request), std::move(done));
  }
  void pick_save_file(PickerRequest request, PickerDone done) override {
    show(&webview::Host::pick_save_file, std::move(request), std::move(done));
  }

 private:
  using Show = void (webview::Host::*)(webview::DialogRequest, webview::DialogDone);
  void show(Show picker, PickerRequest request, PickerDone done) {
    webview::Host* host = host_.load();
    if (host == nullptr) return;  // no window yet: the request and `done` are dropped
    webview::DialogRequest dialog;
    dialog.proposed_name = std::move(request.proposed_name);
    dialog.filters = std::move(request.filters);
    (host->*picker)(std::move(dialog), std::move(done));
  }

  std::string version_;
  platform::user_dirs::UserDirs dirs_;
  std::atomic<webview::Host*> host_{nullptr};
};

class PageResponder final : public commands::Responder {
 public:
  explicit PageResponder(webview::Reply reply) : reply_(std::move(reply)) {}
  void settle(std::string wire_text) override { reply_.resolve(std::move(wire_text)); }
  void reject(std::string message) { reply_.reject(std::move(message)); }

 private:
  webview::Reply reply_;
};

// Lives until the process ends (the loop never hands control back for good).
std::optional<logging::WriterGuard> g_log_guard;
// False when work outlived the end of the loop: the log writer then stays until the process ends.
bool g_work_ended = true;

}  // namespace

RunOptions parse_options(int argc, char** argv) {
  RunOptions options;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == kAutomationFlag) options.automation = true;
  return options;
}

int run(const RunOptions& options, RunParts parts) {
  // 1. The asset registry, empty; shared by the scheme handler and the setup step.
  auto registry = std::make_shared<assets::AssetRegistry>();
  // 2. The host builder with its defaults.
  webview::HostBuilder builder;
  webview::Options host_options;
  host_options.automation = options.automation;
  host_options.automation_name = std::string(kAutomationName);
#ifndef NDEBUG
  host_options.developer_extras = true;
#endif
  builder.options(host_options);

  // 3. The image scheme, served by the registry.
  builder.register_uri_scheme(std::string(kAssetScheme), asset_scheme_hook(registry));
  // 4. The native dialog component.
  builder.add_dialog_component();

  // 5–6. The setup step and the command handler share the dispatcher and the app handle.
  const platform::user_dirs::UserDirs dirs = platform::user_dirs::resolve_user_dirs(kApplicationId);
  auto app = std::make_shared<WindowApp>(std::string(kVersion), dirs);
  auto dispatcher = std::make_shared<commands::Dispatcher>(commands::build_command_table(), app);
  builder.setup([dispatcher, dirs, registry](webview::Host& host) -> std::expected<void, std::string> {
    SetupInputs inputs;
    inputs.assets = registry;
    inputs.dirs = dirs;
    auto result = setup_state(std::move(inputs));
    if (!result) return std::unexpected(result.error());
    g_log_guard.emplace(std::move(result->log_guard));
    bridge_glib_log();
    dispatcher->manage(result->state);
    // 11. The main window's icon, then maximised; both outcomes are ignored.
    host.set_default_icon(kMainWindow);
    host.maximize(kMainWindow);
    platform::log::info(kTarget, kShellStarted);
    return {};
  });
  builder.invoke_handler([dispatcher](std::string message, webview::Reply reply) {
    auto responder = std::make_shared<PageResponder>(std::move(reply));
    auto call = parse_page_message(message, responder);
    if (!call) {
      // Not a call at all: the promise rejects.
      responder->reject(fmt::format("malformed command message: {}", call.error()));
      return;
    }
    commands::dispatch_or_refuse(*dispatcher, std::move(*call));
  });

  // 7. The generated configuration, on its own thread with a large stack.
  std::optional<std::expected<AppContext, std::string>> built;
  auto thread = run_on_config_thread([&] {
    try {
      built = parts.build_context(parts.assets);
    } catch (const std::exception& e) {
      built = std::unexpected(std::string(e.what()));
    }
  });
  if (!thread) {
    fatal_line(thread.error());
    return kFatalExitStatus;
  }
  if (!built || !*built) {
    fatal_line(built ? built->error() : std::string("the configuration thread gave no result"));
    fatal_line("the generated application configuration failed while it was being created");
    return kFatalExitStatus;
  }

  // 8. The application: the window system and the application's registration.
  std::string version = (*built)->version;
  auto host = std::move(builder).build(std::move((*built)->webview));
  if (!host) {
    fatal_line(fmt::format("{}: {}", kBuildFailure, host.error()));
    return kFatalExitStatus;
  }
  // Never destroyed: jobs may still emit while the process ends.
  webview::Host* running = host->release();
  app->attach(running);

  // 9. The event loop; from here on this is the UI thread.
  const int status = running->run();
  // The window is closed: what it started ends before anything it uses.
  if (auto state = dispatcher->state()) g_work_ended = shut_down(*state);
  return status;
}

}  // namespace run

int main(int argc, char** argv) {
  int status = run::run(run::parse_options(argc, argv), run::RunParts{&run::generated_context, run::embedded_web_assets()});
  // The jobs have ended by now (or are left to end with the process, the log writer with them);
  // the host is never torn down.
  if (run::g_work_ended) run::g_log_guard.reset();
  else if (run::g_log_guard) (void)run::g_log_guard->write_queued(run::kLogWriteBound);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace kestrova::desktop
