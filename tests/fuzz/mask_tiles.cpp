// A mask's folder of tile files. The input is the canvas size, a move, then tile files, each
// a name, a length and bytes that repeat up to that length (so 4096-byte tiles stay small):
//   u16 width, u16 height, i16 dx, i16 dy, { u8 name length, name, u16 length, u8 count, bytes }*
// What loads must count its pixels right, move within the canvas, and write and load back the
// same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include "kestrova/image_engine/mask.hpp"
#include "support/scratch.hpp"

namespace {

namespace mask = kestrova::image_engine::mask;
using kestrova::fuzz::fail;

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool has(std::size_t n) const { return size - at >= n; }
  std::uint8_t u8() { return has(1) ? data[at++] : 0; }
  std::uint16_t u16() {
    const std::uint16_t low = u8();
    return static_cast<std::uint16_t>(low | (u8() << 8));
  }
  std::string_view take(std::size_t n) {
    n = std::min(n, size - at);
    const std::string_view out(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return out;
  }
};

std::uint64_t set_pixels(const mask::MaskTiles& m) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < m.tiles().size(); ++i)
    n += static_cast<std::uint64_t>(std::count_if(m.tiles().tile(i).begin(), m.tiles().tile(i).end(),
                                                  [](std::uint8_t b) { return b != 0; }));
  return n;
}

bool pixels_have_coordinates(const mask::MaskTiles& m) {
  constexpr std::int32_t kLimit = std::numeric_limits<std::int32_t>::max() / mask::kTileSide;
  for (std::size_t i = 0; i < m.tiles().size(); ++i) {
    const mask::TileKey key = m.tiles().key(i);
    if (key.tx < -kLimit || key.tx >= kLimit || key.ty < -kLimit || key.ty >= kLimit) return false;
  }
  return true;
}

// The same set pixels, tile by tile (tiles without one may be missing on either side).
bool same_pixels(const mask::MaskTiles& a, const mask::MaskTiles& b) {
  auto covered = [](const mask::MaskTiles& x, const mask::MaskTiles& y) {
    for (std::size_t i = 0; i < x.tiles().size(); ++i) {
      const mask::Tile& t = x.tiles().tile(i);
      const mask::Tile* u = y.tiles().find(x.tiles().key(i));
      for (std::size_t p = 0; p < mask::kTileBytes; ++p)
        if ((t[p] != 0) != (u != nullptr && (*u)[p] != 0)) return false;
    }
    return true;
  };
  return covered(a, b) && covered(b, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  const std::uint32_t width = in.u16();
  const std::uint32_t height = in.u16();
  const auto dx = static_cast<std::int16_t>(in.u16());
  const auto dy = static_cast<std::int16_t>(in.u16());

  const auto& root = kestrova::fuzz::fresh_folder();
  const auto dir = root / "mask";
  std::filesystem::create_directories(dir);
  while (in.has(1)) {
    const std::string name(in.take(in.u8()));
    const std::size_t length = in.u16();
    const std::string_view pattern = in.take(in.u8());
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      continue;
    std::string bytes(length, '\0');
    if (!pattern.empty())
      for (std::size_t i = 0; i < length; ++i) bytes[i] = pattern[i % pattern.size()];
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  auto loaded = mask::MaskTiles::load(dir, width, height);
  if (!loaded) return 0;
  const mask::MaskTiles& m = *loaded;
  if (m.pixel_count() != set_pixels(m)) fail("the pixel count differs from the set pixels");
  const auto box = m.bounding_box();
  if (box.has_value() != (m.pixel_count() != 0)) fail("a bounding box without pixels, or pixels without one");
  // Pixels of tiles past 2^25 have no 32-bit coordinates: the box clamps them (only a foreign
  // file holds such tiles).
  if (box && pixels_have_coordinates(m) && (std::int64_t{box->x1} - box->x0) * (std::int64_t{box->y1} - box->y0) <= (1 << 20)) {
    const auto region = m.dense_region(box->x0, box->y0, box->x1, box->y1);
    if (static_cast<std::uint64_t>(std::count(region.begin(), region.end(), 1)) != m.pixel_count())
      fail("the bounding box's region misses set pixels");
  }

  const mask::Translation move = m.clamp_translation(dx, dy);
  const mask::MaskTiles moved = m.translated(move.dx, move.dy);
  if (moved.pixel_count() != set_pixels(moved)) fail("the moved mask's pixel count differs from its pixels");

  const auto copy = root / "copy";
  if (!mask::write_tiles(m, copy)) fail("cannot write the tiles back");
  auto again = mask::MaskTiles::load(copy, width, height);
  if (!again) fail("the written tiles do not load", again.error().message());
  if (again->pixel_count() != m.pixel_count() || !same_pixels(*again, m)) fail("the written tiles load as another mask");
  return 0;
}
