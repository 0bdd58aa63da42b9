// A YOLO dataset of generated TIFF and DICOM images, initialised as a project through the
// dispatcher (what kestrova-cmd drives): refused rasters become import diagnostics, the rest are
// measured by inspection, viewed as tiled, and served as display tiles and thumbnails.

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include <map>

#include "commands/dispatcher.hpp"
#include "commands/images/display_tiles.hpp"
#include "kestrova/testing/build_paths.hpp"
#include "project/temp_dir.hpp"
#include "run/product.hpp"
#include "support/asset_state.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::images {
namespace {
namespace fs = std::filesystem;
using testing::ScratchDir;

// Keeps the events and lets the test wait for one of a type.
class EventApp final : public run::AppHandle {
 public:
  // Stores the event before waking the waiter. wait_for searches the whole list, so an event that
  // arrives before the wait begins is still found.
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    changed_.notify_all();
  }
  std::optional<fs::path> log_dir() const override { return std::nullopt; }
  std::optional<fs::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return std::string(run::kVersion); }

  // The payload of the first event `name` whose type is `type`, within a minute.
  std::optional<Json> wait_for(std::string_view name, std::string_view type) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    // The predicate runs with the mutex held, once before any sleeping and again after each wake.
    // If the minute runs out without a match, found stays empty and the caller gets nullopt.
    changed_.wait_for(lock, std::chrono::minutes(1), [&] {
      // The name is compared first, so value() runs only on payloads of the wanted event; it
      // throws on JSON that is not an object.
      for (const auto& [n, payload] : events_)
        if (n == name && payload.value("type", "") == type) found = payload;
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

class RasterDataset : public ::testing::Test {
 protected:
  // Generates the rasters with a Python script, lays them out as a YOLO dataset and registers the
  // state with the dispatcher. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    const fs::path fixtures = scratch.path() / "fixtures";
    const std::string script = std::string(kestrova::test_support::source_dir()) + "/libs/image-engine/tests/support/make_rasters.py";
    // The single quotes keep paths with spaces in one piece. Only standard output is dropped, so
    // errors from the script still reach the test log.
    const std::string command = "/usr/bin/python3 '" + script + "' '" + fixtures.string() +
                                "' rgb_1000x600 two_pages ome_three_gray dicom_attributes layouts >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::pair<const char*, const char*> files[] = {
        {"rgb_1000x600.tif", "rgb.tif"},  {"two_pages.tif", "pages.tif"}, {"three_gray.ome.tif", "three.ome.tif"},
        {"ct_512.dcm", "ct.dcm"},         {"frames_2.dcm", "frames.dcm"}, {"striped.tif", "ramp.tif"}};
    fs::create_directories(root() / "images" / "train");
    fs::create_directories(root() / "labels" / "train");
    for (const auto& [from, to] : files) {
      fs::copy_file(fixtures / from, root() / "images" / "train" / to);
      // The stem is taken twice because of the double extension: three.ome.tif becomes three.ome,
      // then three, giving three.txt. For rgb.tif the second call changes nothing. The line itself
      // is class 0 with a centred box a fifth of the image in each direction.
      std::ofstream(root() / "labels" / "train" / (fs::path(to).stem().stem().string() + ".txt")) << "0 0.5 0.5 0.2 0.2\n";
    }
    dispatcher.manage(state);
  }

  fs::path root() const { return scratch.path() / "dataset"; }

  Json call(std::string name, Json args) {
    auto answer = std::make_shared<test::Answer>();
    dispatch_or_refuse(dispatcher, Call{std::move(name), std::move(args), answer});
    return answer->json();
  }

  // Finds the id that the import gave to a file. A project must be open, since the held optional
  // is dereferenced unchecked; an unknown path gives an empty string.
  std::string image_id(const std::string& relative_path) {
    auto open = state->open_project.lock_recover();
    for (const auto& record : (*open)->image_records)
      if (record.relative_path == relative_path) return record.id.to_string();
    return {};
  }

  // Members are built in the order written: assets_state needs the app_data path, the shared
  // pointers are copied out of assets_state, and the dispatcher takes app.
  ScratchDir scratch, app_data;
  std::shared_ptr<EventApp> app = std::make_shared<EventApp>();
  test::AssetState assets_state{app_data.path()};
  std::shared_ptr<assets::AssetRegistry> registry = assets_state.registry;
  std::shared_ptr<assets::AssetCache> cache = assets_state.cache;
  std::shared_ptr<state::AppState> state = assets_state.state;
  Dispatcher dispatcher{build_command_table(), app};
};

