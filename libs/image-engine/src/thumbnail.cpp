/*
 * Turns an image file on disk into the encoded bytes of a small preview. render_thumbnail picks
 * the route by file extension: scientific rasters are rendered as a single display tile, while
 * other pictures are decoded to Pixels, shrunk and encoded as JPEG. The target size is fitted
 * once, from the full picture, and travels inside Pixels so that later steps need not refit it
 * from a reduced decode. PNG rows are resized as they arrive, whereas a JPEG is decoded whole and
 * brought to its final size by shrink.
 */
#include "kestrova/image_engine/thumbnail.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "area_resize.hpp"
#include "kestrova/image_engine/codecs.hpp"
#include "kestrova/image_engine/files.hpp"
#include "kestrova/image_engine/scientific/inspection.hpp"
#include "kestrova/image_engine/scientific/render.hpp"

namespace kestrova::image_engine {
namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // 1 grey, 3 RGB
  std::vector<std::uint8_t> data;
  ThumbnailSize target;  // fitted from the full size: a scaled decode would round otherwise
};

// A DCT-scaled decode that still covers the thumbnail; a cut-short file shows what there is.
std::expected<Pixels, CodecError> decode_jpeg(const fs::path& path) {
  // Fitted from the full size: a scaled decode would round otherwise.
  ThumbnailSize target;
  codecs::JpegOptions options;
  // The callback writes target by reference while the decoder runs, so target must outlive the
  // decode and is read only after it.
  options.cover = [&target](std::uint32_t w, std::uint32_t h) {
    target = fit_thumbnail(w, h);
    return codecs::Size{target.width, target.height};
  };
  auto px = codecs::decode_jpeg(path, options);
  if (!px) return std::unexpected(std::move(px.error()));
  return Pixels{px->width, px->height, px->channels, std::move(px->data), target};
}

// Rows go straight into the area resizer: the full picture is never held.
class ThumbnailRows : public codecs::PngRows {
 public:
  // Must run before row or finish: it creates the resizer both of them use.
  void begin(const codecs::PngLayout& layout) override {
    target_ = fit_thumbnail(layout.width, layout.height);
    channels_ = layout.channels;
    resizer_ = std::make_unique<detail::AreaResizer>(layout.width, layout.height, target_.width, target_.height,
                                                     layout.channels);
  }
  void row(std::uint32_t y, const std::uint8_t* data) override { resizer_->add_row(y, data); }
  Pixels finish() { return Pixels{target_.width, target_.height, channels_, resizer_->finish(), target_}; }

 private:
  ThumbnailSize target_;
  int channels_ = 0;
  std::unique_ptr<detail::AreaResizer> resizer_;
};

std::expected<Pixels, CodecError> decode_png(const fs::path& path) {
  ThumbnailRows rows;
  // A failed decode returns here, so finish is not reached with rows missing.
  if (auto done = codecs::decode_png(path, rows); !done) return std::unexpected(std::move(done.error()));
  return rows.finish();
}

// ---- encoding --------------------------------------------------------------------------------

Pixels shrink(Pixels px) {
  const ThumbnailSize target = px.target;
  // PNG pixels already have the target size and leave here untouched, as does a JPEG whose scaled
  // decode happens to match.
  if (target.width == px.width && target.height == px.height) return px;
  detail::AreaResizer resizer(px.width, px.height, target.width, target.height, px.channels);
  // Widened before multiplying, so that neither the stride nor y * stride wraps at 32 bits.
  const std::size_t stride = static_cast<std::size_t>(px.width) * px.channels;
  for (std::uint32_t y = 0; y < px.height; ++y) resizer.add_row(y, px.data.data() + y * stride);
  return Pixels{target.width, target.height, px.channels, resizer.finish(), target};
}

std::string ascii_lower_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

// ---- scientific rasters ----------------------------------------------------------------------

std::expected<Bytes, ImageEngineError> raster_thumbnail(const fs::path& path) {
  auto meta = scientific::inspect_raster(path);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // Falls back to the coarsest level if none fits the bound, and to 0 if the file reports no
  // levels.
  std::uint32_t level = meta->level_count == 0 ? 0 : meta->level_count - 1;
  for (std::uint32_t l = 0; l < meta->level_count && l < 32; ++l) {
    const std::uint64_t step = std::uint64_t{1} << l;
    // Level sizes round up: a width of 1001 at level 2 has step 4 and gives (1001 + 3) / 4 = 251.
    // The first level that fits both ways is the finest one that does.
    if ((meta->width + step - 1) / step <= kThumbnailBound && (meta->height + step - 1) / step <= kThumbnailBound) {
      level = l;
      break;
    }
  }
  scientific::ChannelViewPreset preset;
  if (meta->channels.size() >= 3)
    preset.kind = scientific::ChannelViewPreset::Composite{0, 1, 2, {}};
  else
    preset.kind = scientific::ChannelViewPreset::Single{0, {}};
  auto tile = scientific::render_display_tile(path, preset, level, 0, 0);
  if (!tile) return std::unexpected(std::move(tile.error()));
  // These bytes come from the tile's png field, while the other route returns JPEG, so a caller
  // cannot assume one format.
  return std::move(tile->png);
}

}  // namespace

ThumbnailSize fit_thumbnail(std::uint32_t width, std::uint32_t height) {
  // The smaller ratio wins, so the longer side lands on the bound: 4000 x 1000 gives a height of a
  // quarter of it.
  const double r = std::min(static_cast<double>(kThumbnailBound) / width, static_cast<double>(kThumbnailBound) / height);
  auto side = [r](std::uint32_t v) {
    // The lower clamp keeps one pixel for a very thin picture whose short side would round to 0.
    return static_cast<std::uint32_t>(std::clamp(std::round(v * r), 1.0, static_cast<double>(kThumbnailBound)));
  };
  return {side(width), side(height)};
}

std::expected<Bytes, ImageEngineError> render_thumbnail(const fs::path& path) {
  if (!is_supported_image_extension(path)) return std::unexpected(ImageEngineError(UnsupportedExtension{display_path(path)}));
  if (scientific::is_scientific_image_extension(path)) return raster_thumbnail(path);
  // Every supported extension other than png in any letter case goes to the JPEG decoder; the
  // content is not consulted.
  auto decoded = ascii_lower_extension(path) == "png" ? decode_png(path) : decode_jpeg(path);
  if (!decoded) return std::unexpected(ImageEngineError(DecodeFailed{display_path(path), std::move(decoded.error())}));
  Pixels small = shrink(std::move(*decoded));
  auto encoded = codecs::encode_jpeg(codecs::Pixels{small.width, small.height, small.channels, std::move(small.data)},
                                     kThumbnailQuality);
  if (!encoded)
    return std::unexpected(ImageEngineError(ThumbnailEncodeFailed{display_path(path), std::move(encoded.error())}));
  return std::move(*encoded);
}

}  // namespace kestrova::image_engine
