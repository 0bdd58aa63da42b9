/*
 * Builds small image fixtures with the real encoders, in memory for JPEG and straight to disk for
 * PNG. Both writers walk the picture row by row, ask a PixelFn for one pixel's samples in a
 * four-entry scratch array, and narrow them to the byte layout the encoder expects. Samples are 16
 * bits wide so that one callback type serves 8-bit colour, palette indexes and 16-bit PNG. Errors
 * the encoders report become std::runtime_error.
 */
#pragma once
// JPEG and PNG files made at test time, with the layouts the decoders must tell apart. Link
// libturbojpeg and libpng where this is included (the image engine brings both).

#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::test_support {

using Bytes = std::vector<unsigned char>;
// Fills the samples of one pixel (x, y); `out` has room for the format's channels.
using PixelFn = std::function<void(std::uint32_t x, std::uint32_t y, std::uint16_t* out)>;

// Fills four entries whatever the format, and a format with fewer channels ignores the rest. 128
// is mid grey at 8 bits; at 16 bits, out of 65535, it is nearly black.
inline void fill_grey(std::uint32_t, std::uint32_t, std::uint16_t* out) { out[0] = out[1] = out[2] = out[3] = 128; }

// `format` a TJPF_* of 1, 3 or 4 (CMYK) channels.
inline Bytes jpeg_bytes(std::uint32_t width, std::uint32_t height, int format = TJPF_RGB, int subsampling = TJSAMP_420,
                        int quality = 90, const PixelFn& fill = fill_grey) {
  const int channels = tjPixelSize[format];
  std::vector<unsigned char> px(static_cast<std::size_t>(width) * height * channels);
  std::uint16_t s[4];
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      fill(x, y, s);
      // Just the low byte survives the cast, so a fill for JPEG stays within 0 to 255: 300 would
      // be stored as 44.
      for (int c = 0; c < channels; ++c)
        px[(static_cast<std::size_t>(y) * width + x) * channels + c] = static_cast<unsigned char>(s[c]);
    }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Pitch 0 means tightly packed rows, as px was filled. With `out` null the library allocates the
  // output, hence tjFree below. Grey has no chroma to subsample.
  const int rc = tjCompress2(h, px.data(), static_cast<int>(width), 0, static_cast<int>(height), format, &out, &size,
                             format == TJPF_GRAY ? TJSAMP_GRAY : subsampling, quality, 0);
  Bytes bytes(out, out + size);
  tjFree(out);
  tjDestroy(h);
  if (rc != 0) throw std::runtime_error("fixture JPEG could not be written");
  return bytes;
}

struct PngLayout {
  std::uint32_t width = 1, height = 1;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;  // for PNG_COLOR_TYPE_PALETTE; samples are indexes
};

inline void write_png(const std::filesystem::path& path, const PngLayout& layout, const PixelFn& fill = fill_grey) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("fixture PNG could not be opened");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    throw std::runtime_error("fixture PNG could not be written");
  }
  png_init_io(png, file);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, layout.width, layout.height, layout.bit_depth, layout.color_type,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette must be set before png_write_info, which writes the chunks that come ahead of the
  // image data.
  if (!layout.palette.empty())
    png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
  png_write_info(png, info);
  // With packing, rows hold one sample a byte: ten 1-bit pixels take 10 bytes here and 2 in the
  // file.
  if (layout.bit_depth < 8) png_set_packing(png);
  if (layout.bit_depth == 16) png_set_swap(png);  // rows below are little-endian 16-bit
  const int channels = png_get_channels(png, info);
  const int bytes = layout.bit_depth == 16 ? 2 : 1;
  // The whole picture is kept because png_write_image takes all row pointers at once; Adam7 passes
  // over the rows several times.
  std::vector<unsigned char> rows(static_cast<std::size_t>(layout.width) * channels * bytes * layout.height);
  std::vector<png_bytep> pointers(layout.height);
  std::uint16_t s[4];
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    unsigned char* row = rows.data() + static_cast<std::size_t>(y) * layout.width * channels * bytes;
    pointers[y] = row;
    for (std::uint32_t x = 0; x < layout.width; ++x) {
      fill(x, y, s);
      for (int c = 0; c < channels; ++c) {
        unsigned char* at = row + (static_cast<std::size_t>(x) * channels + c) * bytes;
        at[0] = static_cast<unsigned char>(s[c] & 0xFF);
        if (bytes == 2) at[1] = static_cast<unsigned char>(s[c] >> 8);
      }
    }
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

}  // namespace kestrova::test_support
