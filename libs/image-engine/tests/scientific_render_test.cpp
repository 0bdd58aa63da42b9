/*
 * Checks that tiles are cut from a scientific raster at the right size and pyramid level, that
 * contrast is stretched between two quantiles, and that channel presets survive JSON reading and
 * writing. The render cases plant samples in the shared RASTERS cache, call render_display_tile on
 * the matching path, then decode the returned PNG and compare sizes or pixels. Some then fetch the
 * same raster through decoded and look into its level_cache, which holds entries only once a tile
 * has been rendered. The JSON cases need neither raster nor fixture.
 */
#include <png.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/image_engine/scientific/preset.hpp"
#include "kestrova/image_engine/scientific/raster_cache.hpp"
#include "kestrova/image_engine/scientific/render.hpp"
#include "support/raster_fixtures.hpp"

namespace kestrova::image_engine::scientific {
namespace {

using test_fixtures::raster;

struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<unsigned char> pixels;
  // Rows are packed without padding at four bytes a pixel, so in a 101-wide image (50, 0) starts
  // at byte 200. x and y must lie inside the image.
  const unsigned char* at(std::uint32_t x, std::uint32_t y) const { return &pixels[(y * width + x) * 4]; }
};

// The png_image must be zeroed and given its version before reading begins, and its format set
// before PNG_IMAGE_SIZE, which depends on it. Asking for RGBA expands a grey tile to three equal
// colours, so the tests index one layout for every preset. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value.
Rgba decode_png(const std::vector<unsigned char>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
  image.format = PNG_FORMAT_RGBA;
  Rgba out{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr));
  return out;
}

// With no levels given, rendering falls back to the quantiles 0.01 and 0.99, which are the keys
// the tests below find in the level cache.
ChannelViewPreset single(std::uint16_t c, std::vector<ChannelLevels> levels = {}) {
  return {ChannelViewPreset::Single{c, std::move(levels)}};
}

// A raster written as a float TIFF by the generator is slow to make per case; these tests put
// rasters straight into a cache under a real file's key instead.
class RenderTest : public ::testing::Test {
 protected:
  // A file whose key the raster is cached under; render_display_tile then finds it in RASTERS.
  std::filesystem::path with_raster(std::uint32_t width, std::uint32_t height, std::size_t channels,
                                    std::vector<float> samples) {
    // The counter gives each raster of a test its own file, and so its own cache key.
    const auto path = dir_ / ("r" + std::to_string(count_++) + ".tif");
    test_support::write_bytes(path, "x");
    RasterMetadata m;
    m.width = width;
    m.height = height;
    for (std::size_t c = 0; c < channels; ++c)
      m.channels.push_back({static_cast<std::uint16_t>(c), default_channel_name(ChannelRole::Unknown, c), ChannelRole::Unknown});
    m.level_count = pyramid_level_count(width, height);
    auto r = std::make_shared<const DecodedRaster>(m, std::move(samples));
    // The key is taken from the file on disk, so the file has to be written first. It is
    // dereferenced below without a check, so it must exist by now.
    const auto key = raster_key(path);
    RASTERS.with([&](RasterCache& c) {
      c.entries.emplace_front(*key, r);
      // The byte total has to stay in step with the entries: a float sample takes 4 bytes, so 1000
      // x 600 with one channel adds 2,400,000.
      c.total_bytes += 4 * r->samples.size();
    });
    return path;
  }
  test_support::TempDir dir_;
  int count_ = 0;
};

