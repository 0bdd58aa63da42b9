// The "kestrova-asset" scheme under churn in a real web view (needs a display; run under
// xvfb-run): many fetches at once, some aborted, some read partly and cancelled, some still
// streaming when the page goes away, while another thread evicts the cached files and pushes
// the page's tokens out of the registry.
#include <gtest/gtest.h>

#include <glib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "assets/asset_cache.hpp"
#include "assets/asset_registry.hpp"
#include "assets/asset_scheme.hpp"
#include "run/context.hpp"
#include "support/live_page.hpp"
#include "support/temp_dir.hpp"

namespace ka = kestrova::desktop::assets;
namespace kr = kestrova::desktop::run;
namespace fs = std::filesystem;
using kestrova::desktop::test::TempDir;
using Json = nlohmann::json;

namespace {

// Every file is fetched in each round, all at once: a third aborted within a few milliseconds,
// a third read for one chunk and cancelled, the rest read whole. After the last round the large
// files are fetched again and the page reports without waiting for them.
constexpr std::string_view kScript = R"JS(
const post = (cmd, args) => window.webkit.messageHandlers.kestrova.postMessage({ id: 1, cmd, args });
const tally = { whole: 0, wrong: [], aborted: 0, cancelled: 0, missing: 0, failed: 0 };
const one = async ({ url, size, first }, i) => {
  const control = new AbortController();
  if (i % 3 === 0) setTimeout(() => control.abort(), i % 5);
  try {
    const response = await fetch(url, { signal: control.signal });
    if (response.status === 404) { tally.missing++; await response.text(); return; }
    if (i % 3 === 1) {
      const reader = response.body.getReader();
      await reader.read();
      await reader.cancel();
      tally.cancelled++;
      return;
    }
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (response.status !== 200 || bytes.length !== size || bytes[0] !== first) tally.wrong.push([url, response.status, bytes.length]);
    else tally.whole++;
  } catch (e) {
    if (e.name === 'AbortError') tally.aborted++;
    else tally.failed++;
  }
};
(async () => {
  const { files, rounds } = JSON.parse(await post('files', {})).ok;
  for (let round = 0; round < rounds; round++) await Promise.all(files.map((f, i) => one(f, i + round)));
  for (const f of files.filter((f) => f.size > 1 << 20)) fetch(f.url).then((r) => r.arrayBuffer()).catch(() => {});
  await post('done', tally);
})().catch((e) => post('done', { failed: String(e) }));
)JS";

struct File {
  fs::path path;
  std::uint64_t size;
  std::uint8_t first;
};

// Whole or not at all: a reader never sees a file being written (made beside the cache's
// folder, so that no prune sees it either).
void write_file(const File& f) {
  std::vector<char> bytes(f.size);
  std::mt19937 noise(static_cast<unsigned>(f.size));
  for (auto& b : bytes) b = static_cast<char>(noise());
  bytes[0] = static_cast<char>(f.first);
  const fs::path part = f.path.parent_path().parent_path() / (f.path.filename().string() + ".part");
  std::ofstream(part, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::rename(part, f.path);
}

// Lets the page's cancelled reads finish their callbacks after the window has gone.
void drain_main_context(std::chrono::milliseconds for_how_long) {
  const auto until = std::chrono::steady_clock::now() + for_how_long;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

TEST(AssetsLiveChurn, ConcurrentCancelledFetchesWhileTheCacheEvicts) {
  KESTROVA_REQUIRE_LIVE_PAGE();
  TempDir dir;
  const fs::path cached = dir.path() / std::string(ka::kAssetCacheDirName);
  fs::create_directories(cached);
  // Four files streamed from disk, the rest answered from memory.
  std::vector<File> files;
  for (int i = 0; i < 4; ++i)
    files.push_back({cached / fmt::format("large-{}.bin", i), ka::kInlineBodyLimit + 1 + 4096U * i, std::uint8_t(i)});
  for (int i = 0; i < 28; ++i) files.push_back({cached / fmt::format("small-{}.bin", i), 2000U + 97U * i, std::uint8_t(100 + i)});
  for (const File& f : files) write_file(f);

  auto registry = std::make_shared<ka::AssetRegistry>();
  Json listed = Json::array();
  for (const File& f : files) {
    const auto d = registry->register_asset({f.path.filename().string(), f.path, "application/octet-stream", 1, 1, 1, {}});
    listed.push_back({{"url", d.url}, {"size", f.size}, {"first", f.first}});
  }

  // The cache, capped below its contents, evicts the least recently used files while the page
  // reads them; evicted files come back, and a burst of registrations pushes the page's tokens
  // out of the registry from time to time.
  ka::AssetCache cache(cached, 3 * ka::kInlineBodyLimit);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::mt19937 pick(11);
    for (std::uint64_t n = 0; !stop.load(); ++n) {
      const File& f = files[pick() % files.size()];
      if (!fs::exists(f.path)) write_file(f);
      {
        auto entry = cache.begin_entry(f.path.filename().string());
        cache.record_access(f.path, std::nullopt);
        cache.prune(f.path, true);
      }
      if (n % 64 == 63)
        for (std::size_t i = 0; i < ka::kMaxAssetEntries / 8; ++i)
          registry->register_asset({fmt::format("filler-{}-{}", n, i), f.path, "application/octet-stream", 1, 1, 1, {}});
    }
  });

  const Json seen = kestrova::desktop::test::run_live_page(
      registry, kScript, fmt::format("{}; connect-src 'self' {}:", kr::kContentSecurityPolicy, kr::kAssetScheme),
      [&](const Json&) { return Json{{"files", listed}, {"rounds", 6}}; });
  drain_main_context(std::chrono::milliseconds(1500));
  stop = true;
  churn.join();

  SCOPED_TRACE(seen.dump(2));
  ASSERT_TRUE(seen.is_object());
  ASSERT_FALSE(seen.contains("failed") && seen["failed"].is_string());
  // Every answer that came whole was the registered file, byte count and first byte.
  EXPECT_EQ(seen["wrong"], Json::array());
  EXPECT_GT(seen["whole"].get<int>(), 0);
  EXPECT_GT(seen["aborted"].get<int>() + seen["cancelled"].get<int>(), 0);
}
