#pragma once
// The tile store of a mask: 64 x 64 byte tiles keyed by tile coordinates, held in stable
// storage with an open-addressing index. Tiles are only ever added or overwritten.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kestrova::image_engine::mask {

inline constexpr int kTileSide = 64;
inline constexpr std::size_t kTileBytes = 64 * 64;

// Rows of 64 bytes, row 0 first.
using Tile = std::array<std::uint8_t, kTileBytes>;

struct TileKey {
  std::int32_t tx = 0;
  std::int32_t ty = 0;
  friend bool operator==(const TileKey&, const TileKey&) = default;
};

class TileMap {
 public:
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  // Entries in insertion order; a reference stays valid while the map lives.
  TileKey key(std::size_t index) const { return keys_[index]; }
  const Tile& tile(std::size_t index) const { return tiles_[index]; }
  Tile& tile(std::size_t index) { return tiles_[index]; }

  const Tile* find(TileKey key) const;
  Tile* find(TileKey key);
  // Adds an all-zero tile when the key is new.
  Tile& find_or_create(TileKey key);

 private:
  static constexpr std::uint32_t kEmpty = 0;  // slot values are index + 1
  std::size_t slot_of(TileKey key) const;
  void grow();

  std::vector<TileKey> keys_;
  std::deque<Tile> tiles_;
  std::vector<std::uint32_t> slots_;
  int shift_ = 64;
};

}  // namespace kestrova::image_engine::mask
