#pragma once
// A two-valued pixel mask over an image's canvas, held as sparse 64 x 64 tiles of one byte a
// pixel (255 set, 0 clear), and its tile files: one "{tx}_{ty}.bin" of 4096 bytes per tile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/image_engine/shapes.hpp"
#include "kestrova/image_engine/tile_map.hpp"

namespace kestrova::image_engine::mask {

enum class MaskValue : std::uint8_t { Clear, Set };

// Pixel bounds; x1 and y1 are one past the last pixel.
struct PixelBox {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

struct Translation {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  friend bool operator==(const Translation&, const Translation&) = default;
};

// An input/output failure of reading or writing tile files.
struct MaskIoError {
  enum class Kind { Os, InvalidData };
  Kind kind = Kind::Os;
  int os_error = 0;             // errno for Kind::Os
  std::string text;             // "… (os error N)" or the damaged-tile sentence
  std::filesystem::path path;   // the file or folder the failing step worked on

  const std::string& message() const { return text; }
};

class MaskTiles {
 public:
  MaskTiles(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Set pixels over all tiles; 0 exactly when the mask is empty.
  std::uint64_t pixel_count() const { return pixel_count_; }
  const TileMap& tiles() const { return tiles_; }

  void set(std::int32_t x, std::int32_t y, MaskValue value);
  // Columns x0 to x1 inclusive of row y, clipped to the canvas.
  void fill_row(std::int32_t y, std::int32_t x0, std::int32_t x1, MaskValue value);
  // Even-odd fill over all rings together, sampled at pixel centres; only sets pixels.
  void fill_rings(const Rings& rings);
  // The brush: every canvas pixel whose centre lies in or on the disc (radius at least 0.5).
  void stamp_circle(MaskValue value, double cx, double cy, double radius);

  // Over every tile byte, inside the canvas or not; none when nothing is set.
  std::optional<PixelBox> bounding_box() const;
  // (x1 - x0) x (y1 - y0) bytes row after row: 1 at set pixels, 0 elsewhere.
  std::vector<std::uint8_t> dense_region(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                         std::int32_t y1) const;

  // Clears every set pixel outside the largest 8-connected component (the first labelled in
  // row-major order among equals). Works on the bounding box's dense grid only.
  void keep_largest_component();
  // Sets every 4-connected clear region of at most 64 pixels that touches no side of the
  // bounding box.
  void fill_small_holes();

  // The move kept inside the canvas. On an axis where the set pixels already span more than
  // the canvas, no move keeps them inside, and that axis does not move.
  Translation clamp_translation(std::int32_t dx, std::int32_t dy) const;
  MaskTiles translated(std::int32_t dx, std::int32_t dy) const;

  // A missing folder is an empty mask. Tile files that are not 4096 bytes fail the load.
  static std::expected<MaskTiles, MaskIoError> load(const std::filesystem::path& dir,
                                                   std::uint32_t width, std::uint32_t height);

 private:
  // Row fill on 64-bit coordinates; every fill and move goes through it.
  void fill_span(std::int64_t y, std::int64_t x0, std::int64_t x1, MaskValue value);
  void add_count(std::uint64_t n);
  void sub_count(std::uint64_t n);

  TileMap tiles_;
  std::uint64_t pixel_count_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

inline constexpr std::string_view kTileFileSuffix = ".bin";

// The file name of a tile: "3_-1.bin" for (3, -1).
std::string tile_file_name(TileKey key);

// Writes each tile holding a set pixel through ".{name}.tmp" and a rename, then deletes the
// folder's other ".bin" files so cleared tiles disappear.
std::expected<void, MaskIoError> write_tiles(const MaskTiles& mask, const std::filesystem::path& dir);

}  // namespace kestrova::image_engine::mask
