#pragma once
// Small helpers for mask tests: pixel sets, and a temporary folder removed afterwards.

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "kestrova/image_engine/mask.hpp"

namespace kestrova::image_engine::testing {

using PixelSet = std::set<std::pair<std::int64_t, std::int64_t>>;  // (x, y)

// Every non-zero byte of every tile, wherever it lies.
inline PixelSet set_pixels(const mask::MaskTiles& m) {
  PixelSet out;
  for (std::size_t i = 0; i < m.tiles().size(); ++i) {
    const auto key = m.tiles().key(i);
    const auto& tile = m.tiles().tile(i);
    for (int b = 0; b < static_cast<int>(mask::kTileBytes); ++b)
      if (tile[static_cast<std::size_t>(b)] != 0)
        out.insert({std::int64_t{key.tx} * 64 + (b & 63), std::int64_t{key.ty} * 64 + (b >> 6)});
  }
  return out;
}

inline mask::MaskTiles mask_of(std::uint32_t w, std::uint32_t h, const PixelSet& pixels) {
  mask::MaskTiles m(w, h);
  for (auto [x, y] : pixels) m.set(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), mask::MaskValue::Set);
  return m;
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kestrova-imgeng-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrova::image_engine::testing
