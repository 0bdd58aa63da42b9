/*
 * Reads an image file into the three-channel pixels the encoder takes. decode_for_segmenter picks
 * a decoder from the lower-cased extension, turns each failure into an error envelope, and passes
 * one- or three-channel results to to_rgb.
 */
#include "commands/segmenter/decode.hpp"

#include <fmt/format.h>

#include "kestrova/image_engine/codecs.hpp"
#include "kestrova/image_engine/files.hpp"

namespace kestrova::desktop::commands::segmenter {
namespace codecs = image_engine::codecs;
using kestrova::segmenter::engine::RgbImage;

namespace {

// Changes ASCII letters only, whatever the locale: ".JPG" becomes ".jpg", and other bytes stay as
// they are.
std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

domain::ErrorEnvelope decode_failed(std::string message) {
  return domain::ErrorEnvelope::make(std::string(kImageDecodeFailedCode), std::move(message));
}

// Expects one or three channels; the caller has refused other counts. Three-channel data is moved,
// not copied. Grey is tripled: a 2 by 1 image {10, 200} becomes {10, 10, 10, 200, 200, 200}.
RgbImage to_rgb(codecs::Pixels px) {
  RgbImage out{px.width, px.height, {}};
  if (px.channels == 3) {
    out.pixels = std::move(px.data);
    return out;
  }
  // Widened before multiplying: 70000 by 70000 is 4.9 billion pixels, more than 32 bits can count.
  const std::size_t count = std::size_t{px.width} * px.height;
  out.pixels.resize(count * 3);
  for (std::size_t i = 0; i < count; ++i) out.pixels[i * 3] = out.pixels[i * 3 + 1] = out.pixels[i * 3 + 2] = px.data[i];
  return out;
}

}  // namespace

std::expected<RgbImage, domain::ErrorEnvelope> decode_for_segmenter(const std::filesystem::path& path) {
  // Tested first, so these files get their own code and not the general decode failure below.
  if (image_engine::scientific::is_scientific_image_extension(path))
    return std::unexpected(
        domain::ErrorEnvelope::make(std::string(kFormatUnsupportedCode), std::string(kFormatUnsupportedMessage)));
  const std::string ext = lower_extension(path);
  std::expected<codecs::Pixels, image_engine::CodecError> decoded;
  if (ext == ".jpg" || ext == ".jpeg") {
    codecs::JpegOptions options;
    options.partial_fails = true;
    decoded = codecs::decode_jpeg(path, options);
  } else if (ext == ".png") {
    decoded = codecs::decode_png(path);
  } else {
    // fmt::runtime skips the compile-time check, so the message must keep exactly one placeholder.
    return std::unexpected(decode_failed(fmt::format(fmt::runtime(kUnknownFormatMessage), path.string())));
  }
  if (!decoded) return std::unexpected(decode_failed(std::move(decoded.error().message)));
  if (decoded->channels != 1 && decoded->channels != 3)
    return std::unexpected(decode_failed(fmt::format("unexpected layout of {} channels", decoded->channels)));
  return to_rgb(std::move(*decoded));
}

}  // namespace kestrova::desktop::commands::segmenter
