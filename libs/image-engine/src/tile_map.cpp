/*
 * Finds and creates mask tiles by key through a hash table with linear probing. Slots hold
 * one-based indices into the parallel arrays keys_ and tiles_, so a tile keeps its index when the
 * table grows. A probe for an absent key stops only at an empty slot, which find_or_create keeps
 * available by growing first.
 */
#include "kestrova/image_engine/tile_map.hpp"

#include <bit>

namespace kestrova::image_engine::mask {
namespace {

std::uint64_t hash_key(TileKey key) {
  const std::uint64_t packed =
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.tx)) << 32) |
      static_cast<std::uint32_t>(key.ty);
  // Fibonacci hashing spreads the neighbouring keys of a tile grid over the table.
  return packed * 0x9E3779B97F4A7C15ull;
}

}  // namespace

std::size_t TileMap::slot_of(TileKey key) const {
  const std::size_t mask = slots_.size() - 1;
  // The shift keeps the top bits of the hash: 64 slots give a shift of 58 and a slot from 0 to 63.
  std::size_t slot = static_cast<std::size_t>(hash_key(key) >> shift_);
  while (slots_[slot] != kEmpty && keys_[slots_[slot] - 1] != key) slot = (slot + 1) & mask;
  return slot;
}

const Tile* TileMap::find(TileKey key) const {
  if (slots_.empty()) return nullptr;
  const std::uint32_t value = slots_[slot_of(key)];
  return value == kEmpty ? nullptr : &tiles_[value - 1];
}

Tile* TileMap::find(TileKey key) {
  return const_cast<Tile*>(static_cast<const TileMap&>(*this).find(key));
}

Tile& TileMap::find_or_create(TileKey key) {
  // Keep the table at most half full so probe runs stay short.
  if ((keys_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t slot = slot_of(key);
  if (slots_[slot] != kEmpty) return tiles_[slots_[slot] - 1];
  keys_.push_back(key);
  tiles_.emplace_back();
  tiles_.back().fill(0);
  slots_[slot] = static_cast<std::uint32_t>(keys_.size());
  return tiles_.back();
}

void TileMap::grow() {
  const std::size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
  slots_.assign(capacity, kEmpty);
  shift_ = 64 - std::countr_zero(capacity);
  // Needs the emptied table and the new shift_, since slot_of reads both.
  for (std::size_t i = 0; i < keys_.size(); ++i) slots_[slot_of(keys_[i])] = static_cast<std::uint32_t>(i + 1);
}

}  // namespace kestrova::image_engine::mask
