/*
 * Asks the display tile command for PNG tiles of a generated 16-bit grey TIFF and checks the
 * pixels, asset records, cache reuse, order of checks and argument parsing. SetUp writes the ramp
 * and a photo.jpg that is no raster, opens both as a project and connects the state to the
 * dispatcher. Each test builds its arguments with request(), sends them with call(), and follows
 * an answered URL through the registry to the file on disk. Calling open() again replaces the
 * project, which is how a new revision is published.
 */
#include "commands/images/display_tiles.hpp"

#include <png.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/images/source_path.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "support/asset_state.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::images {
namespace {
namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr const char* kSingle = R"({"mode":"single","channel":0})";

// A 16-bit grey ramp of 600 × 520: sample (x, y) = x + 100 · y. Three levels (600, 300, 150).
void write_ramp(const fs::path& file) {
  // Needs /usr/bin/python3 with numpy and tifffile. The largest sample is 599 + 100 * 519 = 52499,
  // which fits in 16 bits, so the ramp never wraps.
  fs::create_directories(file.parent_path());
  const std::string command =
      "/usr/bin/python3 -c \"import numpy as np, tifffile, sys; "
      "tifffile.imwrite(sys.argv[1], (np.arange(600, dtype=np.uint16)[None, :] + 100 * np.arange(520, dtype=np.uint16)[:, None]), photometric='minisblack', "
      "metadata=None)\" '" +
      file.string() + "'";
  // A failed ASSERT here returns only from this helper, so SetUp goes on and later checks fail as
  // well.
  ASSERT_EQ(std::system(command.c_str()), 0);
}

struct Png {
  std::uint32_t width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

// Any failure gives a Png with width and height 0, so the size checks of the callers catch an
// unreadable file.
Png read_png(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Png out;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return out;
  // The format has to be set before PNG_IMAGE_SIZE, which uses it to work out the buffer: four
  // bytes a pixel for RGBA.
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = image.width;
  out.height = image.height;
  return out;
}

class DisplayTiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write_ramp(root.path() / "images" / "ramp.tif");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // any command reads it.
    std::ofstream(root.path() / "images" / "photo.jpg") << "not a raster";
    ramp = testing::image("ramp.tif", 3);
    photo = testing::image("photo.jpg", 1);
    open({ramp, photo});
    dispatcher.manage(state);
  }

  void open(std::vector<domain::ImageRecord> records) {
    auto file = testing::project_file();
    // Kept in step with the project being opened, since the expected resource ids and cache
    // folders begin with its id.
    project_text = file.project_id.to_string();
    *state->open_project.lock_recover() = editing::OpenProject::with_review_sets(
        root.path(), file, std::move(records), {}, project_store::review_sets::ReviewSets::empty());
  }

  // Sends the request as given, without checking it, so the tests can pass malformed ones through
  // the same path.
  Json call(const std::string& image_id, Json request) {
    auto answer = std::make_shared<test::Answer>();
    Json args = Json::object();
    args["imageId"] = image_id;
    args["request"] = std::move(request);
    dispatch_or_refuse(dispatcher, Call{std::string(kDisplayTilesCommand), std::move(args), answer});
    return answer->json();
  }

  static Json request(Json coordinates, std::uint32_t level, const char* preset = kSingle) {
    Json r = Json::object();
    r["coordinates"] = std::move(coordinates);
    r["level"] = level;
    r["preset"] = Json::parse(preset);
    return r;
  }

  // Gives an empty string for a success and also for a plain string error, so only errors with a
  // code can match.
  static std::string code(const Json& answer) { return answer.contains("error") && answer["error"].is_object() ? answer["error"]["code"].get<std::string>() : ""; }

  // The tile must come from a successful answer: the lookup result is dereferenced without a
  // check.
  fs::path tile_file(const Json& tile) const {
    return state->assets->lookup(tile["asset"]["url"].get<std::string>().substr(assets::kAssetUrlPrefix.size()))
        ->file_path;
  }

