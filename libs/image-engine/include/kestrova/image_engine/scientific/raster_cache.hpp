#pragma once
// Decoding a raster file, and the process-wide cache of the rasters decoded lately.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <utility>

#include "kestrova/image_engine/error.hpp"
#include "kestrova/image_engine/scientific/breakable_lock.hpp"
#include "kestrova/image_engine/scientific/decoded_raster.hpp"

namespace kestrova::image_engine::scientific {

// A file as found on disk: the path compared by component ("." and repeated separators make no
// difference), its modification time to the nanosecond and its length.
struct RasterKey {
  std::filesystem::path path;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint64_t length = 0;
  friend bool operator==(const RasterKey&, const RasterKey&) = default;
};

struct RasterCache {
  using Entry = std::pair<RasterKey, std::shared_ptr<const DecodedRaster>>;
  std::deque<Entry> entries;  // most recently used first
  std::uint64_t total_bytes = 0;
  // Limits a test may lower: rasters of more samples are not kept, and the least recently used
  // leave once the total passes the cap.
  std::uint64_t max_samples = std::uint64_t{1} << 27;
  std::uint64_t cap_bytes = 536870912;
};

using SharedRaster = std::shared_ptr<const DecodedRaster>;

// The one cache of the process; never cleared, entries leave by eviction only.
extern BreakableLock<RasterCache> RASTERS;

// The key of `path` as it is now; none when its metadata or modification time is unreadable.
std::optional<RasterKey> raster_key(const std::filesystem::path& path);

// DICOM by name, every other path as TIFF; through RASTERS.
std::expected<SharedRaster, ImageEngineError> decoded(const std::filesystem::path& path);

// The same through another cache.
std::expected<SharedRaster, ImageEngineError> decoded(BreakableLock<RasterCache>& cache,
                                                      const std::filesystem::path& path);

// The TIFF path of decoding, without any cache: the first directory only, which is the one
// inspection described.
std::expected<std::shared_ptr<DecodedRaster>, ImageEngineError> decode_tiff(const std::filesystem::path& path);

}  // namespace kestrova::image_engine::scientific
