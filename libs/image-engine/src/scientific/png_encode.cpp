/*
 * Compresses a tightly packed RGBA buffer into a PNG held in a byte vector, with libpng's write
 * callback appending to that vector as it goes. encode_rgba_png owns the vector and lends it out
 * through PngSink, which serves as both the error pointer and the io pointer. When libpng reports
 * an error, on_error stores the text in the sink and jumps back into encode, which frees the write
 * structs and returns false. The stored text then becomes the unexpected value.
 */
#include "scientific/png_encode.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>

namespace kestrova::image_engine::scientific::detail {
namespace {

// Only plain data lives across libpng's longjmp.
struct PngSink {
  std::vector<unsigned char>* out;
  char message[256];
};

void on_error(png_structp png, png_const_charp text) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", text != nullptr ? text : "PNG encoding failed");
  // libpng forbids an error handler to return, so control goes back to the setjmp in encode.
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}

void on_flush(png_structp) {}

bool encode(PngSink* sink, const unsigned char* rgba, std::uint32_t width, std::uint32_t height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_error, on_warning);
  if (png == nullptr) {
    std::snprintf(sink->message, sizeof sink->message, "%s", "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // The null test comes first, so setjmp runs only once info exists; a later libpng error lands
  // here again with a nonzero result. Neither png nor info is changed between setjmp and a jump,
  // so both still hold usable values here.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    if (info == nullptr) std::snprintf(sink->message, sizeof sink->message, "%s", "out of memory");
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, sink, on_write, on_flush);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{width} * 4;
  // Rows are read in place, so rgba must hold height × stride bytes.
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, rgba + y * stride);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<std::vector<unsigned char>, std::string> encode_rgba_png(const std::vector<unsigned char>& rgba,
                                                                       std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> out;
  out.reserve(rgba.size() / 2 + 128);
  PngSink sink{&out, {}};
  if (!encode(&sink, rgba.data(), width, height)) return std::unexpected(std::string(sink.message));
  return out;
}

}  // namespace kestrova::image_engine::scientific::detail