  // The order matters: assets_state is built from app_data's path, and the three pointers below it
  // are copied out of assets_state.
  ScratchDir app_data, root;
  test::AssetState assets_state{app_data.path()};
  std::shared_ptr<assets::AssetRegistry> registry = assets_state.registry;
  std::shared_ptr<assets::AssetCache> cache = assets_state.cache;
  std::shared_ptr<state::AppState> state = assets_state.state;
  Dispatcher dispatcher{build_command_table(), std::make_shared<test::FakeApp>()};
  domain::ImageRecord ramp, photo;
  std::string project_text;
};

TEST_F(DisplayTiles, ServesExactPixelsAndTheAssetRecord) {
  // Uses both accepted forms of a coordinate, a pair and an object. The answer keeps the order of
  // the request, so tiles[0] is the corner tile and tiles[1] the first one.
  const Json answer = call(ramp.id.to_string(), request(Json::parse(R"([[2, 2], {"x": 0, "y": 0}])"), 0));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const Json& tiles = answer["ok"];
  ASSERT_EQ(tiles.size(), 2U);
  const Json& edge = tiles[0];
  EXPECT_EQ(edge["imageId"], ramp.id.to_string());
  EXPECT_EQ(edge["level"], 0);
  EXPECT_EQ(edge["x"], 2);
  EXPECT_EQ(edge["y"], 2);
  // The request gave no levels, yet the resource id spells them out as an empty list. The id is
  // built from the preset as it was read, not from the caller's text.
  const std::string preset_text = R"({"mode":"single","channel":0,"levels":[]})";
  EXPECT_EQ(edge["asset"]["resourceId"],
            project_text + ":" + ramp.id.to_string() + ":tile:3:0:2:2:" + preset_text);
  EXPECT_EQ(edge["asset"]["mimeType"], "image/png");
  // Tiles are 256 wide and the last ones are cut at the image's edge: 600 - 2 * 256 = 88 and 520 -
  // 2 * 256 = 8.
  EXPECT_EQ(edge["asset"]["width"], 88);
  EXPECT_EQ(edge["asset"]["height"], 8);
  EXPECT_EQ(edge["asset"]["revision"], 3);
  EXPECT_EQ(edge["asset"]["pyramidLevel"], 0);
  const fs::path file = tile_file(edge);
  EXPECT_EQ(file.parent_path(), cache->root() / project_text / "display-tiles");
  // The name starts with the image id and revision and ends with level, x and y, so other
  // revisions and tiles get other files.
  EXPECT_TRUE(file.filename().string().starts_with(ramp.id.to_string() + "-3-"));
  EXPECT_TRUE(file.filename().string().ends_with("-0-2-2.png"));

  // The default levels: the values of ranks round(0.01 · m) and round(0.99 · m).
  std::vector<float> sorted;
  for (int y = 0; y < 520; ++y)
    for (int x = 0; x < 600; ++x) sorted.push_back(static_cast<float>(x + 100 * y));
  std::sort(sorted.begin(), sorted.end());
  // There are 600 * 520 = 312000 samples, so m is 311999 and the two ranks are 3120 and 308879.
  const double m = static_cast<double>(sorted.size() - 1);
  const float lo = sorted[static_cast<std::size_t>(std::round(0.01F * m))];
  const float hi = sorted[static_cast<std::size_t>(std::round(0.99F * m))];
  const Png png = read_png(tile_file(tiles[1]));
  ASSERT_EQ(png.width, 256U);
  auto expect = [&](float v) {
    // Values at or below lo become 0 and those at or above hi become 255, with a straight line
    // between. The arithmetic is done in float, since another precision could round a value to its
    // neighbour.
    const float t = std::clamp((v - lo) / (hi - lo), 0.0F, 1.0F) * 255.0F;
    return static_cast<int>(std::round(t));
  };
  for (const auto& [x, y] : {std::pair{0, 0}, {10, 0}, {255, 0}, {0, 100}, {200, 255}, {128, 77}}) {
    // Four bytes a pixel in rows of 256: the pixel (200, 255) starts at byte (255 * 256 + 200) * 4
    // = 261920.
    const unsigned char* px = &png.rgba[(y * 256 + x) * 4];
    EXPECT_EQ(px[0], expect(static_cast<float>(x + 100 * y))) << x << "," << y;
    EXPECT_EQ(px[1], px[0]);
    EXPECT_EQ(px[3], 255);
  }
}