TEST_F(RenderTest, TileGeometry) {
  const auto path = with_raster(1000, 600, 1, std::vector<float>(600000, 1.0F));
  // Tiles are 256 pixels square and cut off at the image edge: tile (3, 2) of level 0 starts at
  // (768, 512), leaving 1000 − 768 = 232 by 600 − 512 = 88. Level 2 divides both sides by 4, and
  // at level 31 each side is held at 1 instead of reaching 0.
  const struct {
    std::uint32_t level, x, y, width, height;
  } served[] = {{0, 3, 2, 232, 88}, {0, 0, 0, 256, 256}, {2, 0, 0, 250, 150}, {31, 0, 0, 1, 1}};
  for (const auto& c : served) {
    auto tile = render_display_tile(path, single(0), c.level, c.x, c.y);
    ASSERT_TRUE(tile) << tile.error().message();
    EXPECT_EQ(tile->width, c.width);
    EXPECT_EQ(tile->height, c.height);
    const Rgba png = decode_png(tile->png);
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.height, c.height);
  }
  // Column 4 would start at 1024 and row 3 at 768, both past the edge. Column 1 << 24 times 256 is
  // 2^32, which wraps to 0 in 32 bits and would look like the first tile. The case (32, 9, 9) is
  // wrong in both ways and shows that the level is judged before the position.
  const struct {
    std::uint32_t level, x, y;
    const char* message;
  } refused[] = {
      {0, 4, 0, "unsupported scientific raster tile: tile is outside the image"},
      {0, 1U << 24, 0, "unsupported scientific raster tile: tile is outside the image"},
      {0, 0, 3, "unsupported scientific raster tile: tile is outside the image"},
      {32, 0, 0, "unsupported scientific raster tile: invalid pyramid level"},
      {32, 9, 9, "unsupported scientific raster tile: invalid pyramid level"},
  };
  for (const auto& c : refused) {
    auto tile = render_display_tile(path, single(0), c.level, c.x, c.y);
    ASSERT_FALSE(tile);
    EXPECT_EQ(tile.error().message(), c.message);
  }
  // Blue asks for channel 1, but the raster has only channel 0.
  auto missing = render_display_tile(path, ChannelViewPreset{ChannelViewPreset::Composite{0, 0, 1, {}}}, 0, 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unsupported scientific raster tile: channel preset references a missing channel");
}

TEST_F(RenderTest, LevelTwoTakesTheTopLeftPixelOfEachBlock) {
  std::vector<float> samples(1000 * 600);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1000);
  const auto path = with_raster(1000, 600, 1, samples);
  auto tile = render_display_tile(path, single(0, {{0, 0.0F, 1.0F}}), 2, 0, 0);
  ASSERT_TRUE(tile);
  const Rgba png = decode_png(tile->png);
  // Levels 0 and 999: source column 4 gives 4/999 · 255 = 1.02, hence 1.
  EXPECT_EQ(png.at(1, 0)[0], 1);
  // Output column 249 must come from source column 996 and give 254. The mean of columns 996 to
  // 999 would be 997.5 and give 255, so this pixel tells picking from averaging.
  EXPECT_EQ(png.at(249, 0)[0], static_cast<unsigned char>(std::round(996.0F / 999.0F * 255.0F)));
}

TEST_F(RenderTest, ContrastFromExactQuantiles) {
  std::vector<float> values(101);
  for (int i = 0; i <= 100; ++i) values[i] = static_cast<float>(i);
  const auto path = with_raster(101, 1, 1, values);
  auto tile = render_display_tile(path, single(0), 0, 0, 0);
  ASSERT_TRUE(tile);
  const Rgba png = decode_png(tile->png);
  // With 101 values the quantiles 0.01 and 0.99 fall on ranks 1 and 99. The samples 0 and 100 lie
  // outside that window and are clamped to its ends.
  EXPECT_EQ(png.at(0, 0)[0], 0);
  EXPECT_EQ(png.at(50, 0)[0], 128);  // (50 − 1) / 98 · 255 = 127.5
  EXPECT_EQ(png.at(100, 0)[0], 255);
  for (std::uint32_t x = 0; x < 101; ++x) {
    EXPECT_EQ(png.at(x, 0)[0], png.at(x, 0)[1]);
    EXPECT_EQ(png.at(x, 0)[3], 255);
  }
  // This yields the very raster the tile was rendered from, so the window computed on the way is
  // still in its level_cache.
  const auto raster = decoded(path);
  raster.value()->level_cache.with([](LevelCache& c) {
    ASSERT_EQ(c.size(), 1U);
    EXPECT_EQ(c.begin()->second, (LevelWindow{1.0F, 99.0F}));
  });
}

