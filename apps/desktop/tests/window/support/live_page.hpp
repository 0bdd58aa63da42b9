#pragma once
// One page in a real web view, in a window built like the application's (needs a display; run
// under xvfb-run): the "kestrova-asset" scheme served from a registry, the page's own script,
// and the page's messages answered here until it posts "done" with what it saw.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_registry.hpp"
#include "kestrova/webview/host.hpp"
#include "run/asset_scheme_hook.hpp"
#include "run/context.hpp"

namespace kestrova::desktop::test {

inline constexpr std::string_view kLivePage = R"(<!doctype html><html><head><script type="module" src="/app.js"></script></head>
<body><p id="state">loading</p></body></html>)";

// WebKit takes a URI scheme once per process, so one window per process; ctest runs each live
// test in a process of its own.
inline bool& live_window_shown() {
  static bool shown = false;
  return shown;
}

// Skips the test where no live page can be shown.
#define KESTROVA_REQUIRE_LIVE_PAGE()                                                                      \
  do {                                                                                                    \
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";       \
    if (::kestrova::desktop::test::live_window_shown())                                                   \
      GTEST_SKIP() << "one live web view per process: run this test on its own";                         \
  } while (false)

inline gboolean live_page_gives_up(gpointer window) {
  ADD_FAILURE() << "the page did not report within the time allowed";
  gtk_widget_destroy(GTK_WIDGET(window));
  return G_SOURCE_REMOVE;
}

// What the page's script posted with "done"; every other message {cmd, args} is answered with
// {"ok": answer(message)}. `policy` is the page's content-security policy.
inline nlohmann::json run_live_page(const std::shared_ptr<assets::AssetRegistry>& registry, std::string_view script,
                                    std::string policy, std::function<nlohmann::json(const nlohmann::json&)> answer) {
  using Json = nlohmann::json;
  const std::vector<std::uint8_t> page(kLivePage.begin(), kLivePage.end());
  const std::vector<std::uint8_t> code(script.begin(), script.end());
  const std::vector<webview::StaticAsset> files{
      {"/index.html", "identity", "", page.data(), page.data() + page.size()},
      {"/app.js", "identity", "", code.data(), code.data() + code.size()},
  };
  auto app = run::generated_context(files);
  if (!app) {
    ADD_FAILURE() << app.error();
    return nullptr;
  }
  webview::Context ctx = std::move(app->webview);
  ctx.application_id = "org.kestrova.LivePage" + std::to_string(getpid());
  ctx.content_security_policy = std::move(policy);
  ctx.window.width = 400;
  ctx.window.height = 300;
  ctx.window.min_width = 0;
  ctx.window.min_height = 0;

  live_window_shown() = true;
  webview::Host* host_ptr = nullptr;
  Json seen;
  guint deadline = 0;
  webview::HostBuilder builder;
  builder.options(webview::Options{});
  builder.register_uri_scheme(std::string(run::kAssetScheme), run::asset_scheme_hook(registry));
  builder.setup([&deadline](webview::Host& host) -> std::expected<void, std::string> {
    deadline = g_timeout_add_seconds(90, &live_page_gives_up, host.window(run::kMainWindow));
    return {};
  });
  builder.invoke_handler([&](std::string message, webview::Reply reply) {
    const Json m = Json::parse(message);
    if (m["cmd"] != "done") {
      reply.resolve(Json{{"ok", answer(m)}}.dump());
      return;
    }
    seen = m["args"];
    reply.resolve(R"({"ok":null})");
    host_ptr->run_on_ui([host_ptr] { gtk_widget_destroy(GTK_WIDGET(host_ptr->window(run::kMainWindow))); });
  });
  auto host = std::move(builder).build(ctx);
  if (!host) {
    ADD_FAILURE() << host.error();
    return nullptr;
  }
  host_ptr = host->get();
  EXPECT_EQ((*host)->run(), 0);
  if (deadline != 0 && !seen.is_null()) g_source_remove(deadline);
  return seen;
}

}  // namespace kestrova::desktop::test