TEST_F(DisplayTiles, ReusesCachedTilesWithoutRewriting) {
  const Json first = call(ramp.id.to_string(), request(Json::parse("[[0, 0]]"), 1));
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const fs::path file = tile_file(first["ok"][0]);
  const auto written = fs::last_write_time(file);
  // The file is dated back an hour so that a rewrite would show even on a file system with coarse
  // times.
  fs::last_write_time(file, written - std::chrono::hours(1));
  // Read back instead of computed, because the file system may round the time it stores.
  const auto marked = fs::last_write_time(file);
  // The same preset with its keys in another order names the same file and the same asset.
  const Json second = call(ramp.id.to_string(),
                           request(Json::parse("[[0, 0]]"), 1, R"({"levels":[],"channel":0,"mode":"single"})"));
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"][0]["asset"], first["ok"][0]["asset"]);
  EXPECT_EQ(fs::last_write_time(file), marked);

  // A different contrast window: another file and another asset key.
  const Json other = call(ramp.id.to_string(),
                          request(Json::parse("[[0, 0]]"), 1,
                                  R"({"mode":"single","channel":0,"levels":[{"channel":0,"lowQuantile":0.2,"highQuantile":0.8}]})"));
  ASSERT_TRUE(other.contains("ok"));
  EXPECT_NE(tile_file(other["ok"][0]), file);
  EXPECT_NE(other["ok"][0]["asset"]["resourceId"], first["ok"][0]["asset"]["resourceId"]);

  // A truncated cached tile is rendered again and replaced.
  std::ofstream(file, std::ios::trunc).close();
  // The tile was emptied just before, so a cache that trusted the name alone would serve an empty
  // file here.
  const Json again = call(ramp.id.to_string(), request(Json::parse("[[0, 0]]"), 1));
  ASSERT_TRUE(again.contains("ok"));
  EXPECT_EQ(read_png(file).width, 256U);
  EXPECT_GT(fs::file_size(file), 0U);

  // A new revision of the record: new files, new asset keys.
  ramp.revision = 4;
  // The project keeps its own records, so a changed revision counts only once it is opened again.
  open({ramp, photo});
  const Json revised = call(ramp.id.to_string(), request(Json::parse("[[0, 0]]"), 1));
  ASSERT_TRUE(revised.contains("ok"));
  EXPECT_NE(tile_file(revised["ok"][0]), file);
  EXPECT_EQ(revised["ok"][0]["asset"]["revision"], 4);
}

