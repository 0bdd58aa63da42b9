// Thumbnails and views of a real dataset: a copy of coco8 initialised as a project through the
// dispatcher, every image's thumbnail and view asked for twice.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <future>

#include "commands/dispatcher.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/testing/build_paths.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::images {
namespace {
namespace fs = std::filesystem;

// Without the shared coco8 folder this test skips, so a pass on such a machine says nothing about
// real images. The counts of 8 below tie it to the number of images in that folder.
TEST(ImagesOnCoco8, EveryImageHasAThumbnailAndADirectView) {
  const fs::path source = fs::path(kestrova::test_support::shared_dir()) / "datasets" / "coco8";
  if (!fs::is_directory(source)) GTEST_SKIP() << "no shared coco8 at " << source;
  testing::ScratchDir app_data, work;
  const fs::path root = work.path() / "coco8";
  // The commands run against the copy, so whatever project initialisation writes lands in the
  // scratch folder and the shared dataset stays the same for the next run.
  fs::copy(source, root, fs::copy_options::recursive);

  auto cache = std::make_shared<assets::AssetCache>(app_data.path() / "asset-cache", std::uint64_t{1} << 30);
  auto state = std::make_shared<state::AppState>(project_store::identity::UserIdentity::make_new(), app_data.path(),
                                                 std::make_shared<assets::AssetRegistry>(), cache,
                                                 std::move(*scheduler::WorkScheduler::create()), false);
  Dispatcher dispatcher(build_command_table(), std::make_shared<test::FakeApp>());
  dispatcher.manage(state);
  // Each call gets a fresh Answer, held both here and by the Call, so it stays alive whichever
  // side lets go first.
  auto call = [&](std::string name, Json args) {
    auto answer = std::make_shared<test::Answer>();
    dispatch_or_refuse(dispatcher, Call{std::move(name), std::move(args), answer});
    return answer->json();
  };
  const Json opened = call("project_initialize", {{"request",
                                                   {{"path", root.string()},
                                                    {"format", "yolo_detection"},
                                                    {"imagesPath", "images"},
                                                    {"labelsPath", "labels"},
                                                    {"yamlPath", "coco8.yaml"}}}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  // The records are copied out in one statement. The temporary from lock_recover() ends with it,
  // so the loop below does not hold the open project while it dispatches commands that need it.
  std::vector<domain::ImageRecord> records = state->open_project.lock_recover()->value().image_records;
  ASSERT_EQ(records.size(), 8u);
  cache->prune(std::nullopt, false);  // the first scan, so the write count below counts renders

  for (const auto& r : records) {
    SCOPED_TRACE(r.relative_path);
    const Json first = call("images_get_thumbnail", {{"imageId", r.id.to_string()}});
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    const Json& asset = first["ok"]["asset"];
    // The longer side is exactly 256 only when the source is at least that long: 640 x 480 gives
    // 256 x 192.
    EXPECT_EQ(std::max(asset["width"].get<std::uint32_t>(), asset["height"].get<std::uint32_t>()), 256u);
    // Cutting the fixed prefix off the URL leaves the key that the registry looks files up by.
    auto entry = state->assets->lookup(asset["url"].get<std::string>().substr(assets::kAssetUrlPrefix.size()));
    ASSERT_TRUE(entry);
    const std::string bytes = testing::read_text(entry->file_path);
    int w = 0, h = 0, sub = -1, colorspace = -1;
    tjhandle tj = tjInitDecompress();
    ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &w, &h, &sub,
                                  &colorspace),
              0);
    tjDestroy(tj);
    // Answer and file agree because these images are not smaller than 256. For a smaller record
    // the answer keeps the record's size while the file is enlarged.
    EXPECT_EQ(static_cast<std::uint32_t>(w), asset["width"].get<std::uint32_t>());
    EXPECT_EQ(static_cast<std::uint32_t>(h), asset["height"].get<std::uint32_t>());
    EXPECT_EQ(sub, TJSAMP_444);

    const Json view = call("images_get_view", {{"imageId", r.id.to_string()}});
    ASSERT_TRUE(view.contains("ok")) << view.dump();
    EXPECT_EQ(view["ok"]["width"], r.width);
    EXPECT_EQ(view["ok"]["height"], r.height);
    EXPECT_EQ(view["ok"]["source"]["kind"], "direct");
    EXPECT_EQ(view["ok"]["source"]["asset"]["mimeType"], "image/jpeg");
    // A second view of an unchanged record must give the same URL.
    EXPECT_EQ(call("images_get_view", {{"imageId", r.id.to_string()}})["ok"]["source"]["asset"]["url"],
              view["ok"]["source"]["asset"]["url"]);
  }
  // One write for each of the eight records: the two view calls per image add nothing to the
  // cache.
  EXPECT_EQ(cache->stats().writes_since_scan, 8u);
  // Asked again: the same URLs, and every file reused.
  for (const auto& r : records) {
    const Json again = call("images_get_thumbnail", {{"imageId", r.id.to_string()}});
    EXPECT_TRUE(again.contains("ok")) << again.dump();
  }
  // Still 8 after another round of requests, so none of them rendered again.
  EXPECT_EQ(cache->stats().writes_since_scan, 8u);
  EXPECT_EQ(cache->stats().in_flight, 0u);
}

}  // namespace
}  // namespace kestrova::desktop::commands::images
