// The "kestrova-asset" scheme in a real web view (needs a display; run under xvfb-run): the
// window's own wiring (the registry behind the scheme hook, the application's origin and page
// policy) serves a page that loads registered files as <img> and with fetch().
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "assets/asset_registry.hpp"
#include "assets/asset_scheme.hpp"
#include "kestrova/webview/host.hpp"
#include "run/asset_scheme_hook.hpp"
#include "run/context.hpp"
#include "support/live_page.hpp"
#include "support/temp_dir.hpp"

namespace ka = kestrova::desktop::assets;
namespace kr = kestrova::desktop::run;
namespace wv = kestrova::webview;
using kestrova::desktop::test::TempDir;
using Json = nlohmann::json;

namespace {

// Asks for the URLs, loads each as an image and reads it with fetch() (whole and ranged), then
// reports everything it saw.
constexpr std::string_view kAssetsScript = R"JS(
const post = (cmd, args) => window.webkit.messageHandlers.kestrova.postMessage({ id: 1, cmd, args });
const image = (url) => new Promise((resolve) => {
  const img = document.createElement('img');
  img.onload = () => resolve({ loaded: true, width: img.naturalWidth, height: img.naturalHeight });
  img.onerror = () => resolve({ loaded: false });
  img.src = url;
  document.body.append(img);
});
const read = async (url, range) => {
  try {
    const response = await fetch(url, range ? { headers: { Range: range } } : {});
    const blob = await response.blob();
    const out = { status: response.status, type: blob.type, size: blob.size };
    if (response.ok) out.bytes = [...new Uint8Array(await blob.slice(0, 16).arrayBuffer())];
    else out.text = await blob.text();
    return out;
  } catch (e) {
    return { error: String(e) };
  }
};
(async () => {
  const urls = JSON.parse(await post('urls', {})).ok;
  const out = {};
  for (const [name, url] of Object.entries(urls)) {
    out[name] = { image: await image(url), whole: await read(url) };
    if (name === 'small') out[name].head = await read(url, 'bytes=0-9');
    if (name === 'large') out[name].middle = await read(url, 'bytes=5000000-5000015');
  }
  await post('done', out);
})().catch((e) => post('done', { failed: String(e) }));
)JS";

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PNG of noise, stored without compression so that its size follows its pixel count.
void write_noise_png(const std::filesystem::path& path, int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  ASSERT_NE(pixbuf, nullptr);
  guint length = 0;
  guint8* pixels = gdk_pixbuf_get_pixels_with_length(pixbuf, &length);
  std::mt19937 noise(7);
  for (guint i = 0; i < length; ++i) pixels[i] = static_cast<guint8>(noise());
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, "compression", "0", nullptr);
  g_object_unref(pixbuf);
  ASSERT_TRUE(saved) << (error != nullptr ? error->message : "");
}

Json first_bytes(const std::vector<std::uint8_t>& file, std::size_t from, std::size_t count) {
  return Json(std::vector<int>(file.begin() + static_cast<std::ptrdiff_t>(from),
                               file.begin() + static_cast<std::ptrdiff_t>(from + count)));
}

// The value at `path` (keys of nested objects), or null when any of them is missing.
Json at(const Json& from, std::initializer_list<const char*> path) {
  const Json* node = &from;
  for (const char* key : path) {
    if (!node->is_object() || !node->contains(key)) return nullptr;
    node = &(*node)[key];
  }
  return *node;
}

