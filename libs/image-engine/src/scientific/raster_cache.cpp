/*
 * Decodes raster files through a cache ordered by last use and keyed by path, modification time
 * and size, so a file whose time or size has changed is decoded again. decoded looks up the key
 * under the lock, decodes outside it on a miss, then locks again to insert the result and evict
 * from the back. The overload without a cache argument uses the shared RASTERS.
 */
#include "kestrova/image_engine/scientific/raster_cache.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "kestrova/image_engine/scientific/dicom_decode.hpp"

namespace kestrova::image_engine::scientific {
namespace {

// "a//b" and "a/./b" name the same file as "a/b" (".." is kept: it may cross a link).
std::filesystem::path by_component(const std::filesystem::path& path) {
  std::filesystem::path out;
  for (const auto& part : path) {
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  // A path made only of "." parts would come out empty, so it is kept as given.
  return out.empty() ? path : out;
}

}  // namespace

BreakableLock<RasterCache> RASTERS;

std::optional<RasterKey> raster_key(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return RasterKey{by_component(path), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                   static_cast<std::int64_t>(info.st_mtim.tv_nsec), static_cast<std::uint64_t>(info.st_size)};
}

std::expected<SharedRaster, ImageEngineError> decoded(const std::filesystem::path& path) {
  return decoded(RASTERS, path);
}

std::expected<SharedRaster, ImageEngineError> decoded(BreakableLock<RasterCache>& cache,
                                                      const std::filesystem::path& path) {
  // Without a key, because stat failed, the decode still runs but its result is not cached.
  const std::optional<RasterKey> key = raster_key(path);
  if (key) {
    SharedRaster hit;
    cache.with([&](RasterCache& c) {
      auto it = std::find_if(c.entries.begin(), c.entries.end(), [&](const auto& e) { return e.first == *key; });
      if (it == c.entries.end()) return;
      // A hit moves to the front, which keeps the back the least recently used entry.
      RasterCache::Entry entry = std::move(*it);
      c.entries.erase(it);
      hit = entry.second;
      c.entries.push_front(std::move(entry));
    });
    if (hit) return hit;
  }

  auto raster = is_dicom(path) ? decode_dicom(path) : decode_tiff(path);
  if (!raster) return std::unexpected(std::move(raster.error()));
  SharedRaster shared = std::move(*raster);
  if (!key) return shared;

  const std::uint64_t samples = shared->samples.size();
  cache.with([&](RasterCache& c) {
    if (samples > c.max_samples) return;
    // Another thread may have decoded the same file meanwhile; a second entry would count its
    // bytes twice.
    if (std::any_of(c.entries.begin(), c.entries.end(), [&](const auto& e) { return e.first == *key; })) return;
    c.entries.emplace_front(*key, shared);
    // Samples are 4-byte floats: 1000 × 1000 pixels with 3 channels add 12,000,000 bytes.
    c.total_bytes += 4 * samples;
    while (c.total_bytes > c.cap_bytes && !c.entries.empty()) {
      c.total_bytes -= 4 * c.entries.back().second->samples.size();
      c.entries.pop_back();
    }
  });
  return shared;
}

}  // namespace kestrova::image_engine::scientific
