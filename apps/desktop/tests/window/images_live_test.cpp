// Thumbnail and view answers in a real web view (needs a display; run under xvfb-run): the URLs
// that images_get_thumbnail and images_get_view hand out load in the page at their sizes, and
// the view's image, loaded with cross-origin "anonymous", can be read back from a canvas.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/testing/build_paths.hpp"
#include "kestrova/testing/image_files.hpp"
#include "project/fixture.hpp"
#include "support/fake_app.hpp"
#include "support/live_page.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::desktop::commands::images {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Asks for the URLs and reports what readBack() saw of each pair.
constexpr std::string_view kImagesScript = R"JS(
const post = (cmd, args) => window.webkit.messageHandlers.kestrova.postMessage({ id: 1, cmd, args });
(async () => {
  const images = JSON.parse(await post('answers', {})).ok;
  const out = {};
  for (const [name, { thumbnail, view }] of Object.entries(images)) out[name] = await readBack(thumbnail, view);
  await post('done', out);
})().catch((e) => post('done', { failed: String(e) }));
)JS";

// The helper file comes first and kImagesScript after it, joined into one module, because
// kImagesScript calls readBack() without defining it. If the helper cannot be read, the stream
// yields nothing, the call throws in the page, and the script posts "failed", which the test
// asserts against.
std::string page_script() {
  std::ifstream in(fs::path(kestrova::test_support::source_dir()) / "tests" / "e2e" / "support" / "image-read-back.js");
  return std::string(std::istreambuf_iterator<char>(in), {}) + std::string(kImagesScript);
}

// Turns the dispatcher's callback reply into a value the test can wait for: settle() fulfils the
// promise and get() blocks on its future.
class Pending final : public Responder {
 public:
  void settle(std::string text) override {
    std::lock_guard lock(mutex_);
    // A promise takes one value and throws on a second, so replies after the first are dropped.
    if (!done_) promise_.set_value(Json::parse(text));
    done_ = true;
  }
  // Usable once per object, since a promise gives out its future once; ask() therefore makes a new
  // Pending for each call. There is no time limit on the wait.
  Json get() { return promise_.get_future().get(); }

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::promise<Json> promise_;
};

TEST(ImagesLive, ThumbnailAndViewUrlsLoadAndTheViewCanBeReadBack) {
  KESTROVA_REQUIRE_LIVE_PAGE();
  test::TempDir app_data, root;
  const fs::path images = root.path() / "images";
  fs::create_directories(images);
  // One flat colour for both files, so that any pixel the page samples has the same expected red.
  const auto red = [](std::uint32_t, std::uint32_t, std::uint16_t* s) { s[0] = 220, s[1] = 20, s[2] = 20, s[3] = 255; };
  const auto jpeg = test_support::jpeg_bytes(640, 480, TJPF_RGB, TJSAMP_420, 90, red);
  test_support::write_bytes(images / "photo.jpg", std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  test_support::write_png(images / "small.png", {100, 50, PNG_COLOR_TYPE_RGB_ALPHA}, red);
  std::vector<domain::ImageRecord> records{*domain::ImageRecord::make("photo.jpg", 640, 480),
                                           *domain::ImageRecord::make("small.png", 100, 50)};

  // One registry is shared by the application state, whose commands register the assets, and the
  // live page, whose scheme hook looks them up. With two registries the page would get URLs its
  // hook does not know.
  auto registry = std::make_shared<assets::AssetRegistry>();
  auto state = std::make_shared<state::AppState>(
      project_store::identity::UserIdentity::make_new(), app_data.path(), registry,
      std::make_shared<assets::AssetCache>(app_data.path() / "asset-cache", std::uint64_t{1} << 30),
      std::move(*scheduler::WorkScheduler::create()), false);
  *state->open_project.lock_recover() = editing::OpenProject::with_review_sets(
      root.path(), testing::project_file(), records, {}, project_store::review_sets::ReviewSets::empty());
  Dispatcher dispatcher(build_command_table(), std::make_shared<test::FakeApp>());
  dispatcher.manage(state);
  auto ask = [&](const char* command, const domain::ImageRecord& r) {
    auto pending = std::make_shared<Pending>();
    dispatch_or_refuse(dispatcher, Call{command, {{"imageId", r.id.to_string()}}, pending});
    return pending->get();
  };
  // Keyed by relative path; the script copies these keys into its report, so `seen` is read by the
  // same names.
  Json answers = Json::object();
  for (const auto& r : records) {
    const Json thumbnail = ask("images_get_thumbnail", r), view = ask("images_get_view", r);
    ASSERT_TRUE(thumbnail.contains("ok")) << thumbnail.dump();
    ASSERT_TRUE(view.contains("ok")) << view.dump();
    answers[r.relative_path] = {{"thumbnail", thumbnail["ok"]["asset"]["url"]}, {"view", view["ok"]["source"]["asset"]["url"]}};
  }

  // The only message before "done" is the request for the answers, so the callback ignores it and
  // returns them all.
  const Json seen = test::run_live_page(registry, page_script(), std::string(run::kContentSecurityPolicy),
                                        [&](const Json&) { return answers; });
  SCOPED_TRACE(seen.dump(2));
  ASSERT_TRUE(seen.is_object());
  ASSERT_FALSE(seen.contains("failed"));
  // The longer side becomes 256: 640 x 480 scaled by 256 / 640 = 0.4 gives 256 x 192.
  EXPECT_EQ(seen["photo.jpg"]["thumbnail"], Json({256, 192}));
  EXPECT_EQ(seen["photo.jpg"]["view"], Json({640, 480}));
  // Smaller images are enlarged to the same limit: 100 x 50 scaled by 2.56 gives 256 x 128, while
  // the view below stays at 100 x 50.
  EXPECT_EQ(seen["small.png"]["thumbnail"], Json({256, 128}));
  EXPECT_EQ(seen["small.png"]["view"], Json({100, 50}));
  for (const char* name : {"photo.jpg", "small.png"}) {
    EXPECT_FALSE(seen[name].contains("readBack")) << name;
    ASSERT_TRUE(seen[name]["pixel"].is_array()) << name;
    // Red was painted as 220; the margin down to 180 leaves room for JPEG loss.
    EXPECT_GT(seen[name]["pixel"][0].get<int>(), 180) << name;
  }
}

}  // namespace
}  // namespace kestrova::desktop::commands::images
