// Decoding for the encoder (formats by extension, colour conversion, no orientation, partial
// files) and the predict command's candidates (working raster, stability, the best choice).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <tuple>

#include "commands/segmenter/decode.hpp"
#include "commands/segmenter/predict.hpp"
#include "project/temp_dir.hpp"

namespace kestrova::desktop::commands::segmenter {
namespace {

namespace fs = std::filesystem;
namespace engine = kestrova::segmenter::engine;
using kestrova::segmenter::postprocess::MaskLogits;

// Runs a PIL snippet with `out` as sys.argv[1].
void pil(const std::string& code, const fs::path& out) {
  // The snippet sits inside double quotes for the shell, so it may use only single quotes itself.
  const std::string command = "/usr/bin/python3 -c \"import sys, numpy as np; from PIL import Image; " + code +
                              "\" '" + out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << code;
}

class Decode : public ::testing::Test {
 protected:
  desktop::testing::ScratchDir dir_;
};

// The names cover an upper-case extension, a double one and a format other than TIFF.
TEST_F(Decode, ScientificRastersAreRefusedUnopened) {
  // Folders under those names: opening one would fail differently.
  for (const char* name : {"scan.TIF", "cells.ome.tiff", "x.dcm"}) {
    fs::create_directories(dir_.path() / name);
    auto r = decode_for_segmenter(dir_.path() / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, kFormatUnsupportedCode) << name;
    EXPECT_EQ(r.error().message, kFormatUnsupportedMessage) << name;
  }
}

TEST_F(Decode, TheExtensionChoosesTheDecoder) {
  // PNG bytes under a .jpg name fail to decode, because the content is not used to find the right
  // decoder.
  const fs::path png_as_jpg = dir_.path() / "really-a-png.jpg";
  pil("Image.new('RGB', (4, 4), (1, 2, 3)).save(sys.argv[1], format='PNG')", png_as_jpg);
  auto r = decode_for_segmenter(png_as_jpg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kImageDecodeFailedCode);
  // A GIF and a missing file give the general decode error, not the unsupported-format code of the
  // scientific rasters.
  testing::write_text(dir_.path() / "a.gif", "GIF89a");
  EXPECT_EQ(decode_for_segmenter(dir_.path() / "a.gif").error().code, kImageDecodeFailedCode);
  EXPECT_EQ(decode_for_segmenter(dir_.path() / "missing.png").error().code, kImageDecodeFailedCode);
}

TEST_F(Decode, ColourRulesAndNoOrientation) {
  const fs::path rgba = dir_.path() / "rgba.png";
  // The array is rows by columns, so (2, 3, 4) is 3 pixels wide and 2 high. Alpha is 0, 128 or
  // 255; blending it over black would turn the first pixel into 0, 0, 0 instead of keeping 200,
  // 100, 50.
  pil("a = np.zeros((2, 3, 4), np.uint8); a[..., 0] = 200; a[..., 1] = 100; a[..., 2] = 50; a[0, 0, 3] = 0; "
      "a[0, 1:, 3] = 255; a[1, :, 3] = 128; Image.fromarray(a, 'RGBA').save(sys.argv[1])",
      rgba);
  auto a = decode_for_segmenter(rgba);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->width, 3u);
  EXPECT_EQ(a->height, 2u);
  // The fully transparent pixel keeps its stored colour.
  EXPECT_EQ((std::vector<std::uint8_t>(a->pixels.begin(), a->pixels.begin() + 3)), (std::vector<std::uint8_t>{200, 100, 50}));

  const fs::path grey = dir_.path() / "grey.png";
  // One grey value is repeated for all three channels, so two pixels become six bytes.
  pil("Image.fromarray(np.array([[7, 250]], np.uint8), 'L').save(sys.argv[1])", grey);
  auto g = decode_for_segmenter(grey);
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->pixels, (std::vector<std::uint8_t>{7, 7, 7, 250, 250, 250}));

  const fs::path deep = dir_.path() / "deep.png";
  // Sixteen bits are brought down to eight: 65535 is 255 * 257 and 32896 is 128 * 257.
  pil("Image.fromarray(np.array([[0, 65535, 32896]], np.uint16)).save(sys.argv[1])", deep);
  auto d = decode_for_segmenter(deep);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->pixels, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 128, 128, 128}));

  const fs::path turned = dir_.path() / "turned.jpg";
  // EXIF tag 0x0112 is the orientation, and 6 asks for a quarter turn. Applying it would give 20 x
  // 40; the stored 40 x 20 must come back.
  pil("e = Image.Exif(); e[0x0112] = 6; Image.new('RGB', (40, 20), (10, 200, 30)).save(sys.argv[1], exif=e)", turned);
  auto t = decode_for_segmenter(turned);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->width, 40u);
  EXPECT_EQ(t->height, 20u);
}

