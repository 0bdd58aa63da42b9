/*
 * Renders one tile of a pyramid level as a PNG by taking every 2^level-th pixel of the decoded
 * raster and mapping three chosen channels to bytes. render_display_tile checks the tile position
 * and the channels, then asks window_for for one level window per colour. A window comes from
 * quantiles of the whole channel, so tiles of one image share the same contrast, and it is kept in
 * the raster's own level_cache for later tiles. The bytes from to_byte fill an opaque RGBA buffer
 * for the PNG encoder.
 */
#include "kestrova/image_engine/scientific/render.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "kestrova/image_engine/scientific/raster_cache.hpp"
#include "scientific/png_encode.hpp"
#include "scientific/quantiles.hpp"

namespace kestrova::image_engine::scientific {
namespace {

constexpr const char* kTileLabel = "tile";

ImageEngineError tile_error(const char* reason) { return UnsupportedScientificRaster{kTileLabel, reason}; }

// x · 256 · 2^level in unsigned 32 bits, saturating instead of wrapping.
std::uint32_t saturating_origin(std::uint32_t index, std::uint32_t level) {
  const std::uint64_t v = std::uint64_t{index} * kTileSize;
  // UINT32_MAX is at least as large as any 32-bit width or height, so the caller's bounds test
  // rejects a saturated origin.
  if (v > UINT32_MAX || (v != 0 && level >= 32)) return UINT32_MAX;
  // Index 3 at level 2 gives 768 << 2 = 3072.
  const std::uint64_t scaled = v << level;
  if ((scaled >> level) != v || scaled > UINT32_MAX) return UINT32_MAX;
  return static_cast<std::uint32_t>(scaled);
}

// fmin/fmax map a NaN quantile to the lower bound.
float clamp_quantile(float v, float lo, float hi) { return std::fmin(std::fmax(v, lo), hi); }

LevelWindow compute_window(const DecodedRaster& raster, std::size_t c, float low, float high) {
  const std::size_t channels = raster.channel_count();
  const std::size_t pixels = channels == 0 ? 0 : raster.samples.size() / channels;
  // Samples are interleaved by pixel: channel c starts at offset c and recurs every `channels`
  // floats.
  const detail::RankValues values =
      detail::quantile_values(raster.samples.data() + c, pixels, channels, low, high);
  if (values.finite == 0) return {0.0F, 1.0F};
  LevelWindow w{values.low, values.high};
  // Equal quantiles would leave a window of no width. A constant channel of 7 gets the window 7 to
  // 8 and renders as 0.
  if (!(w.hi > w.lo)) w.hi = w.lo + 1.0F;
  return w;
}

LevelWindow window_for(const DecodedRaster& raster, const std::vector<ChannelLevels>& levels, std::uint16_t c) {
  float low = 0.01F, high = 0.99F;
  const auto entry = std::find_if(levels.begin(), levels.end(), [c](const ChannelLevels& l) { return l.channel == c; });
  if (entry != levels.end()) {
    // Capping low at 0.99 leaves room for high above it. A request of 0.5 and 0.2 becomes 0.5 and
    // 0.501.
    low = clamp_quantile(entry->low_quantile, 0.0F, 0.99F);
    high = clamp_quantile(entry->high_quantile, low + 0.001F, 1.0F);
  }
  // The key holds the bits of the clamped quantiles, so requests that clamp to the same pair share
  // one entry.
  const LevelKey key{c, std::bit_cast<std::uint32_t>(low), std::bit_cast<std::uint32_t>(high)};
  std::optional<LevelWindow> hit;
  raster.level_cache.with([&](LevelCache& cache) {
    if (auto it = cache.find(key); it != cache.end()) hit = it->second;
  });
  if (hit) return *hit;
  // Computed outside the lock, since it scans the whole channel. Two threads may both do so, but
  // they store the same window.
  const LevelWindow w = compute_window(raster, c, low, high);
  raster.level_cache.with([&](LevelCache& cache) { cache[key] = w; });
  return w;
}

unsigned char to_byte(float v, const LevelWindow& w) {
  if (!std::isfinite(v)) return 0;
  // With a window of 100 to 300, the value 150 gives 0.25, then 63.75, and rounds to 64.
  float t = (v - w.lo) / (w.hi - w.lo);
  t = std::clamp(t, 0.0F, 1.0F) * 255.0F;
  const float r = std::round(t);
  if (!(r >= 0.0F)) return 0;  // NaN (an infinite window) gives 0
  return static_cast<unsigned char>(std::min(r, 255.0F));
}

}  // namespace

std::expected<RenderedTile, ImageEngineError> render_display_tile(const std::filesystem::path& path,
                                                                  const ChannelViewPreset& preset,
                                                                  std::uint32_t level, std::uint32_t x,
                                                                  std::uint32_t y) {
  auto raster_or = decoded(path);
  if (!raster_or) return std::unexpected(std::move(raster_or.error()));
  // raster_or shares ownership, so this reference stays valid even if the cache evicts the raster
  // during rendering.
  const DecodedRaster& raster = **raster_or;
  const std::uint32_t width = raster.metadata.width;
  const std::uint32_t height = raster.metadata.height;
  const std::size_t channels = raster.channel_count();

  if (level >= 32) return std::unexpected(tile_error("invalid pyramid level"));
  const std::uint64_t scale = std::uint64_t{1} << level;
  const std::uint32_t x0 = saturating_origin(x, level);
  const std::uint32_t y0 = saturating_origin(y, level);
  if (x0 >= width || y0 >= height) return std::unexpected(tile_error("tile is outside the image"));
  // Rounds up so that a partial last step still yields a pixel: width 1001 at level 1 with x0 512
  // gives (489 + 1) / 2 = 245.
  const auto tile_w = static_cast<std::uint32_t>(std::min<std::uint64_t>(kTileSize, (width - x0 + scale - 1) / scale));
  const auto tile_h = static_cast<std::uint32_t>(std::min<std::uint64_t>(kTileSize, (height - y0 + scale - 1) / scale));

  std::uint16_t rgb[3];
  const std::vector<ChannelLevels>* levels = nullptr;
  if (const auto* single = std::get_if<ChannelViewPreset::Single>(&preset.kind)) {
    // One channel in all three colours gives grey; the second and third window_for calls find the
    // first one's cached window.
    rgb[0] = rgb[1] = rgb[2] = single->channel;
    levels = &single->levels;
  } else {
    const auto& composite = std::get<ChannelViewPreset::Composite>(preset.kind);
    rgb[0] = composite.red;
    rgb[1] = composite.green;
    rgb[2] = composite.blue;
    levels = &composite.levels;
  }
  // Must come before window_for, which uses the channel as an offset into the samples.
  for (const std::uint16_t c : rgb)
    if (c >= channels) return std::unexpected(tile_error("channel preset references a missing channel"));
  LevelWindow windows[3];
  for (int i = 0; i < 3; ++i) windows[i] = window_for(raster, *levels, rgb[i]);

  std::vector<unsigned char> pixels(std::size_t{tile_w} * tile_h * 4);
  unsigned char* out = pixels.data();
  for (std::uint32_t j = 0; j < tile_h; ++j) {
    // The nearest source row is taken, without averaging: at level 2 with y0 1024, j = 3 reads row
    // 1036.
    const std::uint64_t sy = std::min<std::uint64_t>(height - 1, y0 + j * scale);
    const float* row = raster.samples.data() + sy * width * channels;
    for (std::uint32_t i = 0; i < tile_w; ++i) {
      const std::uint64_t sx = std::min<std::uint64_t>(width - 1, x0 + i * scale);
      const float* px = row + sx * channels;
      *out++ = to_byte(px[rgb[0]], windows[0]);
      *out++ = to_byte(px[rgb[1]], windows[1]);
      *out++ = to_byte(px[rgb[2]], windows[2]);
      *out++ = 255;
    }
  }
  auto png = detail::encode_rgba_png(pixels, tile_w, tile_h);
  if (!png) return std::unexpected(ImageEngineError(ThumbnailEncodeFailed{"display tile", CodecError{std::move(png.error())}}));
  return RenderedTile{std::move(*png), tile_w, tile_h};
}

}  // namespace kestrova::image_engine::scientific
