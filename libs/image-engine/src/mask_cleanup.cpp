// The predict command's clean-up of a mask: its largest piece, without small holes. Both work on
// the dense grid of the bounding box, never on the whole canvas.

#include <cstdint>
#include <vector>

#include "kestrova/image_engine/mask.hpp"

namespace kestrova::image_engine::mask {
namespace {

constexpr std::uint32_t kMaxHoleCells = 64;

}  // namespace

void MaskTiles::keep_largest_component() {
  const auto box = bounding_box();
  if (!box) return;
  const std::int64_t w = box->x1 - box->x0, h = box->y1 - box->y0;
  const std::vector<std::uint8_t> grid = dense_region(box->x0, box->y0, box->x1, box->y1);
  std::vector<std::uint32_t> labels(grid.size(), 0);
  std::vector<std::uint64_t> sizes{0};
  std::vector<std::int64_t> stack;
  for (std::int64_t start = 0; start < w * h; ++start) {
    if (grid[start] == 0 || labels[start] != 0) continue;
    const auto label = static_cast<std::uint32_t>(sizes.size());
    std::uint64_t size = 0;
    labels[start] = label;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::int64_t at = stack.back();
      stack.pop_back();
      ++size;
      const std::int64_t x = at % w, y = at / w;
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
          const std::int64_t nx = x + dx, ny = y + dy;
          if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          const std::int64_t n = ny * w + nx;
          if (grid[n] != 0 && labels[n] == 0) {
            labels[n] = label;
            stack.push_back(n);
          }
        }
    }
    sizes.push_back(size);
  }
  if (sizes.size() <= 2) return;
  std::uint32_t kept = 1;
  for (std::uint32_t l = 2; l < sizes.size(); ++l)
    if (sizes[l] > sizes[kept]) kept = l;
  for (std::int64_t i = 0; i < w * h; ++i)
    if (labels[i] != 0 && labels[i] != kept)
      set(static_cast<std::int32_t>(box->x0 + i % w), static_cast<std::int32_t>(box->y0 + i / w), MaskValue::Clear);
}

void MaskTiles::fill_small_holes() {
  const auto box = bounding_box();
  if (!box) return;
  const std::int64_t w = box->x1 - box->x0, h = box->y1 - box->y0;
  const std::vector<std::uint8_t> grid = dense_region(box->x0, box->y0, box->x1, box->y1);
  std::vector<std::uint8_t> visited(grid.size(), 0);
  std::vector<std::int64_t> stack, region;
  for (std::int64_t start = 0; start < w * h; ++start) {
    if (grid[start] != 0 || visited[start] != 0) continue;
    bool edge = false;
    region.clear();
    visited[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::int64_t at = stack.back();
      stack.pop_back();
      region.push_back(at);
      const std::int64_t x = at % w, y = at / w;
      if (x == 0 || y == 0 || x == w - 1 || y == h - 1) edge = true;
      const std::int64_t next[4][2] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
      for (const auto& [nx, ny] : next) {
        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
        const std::int64_t n = ny * w + nx;
        if (grid[n] == 0 && visited[n] == 0) {
          visited[n] = 1;
          stack.push_back(n);
        }
      }
    }
    if (edge || region.size() > kMaxHoleCells) continue;
    for (std::int64_t at : region)
      set(static_cast<std::int32_t>(box->x0 + at % w), static_cast<std::int32_t>(box->y0 + at / w), MaskValue::Set);
  }
}

}  // namespace kestrova::image_engine::mask