TEST_F(RasterDataset, ImportViewTilesAndThumbnails) {
  Json request = Json::object();
  request["path"] = root().string();
  request["format"] = "yolo_detection";
  request["imagesPath"] = "images";
  request["labelsPath"] = "labels";
  Json args = Json::object();
  args["mode"] = "initialize";
  args["request"] = request;
  const Json started = call("project_import_start", args);
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  // The reply to the start command does not carry the result. The project and its summary are
  // there only once the completion event has come.
  const auto done = app->wait_for("project-job", "importCompleted");
  ASSERT_TRUE(done) << "no importCompleted event";
  const Json& summary = (*done)["summary"];
  // Six files were copied and three of them are refused, which leaves three images.
  EXPECT_EQ(summary["imageCount"], 3);
  const std::string images = (root() / "images" / "train").string() + "/";
  Json diagnostics = Json::array();
  for (const auto& d : summary["diagnostics"]) diagnostics.push_back(d["message"]);
  // Arrays compare in order, so the diagnostics must come sorted by file name. The folder is
  // spliced into JSON text unescaped, which works as long as the path has no quote or backslash.
  EXPECT_EQ(diagnostics, Json::parse(R"([
      "unreadable or corrupt image: unsupported scientific raster )" + images + R"(frames.dcm: DICOM multi-frame inputs are not supported",
      "unreadable or corrupt image: unsupported scientific raster )" + images + R"(pages.tif: multi-IFD TIFF stacks are not supported",
      "unreadable or corrupt image: unsupported scientific raster )" + images + R"(three.ome.tif: OME-TIFF declares 1 channels but contains 3 IFDs"])"))
      << summary.dump();
  {
    // The block gives the project lock back before image_id below takes it again on this same
    // thread.
    auto open = state->open_project.lock_recover();
    ASSERT_TRUE(open->has_value());
    for (const auto& r : (*open)->image_records) {
      const std::pair<std::uint32_t, std::uint32_t> size{r.width, r.height};
      const std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> expected = {
          {"train/rgb.tif", {1000U, 600U}}, {"train/ct.dcm", {512U, 512U}}, {"train/ramp.tif", {520U, 300U}}};
      // A path outside the map is passed over here; the image count checked above is what limits
      // the set.
      if (const auto want = expected.find(r.relative_path); want != expected.end()) {
        EXPECT_EQ(size, want->second) << r.relative_path;
      }
    }
  }

  const std::string ramp = image_id("train/ramp.tif");
  Json view_args = Json::object();
  view_args["imageId"] = ramp;
  const Json view = call("images_get_view", view_args);
  // Three levels agree with halving 520x300 to 260x150 and then 130x75, the first size to fit into
  // one 256 tile.
  EXPECT_EQ(view["ok"]["source"], Json::parse(R"({"kind":"tiled","raster":{"format":"tiff","width":520,"height":300,
      "channels":[{"index":0,"name":"Luminance","role":"luminance"}],"sampleType":"u16","nativeRgb":false,
      "tileSize":256,"levelCount":3}})"))
      << view.dump();

  Json tile_args = Json::object();
  tile_args["imageId"] = ramp;
  // Tile [1,0] covers columns 256 to 511 and rows 0 to 255. The image is 520x300, so the tile is
  // full and not cut at an edge.
  tile_args["request"] = Json::parse(R"({"coordinates":[[1,0]],"level":0,"preset":{"mode":"single","channel":0}})");
  const Json tiles = call(std::string(kDisplayTilesCommand), tile_args);
  ASSERT_TRUE(tiles.contains("ok")) << tiles.dump();
  EXPECT_EQ(tiles["ok"][0]["asset"]["width"], 256);
  EXPECT_EQ(tiles["ok"][0]["asset"]["height"], 256);
  const std::string url = tiles["ok"][0]["asset"]["url"];
  // The registry is keyed by the part of the URL after the fixed prefix, and the entry leads to
  // the PNG on disk.
  const auto entry = registry->lookup(url.substr(assets::kAssetUrlPrefix.size()));
  ASSERT_TRUE(entry);
  // The ramp is (7 · y + 3 · x) mod 65536; the levels are the default quantiles' exact ranks.
  std::vector<float> sorted;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 520; ++x) sorted.push_back(static_cast<float>((7 * y + 3 * x) % 65536));
  std::sort(sorted.begin(), sorted.end());
  // With 520 * 300 = 156000 samples m is 155999, so the ranks below round to 1560 and 154439.
  const double m = static_cast<double>(sorted.size() - 1);
  const float lo = sorted[static_cast<std::size_t>(std::round(0.01F * m))];
  const float hi = sorted[static_cast<std::size_t>(std::round(0.99F * m))];
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, entry->file_path.c_str()));
  // The format has to be set between the two read calls: it makes PNG_IMAGE_SIZE count one byte
  // per pixel, and the second call converts to it.
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> grey(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr));
  ASSERT_EQ(image.width, 256U);
  for (const auto& [x, y] : {std::pair{0, 0}, {100, 7}, {255, 255}}) {
    // Adding 256 turns a column of the tile into a column of the image. For (100, 7) the value is
    // 7 * 7 + 3 * 356 = 1117.
    const float v = static_cast<float>((7 * y + 3 * (x + 256)) % 65536);
    const float t = std::clamp((v - lo) / (hi - lo), 0.0F, 1.0F) * 255.0F;
    EXPECT_EQ(grey[y * 256 + x], static_cast<int>(std::round(t))) << x << "," << y;
  }
  // Asked again: the cached file and the same URL.
  EXPECT_EQ(call(std::string(kDisplayTilesCommand), tile_args)["ok"][0]["asset"]["url"], url);
  // Levels count from 0, so with three of them 3 is the first that does not exist.
  tile_args["request"]["level"] = 3;
  EXPECT_EQ(call(std::string(kDisplayTilesCommand), tile_args)["error"]["code"], kInvalidLevelCode);

  Json thumb_args = Json::object();
  thumb_args["imageId"] = image_id("train/rgb.tif");
  const Json thumbnail = call("images_get_thumbnail", thumb_args);
  ASSERT_TRUE(thumbnail.contains("ok")) << thumbnail.dump();
  EXPECT_EQ(thumbnail["ok"]["asset"]["mimeType"], "image/png");
}

}  // namespace
}  // namespace kestrova::desktop::commands::images