// Two registered PNGs (one small enough to be answered from memory, one streamed from its open
// file), one registered file that is gone, and a token nobody registered.
class AssetsLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    write_noise_png(dir_->path() / "small.png", 37, 23);
    write_noise_png(dir_->path() / "large.png", 1800, 1700);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    KESTROVA_REQUIRE_LIVE_PAGE();
    small_file_ = read_file(dir_->path() / "small.png");
    large_file_ = read_file(dir_->path() / "large.png");
    ASSERT_FALSE(small_file_.empty());
    ASSERT_GT(large_file_.size(), ka::kInlineBodyLimit);
    auto entry = [](std::string key, std::filesystem::path path, std::uint32_t w, std::uint32_t h) {
      std::string mime(ka::mime_for_path(path));
      return ka::AssetEntry{std::move(key), std::move(path), std::move(mime), w, h, 1, {}};
    };
    urls_ = {
        {"small", registry_->register_asset(entry("small", dir_->path() / "small.png", 37, 23)).url},
        {"large", registry_->register_asset(entry("large", dir_->path() / "large.png", 1800, 1700)).url},
        {"missing", registry_->register_asset(entry("missing", dir_->path() / "gone.png", 1, 1)).url},
        {"unknown", std::string(ka::kAssetUrlPrefix) + "01J0000000000000000000000Z"},
    };
  }

  Json run_page(std::string policy) const {
    return kestrova::desktop::test::run_live_page(registry_, kAssetsScript, std::move(policy), [this](const Json&) { return urls_; });
  }

  void expect_images_load() const {
    struct Loaded {
      const char* name;
      int width, height;
    };
    for (const Loaded& c : {Loaded{"small", 37, 23}, Loaded{"large", 1800, 1700}})
      EXPECT_EQ(at(seen_, {c.name, "image"}), (Json{{"loaded", true}, {"width", c.width}, {"height", c.height}}))
          << c.name;
    for (const char* name : {"missing", "unknown"}) EXPECT_EQ(at(seen_, {name, "image"}), (Json{{"loaded", false}})) << name;
  }

  static inline TempDir* dir_ = nullptr;
  std::vector<std::uint8_t> small_file_;
  std::vector<std::uint8_t> large_file_;
  std::shared_ptr<ka::AssetRegistry> registry_ = std::make_shared<ka::AssetRegistry>();
  Json urls_;
  Json seen_;
};

}  // namespace

// The page as the application serves it: images load, but its policy lets it connect to its
// own origin only, so fetch() of an asset URL is refused before any request is made.
TEST_F(AssetsLive, UnderTheApplicationsPolicyImagesLoadAndFetchIsRefused) {
  seen_ = run_page(std::string(kr::kContentSecurityPolicy));
  SCOPED_TRACE(seen_.dump(2));
  ASSERT_TRUE(seen_.is_object());
  ASSERT_FALSE(seen_.contains("failed"));
  expect_images_load();
  for (const char* name : {"small", "large", "missing", "unknown"})
    EXPECT_TRUE(at(seen_, {name, "whole", "error"}).is_string()) << name;
}

// With connections to the scheme allowed, fetch() gets what the responder's headers promise.
TEST_F(AssetsLive, FetchReadsFilesRangesAndReadable404s) {
  seen_ = run_page(fmt::format("{}; connect-src 'self' {}:", kr::kContentSecurityPolicy, kr::kAssetScheme));
  SCOPED_TRACE(seen_.dump(2));
  ASSERT_TRUE(seen_.is_object());
  ASSERT_FALSE(seen_.contains("failed"));
  expect_images_load();

  // Whole files: every byte, as image/png.
  struct Whole {
    const char* name;
    const std::vector<std::uint8_t>& file;
  };
  for (const Whole& c : {Whole{"small", small_file_}, Whole{"large", large_file_}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(at(seen_, {c.name, "whole", "status"}), 200);
    EXPECT_EQ(at(seen_, {c.name, "whole", "type"}), ka::kMimePng);
    EXPECT_EQ(at(seen_, {c.name, "whole", "size"}), c.file.size());
    EXPECT_EQ(at(seen_, {c.name, "whole", "bytes"}), first_bytes(c.file, 0, 16));
  }

  // One byte range, from memory and from the streamed file.
  EXPECT_EQ(at(seen_, {"small", "head"}),
            (Json{{"status", 206}, {"type", ka::kMimePng}, {"size", 10}, {"bytes", first_bytes(small_file_, 0, 10)}}));
  EXPECT_EQ(at(seen_, {"large", "middle"}), (Json{{"status", 206},
                                                  {"type", ka::kMimePng},
                                                  {"size", 16},
                                                  {"bytes", first_bytes(large_file_, 5000000, 16)}}));

  // Failures reach the page as readable 404s, not as access-control errors.
  struct Refused {
    const char* name;
    std::string_view text;
  };
  for (const Refused& c : {Refused{"unknown", ka::kCapabilityExpired}, Refused{"missing", ka::kAssetUnavailable}})
    EXPECT_EQ(at(seen_, {c.name, "whole"}),
              (Json{{"status", 404}, {"type", "text/plain"}, {"size", c.text.size()}, {"text", c.text}}))
        << c.name;
}