// Large channels take the sampled band selection; its ranks must be the exact ones.
TEST_F(RenderTest, LargeChannelQuantilesAreExact) {
  const std::uint32_t w = 1024, h = 512;
  std::vector<float> samples(std::size_t{w} * h * 2);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Unsigned wraparound makes the sequence repeatable. Shifting right by 8 leaves 24 bits, which
    // a float holds exactly, so no sample is rounded and the values can be compared with ==.
    state = state * 1664525U + 1013904223U;
    samples[i] = static_cast<float>(state >> 8) / 65536.0F;
  }
  // Samples are interleaved by channel, so the odd indices 7 and 9 both belong to channel 1, the
  // one rendered. Non-finite samples must not count towards its ranks.
  samples[7] = NAN;
  samples[9] = INFINITY;
  std::vector<float> channel;
  for (std::size_t i = 1; i < samples.size(); i += 2)
    if (std::isfinite(samples[i])) channel.push_back(samples[i]);
  std::sort(channel.begin(), channel.end());
  const auto path = with_raster(w, h, 2, samples);
  // The rendering is done for its side effect: each quantile pair leaves one window in the level
  // cache, which is compared below with the fully sorted channel.
  for (const auto& [lq, hq] : {std::pair{0.01F, 0.99F}, {0.0F, 1.0F}, {0.5F, 0.501F}, {0.3F, 0.31F}}) {
    auto tile = render_display_tile(path, single(1, {{1, lq, hq}}), 0, 0, 0);
    ASSERT_TRUE(tile);
  }
  const double m = static_cast<double>(channel.size() - 1);
  decoded(path).value()->level_cache.with([&](LevelCache& c) {
    for (const auto& [key, window] : c) {
      // The keys hold the bit patterns of the quantiles, so casting back restores the exact
      // floats. Quantile q stands for rank round(q · (n − 1)): 0 gives the smallest finite sample
      // and 1 the largest.
      const float lq = std::bit_cast<float>(key.low_bits), hq = std::bit_cast<float>(key.high_bits);
      EXPECT_EQ(window.lo, channel[static_cast<std::size_t>(std::round(lq * m))]) << lq;
      EXPECT_EQ(window.hi, channel[static_cast<std::size_t>(std::round(hq * m))]) << hq;
    }
    EXPECT_EQ(c.size(), 4U);
  });
}

TEST_F(RenderTest, QuantileClampsAndDegenerateChannels) {
  std::vector<float> samples = {5.0F, NAN, 5.0F, NAN, 5.0F, NAN, 5.0F, NAN};
  const auto path = with_raster(4, 1, 2, samples);
  // Flat channel: hi = lo + 1, every sample equals lo, so 0. All-NaN channel: levels (0, 1), NaN gives 0.
  for (std::uint16_t c : {0, 1}) {
    auto tile = render_display_tile(path, single(c), 0, 0, 0);
    ASSERT_TRUE(tile);
    const Rgba png = decode_png(tile->png);
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(png.at(x, 0)[0], 0);
  }
  // A high quantile below the low one is lifted to low + 0.001, so (0.5, 0.2) is cached as (0.5,
  // 0.501).
  ASSERT_TRUE(render_display_tile(path, single(0, {{0, 0.5F, 0.2F}}), 0, 0, 0));
  // The low quantile stops at 0.99 and the high one at 1, so (2, 2) becomes (0.99, 1).
  ASSERT_TRUE(render_display_tile(path, single(0, {{0, 2.0F, 2.0F}}), 0, 0, 0));
  ASSERT_TRUE(render_display_tile(path, single(0, {{0, -1.0F, 0.99F}}), 0, 0, 0));
  decoded(path).value()->level_cache.with([](LevelCache& c) {
    EXPECT_TRUE(c.contains({0, std::bit_cast<std::uint32_t>(0.01F), std::bit_cast<std::uint32_t>(0.99F)}));
    EXPECT_TRUE(c.contains({1, std::bit_cast<std::uint32_t>(0.01F), std::bit_cast<std::uint32_t>(0.99F)}));
    EXPECT_EQ(c.at({1, std::bit_cast<std::uint32_t>(0.01F), std::bit_cast<std::uint32_t>(0.99F)}), (LevelWindow{0.0F, 1.0F}));
    EXPECT_EQ(c.at({0, std::bit_cast<std::uint32_t>(0.01F), std::bit_cast<std::uint32_t>(0.99F)}), (LevelWindow{5.0F, 6.0F}));
    EXPECT_TRUE(c.contains({0, std::bit_cast<std::uint32_t>(0.5F), std::bit_cast<std::uint32_t>(0.5F + 0.001F)}));
    EXPECT_TRUE(c.contains({0, std::bit_cast<std::uint32_t>(0.99F), std::bit_cast<std::uint32_t>(1.0F)}));
    EXPECT_TRUE(c.contains({0, std::bit_cast<std::uint32_t>(0.0F), std::bit_cast<std::uint32_t>(0.99F)}));
  });
}

