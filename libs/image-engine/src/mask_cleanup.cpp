// The predict command's clean-up of a mask: its largest piece, without small holes. Both work on
// the dense grid of the bounding box, never on the whole canvas, and label runs of cells rather
// than single cells: a mask of a million pixels has a few thousand runs.

#include "kestrova/image_engine/mask.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "components.hpp"

namespace kestrova::image_engine::mask {
namespace {

constexpr std::uint32_t kMaxHoleCells = 64;

// Columns x0 to x1 inclusive of one grid row.
struct Run {
  std::int32_t y = 0;
  std::int32_t x0 = 0;
  std::int32_t x1 = 0;
};

// Runs of cells equal to `value`, row after row, and where each row's runs begin (one entry
// past the last row too).
void grid_runs(const std::vector<std::uint8_t>& grid, std::int64_t w, std::int64_t h, std::uint8_t value,
               std::vector<Run>& runs, std::vector<std::size_t>& row_start) {
  const std::uint8_t other = value == 0 ? 1 : 0;
  for (std::int64_t y = 0; y < h; ++y) {
    row_start.push_back(runs.size());
    const std::uint8_t* row = grid.data() + y * w;
    const std::uint8_t* end = row + w;
    const std::uint8_t* at = row;
    while (at < end) {
      const auto* first = static_cast<const std::uint8_t*>(std::memchr(at, value, static_cast<std::size_t>(end - at)));
      if (first == nullptr) break;
      const auto* past = static_cast<const std::uint8_t*>(std::memchr(first, other, static_cast<std::size_t>(end - first)));
      if (past == nullptr) past = end;
      runs.push_back({static_cast<std::int32_t>(y), static_cast<std::int32_t>(first - row),
                      static_cast<std::int32_t>(past - row - 1)});
      at = past;
    }
  }
  row_start.push_back(runs.size());
}

// Each run's piece, named by the piece's first run in row-major order, and the cell count of
// each piece under that name. Runs of adjacent rows join when they share a column (`reach` 0,
// four neighbours) or also when they meet at a corner (`reach` 1, eight neighbours).
struct Pieces {
  std::vector<std::uint32_t> of_run;
  std::vector<std::uint64_t> cells;
};

Pieces pieces_of(const std::vector<Run>& runs, const std::vector<std::size_t>& row_start, std::int32_t reach) {
  detail::Components sets(runs.size());
  for (std::size_t y = 1; y + 1 < row_start.size(); ++y) {
    std::size_t above = row_start[y - 1];
    const std::size_t above_end = row_start[y];
    for (std::size_t i = row_start[y]; i < row_start[y + 1]; ++i) {
      const Run& r = runs[i];
      while (above < above_end && runs[above].x1 + reach < r.x0) ++above;
      for (std::size_t j = above; j < above_end && runs[j].x0 <= r.x1 + reach; ++j)
        sets.unite(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
    }
  }
  Pieces out{std::vector<std::uint32_t>(runs.size()), std::vector<std::uint64_t>(runs.size(), 0)};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    out.of_run[i] = sets.find(static_cast<std::uint32_t>(i));
    out.cells[out.of_run[i]] += static_cast<std::uint64_t>(runs[i].x1 - runs[i].x0 + 1);
  }
  return out;
}

}  // namespace

void MaskTiles::keep_largest_component() {
  const auto box = bounding_box();
  if (!box) return;
  const std::int64_t w = box->x1 - box->x0, h = box->y1 - box->y0;
  const std::vector<std::uint8_t> grid = dense_region(box->x0, box->y0, box->x1, box->y1);
  std::vector<Run> runs;
  std::vector<std::size_t> row_start;
  grid_runs(grid, w, h, 1, runs, row_start);
  const Pieces pieces = pieces_of(runs, row_start, 1);
  // Names in increasing order are the pieces in labelling order: the first of the greatest
  // size wins.
  std::size_t kept = 0, count = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (pieces.of_run[i] != i) continue;
    ++count;
    if (pieces.cells[i] > pieces.cells[kept]) kept = i;
  }
  if (count <= 1) return;
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (pieces.of_run[i] != kept)
      fill_row(box->y0 + runs[i].y, box->x0 + runs[i].x0, box->x0 + runs[i].x1, MaskValue::Clear);
}

void MaskTiles::fill_small_holes() {
  const auto box = bounding_box();
  if (!box) return;
  const std::int64_t w = box->x1 - box->x0, h = box->y1 - box->y0;
  const std::vector<std::uint8_t> grid = dense_region(box->x0, box->y0, box->x1, box->y1);
  std::vector<Run> runs;
  std::vector<std::size_t> row_start;
  grid_runs(grid, w, h, 0, runs, row_start);
  const Pieces regions = pieces_of(runs, row_start, 0);
  std::vector<std::uint8_t> edge(runs.size(), 0);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    if (r.y == 0 || r.y == h - 1 || r.x0 == 0 || r.x1 == w - 1) edge[regions.of_run[i]] = 1;
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::uint32_t region = regions.of_run[i];
    if (edge[region] == 0 && regions.cells[region] <= kMaxHoleCells)
      fill_row(box->y0 + runs[i].y, box->x0 + runs[i].x0, box->x0 + runs[i].x1, MaskValue::Set);
  }
}

}  // namespace kestrova::image_engine::mask