TEST_F(Decode, AJpegReadOnlyInPartIsDamaged) {
  const fs::path whole = dir_.path() / "whole.jpg";
  pil("Image.fromarray((np.arange(64 * 64 * 3) % 251).astype(np.uint8).reshape(64, 64, 3)).save(sys.argv[1], quality=90)",
      whole);
  // The whole file has to decode first, so that the failure below can come only from the cut.
  ASSERT_TRUE(decode_for_segmenter(whole));
  const std::string bytes = testing::read_text(whole);
  testing::write_text(dir_.path() / "cut.jpg", bytes.substr(0, bytes.size() / 2));
  auto r = decode_for_segmenter(dir_.path() / "cut.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kImageDecodeFailedCode);
}

// ---- candidates -------------------------------------------------------------------------------

TEST(WorkingRaster, TheLongerSideIsAtMost2048) {
  // The scale is 2048 over the longer side, or 1 when that side already fits. The shorter side is
  // rounded, with a minimum of 1: 1000 * 2048 / 3000 = 682.67 gives 683, and 2 * 0.2048 = 0.41
  // gives 1 rather than 0.
  struct Row {
    std::uint32_t w, h, rw, rh;
    double scale;
  } rows[] = {{2048, 1000, 2048, 1000, 1.0},          {2049, 1000, 2048, 1000, 2048.0 / 2049.0},
              {4096, 3072, 2048, 1536, 0.5},          {3000, 1000, 2048, 683, 2048.0 / 3000.0},
              {1, 1, 1, 1, 1.0},                      {10000, 2, 2048, 1, 2048.0 / 10000.0}};
  for (const Row& r : rows) {
    const Raster raster = working_raster(r.w, r.h);
    EXPECT_EQ(raster.width, r.rw) << r.w << "x" << r.h;
    EXPECT_EQ(raster.height, r.rh) << r.w << "x" << r.h;
    EXPECT_EQ(raster.scale, r.scale) << r.w << "x" << r.h;
  }
  // Goes from the raster back to the image by dividing by the scale: 100 / 0.68267 = 146.48,
  // returned rounded as 146.5.
  EXPECT_EQ(image_coordinate(100, 2048.0 / 3000.0), 146.5);
  EXPECT_EQ(image_coordinate(100, 0.5), 200.0);
  EXPECT_EQ(image_coordinate(7, 0.5), 14.0);
}

// Builds 2000 logits with a chosen number above -1 and, among those, a number above 1. The second
// count must not exceed the first, as the 2.0 values are placed only within the first range.
MaskLogits plane_with(std::size_t above_minus_one, std::size_t above_one) {
  MaskLogits m{std::vector<float>(2000, -5.0f), 40, 50};
  for (std::size_t i = 0; i < above_minus_one; ++i) m.logits[i] = i < above_one ? 2.0f : 0.0f;
  return m;
}

// Compares the count above 1 with the count above -1. The limit itself passes, 920 of 1000, and
// 919 fails. An empty plane counts as unstable, though both of its counts are 0.
TEST(Stability, NinetyTwoPercentOfTheLooseCount) {
  EXPECT_TRUE(is_stable(plane_with(1000, 920)));
  EXPECT_FALSE(is_stable(plane_with(1000, 919)));
  EXPECT_FALSE(is_stable(plane_with(0, 0)));
}

// A 16 x 16 plane over a 64 x 64 image: a square blob, stable (logits ±10) or not (0.5 inside).
MaskLogits blob(bool stable, bool empty = false) {
  MaskLogits m{std::vector<float>(256, -10.0f), 16, 16};
  if (empty) return m;
  // The square is 8 x 8 cells. At 0.5 all 64 lie above -1 and none above 1, so the share is 0; at
  // 10 the share is 64 of 64.
  for (int y = 4; y < 12; ++y)
    for (int x = 4; x < 12; ++x) m.logits[static_cast<std::size_t>(y * 16 + x)] = stable ? 10.0f : 0.5f;
  return m;
}

// The 64 image pixels span 1024 input units and so do the 16 plane cells, so one cell covers 4 x 4
// image pixels.
engine::Embeddings geometry() {
  engine::Embeddings e;
  e.image_width = 64;
  e.image_height = 64;
  e.scaled_width = 1024.0f;
  e.scaled_height = 1024.0f;
  e.input_side = 1024;
  return e;
}

// The raster pixel by pixel: the blend of the four logits around each pixel's centre, above 0.
std::vector<std::uint8_t> blended_by_hand(const MaskLogits& m, const engine::Embeddings& g, double scale,
                                          std::uint32_t rw, std::uint32_t rh) {
  // Maps a raster pixel's centre to the two plane cells around it and the weight of the second.
  // With geometry() and scale 1, pixel 16 has its centre at 16.5, which gives 16.5 / 4 - 0.5 =
  // 3.625: cells 3 and 4, weight 0.625.
  auto at = [&](std::uint32_t r, float scaled, std::uint32_t image, std::uint32_t plane) {
    const auto t = static_cast<float>((static_cast<double>(r) + 0.5) / scale);
    float s = t * scaled / static_cast<float>(image) * (static_cast<float>(plane) / static_cast<float>(g.input_side)) - 0.5f;
    // Must come before the clamp, which would pass NaN through, and converting NaN to an integer
    // is undefined.
    if (std::isnan(s)) s = 0.0f;
    // Positions outside the plane move to its border, so a negative extent reads the first cell.
    // On the last cell both neighbours are the same one.
    s = std::clamp(s, 0.0f, static_cast<float>(plane - 1));
    const auto i0 = static_cast<std::uint32_t>(std::floor(s));
    return std::tuple{i0, std::min(i0 + 1, plane - 1), s - static_cast<float>(i0)};
  };
  std::vector<std::uint8_t> out(std::size_t{rw} * rh, 0);
  for (std::uint32_t y = 0; y < rh; ++y) {
    const auto [y0, y1, fy] = at(y, g.scaled_height, g.image_height, m.height);
    for (std::uint32_t x = 0; x < rw; ++x) {
      const auto [x0, x1, fx] = at(x, g.scaled_width, g.image_width, m.width);
      auto L = [&](std::uint32_t i, std::uint32_t j) { return m.logits[std::size_t{j} * m.width + i]; };
      const float top = L(x0, y0) + fx * (L(x1, y0) - L(x0, y0));
      const float bottom = L(x0, y1) + fx * (L(x1, y1) - L(x0, y1));
      // Strictly above 0, so an exact 0 is outside. A NaN blend is outside too, since the
      // comparison is false; an infinite logit beside a finite one can produce it, through
      // infinity minus infinity.
      out[std::size_t{y} * rw + x] = top + fy * (bottom - top) > 0.0f ? 1 : 0;
    }
  }
  return out;
}

TEST(Candidates, TheRasterIsTheBilinearBlendOfTheLogitsAtEveryPixel) {
  // Scattered positive patches among negative logits, with exact zeros, values a hair either
  // side of 0, infinities and NaN; on rasters larger, smaller and of another shape than the plane.
  // A damaged file's geometry (a scaled extent of NaN or below 0) reads the plane's first cells.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint32_t image_w, image_h, plane;
    float scaled_w = 1024.0f, scaled_h = 1024.0f;
  } cases[] = {{64, 64, 16},     {300, 200, 16}, {3000, 1000, 32},          {2049, 1000, 24},
               {1, 1, 8},        {10000, 2, 16}, {7, 500, 64},              {300, 200, 16, kNaN, 1024.0f},
               {300, 200, 16, 1024.0f, kNaN},    {300, 200, 16, -1024.0f, 1024.0f}};
  // A fixed seed gives the same planes on every run, so a failing round can be repeated.
  std::mt19937 rng(110);
  const float specials[] = {0.0f, -0.0f, 1e-30f, -1e-30f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  for (const Case& c : cases) {
    for (int round = 0; round < 4; ++round) {
      MaskLogits m{std::vector<float>(std::size_t{c.plane} * c.plane), c.plane, c.plane};
      // The background lies between -10.99 and -1, clearly outside the object.
      for (float& v : m.logits) v = -1.0f - static_cast<float>(rng() % 1000) / 100.0f;
      for (int patch = 0; patch < 3; ++patch) {
        const std::uint32_t px = rng() % c.plane, py = rng() % c.plane, size = 1 + rng() % (c.plane / 2);
        // Patches are cut off at the plane's edge. Their values run from -5 to 14.99, so a patch
        // can have holes.
        for (std::uint32_t y = py; y < std::min(c.plane, py + size); ++y)
          for (std::uint32_t x = px; x < std::min(c.plane, px + size); ++x)
            m.logits[std::size_t{y} * c.plane + x] = static_cast<float>(rng() % 2000) / 100.0f - 5.0f;
      }
      // Six draws with repeats allowed, so a cell may be hit twice and a plane need not hold every
      // special value.
      for (int k = 0; k < 6; ++k) m.logits[rng() % m.logits.size()] = specials[rng() % std::size(specials)];
      engine::Embeddings g;
      g.image_width = c.image_w;
      g.image_height = c.image_h;
      g.scaled_width = c.scaled_w;
      g.scaled_height = c.scaled_h;
      g.input_side = 1024;
      const Raster r = working_raster(c.image_w, c.image_h);
      const auto mask = kestrova::segmenter::postprocess::logits_to_mask(m, g, r.scale, r.width, r.height);
      const auto expected = blended_by_hand(m, g, r.scale, r.width, r.height);
      // The comparison is exact, pixel for pixel, so a change in rounding near 0 on either side
      // can show up here.
      ASSERT_EQ(mask.dense_region(0, 0, static_cast<std::int32_t>(r.width), static_cast<std::int32_t>(r.height)), expected)
          << c.image_w << " x " << c.image_h << ", plane " << c.plane << ", round " << round;
      EXPECT_EQ(mask.pixel_count(), static_cast<std::uint64_t>(std::count(expected.begin(), expected.end(), 1)));
    }
  }
}

TEST(Candidates, TheBestIndexPrefersStabilityThenTheScore) {
  // A stable 0.5 beats an unstable 0.99. Without a stable mask the score alone decides, and the
  // first of two equal scores wins, hence index 1 in the last case.
  struct Case {
    std::vector<std::pair<float, bool>> masks;  // score, stable
    std::size_t best;
  } cases[] = {
      {{{0.9f, false}, {0.8f, true}, {0.95f, true}}, 2},
      {{{0.99f, false}, {0.5f, true}}, 1},
      {{{0.3f, false}, {0.7f, false}, {0.7f, false}}, 1},
  };
  for (const Case& c : cases) {
    engine::Prediction p;
    for (const auto& [score, stable] : c.masks) {
      p.masks.push_back(blob(stable));
      p.scores.push_back(score);
    }
    auto r = candidates(p, geometry());
    ASSERT_TRUE(r);
    // Each blob has an outline, so none is left out and the indices match those of the input.
    EXPECT_EQ(r->candidates.size(), c.masks.size());
    EXPECT_EQ(r->best_index, c.best);
  }
}

TEST(Candidates, MasksWithoutAnOutlineAreLeftOut) {
  // Logits of exactly 0 stay outside the object, as negative ones do.
  MaskLogits zeros{std::vector<float>(256, 0.0f), 16, 16};
  MaskLogits zero_blob = blob(true, true);
  for (int y = 4; y < 12; ++y)
    for (int x = 4; x < 12; ++x) zero_blob.logits[static_cast<std::size_t>(y * 16 + x)] = 0.0f;
  engine::Prediction none;
  none.masks = {blob(true, true), blob(false, true), zeros, zero_blob};
  none.scores = {0.9f, 0.9f, 0.9f, 0.9f};
  // With no mask left there is no result at all, rather than an empty list.
  EXPECT_FALSE(candidates(none, geometry()));

  engine::Prediction p;
  // The empty mask has the highest score and is dropped. The stable mask moves from index 2 to 1
  // and beats the unstable one despite its lower score.
  p.masks = {blob(true, true), blob(false), blob(true)};
  p.scores = {0.99f, 0.2f, 0.1f};
  auto r = candidates(p, geometry());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->candidates.size(), 2u);
  EXPECT_EQ(r->best_index, 1u);  // counted among the kept candidates
  const MaskCandidate& c = r->candidates[1];
  EXPECT_EQ(c.score, 0.1f);
  // The blob covers plane cells 4..11 of 16: image pixels 16..47, less one pixel at each corner
  // where the bilinear blend stays below 0.
  EXPECT_EQ(c.area_fraction, 1020.0f / 4096.0f);
  EXPECT_GE(c.ring.size(), 3u);
  for (const auto& pt : c.ring) {
    // The bounds leave one pixel of room on the low side of the covered pixels 16 to 47, and reach
    // the far edge of the last one on the high side.
    EXPECT_GE(pt.x, 15.0);
    EXPECT_LE(pt.x, 48.0);
  }
}

TEST(Candidates, ScoresAreWrittenAsTheirShortest32BitForm) {
  PredictResult r;
  // Widened to a double, 0.9f would print as 0.8999999761581421. The NaN area becomes null, as
  // JSON has no number for it.
  r.candidates.push_back(MaskCandidate{{{1.25, 2.5}, {3, 4}, {5, 6}}, 0.9f, std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(to_json(r).dump(),
            R"({"candidates":[{"ring":[{"x":1.25,"y":2.5},{"x":3.0,"y":4.0},{"x":5.0,"y":6.0}],"score":0.9,)"
            R"("areaFraction":null}],"bestIndex":0})");
}

}  // namespace
}  // namespace kestrova::desktop::commands::segmenter
