// The predict command's mask clean-up: the largest 8-connected piece, and enclosed
// 4-connected holes of at most 64 pixels.

#include <gtest/gtest.h>

#include "kestrova/image_engine/mask.hpp"

namespace kestrova::image_engine::mask {
namespace {

void rect(MaskTiles& m, int x0, int y0, int x1, int y1, MaskValue v = MaskValue::Set) {
  for (int y = y0; y < y1; ++y) m.fill_row(y, x0, x1 - 1, v);
}

bool at(const MaskTiles& m, int x, int y) { return m.dense_region(x, y, x + 1, y + 1)[0] == 1; }

TEST(KeepLargestComponent, KeepsTheBiggerBlob) {
  MaskTiles m(200, 100);
  rect(m, 0, 0, 10, 8);      // 80 pixels, first in row-major order
  rect(m, 100, 50, 112, 60);  // 120 pixels
  m.keep_largest_component();
  EXPECT_EQ(m.pixel_count(), 120u);
  EXPECT_FALSE(at(m, 0, 0));
  EXPECT_TRUE(at(m, 100, 50));
}

TEST(KeepLargestComponent, OfEqualBlobsTheFirstInRowMajorOrderStays) {
  MaskTiles m(200, 100);
  rect(m, 150, 0, 160, 10);  // its first pixel comes first: row 0
  rect(m, 0, 5, 10, 15);
  m.keep_largest_component();
  EXPECT_EQ(m.pixel_count(), 100u);
  EXPECT_TRUE(at(m, 150, 0));
  EXPECT_FALSE(at(m, 0, 5));
}

TEST(KeepLargestComponent, BlobsTouchingAtACornerAreOne) {
  MaskTiles m(100, 100);
  rect(m, 10, 10, 20, 20);
  rect(m, 20, 20, 25, 25);  // meets the first only at (19, 19)-(20, 20)
  rect(m, 60, 60, 61, 61);
  m.keep_largest_component();
  EXPECT_EQ(m.pixel_count(), 125u);
}

// A rectangle two pixels wide around a hole of hole_w × hole_h.
MaskTiles ring_with_hole(int hole_w, int hole_h) {
  MaskTiles m(100, 100);
  rect(m, 10, 10, 10 + hole_w + 4, 10 + hole_h + 4);
  rect(m, 12, 12, 12 + hole_w, 12 + hole_h, MaskValue::Clear);
  return m;
}

TEST(FillSmallHoles, SixtyFourFillsAndSixtyFiveStays) {
  MaskTiles small = ring_with_hole(8, 8);  // 64
  const std::uint64_t before = small.pixel_count();
  small.fill_small_holes();
  EXPECT_EQ(small.pixel_count(), before + 64);
  MaskTiles large = ring_with_hole(13, 5);  // 65
  const std::uint64_t large_before = large.pixel_count();
  large.fill_small_holes();
  EXPECT_EQ(large.pixel_count(), large_before);
}

TEST(FillSmallHoles, ARegionOnTheBoxsEdgeIsNeverFilled) {
  MaskTiles m(100, 100);
  rect(m, 10, 10, 20, 20);
  rect(m, 10, 14, 12, 16, MaskValue::Clear);  // a notch on the left side: 4 pixels
  m.fill_small_holes();
  EXPECT_EQ(m.pixel_count(), 96u);
}

TEST(FillSmallHoles, GapsTouchingOnlyAtACornerAreSeparateRegions) {
  // A gap that meets the box's corner gap only diagonally is enclosed on its own.
  MaskTiles m(100, 100);
  rect(m, 10, 10, 20, 20);
  m.set(10, 10, MaskValue::Clear);  // the box's corner: an edge region
  m.set(11, 11, MaskValue::Clear);  // touches it only at a corner: enclosed, filled
  m.fill_small_holes();
  EXPECT_FALSE(at(m, 10, 10));
  EXPECT_TRUE(at(m, 11, 11));
}

}  // namespace
}  // namespace kestrova::image_engine::mask
