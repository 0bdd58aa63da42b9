/*
 * Covers the on-disk form of a mask: a folder of x_y.bin files, each holding one 64 x 64 tile as
 * 4096 bytes, one per pixel, where a nonzero byte means set. Load tests build such a folder by
 * hand and check what MaskTiles::load makes of it; write tests run write_tiles, look at the folder
 * that results and in one case load it back. Failures come back as values carrying a kind and a
 * message, and the exact texts are pinned here. Every test case works in its own TempDir, so the
 * order of tests does not matter.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "kestrova/image_engine/mask.hpp"
#include "support/mask_fixtures.hpp"

namespace kestrova::image_engine::mask {
namespace {

namespace fs = std::filesystem;
using testing::PixelSet;
using testing::set_pixels;
using testing::TempDir;

// With the default byte of 255 and a size of 4096 this makes a tile whose pixels are all set. The
// stream closes on return, so the bytes are on file before the caller loads the folder.
void write_file(const fs::path& path, std::size_t size, std::uint8_t byte = 255) {
  std::ofstream out(path, std::ios::binary);
  const std::string bytes(size, static_cast<char>(byte));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The canvas size comes from the arguments, not from the folder, so it is kept even when nothing
// was read.
TEST(MaskLoad, MissingFolderIsAnEmptyMask) {
  TempDir tmp;
  const auto loaded = MaskTiles::load(tmp.path() / "absent", 10, 10);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->pixel_count(), 0u);
  EXPECT_EQ(loaded->width(), 10u);
}

TEST(MaskLoad, ShortTileIsDamaged) {
  TempDir tmp;
  // One byte short of 64 * 64 = 4096, the only length accepted.
  write_file(tmp.path() / "0_0.bin", 4095);
  const auto loaded = MaskTiles::load(tmp.path(), 64, 64);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, MaskIoError::Kind::InvalidData);
  EXPECT_EQ(loaded.error().message(), "mask tile 0_0.bin is damaged");
}

TEST(MaskLoad, LongTileIsDamaged) {
  TempDir tmp;
  // The name is a valid key with a negative row. Tile (2, -3) lies outside the 64 x 64 canvas, yet
  // its length is still checked.
  write_file(tmp.path() / "2_-3.bin", 5000);
  const auto loaded = MaskTiles::load(tmp.path(), 64, 64);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "mask tile 2_-3.bin is damaged");
}

TEST(MaskLoad, NamesThatDoNotParseAreIgnored) {
  TempDir tmp;
  // Damaged lengths: any of these read as a tile would fail the load.
  for (const char* name : {"0_0.BIN", ".0_0.bin.tmp", "0-0.bin", "0_0_0.bin", "a_b.bin", "+-1_0.bin", "1_.bin",
                           "_1.bin", " 1_1.bin", "1_2147483648.bin", "0_0.bin.old"})
    write_file(tmp.path() / name, 10);
  // The one name here that parses. Tile -1 spans pixels -64 to -1 on each axis, which gives the
  // box (-64, -64, 0, 0) with exclusive ends, and the byte 7 counts as set just as 255 would.
  write_file(tmp.path() / "-1_-1.bin", 4096, 7);
  const auto loaded = MaskTiles::load(tmp.path(), 64, 64);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->tiles().size(), 1u);
  EXPECT_EQ(loaded->tiles().key(0), (TileKey{-1, -1}));
  EXPECT_EQ(loaded->tiles().tile(0)[0], 7);  // bytes are kept as they are
  EXPECT_EQ(loaded->pixel_count(), 4096u);
  EXPECT_EQ(loaded->bounding_box(), (PixelBox{-64, -64, 0, 0}));
}

TEST(MaskLoad, SameKeyTwiceCountsOnlyTheWinner) {
  TempDir tmp;
  std::string half(4096, '\0');
  std::fill(half.begin(), half.begin() + 100, '\xff');
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // load.
  std::ofstream(tmp.path() / "1_2.bin", std::ios::binary) << half;
  // A leading plus sign parses, so this is a second file for key (1, 2).
  write_file(tmp.path() / "+1_2.bin", 4096);
  const auto loaded = MaskTiles::load(tmp.path(), 640, 640);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->tiles().size(), 1u);
  EXPECT_EQ(loaded->pixel_count(), set_pixels(*loaded).size());
  // Directory order is unspecified, so either file may win. Adding both up would give 4196, which
  // matches neither.
  EXPECT_TRUE(loaded->pixel_count() == 100u || loaded->pixel_count() == 4096u);
}

TEST(MaskLoad, UnreadableTileFailsWithTheSystemMessage) {
  TempDir tmp;
  // The name parses as a tile, so load tries to read it and gets the system's error for reading a
  // directory.
  fs::create_directory(tmp.path() / "0_0.bin");
  const auto loaded = MaskTiles::load(tmp.path(), 64, 64);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, MaskIoError::Kind::Os);
  EXPECT_EQ(loaded.error().message(), "Is a directory (os error 21)");
}

TEST(MaskWrite, RoundTripsAndDropsStaleTiles) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "masks" / "m1";
  MaskTiles m(300, 200);
  m.fill_row(10, 0, 299, MaskValue::Set);    // tiles (0..4, 0)
  m.stamp_circle(MaskValue::Set, 150, 150, 20);
  m.set(-1, 3, MaskValue::Set);               // outside: nothing
  ASSERT_TRUE(write_tiles(m, dir).has_value());
  EXPECT_TRUE(names_in(dir).contains("4_0.bin"));
  EXPECT_EQ(fs::file_size(dir / "4_0.bin"), 4096u);

  // Clear tile (4, 0) entirely; leave foreign files around.
  m.fill_row(10, 256, 299, MaskValue::Clear);
  write_file(dir / ".7_7.bin.tmp", 3);
  write_file(dir / "notes.txt", 3);
  // This parses as tile (9, 9), which the mask does not have, so the next write removes it as
  // stale. The two names above do not parse as tiles and must survive.
  write_file(dir / "+9_9.bin", 4096);
  ASSERT_TRUE(write_tiles(m, dir).has_value());
  const auto names = names_in(dir);
  EXPECT_FALSE(names.contains("4_0.bin"));
  EXPECT_FALSE(names.contains("+9_9.bin"));
  EXPECT_TRUE(names.contains(".7_7.bin.tmp"));
  EXPECT_TRUE(names.contains("notes.txt"));
  // Our own temporary files were all renamed into place.
  for (const auto& name : names) EXPECT_FALSE(name.ends_with(".bin.tmp") && name != ".7_7.bin.tmp") << name;

  const auto loaded = MaskTiles::load(dir, 300, 200);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(set_pixels(*loaded), set_pixels(m));
  EXPECT_EQ(loaded->pixel_count(), m.pixel_count());
  // Clearing leaves all-zero tiles in memory, but they get no file. Only tiles with a nonzero byte
  // are counted, so the final size check also catches any extra tile in the folder.
  std::size_t written = 0;
  for (std::size_t i = 0; i < m.tiles().size(); ++i) {
    const auto key = m.tiles().key(i);
    const Tile* tile = loaded->tiles().find(key);
    bool any = false;
    for (auto b : m.tiles().tile(i)) any = any || b != 0;
    if (!any) {
      EXPECT_EQ(tile, nullptr);
      continue;
    }
    ++written;
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(*tile, m.tiles().tile(i));
  }
  EXPECT_EQ(loaded->tiles().size(), written);
}

// The second write has no tile to store, yet it must still delete the 0_0.bin left by the first
// one.
TEST(MaskWrite, EmptyMaskLeavesAnEmptyFolder) {
  TempDir tmp;
  MaskTiles m(64, 64);
  m.set(1, 1, MaskValue::Set);
  ASSERT_TRUE(write_tiles(m, tmp.path() / "m").has_value());
  m.set(1, 1, MaskValue::Clear);
  ASSERT_TRUE(write_tiles(m, tmp.path() / "m").has_value());
  EXPECT_TRUE(fs::is_empty(tmp.path() / "m"));
}

TEST(MaskWrite, FailsWhenTheFolderCannotBeMade) {
  TempDir tmp;
  // A regular file stands where a parent folder is needed, so creating the folder fails with error
  // 20, not a directory.
  write_file(tmp.path() / "file", 1);
  MaskTiles m(64, 64);
  m.set(1, 1, MaskValue::Set);
  const auto written = write_tiles(m, tmp.path() / "file" / "m");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, MaskIoError::Kind::Os);
  EXPECT_TRUE(written.error().message().ends_with("(os error 20)")) << written.error().message();
}

TEST(MaskWrite, FailsWhenATileCannotBeReplaced) {
  TempDir tmp;
  // A file cannot be renamed over a directory, and the child x keeps the directory from being
  // removed as an empty one.
  fs::create_directories(tmp.path() / "m" / "0_0.bin" / "x");
  MaskTiles m(64, 64);
  m.set(1, 1, MaskValue::Set);
  EXPECT_FALSE(write_tiles(m, tmp.path() / "m").has_value());
}

// A shared dataset can hold planted links; no tile byte may land outside the mask folder.
TEST(MaskWrite, NeverWritesThroughALink) {
  struct Case {
    const char* name;
    bool masks_is_link;
    bool folder_is_link;
    bool refused;
  };
  // A link in place of either folder makes the write fail. A link at the temporary name does not:
  // the write must succeed and leave a full tile at 0_0.bin.
  for (const Case c : {Case{"masks folder", true, false, true}, Case{"mask folder", false, true, true},
                       Case{"temporary name", false, false, false}}) {
    TempDir tmp;
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    const fs::path masks = tmp.path() / "masks";
    if (c.masks_is_link) {
      fs::create_directory_symlink(outside, masks);
    } else {
      fs::create_directories(masks);
    }
    if (c.folder_is_link) fs::create_directory_symlink(outside, masks / "m");
    if (!c.masks_is_link && !c.folder_is_link) {
      fs::create_directories(masks / "m");
      // The target does not exist, so writing through the link would create it and the check that
      // outside is empty would fail.
      fs::create_symlink(outside / "victim", masks / "m" / ".0_0.bin.tmp");
    }
    MaskTiles m(64, 64);
    m.set(1, 1, MaskValue::Set);
    const auto written = write_tiles(m, masks / "m");
    EXPECT_EQ(written.has_value(), !c.refused) << c.name;
    if (c.refused) {
      EXPECT_NE(written.error().message().find("symbolic link"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(fs::file_size(masks / "m" / "0_0.bin"), 4096u) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(outside)) << c.name;
  }
}

// Tile files written elsewhere can put set pixels beyond the canvas, so the box is wider
// than the canvas and no horizontal move keeps it inside: that axis stays, the other moves.
TEST(MaskLoad, MaskWiderThanTheCanvasMovesOnlyAlongTheOtherAxis) {
  TempDir tmp;
  std::string row0(4096, '\0');
  row0[0] = '\xff';
  std::ofstream(tmp.path() / "0_0.bin", std::ios::binary) << row0;
  std::ofstream(tmp.path() / "1_0.bin", std::ios::binary) << row0;
  const auto loaded = MaskTiles::load(tmp.path(), 64, 64);
  ASSERT_TRUE(loaded.has_value());
  // Byte 0 of tile (1, 0) is pixel (64, 0), one past the last canvas column, so the box is 65 wide
  // on a canvas of 64.
  EXPECT_EQ(loaded->bounding_box(), (PixelBox{0, 0, 65, 1}));
  EXPECT_EQ(loaded->clamp_translation(5, 3), (Translation{0, 3}));
  // The box already touches row 0, so the upward move is cut to nothing as well.
  EXPECT_EQ(loaded->clamp_translation(-5, -3), (Translation{0, 0}));
  const MaskTiles moved = loaded->translated(5, 3);
  EXPECT_EQ(set_pixels(moved), (PixelSet{{0, 3}}));  // the pixel beyond the canvas is not carried
  EXPECT_EQ(moved.pixel_count(), 1u);
}

}  // namespace
}  // namespace kestrova::image_engine::mask
