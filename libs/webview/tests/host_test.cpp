// The live host: a real window and web view (needs a display; run under xvfb-run).
#include "kestrova/webview/host.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace wv = kestrova::webview;
using Json = nlohmann::json;

namespace {

// The script is an asset of its own and not inline, because the policy set below allows only
// 'self'.
constexpr std::string_view kPage = R"(<!doctype html><html><head><script type="module" src="/app.js"></script></head>
<body><p id="state">loading</p></body></html>)";

// Collects events; asks for them to be sent when told, and reports what the bridge answered.
constexpr std::string_view kScript = R"JS(
const events = [];
const post = (cmd, args) => window.webkit.messageHandlers.kestrova.postMessage({ id: 1, cmd, args });
window.__kestrova = { emit(name, payload) { events.push([name, payload]); } };
(async () => {
  const late = await post('answer-later', {});
  await post('emit', {});
  await new Promise((r) => setTimeout(r, 500));
  await post('done', { late, events });
})();
)JS";

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

// The page posts answer-later, emit and done in turn, awaiting each reply. The done handler keeps
// what the page collected and destroys the window so that run() can return, and the checks then
// work on that copy.
TEST(HostLive, EventsFromAnyThreadAndRepliesFromWorkers) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  auto page = bytes(kPage);
  auto script = bytes(kScript);
  // The assets hold raw pointers into page and script, so both vectors must outlive the host and
  // stay unchanged.
  std::vector<wv::StaticAsset> assets{
      {"/index.html", "identity", "", page.data(), page.data() + page.size()},
      {"/app.js", "identity", "", script.data(), script.data() + script.size()},
  };
  wv::Context ctx;
  ctx.application_id = "org.kestrova.HostTest" + std::to_string(getpid());
  ctx.product_name = "HostTest";
  ctx.version = "1.2.3";
  ctx.window.title = "HostTest";
  ctx.window.width = 400;
  ctx.window.height = 300;
  ctx.content_security_policy = "default-src 'self'";
  ctx.assets = assets;

  // The handler captures this by reference because the host exists only after build(); it must be
  // set before a message arrives.
  wv::Host* host_ptr = nullptr;
  std::vector<std::thread> threads;
  Json done;
  wv::HostBuilder builder;
  builder.options(wv::Options{});
  builder.invoke_handler([&](std::string message, wv::Reply reply) {
    Json m = Json::parse(message);
    std::string cmd = m["cmd"];
    if (cmd == "answer-later") {
      // Settled from a worker thread after the handler returned.
      threads.emplace_back([r = std::move(reply)]() mutable { r.resolve(R"({"ok":"late"})"); });
    } else if (cmd == "emit") {
      // U+2028 is a line separator that older JavaScript refused inside string literals, so the
      // text shows whether it crosses the bridge intact.
      for (int i = 0; i < 10; ++i)
        threads.emplace_back([host_ptr, i] { host_ptr->emit("tick", Json{{"n", i}, {"text", "é\u2028"}}.dump()); });
      reply.resolve(R"({"ok":null})");
    } else if (cmd == "done") {
      done = m["args"];
      reply.resolve(R"({"ok":null})");
      host_ptr->run_on_ui([host_ptr] { gtk_widget_destroy(GTK_WIDGET(host_ptr->window("main"))); });
    }
  });
  auto host = std::move(builder).build(ctx);
  ASSERT_TRUE(host) << host.error();
  host_ptr = host->get();
  EXPECT_EQ((*host)->run(), 0);
  // Joined before the assertions, since an ASSERT that returns early would destroy joinable
  // threads and terminate the program.
  for (auto& t : threads) t.join();

  // The reply reaches the page as JSON text, so late is a string here and not an object.
  EXPECT_EQ(done["late"], R"({"ok":"late"})");
  ASSERT_EQ(done["events"].size(), 10u);
  // The threads emit in no fixed order, so events are matched by n. Ten events that mark ten slots
  // leave no room for a lost or repeated one.
  std::vector<bool> seen(10, false);
  for (const auto& e : done["events"]) {
    EXPECT_EQ(e[0], "tick");
    EXPECT_EQ(e[1]["text"], "é\u2028");
    seen[e[1]["n"].get<std::size_t>()] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 10);
}