TEST_F(RenderTest, CompositeMapsChannelsAndABrokenLevelCacheIsBypassed) {
  // Three channels; the first pixel holds each channel's minimum, the second its maximum.
  std::vector<float> samples = {0, 10, 20, 100, 110, 120};
  const auto path = with_raster(2, 1, 3, samples);
  // Each channel must be stretched by its own window. Under channel 0's window of 0 to 100, the
  // first pixel's sample 20 would come out as 51 instead of 0.
  const ChannelViewPreset rgb{ChannelViewPreset::Composite{2, 1, 0, {{0, 0.0F, 1.0F}, {1, 0.0F, 1.0F}, {2, 0.0F, 1.0F}}}};
  auto tile = render_display_tile(path, rgb, 0, 0, 0);
  ASSERT_TRUE(tile);
  Rgba png = decode_png(tile->png);
  EXPECT_EQ(std::vector<unsigned char>(png.at(0, 0), png.at(0, 0) + 8), (std::vector<unsigned char>{0, 0, 0, 255, 255, 255, 255, 255}));
  const auto shared = decoded(path).value();
  // The exception leaves through the cache holder while the raster stays cached. The next render
  // meets the same holder and must still deliver identical pixels.
  EXPECT_THROW(shared->level_cache.with([](LevelCache&) { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  auto again = render_display_tile(path, rgb, 0, 0, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(decode_png(again->png).pixels, png.pixels);
}

TEST(ChannelViewPresetJson, ReadsAndRefuses) {
  // Accepted presets may list their fields in any order, carry unknown ones, or come as an array
  // with the mode first. A missing, repeated or out-of-range field is refused: 65536 is one more
  // than a 16-bit channel can hold.
  const struct {
    const char* text;
    const char* written;  // null: refused
    const char* error;    // a part of the refusal
  } cases[] = {
      {R"({"mode":"single","channel":0})", R"({"mode":"single","channel":0,"levels":[]})", nullptr},
      {R"({"levels":[{"highQuantile":0.9,"channel":1,"lowQuantile":0.1}],"channel":1,"mode":"single"})",
       R"({"mode":"single","channel":1,"levels":[{"channel":1,"lowQuantile":0.1,"highQuantile":0.9}]})", nullptr},
      {R"({"mode":"single","channel":0,"levels":[],"red":5})", R"({"mode":"single","channel":0,"levels":[]})", nullptr},
      {R"(["composite",0,1,2,[[0,0,1]]])", R"({"mode":"composite","red":0,"green":1,"blue":2,"levels":[{"channel":0,"lowQuantile":0.0,"highQuantile":1.0}]})", nullptr},
      {R"(["single",3])", R"({"mode":"single","channel":3,"levels":[]})", nullptr},
      {R"({"mode":"composite","red":0,"green":1})", nullptr, "missing field `blue`"},
      {R"({"mode":"grey","channel":0,"levels":[]})", nullptr, "unknown variant `grey`, expected `single` or `composite`"},
      {R"({"mode":"single","channel":0,"channel":1})", nullptr, "duplicate field `channel`"},
      {R"({"mode":"single","mode":"single","channel":0})", nullptr, "duplicate field `mode`"},
      {R"({"mode":"single","channel":65536})", nullptr, "65536"},
      {R"({"mode":"single","channel":-1})", nullptr, "-1"},
      {R"({"mode":"single","channel":1.5})", nullptr, "1.5"},
      {R"({"mode":"single","channel":0,"levels":[{"channel":0,"lowQuantile":0.1}]})", nullptr, "missing field `highQuantile`"},
      {R"(5)", nullptr, "internally tagged enum ChannelViewPreset"},
      {R"(["single",0,[],7])", nullptr, nullptr},
      {R"(["composite",0,1])", nullptr, "struct variant ChannelViewPreset::Composite with 4 elements"},
  };
  for (const auto& c : cases) {
    auto preset = read_channel_view_preset(c.text);
    if (c.written) {
      ASSERT_TRUE(preset) << c.text << ": " << preset.error().text();
      // Comparing the written text also fixes the output's field order and shows that absent
      // levels are written as an empty list.
      EXPECT_EQ(write_channel_view_preset(*preset), c.written) << c.text;
    } else {
      ASSERT_FALSE(preset) << c.text;
      // A refused case without an error text checks only that reading fails.
      if (c.error) {
        EXPECT_NE(preset.error().text().find(c.error), std::string::npos) << preset.error().text();
      }
    }
  }
}

}  // namespace
}  // namespace kestrova::image_engine::scientific
