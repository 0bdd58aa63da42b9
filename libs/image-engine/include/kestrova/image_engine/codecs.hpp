#pragma once
// JPEG (libjpeg-turbo, accurate DCT and upsampling) and PNG (libpng) decoding to 8-bit grey or
// RGB: CMYK converted, alpha stripped without blending, 16-bit samples scaled, no orientation.
// Each refuses a picture that needs more than kMaxDecodedBytes in the file's own layout.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <vector>

#include "kestrova/image_engine/error.hpp"

namespace kestrova::image_engine::codecs {

// The most a JPEG or PNG may take decoded at full size, in the file's own sample layout.
inline constexpr std::uint64_t kMaxDecodedBytes = 536870912;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // 1 grey, 3 RGB
  std::vector<std::uint8_t> data;
};

struct JpegOptions {
  // Given the stored size, the size a DCT-scaled decode must still cover; none decodes in full.
  std::function<Size(std::uint32_t, std::uint32_t)> cover;
  // A warning (data cut short, say) fails the decode instead of leaving grey rows.
  bool partial_fails = false;
};

std::expected<Pixels, CodecError> decode_jpeg(const std::filesystem::path& path, const JpegOptions& options = {});

struct PngLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // 1 or 3
};

// Receives a PNG row by row, after its layout.
class PngRows {
 public:
  virtual ~PngRows() = default;
  virtual void begin(const PngLayout& layout) = 0;
  virtual void row(std::uint32_t y, const std::uint8_t* data) = 0;
};

std::expected<void, CodecError> decode_png(const std::filesystem::path& path, PngRows& sink);
// The whole picture.
std::expected<Pixels, CodecError> decode_png(const std::filesystem::path& path);

std::expected<std::vector<unsigned char>, CodecError> encode_jpeg(const Pixels& px, int quality);

}  // namespace kestrova::image_engine::codecs