TEST_F(DisplayTiles, ChecksInOrder) {
  Json sixty_four = Json::array(), sixty_five = Json::array();
  // The pairs repeat six tiles, x from 0 to 1 and y from 0 to 2, all inside the 3 x 3 tiles of
  // level 0. Duplicates still count towards the limit, and each gets its own answer.
  for (int i = 0; i < 64; ++i) sixty_four.push_back(Json::array({i % 2, i % 3}));
  sixty_five = sixty_four;
  sixty_five.push_back(Json::array({0, 0}));
  const Json served = call(ramp.id.to_string(), request(sixty_four, 0));
  ASSERT_TRUE(served.contains("ok")) << served.dump();
  EXPECT_EQ(served["ok"].size(), 64U);
  EXPECT_EQ(code(call(ramp.id.to_string(), request(sixty_five, 0))), kTooManyTilesCode);
  // The id is wrong as well, so this answer shows that the number of tiles is checked before the
  // id.
  EXPECT_EQ(code(call("not-an-id", request(sixty_five, 0))), kTooManyTilesCode);
  EXPECT_EQ(call("not-an-id", request(sixty_five, 0))["error"]["message"], kTooManyTilesMessage);

  EXPECT_EQ(code(call("not-an-id", request(Json::array(), 0))), kInvalidIdCode);
  EXPECT_EQ(code(call(domain::ImageId::generate().to_string(), request(Json::array(), 0))), kNotFoundCode);
  // The list is empty, so the raster is inspected even when there is no tile to render.
  EXPECT_EQ(code(call(photo.id.to_string(), request(Json::array(), 0))), kInspectFailedCode);
  // Level 2 is the last of the three levels, and an empty request for it is a success with an
  // empty list. Level 3 below is refused although no tile was asked for.
  EXPECT_EQ(call(ramp.id.to_string(), request(Json::array(), 2))["ok"], Json::array());
  const Json past = call(ramp.id.to_string(), request(Json::array(), 3));
  EXPECT_EQ(code(past), kInvalidLevelCode);
  EXPECT_EQ(past["error"]["message"], kInvalidLevelMessage);

  // An outside coordinate fails after the tile before it was cached.
  const Json outside = call(ramp.id.to_string(), request(Json::parse("[[1, 1], [3, 0]]"), 0));
  EXPECT_EQ(code(outside), kTileGenerateFailedCode);
  EXPECT_EQ(outside["error"]["message"], "unsupported scientific raster tile: tile is outside the image");
  // The failed tile must not leave an entry in flight, which a later request for it might wait on.
  EXPECT_EQ(cache->stats().in_flight, 0U);
  EXPECT_EQ(code(call(ramp.id.to_string(), request(Json::parse("[[0, 0]]"), 0, R"({"mode":"composite","red":0,"green":0,"blue":1})"))),
            kTileGenerateFailedCode);

  state->open_project.lock_recover()->reset();
  // The id is well formed, so the answer depends only on the closed project.
  EXPECT_EQ(code(call(ramp.id.to_string(), request(Json::array(), 0))), kNoProjectOpenCode);
}

TEST_F(DisplayTiles, MalformedRequestsAreRefusedByTheArgumentReader) {
  // In turn: three numbers, a negative one, an object without y, 2^32, which is one more than 32
  // bits hold, and an object in place of the list.
  for (const char* coordinates : {"[[1, 2, 3]]", "[[-1, 0]]", "[{\"x\": 1}]", "[[4294967296, 0]]", "{\"x\": 1}"}) {
    const Json answer = call(ramp.id.to_string(), request(Json::parse(coordinates), 0));
    ASSERT_TRUE(answer.contains("error")) << coordinates;
    // A plain string shows that the arguments were refused while being read; errors from the
    // command itself are objects with a code.
    EXPECT_TRUE(answer["error"].is_string()) << answer.dump();
  }
  Json no_preset = Json::object();
  no_preset["coordinates"] = Json::array();
  no_preset["level"] = 0;
  const Json missing = call(ramp.id.to_string(), no_preset);
  ASSERT_TRUE(missing["error"].is_string());
  EXPECT_NE(missing["error"].get<std::string>().find("missing field `preset`"), std::string::npos) << missing.dump();
  // The array form of the request.
  const Json array_form = call(ramp.id.to_string(), Json::parse(R"([[[0, 0]], 2, ["single", 0, []]])"));
  ASSERT_TRUE(array_form.contains("ok")) << array_form.dump();
  // Level 2 is a quarter of the full size, so 600 / 4 = 150 and the whole width fits in one tile.
  EXPECT_EQ(array_form["ok"][0]["asset"]["width"], 150);
}

}  // namespace
}  // namespace kestrova::desktop::commands::images
